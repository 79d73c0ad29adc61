/*
 * Builds a WebKitGTK context and a view in it, and gives the callbacks around them their common
 * answers: which navigations go ahead, whether a URI belongs to an origin, and how a scheme
 * request fails. The context comes first, because the view is constructed with it. The functions
 * keep no state of their own; the caller owns the returned context.
 */
#include "platform/webshell/page_view.hpp"

#include <string_view>

namespace quorvel::platform {

WebKitWebContext* make_page_context(const std::filesystem::path& data_dir, bool sandbox, const std::string& scheme) {
  WebKitWebsiteDataManager* dm = nullptr;
  if (!data_dir.empty()) {
    std::error_code ec;
    // The error_code overload reports a failure through ec instead of throwing.
    std::filesystem::create_directories(data_dir, ec);
    dm = webkit_website_data_manager_new("base-data-directory", (data_dir / "data").c_str(), "base-cache-directory",
                                         (data_dir / "cache").c_str(), nullptr);
  } else {
    dm = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
  // The context holds its own reference to the data manager, so the one from creation is dropped
  // here.
  g_object_unref(dm);
  // WebKit takes this setting only before the context has started a web process, so it is made
  // before any view exists.
  webkit_web_context_set_sandbox_enabled(ctx, sandbox);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  return ctx;
}

WebKitWebView* make_page_view(WebKitWebContext* ctx, WebKitUserContentManager* ucm, bool developer_extras,
                              bool media_capture, bool automated) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, developer_extras);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  if (media_capture) {
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_media(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
  }
  // These features have no setter of their own in this code, so they are found by identifier. An
  // identifier the library does not list is simply not matched, and the view is still built.
  if (WebKitFeatureList* fl = webkit_settings_get_all_features()) {
    for (gsize i = 0; i < webkit_feature_list_get_length(fl); ++i) {
      WebKitFeature* f = webkit_feature_list_get(fl, i);
      std::string_view id = webkit_feature_get_identifier(f);
      if (id == "StorageAPI" || id == "FileSystem") webkit_settings_set_feature_enabled(settings, f, TRUE);
    }
    webkit_feature_list_unref(fl);
  }
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The context, the content manager and automation control are construct-only properties, so they
  // must all be passed here and cannot be set on a finished view.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                            "settings", settings, "website-policies", policies,
                                            "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  return view;
}

// TRUE tells WebKit the decision has been made here; FALSE leaves it to the default handling. That
// is why each ignore is paired with TRUE and an allowed navigation returns FALSE.
gboolean decide_navigation(WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                           const std::function<bool(std::string_view uri)>& allowed) {
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  // A null URI becomes an empty view, which `allowed` then judges like any other.
  std::string_view u = uri ? uri : "";
  if (u == "about:blank" || u.starts_with("about:srcdoc") || allowed(u)) return FALSE;
  webkit_policy_decision_ignore(d);
  return TRUE;
}

bool under_origin(std::string_view uri, std::string_view origin) {
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

void refuse_request(WebKitURISchemeRequest* req, const char* message) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(req, e);
  g_error_free(e);
}

}  // namespace quorvel::platform
