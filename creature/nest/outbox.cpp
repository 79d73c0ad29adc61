/*
 * Messages are sorted on the way in: a state slot where the newest wins, a queue of controls
 * without repeats, and a queue of parts limited by count and bytes. tell_nest pushes and asks for
 * a delivery when none is due; deliver_nest takes one batch, hands each text to the page as a
 * script and asks again while more waits. The outbox's mutex guards both sides. When the controls
 * overflow, the queues give way to one reset, the nest is stopped, and nest_tick may start it
 * again only after a quiet time.
 */
#include "creature/nest/outbox.hpp"

#include <algorithm>
#include <thread>

#include "creature/home/log.hpp"
#include "creature/nest/nest.hpp"

namespace quorvel::nest {
namespace {

std::string text_member(const Json& m, const char* name) {
  auto it = m.find(name);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// op|cord, op|fingerprint or op|request, whichever is first not empty.
std::string key_of(const Json& m, const std::string& op) {
  for (const char* name : {"cord", "fingerprint", "request"}) {
    std::string v = text_member(m, name);
    if (!v.empty()) return op + "|" + v;
  }
  // Without a key a control is never matched against the queue, so equal ones all wait and each
  // counts toward the limit.
  return {};
}

constexpr std::string_view kReset = R"({"op":"nest_reset"})";

}  // namespace

// The caller holds mu_. The predicate also gives the bytes back, once per frame and while the text
// is still whole, so frame_bytes_ stays the sum of the queued texts.
void NestOutbox::drop_frames_locked(std::string_view cord) {
  std::erase_if(frames_, [&](const Frame& f) {
    if (f.cord != cord) return false;
    frame_bytes_ -= f.text.size();
    return true;
  });
}

NestOutbox::Pushed NestOutbox::push(const Json& message) {
  Pushed out;
  if (!message.is_object()) return out;
  // Serialized before the lock is taken, so a large part does not hold up take(). A message that
  // cannot be written leaves Pushed at its defaults: nothing queued, nothing to post.
  auto text = write_ordered_json(message);
  if (!text) return out;
  const std::string op = text_member(message, "op");
  const std::string cord = text_member(message, "cord");
  std::lock_guard<std::mutex> g(mu_);
  if (op == "nest_state") {
    state_ = std::move(*text);
  } else if (reset_) {
    // The page hears of nothing but the state until it takes the reset.
  } else if (op == "nest_part") {
    // Over either limit the new part goes, together with the queued parts of its own cord; other
    // cords keep theirs.
    if (frames_.size() >= kOutboxFrames || frame_bytes_ + text->size() > kOutboxFrameBytes) {
      drop_frames_locked(cord);
      out.dropped_cord = cord;
    } else {
      frame_bytes_ += text->size();
      frames_.push_back({cord, std::move(*text)});
    }
  } else {
    std::string key = key_of(message, op);
    bool unheard_cord = false;
    // While its nest_cord is still queued the page has not heard of the cord, so the two cancel
    // out and the queued parts go too: cord c, part c, gone c leaves nothing. Once the nest_cord
    // was taken, the gone is queued like any control.
    if (op == "nest_gone" && !cord.empty()) {
      auto it = std::find_if(controls_.begin(), controls_.end(),
                             [&](const Control& c) { return c.key == "nest_cord|" + cord; });
      if (it != controls_.end()) {
        controls_.erase(it);
        drop_frames_locked(cord);
        unheard_cord = true;
      }
    }
    bool repeated = !key.empty() && std::any_of(controls_.begin(), controls_.end(),
                                                [&](const Control& c) { return c.key == key; });
    // Nothing to queue; on a repeat the earlier control keeps its place and its text.
    if (unheard_cord || repeated) {
    } else if (controls_.size() < kOutboxControls) {
      controls_.push_back({std::move(key), std::move(*text)});
    } else {
      // With 256 controls waiting, one more empties both queues and is itself lost. The quiet time
      // runs from here, not from when the page takes the reset.
      controls_.clear();
      frames_.clear();
      frame_bytes_ = 0;
      reset_ = true;
      quiet_until_ = clock_->monotonic() + kResetQuiet;
      out.reset = true;
    }
  }
  // posted_ stays set until a take() leaves the queues empty, so in a run of pushes only the first
  // asks for a delivery.
  out.post = !posted_;
  posted_ = true;
  return out;
}

NestOutbox::Batch NestOutbox::take() {
  Batch b;
  std::lock_guard<std::mutex> g(mu_);
  if (!state_.empty()) b.texts.push_back(std::exchange(state_, {}));
  if (reset_) {
    b.texts.emplace_back(kReset);
    reset_ = false;
  }
  std::size_t bytes = 0;
  // Room is tested before a text is added, so the last one may pass kBatchBytes and a single
  // oversized text still gets out. The state and the reset count toward the 64 texts but not
  // toward the bytes.
  auto room = [&] { return b.texts.size() < kBatchTexts && bytes < kBatchBytes; };
  while (!controls_.empty() && room()) {
    bytes += controls_.front().text.size();
    b.texts.push_back(std::move(controls_.front().text));
    controls_.pop_front();
  }
  // Parts get the room the controls leave; while a control still waits, no part moves.
  while (!frames_.empty() && room()) {
    bytes += frames_.front().text.size();
    frame_bytes_ -= frames_.front().text.size();
    b.texts.push_back(std::move(frames_.front().text));
    frames_.pop_front();
  }
  // With something left, pushes stay silent, so the taker must post the next delivery itself when
  // it sees more.
  posted_ = !controls_.empty() || !frames_.empty();
  b.more = posted_;
  return b;
}

bool NestOutbox::quiet() {
  std::lock_guard<std::mutex> g(mu_);
  return reset_ || clock_->monotonic() < quiet_until_;
}

namespace {

// Holds the nest by reference, so the Nest must outlive the adapter.
class RealNest final : public NestControl {
 public:
  explicit RealNest(Nest& n) : n_(n) {}
  Result<void> start() override { return n_.start(); }
  void stop() override { n_.stop(); }
  void tick() override { n_.tick(); }
  bool enabled() override { return n_.enabled(); }
  std::optional<PendingPairing> pending() override {
    auto p = n_.pending();
    if (!p) return std::nullopt;
    return PendingPairing{p->device_id, p->name, p->code};
  }
  void decide(std::string_view id, bool accept, std::string_view klass) override {
    n_.decide(id, accept, klass);
  }
  std::vector<PairedDevice> devices() override {
    std::vector<PairedDevice> out;
    for (auto& d : n_.devices()) out.push_back({d.device_id, d.name});
    return out;
  }
  void forget(std::string_view id) override { n_.forget(id); }
  void overflow(std::string_view cord) override { n_.overflow(cord); }

