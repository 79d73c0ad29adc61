#include "creature/desk/eye.hpp"

namespace quorvel::desk {

namespace {
constexpr auto kLookEvery = std::chrono::seconds(5);
constexpr auto kIdleBefore = std::chrono::seconds(3);
constexpr auto kReadEvery = std::chrono::seconds(15);
}  // namespace

EyeThread::EyeThread(std::function<EyeTools()> make_tools, std::function<void()> seen,
                     std::function<void(std::string_view)> log)
    : seen_(std::move(seen)), log_(std::move(log)) {
  thread_ = std::thread([this, make_tools = std::move(make_tools)] { watch(make_tools); });
}

EyeThread::~EyeThread() { close(); }

bool EyeThread::offer(const Glance& g) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_ || queued_) return false;
  queued_ = g;
  cv_.notify_all();
  return true;
}

std::optional<std::string> EyeThread::take_seen() {
  std::lock_guard<std::mutex> l(mu_);
  auto s = std::move(seen_record_);
  seen_record_.reset();
  return s;
}

void EyeThread::close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void EyeThread::watch(std::function<EyeTools()> make_tools) {
  EyeTools tools = make_tools();
  Eye eye;
  bool want_words = true;
  std::optional<std::chrono::steady_clock::time_point> last_read;
  for (;;) {
    Glance g;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return closed_ || queued_; });
      if (closed_) break;
      g = *queued_;
      queued_.reset();
    }
    auto shot = tools.capture(g);
    if (!shot.ok()) continue;  // skipped without a word
    Capture c = *shot;
    c.self = {g.self.left - g.area.left, g.self.top - g.area.top, g.self.right - g.area.left,
              g.self.bottom - g.area.top};
    std::vector<Word> words;
    auto now = std::chrono::steady_clock::now();
    if (tools.can_read && want_words && (!last_read || now - *last_read >= kReadEvery)) {
      auto r = tools.read(c, g.scale);
      if (r.ok()) words = std::move(*r);
      else if (log_) log_("o bicho nao leu a tela: " + r.error().text);
      last_read = now;
      want_words = false;
    }
    auto seen = eye.look(words, c);
    want_words = want_words || seen.motion > 0.01;
    auto text = encode_seen(seen);
    if (!text.ok()) continue;
    {
      std::lock_guard<std::mutex> l(mu_);
      seen_record_ = std::move(*text);
    }
    if (seen_) seen_();
  }
}

void Absorbing::start() {
  absorbing_ = host_.chosen && host_.chosen("absorb");
  if (absorbing_) open_eye();
}

void Absorbing::set_absorbing(bool on) {
  absorbing_ = on;
  if (host_.choose) {
    if (auto r = host_.choose("absorb", on); !r.ok() && host_.log)
      host_.log("a escolha de absorver a tela nao ficou guardada: " + r.error().text);
  }
  if (on) open_eye();
  else if (host_.run_script) host_.run_script("globalThis.brindlow_sight && globalThis.brindlow_sight(null)");
}

void Absorbing::open_eye() {
  if (eye_ || !host_.make_eye) return;
  eye_ = host_.make_eye(host_.post_seen);
  if (host_.start_timer) host_.start_timer([this] { glance(); });
}

void Absorbing::glance() {
  if (!absorbing_ || !eye_) return;
  if (host_.hidden && host_.hidden()) return;
  if (host_.spread && host_.spread()) return;
  auto now = host_.now ? host_.now() : std::chrono::steady_clock::now();
  if (looked_ && now - *looked_ < kLookEvery) return;
  if (!host_.idle_for || host_.idle_for() < kIdleBefore) return;
  auto g = host_.where ? host_.where() : std::nullopt;
  if (!g) return;
  if (eye_->offer(*g)) looked_ = now;
}

void Absorbing::deliver_seen() {
  if (!eye_) return;
  auto s = eye_->take_seen();
  if (!s || !absorbing_ || (host_.hidden && host_.hidden()) || !host_.run_script) return;
  host_.run_script("globalThis.brindlow_sight && globalThis.brindlow_sight(" + *s + ")");
}

void Absorbing::close_eye() {
  if (!eye_) return;
  if (host_.stop_timer) host_.stop_timer();
  eye_->close();
  eye_.reset();
}

}  // namespace quorvel::desk
