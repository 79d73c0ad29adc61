/*
 * Gives tests a throwaway directory, a home built inside it, and small probes for files and
 * command output. TestHome keeps its data folders and its protection keys under one TempDir, so
 * they vanish together when the test ends.
 */
#pragma once
// Helpers shared by the home's tests.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "creature/home/fsio.hpp"
#include "creature/home/home.hpp"
#include "creature/home/vault.hpp"

namespace quorvel::home::testing {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/brindlow-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(std::string_view rel) const { return join_path(path, rel); }
};

// A read error and an absent file both come back as "<missing>".
inline std::string slurp(const std::string& path) {
  auto r = read_optional(path);
  return r.ok() && r->has_value() ? **r : std::string("<missing>");
}

inline bool exists(const std::string& path) {
  // lstat does not follow links, so a dangling symlink counts as existing.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// A home in a temporary root with data protection in that root too.
struct TestHome {
  // Declaration order matters: dp is rooted in dir and vault keeps references to *dp and *tpm.
  // Destruction runs backwards, so the directory goes last.
  TempDir dir;
  std::unique_ptr<KeyProtector> dp = platform_key_protector(dir / "dp");
  std::unique_ptr<DeviceTpm> tpm = no_tpm();
  Vault vault{*dp, *tpm};
  std::unique_ptr<Home> home;

  TestHome() { reopen(); }
  void reopen() {
    auto h = Home::make(dir / "data/brindlow/being", dir / "data/brindlow/machine", vault);
    home = std::move(h).value();
  }
  std::string being(std::string_view rel) const { return join_path(home->synced(), rel); }
  std::string machine(std::string_view rel) const { return join_path(home->local(), rel); }
};

// Runs a shell command and returns its standard output.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace quorvel::home::testing
