// Page requests served in-process: read on the window thread, admitted to
// the request queue, run beside it, and answered on the window thread.
#include "creature/shell/creature_window.hpp"

namespace quorvel::shell {

namespace {
void send(platform::PageResponder& r, home::HttpReply reply) {
  r.finish(reply.status, reply.headers, std::move(reply.body));
}
}  // namespace

void CreatureWindow::answer(platform::PageRequestHead head, const platform::BodyReader& read,
                            std::unique_ptr<platform::PageResponder> responder) {
  auto body = read_content(read, bridge_body_limit(head.method, head.uri));
  if (!body.ok()) {
    log("pedido da janela ilegivel: " + body.error().text);
    return send(*responder, bridge_error(400, "unreadable request"));
  }
  home::HttpRequest request;
  request.method = std::move(head.method);
  request.target = std::move(head.uri);
  request.headers = std::move(head.headers);
  for (auto& [name, value] : request.headers) name = canonical_header_name(name);
  request.body = std::move(*body);
  auto path = home::request_path(request.target, false);
  bool gated = path && path->starts_with("/database/");
  std::shared_ptr<platform::PageResponder> held(std::move(responder));
  bool admitted = opt_.routes && resources_.start(
      opt_.routes, std::move(request),
      [held](std::optional<home::HttpReply> reply) {
        send(*held, reply ? std::move(*reply) : bridge_error(503, "window closed"));
      },
      [pump = pump_](std::uint64_t job) { pump->post(WindowMessage::reply, job); }, gated);
  if (!admitted) send(*held, bridge_error(503, "resource queue unavailable"));
}

}  // namespace quorvel::shell
