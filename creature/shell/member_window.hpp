#pragma once
// Member mode: one small web-view window whose page shows what the member
// client does and runs the member core the nest sends. The desk below is the
// window's logic without the window, so it can be tested without a display.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/core/result.hpp"
#include "creature/home/host.hpp"
#include "creature/nest/member.hpp"
#include "platform/webshell/webshell.hpp"

namespace quorvel::shell {

inline constexpr std::string_view kMemberCsp =
    "default-src 'self'; script-src 'self' 'unsafe-eval'; worker-src 'self'; connect-src 'none'; "
    "style-src 'self'";
inline constexpr std::string_view kMemberHearEvent = "brindlow_member_hear";
inline constexpr std::string_view kMemberSay = "brindlow_member_say";

// The member client between the page's requests and its messages.
class MemberDesk {
 public:
  // `hear` gets each message for the page as JSON text, on the client's thread.
  MemberDesk(nest::MemberStore store, std::string name, std::string address,
             std::function<void(std::string)> hear, nest::NestTimes times = nest::default_nest_times());
  ~MemberDesk();
  MemberDesk(const MemberDesk&) = delete;
  MemberDesk& operator=(const MemberDesk&) = delete;

  // "ready" (the first starts the client, later ones ask for a new core), "need",
  // "part" (text), "cut"; anything else is the error "unknown".
  Result<void> say(std::string_view op, std::string_view text);
  // Stops a started client (its link closes with "closed").
  void stop();

 private:
  std::function<void(std::string)> hear_;
  std::unique_ptr<nest::Member> member_;
  std::once_flag once_;
  std::atomic<bool> started_{false};
  std::thread run_;
};

// The four member page files for a request path; the error is "404 page not found".
struct MemberFile {
  std::string mime;
  const home::FrontText* body = nullptr;
};
Result<MemberFile> member_file(const home::FrontFiles& files, std::string_view path);

// The member window's shell: its title, size and policy, the page files served.
platform::ShellConfig member_shell_config(const home::FrontFiles& files, std::string data_dir);

// Opens the window (420 x 360, "Brindlow · membro") on the page files and runs it
// until it is closed. Errors: the window's, "a janela do membro nao abriu: %v".
// With `stop_on_signals`, the stop signals (caught by catch_stop_signals) close the window like its close button.
Result<void> run_member(nest::MemberStore store, const home::FrontFiles& files, std::string data_dir,
                        std::string name, std::string address, bool stop_on_signals = false);

}  // namespace quorvel::shell
