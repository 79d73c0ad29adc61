#pragma once
// The second listener of the page channel: routes the JSON operations of the
// nest, the stains and feeding by their first bytes. The window has checked
// the origin; the page writes `op` first with no white space before it.
#include <functional>
#include <string_view>

#include "common/core/json.hpp"
#include "creature/desk/feeding.hpp"

namespace quorvel::desk {

inline constexpr std::size_t kNestTextLimit = 4'198'400;

struct ListenerRoutes {
  // Set only while the window has a nest: takes every nest text, decoded or not.
  std::function<void(std::string_view text)> nest;
  // Hears stain texts, decoded once here as the stain talk reads them; answers
  // false when the document is not its message (the text then falls through).
  // Without a stain layer such texts are dropped.
  std::function<bool(const Json& message)> stains;
  // Set only while the window has a feeding desk.
  std::function<void(std::string_view text)> feeding;
};

// True when a feature took the text.
bool route_page_message(const ListenerRoutes& routes, std::string_view text);

}  // namespace quorvel::desk
