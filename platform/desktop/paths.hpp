#pragma once
// Where the runtime lives on this machine and who runs it.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/core/result.hpp"

namespace quorvel::platform {

// The running executable, from /proc/self/exe.
Result<std::filesystem::path> current_exe_path();

// The real user id in decimal; cannot fail.
std::string user_identity();

// $XDG_DATA_HOME/<bundle_id> (an absolute XDG_DATA_HOME only), else
// ~/.local/share/<bundle_id>. Only computes the path; nothing is created.
Result<std::filesystem::path> app_data_dir(std::string_view bundle_id);

// $XDG_CONFIG_HOME (absolute) or ~/.config.
Result<std::filesystem::path> config_home();

// A folder only we may use for sockets, locks and runtime files:
// $XDG_RUNTIME_DIR/<name>, else $XDG_CACHE_HOME (or ~/.cache)/<name>.
// Created 0700; an existing one must be ours and not reachable by others.
Result<std::filesystem::path> private_runtime_dir(std::string_view name);

// Creates `dir` (0700) unless it exists; then checks it is a real folder
// owned by us with no group or other access.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace quorvel::platform
