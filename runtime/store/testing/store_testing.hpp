#pragma once
// Shared helpers of the store tests: temporary folders, file bytes, a file-ops
// double that fails or stops chosen steps, and running the Node/Python checks.
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/core/bytes.hpp"
#include "runtime/store/file_ops.hpp"
#include "runtime/store/platform_kek.hpp"

namespace quorvel::store::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

Bytes read_file(const fs::path& p);
void write_file(const fs::path& p, ByteView bytes);
// Names of the entries of a folder, sorted.
std::vector<std::string> list_folder(const fs::path& p);

enum class Op { exists, read, create_new, write_replace, rename_no_replace, rename_replace, create_folders };
const char* op_name(Op op);

// Passes every call to the system, except those a rule matches.
class FaultyFileOps final : public FileOps {
 public:
  struct Rule {
    Op op;
    std::string file_name;  // empty: any; else the target's file name (the source for renames too)
    int skip = 0;           // matching calls let through before failing
    std::string error = "Injected failure (os error 5)";
    int times = -1;  // failures before the rule lets calls through again; -1: always
  };
  void fail(Rule r) { rules_.push_back(std::move(r)); }
  // Stops the process with SIGKILL at the given write step (create, write,
  // rename; counted from 1). A create or write leaves half its bytes first.
  void kill_at_step(int step) { kill_step_ = step; }
  // How the kill lands: after the step's call completed, or before it with
  // `partial_quarters`/4 of a file's bytes written.
  void kill_mode(bool after, int partial_quarters) {
    kill_after_ = after;
    partial_quarters_ = partial_quarters;
  }
  // Fails the given write step (counted as above) with an injected error.
  void fail_at_step(int step) { fail_step_ = step; }
  int write_steps() const { return steps_; }
  std::vector<std::string> log;  // "op name" or "op from>to" per call

  bool exists(const fs::path& p) override;
  Result<Bytes> read_all(const fs::path& p) override;
  Result<void> create_new_durable(const fs::path& p, ByteView bytes) override;
  Result<void> write_replace_durable(const fs::path& p, ByteView bytes) override;
  Result<void> rename_no_replace(const fs::path& from, const fs::path& to) override;
  Result<void> rename_replace(const fs::path& from, const fs::path& to) override;
  Result<void> create_folders(const fs::path& p) override;

 private:
  bool should_fail(Op op, const fs::path& p, const fs::path& other, std::string& error);
  // False when this step is to fail.
  bool step(const fs::path& partial, ByteView bytes);
  std::vector<Rule> rules_;
  int kill_step_ = 0;
  int fail_step_ = 0;
  bool kill_after_ = false;
  int partial_quarters_ = 2;
  bool pending_kill_ = false;
  void kill_if_pending();
  int steps_ = 0;
};

// A data protector confined to `folder`, with a fixed machine id file.
platform::DataProtector test_data_protector(const fs::path& folder, std::string_view machine_id = "test-machine");
// A KEK with a fixed key, without files.
std::shared_ptr<PlatformKek> fixed_kek(std::uint8_t fill = 0x42);

struct CommandResult {
  int status = -1;
  std::string output;  // stdout and stderr
};
// Runs argv (no shell) with extra environment entries, capturing output.
CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// node <xcheck dir>/<script> args..., with the doubles' node_modules on NODE_PATH.
CommandResult run_node(const std::string& script, const std::vector<std::string>& args);
CommandResult run_python(const std::string& script, const std::vector<std::string>& args);

}  // namespace quorvel::store::testing
