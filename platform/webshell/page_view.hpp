#pragma once
// What both programs' web views share: the persistent data manager, the
// page scheme registered secure and CORS-enabled, and the view's settings.
// Only GTK implementation files include this.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <string>

namespace quorvel::platform {

// A context with its data under `data_dir` (data/, cache/), or ephemeral
// when empty; `scheme` is registered secure and CORS-enabled (its handler is
// the caller's).
WebKitWebContext* make_page_context(const std::filesystem::path& data_dir, bool sandbox, const std::string& scheme);

// The view: no automatic windows, no back-forward gestures, autoplay allowed,
// storage features on; media capture only when asked for.
// `automated` hands the view to a WebDriver session (test builds only).
WebKitWebView* make_page_view(WebKitWebContext* ctx, WebKitUserContentManager* ucm, bool developer_extras,
                              bool media_capture, bool automated = false);

// The main frame's policy: new windows are always refused. For a navigation
// `allowed` judges its URI; every other decision is left to the view.
// Returns what the decide-policy handler returns.
gboolean decide_navigation(WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                           const std::function<bool(std::string_view uri)>& allowed);

// Whether `uri` is `origin` itself or a path under it ("origin.other" is not).
bool under_origin(std::string_view uri, std::string_view origin);

// Answers a page-scheme request with a not-found error carrying `message`.
void refuse_request(WebKitURISchemeRequest* req, const char* message);

}  // namespace quorvel::platform
