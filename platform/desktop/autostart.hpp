#pragma once
// Start-at-login as an XDG autostart entry.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.hpp"

namespace quorvel::platform {

class Autostart {
 public:
  // `entry` is the .desktop file; the entry runs `exe` with `args`.
  Autostart(std::filesystem::path entry, std::filesystem::path exe, std::vector<std::string> args,
            std::string name);

  // $XDG_CONFIG_HOME/autostart/<bundle_id>.desktop for the running executable.
  static Result<Autostart> for_current_user(std::string_view bundle_id,
                                            std::vector<std::string> args, std::string name);

  Result<void> enable() const;
  Result<void> disable() const;
  // Present and not marked Hidden=true.
  Result<bool> is_enabled() const;

  const std::filesystem::path& entry_path() const { return entry_; }
  Result<std::string> entry_text() const;

 private:
  std::filesystem::path entry_;
  std::filesystem::path exe_;
  std::vector<std::string> args_;
  std::string name_;
};

// One argument of a Desktop Entry Exec key, quoted and escaped in the
// entry format's two layers: argument quoting, then string escapes.
// Fails for arguments with control characters, which no entry can carry.
Result<std::string> desktop_exec_argument(std::string_view arg);

}  // namespace quorvel::platform
