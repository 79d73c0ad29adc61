#pragma once
// A file the user dropped on the creature, held by an O_PATH descriptor from
// the checks until it is eaten or let go. Nothing here reads file contents;
// paths stay inside this layer and the desk (never the page or the log).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// Canonical folders whose files are never eaten: the system's, the user's
// program data and our own. Compared as bytes, equal or followed by "/".
using ProtectedRoots = std::vector<std::string>;

enum class Presence { gone, present, unknown };

struct RemoveOutcome {
  std::string state;  // "deleted" or "failed"
  std::string code;   // empty when deleted
};

class HandleFile {
 public:
  HandleFile(int fd, std::string path, std::uint64_t volume, std::uint64_t index,
             std::shared_ptr<const ProtectedRoots> roots);
  ~HandleFile();
  HandleFile(const HandleFile&) = delete;
  HandleFile& operator=(const HandleFile&) = delete;

  // 0 once released or when the size cannot be read.
  std::uint64_t size() const;
  // Deletes the held file for good, never another one that took its name;
  // the descriptor is closed whatever the outcome.
  RemoveOutcome remove();
  // Whether the name it was removed under still leads to the held file.
  Presence presence() const;
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
  std::string path_;
  std::uint64_t volume_, index_;
  std::shared_ptr<const ProtectedRoots> roots_;
};

struct FeedingOpen {
  std::unique_ptr<HandleFile> file;  // set when the file may be eaten
  std::string code;                  // the refusal otherwise
};

// Checks one dropped path and holds the file when it may be eaten.
FeedingOpen open_for_feeding(std::string_view path, std::shared_ptr<const ProtectedRoots> roots);

// ".lnk", ".pif", ".url" or ".desktop" in any case, after the last separator.
bool feeding_shortcut(std::string_view path);

// `path` is one of the roots or lies below one.
bool under_protected_root(std::string_view path, const ProtectedRoots& roots);

// Where the candidates come from; every field may be empty.
struct RootSources {
  std::string home;                // the user's home folder
  std::vector<std::string> xdg;    // config, data, cache and state homes
  std::string storage_root;        // the creature's storage root
  std::string program_dir;         // the running program's folder
  bool system = true;              // the system's own folders
};
// The sources of this process: $HOME, the XDG variables or their defaults,
// ~/.quorvel and /proc/self/exe's folder (the storage root is the caller's).
RootSources process_root_sources();
// Each candidate resolved with realpath once (lexically cleaned when it does
// not exist); the home's entries that begin with "." join them.
ProtectedRoots protected_roots(const RootSources& sources);

// The descriptor's current path; empty when it is gone or cannot be read.
std::string descriptor_path(int fd);

}  // namespace quorvel::platform
