#include "creature/desk/listener.hpp"

#include "creature/desk/stain_messages.hpp"

namespace quorvel::desk {

bool route_page_message(const ListenerRoutes& routes, std::string_view text) {
  if (routes.nest && text.starts_with(R"({"op":"nest_)") && text.size() <= kNestTextLimit) {
    routes.nest(text);
    return true;
  }
  if (stain_prefix(text)) {
    auto j = parse_json(text);
    if (j.ok() && j->is_object() && (!routes.stains || routes.stains(text, *j))) return true;
  }
  if (routes.feeding && text.starts_with(R"({"op":"feeding_)") && text.size() <= kFeedingTextLimit) {
    routes.feeding(text);
    return true;
  }
  return false;
}

}  // namespace quorvel::desk
