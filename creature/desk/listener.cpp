#include "creature/desk/listener.hpp"

#include "creature/desk/stain_messages.hpp"

namespace quorvel::desk {

bool route_page_message(const ListenerRoutes& routes, std::string_view text) {
  if (routes.nest && text.starts_with(R"({"op":"nest_)") && text.size() <= kNestTextLimit) {
    routes.nest(text);
    return true;
  }
  if (auto j = decode_stain_text(text); j && (!routes.stains || routes.stains(*j))) return true;
  if (routes.feeding && text.starts_with(R"({"op":"feeding_)") && text.size() <= kFeedingTextLimit) {
    routes.feeding(text);
    return true;
  }
  return false;
}

}  // namespace quorvel::desk
