#pragma once
// The client's one process log: "YYYY/MM/DD HH:MM:SS message" lines in local
// time, each written whole with one write(2) to the file and to stderr.
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::home {

// Opens (creating 0600, appending) the log file; a file over 1 MiB is begun
// anew. When it cannot be opened the log stays on stderr. Returns the action
// that closes it.
std::function<void()> start_log(const std::string& path);

// Appends to a log another process owns: never begun anew.
std::function<void()> join_log(const std::string& path);

void log_line(std::string_view message);

// The headless ready line: `full` reaches stderr only, `for_file` the file only.
void log_split(std::string_view full, std::string_view for_file);

// The line as it would be written (stamp, message, line end).
std::string log_format(std::string_view message);

}  // namespace quorvel::home
