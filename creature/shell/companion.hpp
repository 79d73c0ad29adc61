#pragma once
// What the window's visibility, panel and stage watch need of companion mode
// and the eggs. The drift, the body box and the eggs themselves live behind
// it; `StillCompanion` is the companion without drift.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace quorvel::shell {

class Companion {
 public:
  virtual ~Companion() = default;
  virtual bool on() const = 0;
  virtual bool collapsed() const = 0;
  virtual bool panel() const = 0;
  virtual void set_panel(bool open) = 0;
  virtual void set_on(bool on, bool collapsed) = 0;
  // The side of the body's square window in pixels.
  virtual std::int32_t box() const = 0;
  // Puts the window, square, around the body.
  virtual void fit_body() = 0;
  // Grows the window to a square of `side` pixels centred on the body.
  virtual void grow_around(std::int32_t side) = 0;
  virtual void start_drift() = 0;
  virtual void stop_drift() = 0;
  // The eggs: a laying in progress holds the body still until then.
  virtual std::chrono::steady_clock::time_point laying_until() const = 0;
  // Grows the window for a laying; false when it did not grow.
  virtual bool grow_for_laying() = 0;
  // The companion's own page texts ("opened", "body:", "push:"); true when taken.
  virtual bool hear(std::string_view text) = 0;
};

// Companion mode held still: no drift and no eggs.
class StillCompanion : public Companion {
 public:
  bool on() const override { return on_; }
  bool collapsed() const override { return collapsed_; }
  bool panel() const override { return panel_; }
  void set_panel(bool open) override { panel_ = open; }
  void set_on(bool on, bool collapsed) override {
    on_ = on;
    collapsed_ = collapsed;
  }
  std::int32_t box() const override { return box_; }
  void fit_body() override {}
  void grow_around(std::int32_t) override {}
  void start_drift() override {}
  void stop_drift() override {}
  std::chrono::steady_clock::time_point laying_until() const override { return {}; }
  bool grow_for_laying() override { return false; }
  bool hear(std::string_view) override { return false; }

 private:
  bool on_ = false, collapsed_ = false, panel_ = false;
  std::int32_t box_ = 251;
};

}  // namespace quorvel::shell
