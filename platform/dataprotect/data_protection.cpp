/*
 * Seals and opens small secrets with AES-256-GCM under a key derived from a per-user root secret
 * on disk. Both directions go through sealing_key, which checks the folder, reads the root and
 * derives the key on each call; nothing is cached, so a changed owner or mode takes effect at the
 * next call. Both then build the associated data from label, uid and machine id, and a difference
 * in any of them makes the open fail. The refusals made here share one error code and differ only
 * in their text.
 */
#include "platform/dataprotect/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/core/random.hpp"
#include "common/core/text.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeyFile = "user.key";
// Goes into the key derivation: another value here gives another sealing key, and blobs already
// written no longer open.
constexpr std::string_view kKdfInfo = "quorvel.data-protection.v1";
constexpr std::size_t kRootSize = 32;

Error refuse(std::string_view reason) { return fail("DPAPI_FAILED", reason); }

std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// A folder we keep secrets in: ours, a real folder, closed to group and others.
Result<void> check_private_folder(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return refuse("key folder: " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return refuse("key folder is not a folder");
  if (st.st_uid != ::geteuid()) return refuse("key folder belongs to another user");
  // Any group or other bit refuses: 0750 & 077 is 050, while 0700 & 077 is 0.
  if ((st.st_mode & 077) != 0) return refuse("key folder is open to other users");
  return {};
}

Result<void> make_folder(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return refuse("key folder: " + errno_text(errno));
  return {};
}

Result<void> make_folder_chain(const fs::path& p) {
  fs::path current;
  for (const auto& part : p) {
    current /= part;
    if (auto r = make_folder(current); !r) return r;
  }
  return {};
}

// nullopt with errno ENOENT when the file is missing.
Result<std::optional<SecretBytes>> read_root(const fs::path& file) {
  // O_NOFOLLOW turns a symbolic link in place of the key file into an error, and the checks below
  // use fstat on the open descriptor, so the file checked is the file read.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<SecretBytes>();
    return refuse("key file: " + errno_text(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return refuse("key file: " + errno_text(err));
  }
  std::string bad;
  if (!S_ISREG(st.st_mode)) bad = "key file is not a regular file";
  else if (st.st_uid != ::geteuid()) bad = "key file belongs to another user";
  else if ((st.st_mode & 077) != 0) bad = "key file is open to other users";
  else if (st.st_size != static_cast<off_t>(kRootSize)) bad = "key file has the wrong size";
  if (!bad.empty()) {
    ::close(fd);
    return refuse(bad);
  }
  SecretBytes root(kRootSize);
  std::size_t done = 0;
  // read may return fewer bytes than asked, so this loops until all 32 are in. An interrupted call
  // is retried; an end of file before then is a refusal.
  while (done < kRootSize) {
    ssize_t n = ::read(fd, root.data() + done, kRootSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return refuse("key file could not be read");
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::optional<SecretBytes>(std::move(root));
}

// Writes a fresh root beside the final name and links it into place, which
// never replaces a file: a program that loses the race keeps the winner's.
Result<void> create_root(const fs::path& folder) {
  SecretBytes root = random_secret(kRootSize);
  // Eight random bytes give 16 hex digits for the staging name, so racing programs do not share a
  // staging file.
  Bytes tag = random_bytes(8);
  std::string suffix;
  for (auto b : tag) {
    static constexpr char hex[] = "0123456789abcdef";
    suffix.push_back(hex[b >> 4]);
    suffix.push_back(hex[b & 15]);
  }
  fs::path temp = folder / (std::string(kKeyFile) + "." + suffix + ".new");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return refuse("key file: " + errno_text(errno));
  bool ok = ::write(fd, root.data(), kRootSize) == static_cast<ssize_t>(kRootSize) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    return refuse("key file: " + errno_text(err));
  }
  fs::path final_path = folder / kKeyFile;
  // EEXIST means another program linked its root first. That is no error here, since the caller
  // reads the final name again and gets the winner's root.
  int rc = ::link(temp.c_str(), final_path.c_str());
  err = errno;
  ::unlink(temp.c_str());
  if (rc != 0 && err != EEXIST) return refuse("key file: " + errno_text(err));
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Moves on only when a file cannot be opened or read; a readable but empty file ends the search
// with an empty id. Trimming keeps a final newline out of the bound data.
std::string read_machine_id(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0) continue;
    std::string_view id = trim_white_space(std::string_view(buf, static_cast<std::size_t>(n)));
    return std::string(id);
  }
  return {};
}

struct Folder {
  fs::path path;
  bool default_layout;
};

Result<Folder> key_folder(const DataProtectionConfig& config) {
  if (!config.root_folder.empty()) return Folder{config.root_folder, false};
  auto d = default_data_protection_folder();
  if (!d) return std::move(d).error();
  return Folder{*d, true};
}

// The folder exists, private, and (default layout) its "quorvel" parent too.
Result<fs::path> prepare_folder(const DataProtectionConfig& config, bool create) {
  auto folder = key_folder(config);
  if (!folder) return std::move(folder).error();
  if (create) {
    if (folder->default_layout) {
      // Two levels up from the key folder: /home/a/.config/quorvel/data-protection gives
      // /home/a/.config. That level is created if missing, but only the two below it must pass the
      // privacy check.
      fs::path config_home = folder->path.parent_path().parent_path();
      if (auto r = make_folder_chain(config_home); !r) return std::move(r).error();
      if (auto r = make_folder(folder->path.parent_path()); !r) return std::move(r).error();
      if (auto r = make_folder(folder->path); !r) return std::move(r).error();
    } else if (auto r = make_folder_chain(folder->path); !r) {
      return std::move(r).error();
    }
  }
  if (folder->default_layout)
    if (auto r = check_private_folder(folder->path.parent_path()); !r) return std::move(r).error();
  if (auto r = check_private_folder(folder->path); !r) return std::move(r).error();
  return folder->path;
}

Result<SecretBytes> sealing_key(const DataProtectionConfig& config, bool create) {
  auto folder = prepare_folder(config, create);
  if (!folder) return std::move(folder).error();
  fs::path file = *folder / kKeyFile;
  // Each pass reads first and creates only when the file is missing. An ordinary first use finds
  // nothing, creates the root and reads it back on the second pass, so the key comes from the file
  // that won, not from the bytes this program generated.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto root = read_root(file);
    if (!root) return std::move(root).error();
    if (root->has_value()) {
      auto key = crypto::hkdf_sha256((*root)->view(), {}, as_bytes(kKdfInfo), 32);
      if (!key) return refuse("key derivation failed");
      return std::move(key).value();
    }
    if (!create) return refuse("no data-protection key for this user");
    if (auto r = create_root(*folder); !r) return std::move(r).error();
  }
  return refuse("key file could not be created");
}

}  // namespace

