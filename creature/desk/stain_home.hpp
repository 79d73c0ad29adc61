#pragma once
// The home's stains.json as the field's storage: an absent file reads empty.
#include "creature/desk/stain_field.hpp"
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

}  // namespace quorvel::desk
