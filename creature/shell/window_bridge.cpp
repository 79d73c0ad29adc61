// Page requests served in-process: admitted to the request queue, run beside
// the window thread and answered on it. Small bodies are read on the window
// thread; a database body is read by its job once it passed the gate, so at
// most one large body is in memory and the window never waits for one.
#include "creature/home/log.hpp"
#include "creature/shell/creature_window.hpp"

namespace quorvel::shell {

namespace {
void send(platform::PageResponder& r, home::HttpReply reply) {
  r.finish(reply.status, reply.headers, std::move(reply.body));
}
}  // namespace

void CreatureWindow::answer(platform::PageRequestHead head, platform::BodyReader read,
                            std::unique_ptr<platform::PageResponder> responder) {
  auto limit = bridge_body_limit(head.method, head.uri);
  home::HttpRequest request;
  request.method = std::move(head.method);
  request.target = std::move(head.uri);
  request.headers = std::move(head.headers);
  for (auto& [name, value] : request.headers) name = canonical_header_name(name);
  auto path = home::request_path(request.target, false);
  bool gated = path && path->starts_with("/database/");
  auto logger = opt_.log ? opt_.log : [](std::string_view l) { home::log_line(l); };
  LateBody late{[read = std::move(read), limit] { return read_content(read, limit); },
                [logger](std::string_view e) { logger("pedido da janela ilegivel: " + std::string(e)); }};
  if (!gated) {
    auto body = late.read();
    if (!body.ok()) {
      late.unreadable(body.error().text);
      return send(*responder, bridge_error(400, "unreadable request"));
    }
    request.body = std::move(*body);
    late = {};
  }
  std::shared_ptr<platform::PageResponder> held(std::move(responder));
  bool admitted = opt_.routes && resources_.start(
      opt_.routes, std::move(request),
      [held](std::optional<home::HttpReply> reply) {
        send(*held, reply ? std::move(*reply) : bridge_error(503, "window closed"));
      },
      [pump = pump_](std::uint64_t job) { pump->post(WindowMessage::reply, job); }, gated, std::move(late));
  if (!admitted) send(*held, bridge_error(503, "resource queue unavailable"));
}

}  // namespace quorvel::shell
