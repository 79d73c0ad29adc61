#pragma once
#include <string>
#include <string_view>

namespace quorvel::platform {

// Name of the isolated script world that holds the bridge and the handler.
inline constexpr const char* kBridgeWorld = "quorvel-bridge";
// Name of the script message handler in that world.
inline constexpr const char* kBridgeHandler = "quorvel";

// The bridge user script for the page origin ("scheme://host"), injected into
// the top frame only, in the world.
std::string bridge_script(std::string_view origin);

}  // namespace quorvel::platform
