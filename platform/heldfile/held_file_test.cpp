/*
 * Feeds real files in a temporary folder to open_for_feeding and checks which are held, which are
 * refused and with what code, then what remove() does once names have changed underneath the held
 * descriptor. The fixture gives each test its own folder with one protected root, prot, inside it.
 * Most tests create files, open them, disturb the names on disk and then look at both the returned
 * outcome and what is left on disk. Two tests skip when the system won't grant what they need:
 * file attributes or a private mount namespace.
 */
#include "platform/heldfile/held_file.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;
using namespace quorvel::platform;

namespace {

class HeldFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps parallel runs apart; a folder left by an earlier process
    // with the same id is cleared first.
    auto base = fs::temp_directory_path() / ("held-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    fs::create_directories(base / "prot");
    // Roots are compared as bytes with resolved paths, so a temporary folder reached through a
    // link must be resolved here or the prot cases would not match.
    dir = fs::canonical(base).string();
    roots = std::make_shared<ProtectedRoots>(ProtectedRoots{dir + "/prot"});
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    fs::remove_all(dir, ec);
  }
  std::string put(const std::string& name, const std::string& bytes = "food") {
    auto p = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the caller opens the path.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static bool exists(const std::string& p) {
    struct stat st{};
    // lstat looks at the name itself, so a link counts as existing even when its target is gone.
    return ::lstat(p.c_str(), &st) == 0;
  }
  static ino_t inode(const std::string& p) {
    struct stat st{};
    // 0 stands for a missing name, so a comparison with a real inode then fails.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  FeedingOpen open(const std::string& p) { return open_for_feeding(p, roots); }

  std::string dir;
  std::shared_ptr<ProtectedRoots> roots;
};

TEST_F(HeldFileTest, ChecksEveryKindOfDroppedPath) {
  put("plain.txt");
  put("empty", "");
  fs::create_directories(dir + "/folder");
  // A folder with a shortcut's suffix: only the part after the last separator counts, so the file
  // inside it must still be accepted.
  fs::create_directories(dir + "/x.lnk");
  put("x.lnk/inside");
  ::symlink((dir + "/plain.txt").c_str(), (dir + "/link").c_str());
  ::mkfifo((dir + "/fifo").c_str(), 0600);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  auto sp = dir + "/sock";
  // sun_path is a fixed array; a long temporary folder stops the test here instead of writing past
  // its end.
  ASSERT_LT(sp.size(), sizeof sa.sun_path);
  std::copy(sp.begin(), sp.end(), sa.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::chmod(put("ro").c_str(), 0444);
  put("x.LNK");
  put("a.desktop");
  put("b.Url");
  put("prot/secret");
  fs::create_directories(dir + "/prot/deep");
  put("prot/deep/secret");
  ::symlink((dir + "/prot").c_str(), (dir + "/alias").c_str());
  put("-dash\nnew\xff\xfe");

  struct Case {
    std::string path, code;
  };
  // The protected cases spell one place in several ways. "//prot//secret" does not begin with the
  // root's bytes "/prot/" after the folder, so it matches only once resolved. The root itself and
  // its alias give "directory" and "reparse": the kind of the path is reported ahead of its
  // protection.
  const Case cases[] = {
      {dir + "/plain.txt", ""},
      {dir + "/empty", ""},
      {dir + "/-dash\nnew\xff\xfe", ""},
      {dir + "/x.lnk/inside", ""},
      {"", "virtual"},
      {dir + "/folder", "directory"},
      {dir + "/link", "reparse"},
      {dir + "/fifo", "virtual"},
      {dir + "/sock", "virtual"},
      {"/dev/null", "virtual"},
      {dir + "/ro", "readonly"},
      {dir + "/x.LNK", "shortcut"},
      {dir + "/a.desktop", "shortcut"},
      {dir + "/b.Url", "shortcut"},
      {dir + "/missing", "gone"},
      {dir + "/plain.txt/below", "gone"},
      {dir + "/prot/secret", "protected"},
      {dir + "//prot//secret", "protected"},
      {dir + "/./prot/./secret", "protected"},
      {dir + "/folder/../prot/deep/../secret", "protected"},
      {dir + "/alias/secret", "protected"},
      {dir + "/alias/deep/secret", "protected"},
      {dir + "/prot", "directory"},
      {dir + "/alias", "reparse"},
  };
  for (const auto& c : cases) {
    auto r = open(c.path);
    EXPECT_EQ(r.code, c.code) << c.path;
    // A file is handed over exactly when the code is empty, never both and never neither.
    EXPECT_EQ(static_cast<bool>(r.file), c.code.empty()) << c.path;
  }
  ::close(sock);
  // A link's target is untouched by the check.
  EXPECT_TRUE(exists(dir + "/plain.txt"));
}

TEST_F(HeldFileTest, ImmutableAndAppendOnlyFilesAreProtected) {
  for (const char* flag : {"+i", "+a"}) {
    auto p = put(std::string("sealed") + flag);
    std::string cmd = "chattr " + std::string(flag) + " '" + p + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "chattr is not supported on this file system";
    auto r = open(p);
    // flag + 1 skips the plus sign: "+i" becomes "chattr -i". This runs before the teardown, which
    // could not delete a file still sealed.
    std::string undo = "chattr -" + std::string(flag + 1) + " '" + p + "'";
    EXPECT_EQ(std::system(undo.c_str()), 0);
    EXPECT_EQ(r.code, "protected");
  }
}

TEST_F(HeldFileTest, RemoveDeletesTheHeldFileWhereverItsNameWent) {
  // Renamed after the check: the descriptor follows it.
  auto moved = put("moved", "12345");
  auto m = open(moved);
  ASSERT_TRUE(m.file);
  EXPECT_EQ(m.file->size(), 5u);
  // A rename keeps the inode, so the open descriptor now leads to moved-again and the path given
  // at the check is stale.
  fs::rename(moved, dir + "/moved-again");
  auto out = m.file->remove();
  EXPECT_EQ(out.state, "deleted");
  EXPECT_EQ(out.code, "");
  EXPECT_FALSE(exists(dir + "/moved-again"));
  EXPECT_FALSE(m.file->held());

  // A hard link: the dropped name goes, the other name keeps the bytes.
  auto linked = put("linked");
  ::link(linked.c_str(), (dir + "/other-name").c_str());
  auto l = open(linked);
  ASSERT_TRUE(l.file);
  EXPECT_EQ(l.file->remove().state, "deleted");
  EXPECT_FALSE(exists(linked));
  EXPECT_TRUE(exists(dir + "/other-name"));

  // The held name swapped with a newcomer: the held file goes, the newcomer stays.
  auto held = put("held", "held");
  auto h = open(held);
  ASSERT_TRUE(h.file);
  fs::rename(held, dir + "/held-elsewhere");
  auto newcomer = put("held", "newcomer");
  // The old inode is still in use under held-elsewhere, so the newcomer has a different one.
  // Deleting by the remembered path would remove the newcomer, and inode() would then give 0.
  auto newcomer_inode = inode(newcomer);
  EXPECT_EQ(h.file->remove().state, "deleted");
  EXPECT_FALSE(exists(dir + "/held-elsewhere"));
  EXPECT_EQ(inode(newcomer), newcomer_inode);

  // Names the check would lower-case or an option parser would read.
  auto odd = put("-rf\n\xff.TXT");
  auto o = open(odd);
  ASSERT_TRUE(o.file);
  EXPECT_EQ(o.file->remove().state, "deleted");
  EXPECT_FALSE(exists(odd));
  EXPECT_TRUE(fs::is_empty(dir + "/prot"));
}

TEST_F(HeldFileTest, RemoveRefusesWhatItShouldNotDelete) {
  // Moved under a protected folder after the check.
  auto p = put("sneaky");
  auto s = open(p);
  ASSERT_TRUE(s.file);
  // The file was acceptable when opened, so only a second look at the roots during remove() can
  // refuse it.
  fs::rename(p, dir + "/prot/sneaky");
  auto out = s.file->remove();
  EXPECT_EQ(out.state, "failed");
  EXPECT_EQ(out.code, "refused");
  EXPECT_TRUE(exists(dir + "/prot/sneaky"));

  // Released, or removed twice.
  auto q = put("twice");
  auto t = open(q);
  ASSERT_TRUE(t.file);
  EXPECT_EQ(t.file->remove().state, "deleted");
  auto again = t.file->remove();
  EXPECT_EQ(again.state, "failed");
  EXPECT_EQ(again.code, "released");
  auto r = open(put("let-go"));
  r.file->release();
  // The file still has its four bytes on disk; 0 comes from the released descriptor.
  EXPECT_EQ(r.file->size(), 0u);
  EXPECT_EQ(r.file->remove().code, "released");
  EXPECT_TRUE(exists(dir + "/let-go"));

  // Deleted behind our back: nothing of ours to delete.
  auto gone = put("gone");
  auto g = open(gone);
  ::unlink(gone.c_str());
  EXPECT_EQ(g.file->remove().state, "failed");
}

TEST_F(HeldFileTest, ReadOnlyMountRefusesTheRemoval) {
  auto p = put("on-ro-mount");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, so it never runs the fixture's teardown on the shared
  // folder. Its codes: 77 skip, 3 not opened, 4 wrong outcome, 0 as expected.
  if (child == 0) {
    // Own mount namespace: the bind stays private to this child.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    // A new namespace inherits shared propagation; without this the mounts below could reach the
    // parent's.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    // Binding the folder onto itself makes it a mount of its own, which the next call can turn
    // read-only without touching the rest. The flag needs that separate remount, since a plain
    // bind ignores it.
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    if (::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) ::_exit(77);
    auto r = open_for_feeding(p, roots);
    if (!r.file) ::_exit(3);
    auto out = r.file->remove();
    ::_exit(out.state == "failed" && out.code == "refused" ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(exists(p));
}

TEST_F(HeldFileTest, ProtectedRootsAreCanonicalAndCoverTheHomesDotFolders) {
  fs::create_directories(dir + "/home/.ssh");
  fs::create_directories(dir + "/home/Documents");
  fs::create_directories(dir + "/real-store");
  ::symlink((dir + "/real-store").c_str(), (dir + "/store-alias").c_str());
  RootSources s;
  s.system = false;
  s.home = dir + "/home";
  // The first entry does not exist, so it is cleaned as text to home/cfg. The empty one must be
  // dropped: as a root, "" followed by "/" would cover every absolute path.
  s.xdg = {dir + "//home/./cfg/", ""};
  s.storage_root = dir + "/store-alias";
  s.program_dir = dir + "/bin/../prog";
  auto r = protected_roots(s);
  auto has = [&](const std::string& x) { return std::find(r.begin(), r.end(), x) != r.end(); };
  EXPECT_TRUE(has(dir + "/home/.ssh"));
  EXPECT_TRUE(has(dir + "/home/cfg"));
  EXPECT_TRUE(has(dir + "/real-store"));
  EXPECT_TRUE(has(dir + "/prog"));
  EXPECT_FALSE(has(dir + "/home"));
  EXPECT_FALSE(has(dir + "/home/Documents"));
  EXPECT_FALSE(has(""));

  // The defaults of this process hold the system's folders and the program's own.
  auto d = protected_roots(process_root_sources());
  EXPECT_TRUE(under_protected_root("/etc/passwd", d));
  EXPECT_TRUE(under_protected_root(fs::canonical("/proc/self/exe").string(), d));
  // "/etcetera/x" begins with "/etc", but the next byte is "e" and not "/", so it is no match.
  EXPECT_FALSE(under_protected_root("/etcetera/x", d));
  EXPECT_FALSE(under_protected_root(dir + "/plain", d));
}

}  // namespace
