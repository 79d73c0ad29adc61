#pragma once
// The home's stains.json as the field's storage (an absent file reads empty),
// and the home's stain owner for the layer.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>

#include "creature/desk/stain_field.hpp"
#include "creature/home/fsio.hpp"
#include "creature/home/home.hpp"

namespace quorvel::desk {

class HomeStainStore final : public StainStore {
 public:
  explicit HomeStainStore(home::Home& home) : home_(home) {}
  Result<std::string> stains() override {
    auto r = home_.stains();
    if (!r.ok()) return std::move(r).error();
    return r->value_or(std::string());
  }
  Result<void> keep_stains(std::string_view bytes) override { return home_.keep_stains(bytes); }

 private:
  home::Home& home_;
};

// The owner is derived from core.json and ground.json, and reconciles ask for
// it every second: it is read again only when the home has written either file
// since (its write count moved), not parsed anew each time. The files' identity
// (inode, size, times) is compared too, for a file changed by hand outside the
// program; on its own it would miss a same-size rewrite within the clock's step.
class HomeStainOwner {
 public:
  explicit HomeStainOwner(home::Home& home) : home_(home) {}
  Result<std::string> read() {
    const Key key{home_.owner_files_generation(), files_key()};
    if (key_ && *key_ == key) return owner_;
    auto owner = home_.stain_owner();
    if (!owner.ok()) {
      key_.reset();
      return owner;
    }
    // Keyed as before the read: a file written meanwhile is read again next time.
    key_ = key;
    owner_ = *owner;
    return owner_;
  }

 private:
  using FilesKey = std::array<long long, 10>;
  struct Key {
    std::uint64_t generation = 0;
    FilesKey files{};
    bool operator==(const Key&) const = default;
  };
  FilesKey files_key() const {
    FilesKey k{};
    const std::string paths[2] = {home::join_path(home_.synced(), "core.json"), home::join_path(home_.local(), "ground.json")};
    for (int i = 0; i < 2; ++i) {
      struct stat st{};
      if (::stat(paths[i].c_str(), &st) != 0) continue;
      k[5 * i] = static_cast<long long>(st.st_ino);
      k[5 * i + 1] = static_cast<long long>(st.st_size);
      k[5 * i + 2] = static_cast<long long>(st.st_mtim.tv_sec);
      k[5 * i + 3] = static_cast<long long>(st.st_mtim.tv_nsec);
      k[5 * i + 4] = static_cast<long long>(st.st_dev);
    }
    return k;
  }

  home::Home& home_;
  std::optional<Key> key_;
  std::string owner_;
};

}  // namespace quorvel::desk
