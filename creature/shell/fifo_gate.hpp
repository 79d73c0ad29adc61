#pragma once
// One holder at a time, served in arrival order. Database requests pass it
// before their body is read, so at most one large body is in memory.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorvel::shell {

class FifoGate {
 public:
  // A place in the line, taken where the arrival order is known; every
  // ticket taken must enter and leave.
  std::uint64_t ticket() {
    std::lock_guard<std::mutex> g(mu_);
    return next_++;
  }
  void enter(std::uint64_t mine) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return serving_ == mine; });
  }
  void enter() { enter(ticket()); }
  void leave() {
    std::lock_guard<std::mutex> g(mu_);
    ++serving_;
    cv_.notify_all();
  }

  class Pass {
   public:
    explicit Pass(FifoGate& g) : gate_(&g) { gate_->enter(); }
    Pass(FifoGate& g, std::uint64_t ticket) : gate_(&g) { gate_->enter(ticket); }
    ~Pass() { release(); }
    void release() {
      if (gate_) gate_->leave();
      gate_ = nullptr;
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    FifoGate* gate_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0, serving_ = 0;
};

}  // namespace quorvel::shell
