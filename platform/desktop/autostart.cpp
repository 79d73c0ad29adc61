/*
 * Turns starting at login on and off by writing or deleting a desktop entry in the user's
 * autostart folder. The object holds only the entry path and the command; the file is the sole
 * record of the state, so is_enabled reads it anew each time. Enabling builds the whole text
 * first, so an argument that cannot be expressed fails before the disk is touched.
 */
#include "platform/desktop/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/desktop/paths.hpp"

namespace quorvel::platform {

namespace fs = std::filesystem;

// Escapes in two layers, matching the two times a reader decodes the value. For a$b, the first
// pass gives "a\$b" in quotes and the second doubles the backslash to "a\\$b"; 100% needs no
// quotes and becomes 100%%. An empty argument becomes a pair of quotes, or it would vanish from
// the command line.
Result<std::string> desktop_exec_argument(std::string_view arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty();
  for (char c : arg) {
    auto u = static_cast<unsigned char>(c);
    // Control characters are refused, as a newline would end the Exec line and start another key.
    if (u < 0x20 || u == 0x7f) return fail("AUTOSTART_PATH_INVALID");
    if (reserved.find(c) != std::string_view::npos) quote = true;
  }
  std::string q;
  if (quote) {
    q += '"';
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
      q += c;
    }
    q += '"';
  } else {
    q = arg;
  }
  // String-level escapes come last: backslashes double, field codes need "%%".
  std::string out;
  for (char c : q) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

Autostart::Autostart(fs::path entry, fs::path exe, std::vector<std::string> args, std::string name)
    : entry_(std::move(entry)), exe_(std::move(exe)), args_(std::move(args)), name_(std::move(name)) {}

Result<Autostart> Autostart::for_current_user(std::string_view bundle_id,
                                              std::vector<std::string> args, std::string name) {
  auto cfg = config_home();
  if (!cfg) return cfg.error();
  auto exe = current_exe_path();
  if (!exe) return exe.error();
  return Autostart(*cfg / "autostart" / (std::string(bundle_id) + ".desktop"), *exe,
                   std::move(args), std::move(name));
}

Result<std::string> Autostart::entry_text() const {
  auto e = desktop_exec_argument(exe_.native());
  if (!e) return e.error();
  std::string exec = *e;
  for (const auto& a : args_) {
    auto q = desktop_exec_argument(a);
    if (!q) return q.error();
    exec += " " + *q;
  }
  return "[Desktop Entry]\nType=Application\nName=" + name_ + "\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<void> Autostart::enable() const {
  auto text = entry_text();
  if (!text) return text.error();
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return fail("AUTOSTART_WRITE_FAILED", ec.message());
  // Written beside its final name and renamed, so a reader never sees half of it.
  fs::path tmp = entry_;
  tmp += ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("AUTOSTART_WRITE_FAILED", std::strerror(errno));
  const std::string& t = *text;
  bool ok = write(fd, t.data(), t.size()) == static_cast<ssize_t>(t.size());
  // The call stands before ok, so fsync and close run even after a failed write and the descriptor
  // is not leaked.
  ok = (fsync(fd) == 0) && ok;
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(tmp.c_str(), entry_.c_str()) != 0) {
    std::string why = std::strerror(errno);
    unlink(tmp.c_str());
    return fail("AUTOSTART_WRITE_FAILED", why);
  }
  return {};
}

// A missing entry counts as success, so disabling twice is fine.
Result<void> Autostart::disable() const {
  if (unlink(entry_.c_str()) != 0 && errno != ENOENT)
    return fail("AUTOSTART_REMOVE_FAILED", std::strerror(errno));
  return {};
}

Result<bool> Autostart::is_enabled() const {
  std::error_code ec;
  auto st = fs::status(entry_, ec);
  if (ec || !fs::exists(st)) {
    // Only a missing file means "not enabled"; other failures, such as a folder that may not be
    // searched, are reported.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail("AUTOSTART_READ_FAILED", ec.message());
    return false;
  }
  std::ifstream in(entry_);
  if (!in) return fail("AUTOSTART_READ_FAILED");
  std::string line;
  bool in_main = false;
  while (std::getline(in, line)) {
    // Each group header switches the flag, so Hidden=true counts only inside the main group. Both
    // comparisons take the whole line, so "Hidden=true " with a trailing space does not match.
    if (!line.empty() && line[0] == '[') in_main = line == "[Desktop Entry]";
    else if (in_main && line == "Hidden=true") return false;
  }
  return true;
}

}  // namespace quorvel::platform