 private:
  Nest& n_;
};

// Filled by position, so the order must follow MeshWords. The count of "%s" matters too: the
// callers give two values for pending and balloon, one for forget.
constexpr MeshWords kPortuguese{
    "Malha (aparelhos da rede)",
    "Pedindo para entrar: %s, codigo %s",
    "Aceitar como meu aparelho",
    "Aceitar para a familia",
    "Recusar",
    "Esquecer %s",
    "%s quer entrar na malha. Confira o codigo %s nas duas telas.",
};
constexpr MeshWords kEnglish{
    "Mesh (devices on the network)",
    "Asking to join: %s, code %s",
    "Accept as my device",
    "Accept for the family",
    "Refuse",
    "Forget %s",
    "%s wants to join the mesh. Check code %s on both screens.",
};

}  // namespace

std::unique_ptr<NestControl> control_of(Nest& nest) { return std::make_unique<RealNest>(nest); }

const MeshWords& mesh_words(bool portuguese) { return portuguese ? kPortuguese : kEnglish; }

bool portuguese_language(std::string_view first) { return first.starts_with("pt"); }

std::string fill_words(std::string_view words, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Once the values run out, a "%s" is copied as it stands.
    if (words[i] == '%' && i + 1 < words.size() && words[i + 1] == 's' && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += words[i];
    }
  }
  return out;
}

NestWindow::NestWindow(NestControl* nest, NestSeams seams, const Clock* clock)
    : nest_(nest), seams_(std::move(seams)), outbox_(clock) {
  // Seams the window leaves out do nothing, except the log.
  if (!seams_.log) seams_.log = [](const std::string& line) { home::log_line(line); };
  if (!seams_.post) seams_.post = [](bool) {};
  if (!seams_.evaluate) seams_.evaluate = [](const std::string&) {};
  if (!seams_.balloon) seams_.balloon = [](const std::string&) {};
  // A detached task can outlast the window. The tasks made in tell_nest capture the nest pointer
  // and the cord by value, not the window, but the nest must still be alive when they run.
  if (!seams_.later) seams_.later = [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
  if (!seams_.residing) seams_.residing = [] { return false; };
  if (!seams_.mesh_chosen) seams_.mesh_chosen = [] { return false; };
  if (!seams_.choose_mesh) seams_.choose_mesh = [](bool) -> Result<void> { return {}; };
}

void NestWindow::tell_nest(const Json& message) {
  auto pushed = outbox_.push(message);
  // The caller may hold the nest lock: every call back into the nest waits for a task of its own.
  if (pushed.dropped_cord && nest_) {
    seams_.later([nest = nest_, cord = *pushed.dropped_cord] { nest->overflow(cord); });
  }
  if (pushed.reset) {
    seams_.log("a pagina parou de ouvir o ninho: reset e o ninho desliga");
    if (nest_) seams_.later([nest = nest_] { nest->stop(); });
  }
  if (pushed.post) seams_.post(false);
}

void NestWindow::nest_changed() { seams_.post(true); }

void NestWindow::deliver_nest(bool changed) {
  auto batch = outbox_.take();
  for (auto& text : batch.texts) {
    // The JSON text stands as the call's argument; the test in front makes the script do nothing
    // while the page has no such function.
    seams_.evaluate("globalThis.brindlow_nest && globalThis.brindlow_nest(" + text + ")");
  }
  // Without this post the rest would be stranded, since push() does not ask while posted_ is set.
  if (batch.more) seams_.post(false);
  if (!changed || !nest_) return;
  auto p = nest_->pending();
  if (!p) {
    // Forgetting the device lets the same one raise a balloon when it asks again.
    told_.clear();
  } else if (p->device_id != told_) {
    told_ = p->device_id;
    seams_.balloon(fill_words(mesh_words(seams_.portuguese).balloon, {p->name, p->code}));
  }
}

bool NestWindow::mesh_on() const {
  return mesh_override_ ? *mesh_override_ : seams_.mesh_chosen();
}

void NestWindow::nest_tick() {
  if (!nest_) return;
  bool should = mesh_on() && seams_.residing();
  // A failed start leaves the nest not enabled, so the next tick tries again.
  if (should && !nest_->enabled() && !outbox_.quiet()) {
    auto r = nest_->start();
    if (!r) seams_.log("o ninho nao abriu: " + r.error().text);
  }
  nest_->tick();
}

void NestWindow::set_mesh(bool on) {
  if (!nest_) return;
  auto r = seams_.choose_mesh(on);
  if (r) {
    mesh_override_.reset();
  } else {
    seams_.log("a escolha da malha nao ficou gravada: " + r.error().text);
    mesh_override_ = on;
  }
  // Switching on goes through nest_tick, so residence and the quiet time still decide whether it
  // starts now; switching off stops it directly.
  if (on) nest_tick();
  else nest_->stop();
}

NestMenu NestWindow::nest_menu() {
  NestMenu m;
  if (!nest_) return m;
  const MeshWords& w = mesh_words(seams_.portuguese);
  m.items.push_back({kItemMesh, std::string(w.mesh), mesh_on(), false});
  if (auto p = nest_->pending()) {
    m.items.push_back({kItemPending, fill_words(w.pending, {p->name, p->code}), false, true});
    m.items.push_back({kItemAcceptOwner, std::string(w.accept_owner)});
    m.items.push_back({kItemAcceptFamily, std::string(w.accept_family)});
    m.items.push_back({kItemRefuse, std::string(w.refuse)});
  }
  m.devices = nest_->devices();
  // Cut before the items are built, so device i always matches id 100 + i, up to 131.
  if (m.devices.size() > kMenuDevices) m.devices.resize(kMenuDevices);
  for (std::size_t i = 0; i < m.devices.size(); ++i) {
    m.items.push_back({static_cast<unsigned>(kItemForgetFirst + i), fill_words(w.forget, {m.devices[i].name})});
  }
  return m;
}

bool NestWindow::nest_chosen(unsigned id, const std::vector<PairedDevice>& devices) {
  if (!nest_) return false;
  switch (id) {
    case kItemMesh:
      set_mesh(!mesh_on());
      return true;
    case kItemAcceptOwner:
    case kItemAcceptFamily:
    case kItemRefuse:
      // The request may have ended since the menu was built; the choice then counts as handled,
      // with no decision made.
      if (auto p = nest_->pending()) {
        nest_->decide(p->device_id, id != kItemRefuse, id == kItemAcceptFamily ? "family" : "owner");
      }
      return true;
    default:
      break;
  }
  // The lower bound comes first because the ids are unsigned and 9 - 100 would wrap. The list must
  // be the one returned with the menu, as the index is its position there.
  if (id >= kItemForgetFirst && id - kItemForgetFirst < devices.size()) {
    nest_->forget(devices[id - kItemForgetFirst].device_id);
    return true;
  }
  return false;
}

}  // namespace quorvel::nest
