#include "creature/shell/member_window.hpp"

#include "common/core/json.hpp"

namespace quorvel::shell {

MemberDesk::MemberDesk(nest::MemberStore store, std::string name, std::string address,
                       std::function<void(std::string)> hear, nest::NestTimes times)
    : hear_(std::move(hear)) {
  auto send = [this](Json message) { hear_(message.dump()); };
  nest::MemberPeer peer{
      [send](const std::string& state, const std::string& detail) {
        send({{"op", "state"}, {"state", state}, {"detail", detail}});
      },
      [send](const std::string& pair) {
        // The pair goes as an object; one that does not read is dropped.
        auto parsed = Json::parse(pair, nullptr, false);
        if (!parsed.is_discarded()) send({{"op", "wu"}, {"pair", std::move(parsed)}});
      },
      [send](const std::string& fp) { send({{"op", "member"}, {"fingerprint", fp}}); },
      [send](const std::string& data) { send({{"op", "part"}, {"data", data}}); },
      [send] { send({{"op", "gone"}}); }};
  member_ = std::make_unique<nest::Member>(std::move(store), std::move(peer), std::move(name),
                                           std::move(address), times);
}

MemberDesk::~MemberDesk() { stop(); }

Result<void> MemberDesk::say(std::string_view op, std::string_view text) {
  if (op == "ready") {
    bool first = false;
    std::call_once(once_, [&] {
      first = true;
      started_ = true;
      run_ = std::thread([this] { member_->run(); });
    });
    // A reload of the page: the running client asks for a new member core.
    if (!first) member_->need_wu();
    return {};
  }
  if (op == "need") {
    member_->need_wu();
    return {};
  }
  if (op == "part") return member_->part(text);
  if (op == "cut") {
    member_->cut();
    return {};
  }
  return Error(std::string("unknown"));
}

void MemberDesk::stop() {
  if (started_) member_->stop();
  if (run_.joinable()) run_.join();
}

Result<MemberFile> member_file(const home::FrontFiles& files, std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/member.css", "text/css; charset=utf-8"},
      {"/member.mjs", "text/javascript; charset=utf-8"},
      {"/worker.mjs", "text/javascript; charset=utf-8"}};
  const Error missing{std::string("404 page not found")};
  if (path.find("..") != std::string_view::npos) return missing;
  if (path == "/") path = "/index.html";
  for (const auto& [name, mime] : kFiles) {
    if (path != name) continue;
    auto it = files.find(name.substr(1));
    if (it == files.end()) return missing;
    return MemberFile{std::string(mime), &it->second};
  }
  return missing;
}

platform::ShellConfig member_shell_config(const home::FrontFiles& files, std::string data_dir) {
  platform::ShellConfig cfg;
  cfg.app_id = "brindlow-member";
  cfg.scheme = "brindlow";
  cfg.host = "member";
  cfg.entry_path = "/index.html";
  cfg.title = "Brindlow · membro";
  cfg.width = cfg.min_width = 420;
  cfg.height = cfg.min_height = 360;
  cfg.csp = std::string(kMemberCsp);
  // The worker runs checked code with the function constructor: it is bound too.
  cfg.csp_every_answer = true;
  cfg.webview_data_dir = std::move(data_dir);
  cfg.serve = [&files](std::string_view path) -> Result<platform::ServedBody> {
    auto f = member_file(files, path);
    if (!f) return f.error();
    return platform::ServedBody{f->mime, std::make_shared<const std::string>(f->body->view())};
  };
  return cfg;
}

}  // namespace quorvel::shell
