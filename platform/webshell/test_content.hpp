#pragma once
// Test builds only: the web view reaches the content origin through a loopback
// proxy and accepts one given certificate for the content host, so framed
// applications can be served from a local HTTPS server.
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace quorvel::platform {

// Reads QUORVEL_TEST_CONTENT_PROXY (an http address on 127.0.0.1) and
// QUORVEL_TEST_CONTENT_CERT (a PEM file); does nothing when they are unset.
void apply_test_content_hooks(WebKitWebContext* ctx, const std::vector<std::string>& frame_origins);

// QUORVEL_TEST_AUTOMATION=1: WebKit's WebDriver may drive the main view. It
// opens a loopback inspector port, so release builds never carry it. Decided
// before the view exists: being controlled by automation is construct-only.
bool test_automation_requested();
// Allows automation on the context; each session is handed `*view` (set once
// the view is built) and told the application's name and version.
void apply_test_automation(WebKitWebContext* ctx, WebKitWebView* const* view);

}  // namespace quorvel::platform
