// quorvel-brindlow-client: reads its switches, opens the creature's home and
// log, and runs headless (the page on a loopback door) until interrupted.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "creature/home/fsio.hpp"
#include "creature/home/home.hpp"
#include "creature/home/host.hpp"
#include "creature/home/log.hpp"
#include "creature/home/pipe_client.hpp"
#include "creature/home/vault.hpp"
#include "creature/mind/generated/engine_identity.hpp"
#include "creature/shell/args.hpp"
#include "creature/shell/door.hpp"
#include "creature/shell/front.hpp"
#include "creature/shell/instance.hpp"
#include "creature/shell/own_sound.hpp"

namespace {

using namespace quorvel;

void write_stderr(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(STDERR_FILENO, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// No box can be shown without a window system: the log and stderr carry it.
int fail_to_start(const Error& e) {
  home::log_line("o Brindlow nao abriu: " + e.text);
  return 1;
}

int run_headless(home::Host& host, home::Home& h, const sigset_t& stop_signals) {
  auto door = shell::Door::open(host);
  if (!door.ok()) return fail_to_start(door.error());
  auto& d = **door;
  home::log_split("Brindlow pronto em " + d.page(""), "Brindlow pronto em http://" + d.address() + "/");
  int sig = 0;
  while (::sigwait(&stop_signals, &sig) != 0) {
  }
  bool ended = d.close(std::chrono::seconds(3));
  // A write of the home that is under way is let finish.
  bool had = h.mutex().try_lock_for(std::chrono::seconds(15));
  if (!had) home::log_line("a casa ainda escrevia ao fechar");
  if (!ended) {
    // Connection threads still hold the host: end here, the home is quiet.
    std::_Exit(0);
  }
  if (had) h.mutex().unlock();
  return 0;
}

int run(int argc, char** argv) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so only sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string program = "quorvel-brindlow-client";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = shell::parse_switches(args);
  if (parsed.outcome == shell::ParsedArgs::Outcome::help) {
    write_stderr(shell::usage_text(program));
    return 0;
  }
  if (parsed.outcome == shell::ParsedArgs::Outcome::bad) {
    write_stderr(parsed.error + "\n" + shell::usage_text(program));
    return 2;
  }
  const auto& sw = parsed.switches;
  bool headless = shell::headless_selected(sw, std::getenv("CI"), std::getenv("HEADLESS"));

  auto where = home::home_folders();
  if (!where.ok()) return fail_to_start(where.error());
  // The window mode asks a running window to come forward before it touches
  // the home; every mode then needs the home to itself.
  shell::InstanceClaim claim;
  claim.release = [] {};
  if (!headless && !sw.member) {
    if (auto mk = home::make_private_dirs(where->local); !mk) return fail_to_start(mk.error());
    claim = shell::claim_instance(where->local);
    if (claim.other_running) return 0;
  }
  struct Releaser {
    std::function<void()>& f;
    ~Releaser() { f(); }
  } releaser{claim.release};

  auto protector = home::platform_key_protector();
  auto tpm = home::no_tpm();
  home::Vault vault(*protector, *tpm);
  auto opened = home::Home::open(vault);
  if (!opened.ok()) {
    if (opened.error().text.starts_with(home::kHomeHeld)) {
      // One line appended to the holder's log: the failure belongs there too.
      auto close_log = home::join_log(home::join_path(where->local, "brindlow.log"));
      int rc = fail_to_start(opened.error());
      close_log();
      return rc;
    }
    return fail_to_start(opened.error());
  }
  auto& h = **opened;
  auto close_log = home::start_log(h.log_path());
  struct Closer {
    std::function<void()>& f;
    ~Closer() { f(); }
  } closer{close_log};

  if (sw.member) return fail_to_start(Error("this build carries no member window"));

  auto front = shell::mount_front(shell::embedded_front(), "front");
  if (!front.ok()) return fail_to_start(Error("cannot mount embedded front: " + front.error().text));
  home::Host host(h, *front);
  // Generated in the same run as the carried vendor/quorvel.js and its lineage.
  host.set_engine(home::EngineIdentity{std::string(engine::built::kCode), std::string(engine::built::kIdentifier),
                                       std::string(engine::built::kKey)});
  // World requests reach the runtime over its per-user pipe.
  host.set_residence_transport(home::make_residence_transport());
  if (headless) return run_headless(host, h, stop_signals);
  return fail_to_start(Error("this build carries no creature window"));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread, GTK, WebKit or GStreamer: every sound client of this
  // process tree then carries the own-sound marker. (The log is not open yet:
  // the line reaches stderr.)
  std::string note = quorvel::shell::install_own_sound_marker();
  if (!note.empty()) quorvel::home::log_line(note);
  return run(argc, argv);
}