Result<fs::path> default_data_protection_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // XDG says relative values are to be ignored.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return refuse("no home folder");
    base = fs::path(home) / ".config";
  }
  return base / "quorvel" / "data-protection";
}

// Label "k", uid 1000 and id "ab" give k, 0, 1000, 0, ab: 9 bytes. The zero bytes keep the uid
// digits apart from the id, so uid 10 with id "5a" differs from uid 105 with id "a".
Bytes data_protection_aad(ByteView entropy, unsigned uid, std::string_view machine_id) {
  Bytes aad(entropy.begin(), entropy.end());
  aad.push_back(0);
  std::string u = std::to_string(uid);
  aad.insert(aad.end(), u.begin(), u.end());
  aad.push_back(0);
  aad.insert(aad.end(), machine_id.begin(), machine_id.end());
  return aad;
}

DataProtector::DataProtector(DataProtectionConfig config) : config_(std::move(config)) {}

Result<Bytes> DataProtector::protect(ByteView plaintext, ByteView entropy) const {
  auto key = sealing_key(config_, true);
  if (!key) return std::move(key).error();
  // The override changes only the associated data; the owner checks on folder and file still use
  // the effective uid.
  unsigned uid = config_.uid ? *config_.uid : static_cast<unsigned>(::geteuid());
  Bytes aad = data_protection_aad(entropy, uid, read_machine_id(config_.machine_id_files));
  // Fresh for each blob: the sealing key stays the same, and GCM loses its protection when a nonce
  // repeats under one key.
  Bytes nonce = random_bytes(12);
  auto sealed = crypto::aes256gcm_seal(key->view(), nonce, aad, plaintext);
  if (!sealed) return refuse("sealing failed");
  Bytes out;
  out.reserve(4 + 12 + sealed->size());
  out.insert(out.end(), kDataProtectionMagic.begin(), kDataProtectionMagic.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<SecretBytes> DataProtector::unprotect(ByteView blob, ByteView entropy) const {
  // The size test comes first, so the slices here and below stay in range. At the minimum of 32
  // bytes, subspan(16) is just the tag.
  if (blob.size() < kDataProtectionOverhead || as_text(blob.first(4)) != kDataProtectionMagic)
    return refuse("not a protected blob");
  // Does not create a root, since a new one could not open a blob sealed under the old.
  auto key = sealing_key(config_, false);
  if (!key) return std::move(key).error();
  unsigned uid = config_.uid ? *config_.uid : static_cast<unsigned>(::geteuid());
  Bytes aad = data_protection_aad(entropy, uid, read_machine_id(config_.machine_id_files));
  auto opened = crypto::aes256gcm_open_secret(key->view(), blob.subspan(4, 12), aad, blob.subspan(16));
  if (!opened) return refuse("the blob does not open for this user and machine");
  return std::move(opened).value();
}

}  // namespace quorvel::platform
