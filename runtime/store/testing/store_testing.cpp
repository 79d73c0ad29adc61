/*
 * Builds throwaway folders, keys and child processes for the store tests, and a file-ops double
 * that disturbs real file calls. A call on the double is logged and matched against the rules
 * first; a create, write or rename then passes through the step counter, which may fail it or stop
 * the process. Only after that does the real system call run, followed by the kill that was put
 * off until the call completed. Rules and step counter are separate, so a call refused by a rule
 * does not count as a step.
 */
#include "runtime/store/testing/store_testing.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace quorvel::store::testing {

namespace {
constexpr std::string_view kInjected = "Injected failure (os error 5)";
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quorvel-store-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and returns a pointer into it.
  path = ::mkdtemp(tmpl.data());
}
TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken permissions away from the folder; without the owner's rights the removal
  // below would fail. The error_code overloads keep the destructor from throwing.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

Bytes read_file(const fs::path& p) {
  // A failed read gives empty bytes, so a missing file and an empty one look the same to the
  // caller.
  auto r = system_file_ops().read_all(p);
  return r ? std::move(r).value() : Bytes();
}

void write_file(const fs::path& p, ByteView bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> list_folder(const fs::path& p) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception. Iteration order is unspecified, hence the sort.
  for (auto& e : fs::directory_iterator(p, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const char* op_name(Op op) {
  switch (op) {
    case Op::exists: return "exists";
    case Op::read: return "read";
    case Op::create_new: return "create_new";
    case Op::write_replace: return "write_replace";
    case Op::rename_no_replace: return "rename_no_replace";
    case Op::rename_replace: return "rename_replace";
    case Op::create_folders: return "create_folders";
  }
  return "?";
}

// The call is logged before the rules are tried, so refused calls appear in the log too. The first
// rule that applies and is not skipping or used up decides, and later rules are then not touched.
// Example: skip 1 and times 2 let the first matching call through, fail the next two and let the
// rest pass.
bool FaultyFileOps::should_fail(Op op, const fs::path& p, const fs::path& other, std::string& error) {
  log.push_back(std::string(op_name(op)) + " " +
                (other.empty() ? p.filename().string() : other.filename().string() + ">" + p.filename().string()));
  for (auto& r : rules_) {
    if (r.op != op) continue;
    if (!r.file_name.empty() && p.filename() != r.file_name && other.filename() != r.file_name) continue;
    if (r.skip > 0) {
      --r.skip;
      continue;
    }
    if (r.times == 0) continue;
    // A negative count is left alone, which is what makes -1 fail without end.
    if (r.times > 0) --r.times;
    error = r.error;
    return true;
  }
  return false;
}

// Steps are counted before the comparison, so the first is 1 and the default 0 matches none. When
// the same step is set to fail and to kill, the failure wins.
bool FaultyFileOps::step(const fs::path& partial, ByteView bytes) {
  ++steps_;
  if (steps_ == fail_step_) return false;
  if (steps_ != kill_step_) return true;
  // The caller still has to make the system call, so the kill is only noted here; kill_if_pending
  // carries it out afterwards.
  if (kill_after_) {
    pending_kill_ = true;
    return true;
  }
  // Renames pass an empty path and leave no partial file.
  if (!partial.empty()) {
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      // Integer division rounds down: 100 bytes at 2 quarters leave 50, and 10 bytes at 1 quarter
      // leave 2.
      [[maybe_unused]] auto n = ::write(fd, bytes.data(), bytes.size() * static_cast<std::size_t>(partial_quarters_) / 4);
      ::close(fd);
    }
  }
  ::kill(::getpid(), SIGKILL);
  return true;
}

void FaultyFileOps::kill_if_pending() {
  if (pending_kill_) ::kill(::getpid(), SIGKILL);
}

bool FaultyFileOps::exists(const fs::path& p) {
  std::string e;
  // This call has no error to return, so an injected failure reads as "not there".
  if (should_fail(Op::exists, p, {}, e)) return false;
  return system_file_ops().exists(p);
}

Result<Bytes> FaultyFileOps::read_all(const fs::path& p) {
  std::string e;
  if (should_fail(Op::read, p, {}, e)) return Error(e);
  return system_file_ops().read_all(p);
}

Result<void> FaultyFileOps::create_new_durable(const fs::path& p, ByteView bytes) {
  std::string e;
  if (should_fail(Op::create_new, p, {}, e)) return Error(e);
  // An existing target is not counted as a step. It also keeps step() from truncating that file
  // when it writes the partial bytes.
  if (!system_file_ops().exists(p) && !step(p, bytes)) return Error(std::string(kInjected));
  auto r = system_file_ops().create_new_durable(p, bytes);
  kill_if_pending();
  return r;
}

Result<void> FaultyFileOps::write_replace_durable(const fs::path& p, ByteView bytes) {
  std::string e;
  if (should_fail(Op::write_replace, p, {}, e)) return Error(e);
  if (!step(p, bytes)) return Error(std::string(kInjected));
  auto r = system_file_ops().write_replace_durable(p, bytes);
  kill_if_pending();
  return r;
}

Result<void> FaultyFileOps::rename_no_replace(const fs::path& from, const fs::path& to) {
  std::string e;
  // The target goes first and the source second; should_fail logs them as "source>target" and
  // matches a rule's file name against either.
  if (should_fail(Op::rename_no_replace, to, from, e)) return Error(e);
  if (!step({}, {})) return Error(std::string(kInjected));
  auto r = system_file_ops().rename_no_replace(from, to);
  kill_if_pending();
  return r;
}

Result<void> FaultyFileOps::rename_replace(const fs::path& from, const fs::path& to) {
  std::string e;
  if (should_fail(Op::rename_replace, to, from, e)) return Error(e);
  if (!step({}, {})) return Error(std::string(kInjected));
  auto r = system_file_ops().rename_replace(from, to);
  kill_if_pending();
  return r;
}

Result<void> FaultyFileOps::create_folders(const fs::path& p) {
  std::string e;
  // Folder creation can be failed by a rule but is not a write step, so it does not shift the step
  // numbers.
  if (should_fail(Op::create_folders, p, {}, e)) return Error(e);
  return system_file_ops().create_folders(p);
}

platform::DataProtector test_data_protector(const fs::path& folder, std::string_view machine_id) {
  fs::create_directories(folder);
  fs::path id = folder / "machine-id";
  write_file(id, as_bytes(machine_id));
  platform::DataProtectionConfig c;
  c.root_folder = folder / "dp";
  c.machine_id_files = {id};
  return platform::DataProtector(c);
}

std::shared_ptr<PlatformKek> fixed_kek(std::uint8_t fill) {
  SecretBytes key(32);
  for (std::size_t i = 0; i < 32; ++i) key[i] = fill;
  return std::make_shared<PlatformKek>(std::move(key));
}

CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int pipefd[2];
  CommandResult result;
  // Without a pipe nothing is started and the result keeps its default status of -1.
  if (::pipe(pipefd) != 0) return result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    // putenv keeps the pointer instead of copying the text; the strings stay alive in the child
    // until execv replaces it.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null-terminated list and does not search PATH, so argv[0] has to be a path.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // The parent has closed its write end, or the read would not reach end of file. Output is
  // drained before waitpid because a child blocked on a full pipe would not exit.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

CommandResult run_node(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUORVEL_NODE, std::string(QUORVEL_STORE_XCHECK_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, {std::string("NODE_PATH=") + QUORVEL_DOUBLES_NODE_PATH,
                            std::string("QUORVEL_NODE_MODULES=") + QUORVEL_DOUBLES_NODE_PATH});
}

CommandResult run_python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUORVEL_SYSTEM_PYTHON, std::string(QUORVEL_STORE_XCHECK_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

}  // namespace quorvel::store::testing
