#pragma once
// Starting a program that outlives us, and telling whether one runs.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/core/result.hpp"

namespace quorvel::platform {

// Starts `exe` with argv {exe} in its own session, working folder `cwd`,
// our environment and standard streams, an empty signal mask and default
// signal actions. Answers the child's pid; the caller reaps it.
Result<pid_t> spawn_detached(const std::filesystem::path& exe, const std::filesystem::path& cwd);

// True when a process of our real user runs an executable whose file name
// is `exe_name` (a deleted-and-replaced binary still counts). Any failure to
// read the process table counts as not running.
bool is_running_for_user(std::string_view exe_name);

// Same test over a given /proc-like root and user, for tests.
bool is_running_in(const std::filesystem::path& proc_root, uid_t uid, std::string_view exe_name);

}  // namespace quorvel::platform
