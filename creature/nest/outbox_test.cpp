/*
 * The tests drive the outbox and the window side without a real window or nest. A manual clock
 * sets the time, a fake nest records the calls it gets, and the seams write into vectors, so
 * posts, scripts, balloons and log lines can be compared as lists. Work given to `later` waits
 * until a test runs it, which shows that the nest is not called from inside tell_nest. One test
 * uses real threads to check that the handover between tellers and the delivering thread loses
 * nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "creature/nest/outbox.hpp"

namespace quorvel::nest {
namespace {

Json state(int n) { return Json{{"op", "nest_state"}, {"enabled", true}, {"n", n}}; }
Json cord(const std::string& c) { return Json{{"op", "nest_cord"}, {"cord", c}, {"device_id", "d"}}; }
Json gone(const std::string& c) { return Json{{"op", "nest_gone"}, {"cord", c}}; }
// The size of the data sets the size of the written text, which the byte limit tests depend on.
Json part(const std::string& c, std::size_t n = 4) {
  return Json{{"op", "nest_part"}, {"cord", c}, {"data", std::string(n, 'A')}};
}
Json revoke(const std::string& fp) { return Json{{"op", "nest_revoke"}, {"fingerprint", fp}}; }
Json bear(const std::string& r) { return Json{{"op", "nest_bear"}, {"request", r}}; }
// Uses the same writer as push(), so expected and delivered texts can be compared as strings. The
// value must be writable, since the result is dereferenced unchecked.
std::string text(const Json& j) { return *write_ordered_json(j); }

// Takes batches until none is left, as the window does through repeated posts, so the result does
// not depend on where a batch ends.
std::vector<std::string> drain(NestOutbox& box) {
  std::vector<std::string> all;
  for (;;) {
    auto b = box.take();
    all.insert(all.end(), b.texts.begin(), b.texts.end());
    if (!b.more) return all;
  }
}

// Each case pushes a list into a fresh outbox and compares all that comes out, in order. In the
// second case gone("c") finds its nest_cord still queued, so cord, part and gone vanish and only
// the two parts of k remain. In the third no nest_cord waits, so the first gone is queued and the
// second is a repeat. In the last, "\xff" is not valid UTF-8 and the array is not an object, so
// neither is queued.
TEST(NestOutbox, CoalescesAndCancels) {
  struct Case {
    const char* name;
    std::vector<Json> pushed;
    std::vector<Json> delivered;
  } cases[] = {
      {"the latest state first", {cord("c"), state(1), state(2)}, {state(2), cord("c")}},
      {"a cord gone before delivery is never heard",
       {cord("c"), part("c"), part("k"), gone("c"), part("k", 8)},
       {part("k"), part("k", 8)}},
      {"a gone whose cord was delivered waits once", {gone("c"), gone("c")}, {gone("c")}},
      {"a repeated revoke or bear waits once",
       {revoke("f"), bear("r"), revoke("f"), bear("r"), revoke("g")},
       {revoke("f"), bear("r"), revoke("g")}},
      {"controls without a key all wait", {Json{{"op", "nest_x"}}, Json{{"op", "nest_x"}}},
       {Json{{"op", "nest_x"}}, Json{{"op", "nest_x"}}}},
      {"controls go before parts", {part("c"), cord("c")}, {cord("c"), part("c")}},
      {"a message that cannot be written is dropped",
       {Json{{"op", "nest_part"}, {"cord", "c"}, {"data", "\xff"}}, Json::array()}, {}},
  };
  for (auto& c : cases) {
    ManualClock clock;
    NestOutbox box(&clock);
    for (auto& m : c.pushed) box.push(m);
    std::vector<std::string> want;
    for (auto& m : c.delivered) want.push_back(text(m));
    EXPECT_EQ(drain(box), want) << c.name;
  }
}

TEST(NestOutbox, PostsOnceUntilTakenAndBatchesWithinLimits) {
  ManualClock clock;
  NestOutbox box(&clock);
  EXPECT_TRUE(box.push(bear("r0")).post);
  // The state is stored, but the push before it already asked for the delivery.
  EXPECT_FALSE(box.push(state(1)).post);
  // With r0 this makes 100 controls under different keys, so none is dropped as a repeat.
  for (int i = 1; i < 100; ++i) box.push(bear("r" + std::to_string(i)));
  auto b = box.take();
  ASSERT_EQ(b.texts.size(), 64u);  // the state and 63 controls
  EXPECT_EQ(b.texts[0], text(state(1)));
  EXPECT_TRUE(b.more);
  EXPECT_FALSE(box.push(bear("x")).post);  // a delivery is still due
  b = box.take();
  // Of the 100 controls 63 went with the first batch; the 37 left and x make 38.
  EXPECT_EQ(b.texts.size(), 38u);
  EXPECT_FALSE(b.more);
  EXPECT_TRUE(box.push(bear("y")).post);
  // Takes y out, so the parts below start from an empty outbox.
  box.take();

  // About 2 MiB of parts per batch, passing it by one part at most.
  const std::size_t n = 98304;
  const std::size_t each = text(part("c", n)).size();
  for (int i = 0; i < 30; ++i) box.push(part("c", n));
  b = box.take();
  // Each text is a little over 98304 bytes, so 21 stay under 2 MiB. There is still room then, so a
  // 22nd goes in and ends the batch, leaving 8 for the next.
  EXPECT_EQ(b.texts.size(), kBatchBytes / each + 1);
  EXPECT_TRUE(b.more);
  EXPECT_EQ(b.texts.size() + box.take().texts.size(), 30u);
}

TEST(NestOutbox, FramesOverflowDropTheirCord) {
  ManualClock clock;
  NestOutbox box(&clock);
  // The frames limit is reached by count alone here; these texts are far too short for the byte
  // limit.
  for (std::size_t i = 0; i < kOutboxFrames; ++i) EXPECT_FALSE(box.push(part("c")).dropped_cord);
  auto p = box.push(part("c"));
  ASSERT_TRUE(p.dropped_cord);
  EXPECT_EQ(*p.dropped_cord, "c");
  // k is accepted because dropping c emptied the queue, and it is all that drain() finds: none of
  // the 1024 earlier parts is delivered.
  box.push(part("k"));
  EXPECT_EQ(drain(box), std::vector<std::string>{text(part("k"))});

  // 16 MiB of part text: the part that would pass it drops its own cord.
  const std::size_t n = 98304;
  // Rounds down to 170 parts, well under the 1024 frames, so this time the bytes are the limit
  // that is hit.
  const std::size_t fit = kOutboxFrameBytes / text(part("c", n)).size();
  for (std::size_t i = 0; i < fit; ++i) ASSERT_FALSE(box.push(part("c", n)).dropped_cord);
  // k has nothing queued, so dropping it frees no bytes and c's parts stay. The next part of c is
  // therefore refused as well, and that drop clears them all.
  EXPECT_EQ(box.push(part("k", n)).dropped_cord.value_or(""), "k");
  EXPECT_EQ(box.push(part("c", n)).dropped_cord.value_or(""), "c");
  EXPECT_TRUE(drain(box).empty());
  EXPECT_FALSE(box.push(part("c", n)).dropped_cord);  // the bytes were given back
  EXPECT_EQ(drain(box).size(), 1u);
}

// Stands in for the nest and records what the window asks of it. Each text in fail_starts makes
// one start fail, in order; after that starts succeed. A failed start still counts in starts but
// leaves `on` false. Decisions are kept as one line, such as "dx yes owner".
struct FakeNest final : NestControl {
  bool on = false;
  int starts = 0, stops = 0, ticks = 0;
  std::vector<std::string> fail_starts;
  std::optional<PendingPairing> waiting;
  std::vector<PairedDevice> paired;
  std::vector<std::string> decided, forgotten, overflowed;

  Result<void> start() override {
    ++starts;
    if (!fail_starts.empty()) {
      auto e = fail_starts.front();
      fail_starts.erase(fail_starts.begin());
      return fail(e);
    }
    on = true;
    return {};
  }
  void stop() override { ++stops, on = false; }
  void tick() override { ++ticks; }
  bool enabled() override { return on; }
  std::optional<PendingPairing> pending() override { return waiting; }
  void decide(std::string_view id, bool accept, std::string_view klass) override {
    decided.push_back(std::string(id) + (accept ? " yes " : " no ") + std::string(klass));
  }
  std::vector<PairedDevice> devices() override { return paired; }
  void forget(std::string_view id) override { forgotten.emplace_back(id); }
  void overflow(std::string_view c) override { overflowed.emplace_back(c); }
};

// A NestWindow with its seams tied to the fields beside it. The lambdas hold `this` and the window
// holds pointers to nest and clock, so a Window must stay where it was built.
struct Window {
  ManualClock clock;
  FakeNest nest;
  std::vector<bool> posts;
  std::vector<std::string> scripts, balloons, logs;
  std::vector<std::function<void()>> tasks;
  bool residing = true, chosen = true, write_fails = false;
  // Declared last: the fields its seams write to are then built before it and destroyed after it.
  NestWindow w;

  explicit Window(bool portuguese = false)
      : w(&nest,
          NestSeams{
              .post = [this](bool c) { posts.push_back(c); },
              .evaluate = [this](const std::string& s) { scripts.push_back(s); },
              .balloon = [this](const std::string& s) { balloons.push_back(s); },
              .later = [this](std::function<void()> f) { tasks.push_back(std::move(f)); },
              .log = [this](const std::string& s) { logs.push_back(s); },
              .residing = [this] { return residing; },
              .mesh_chosen = [this] { return chosen; },
              .choose_mesh = [this](bool on) -> Result<void> {
                // The code and the message show up joined in the error's text, as "HOME_WRITE:
                // disk full" in the log checked below.
                if (write_fails) return fail("HOME_WRITE", "disk full");
                chosen = on;
                return {};
              },
              .portuguese = portuguese,
          },
          &clock) {}
  // Runs the work handed to `later`. The list is moved out first, so a task that queues more work
  // does not disturb the loop; the new work waits for the next call.
  void run_later() {
    auto t = std::move(tasks);
    tasks.clear();
    for (auto& f : t) f();
  }
};

TEST(NestWindow, DeliversInBatchesAndCallsTheNestOnlyLater) {
  Window win;
  win.w.tell_nest(part("c"));
  win.w.tell_nest(state(1));
  // The part asked for the delivery, and the state that followed found it already due.
  EXPECT_EQ(win.posts, std::vector<bool>{false});
  win.w.deliver_nest(false);
  EXPECT_EQ(win.scripts, (std::vector<std::string>{
                             "globalThis.brindlow_nest && globalThis.brindlow_nest(" + text(state(1)) + ")",
                             "globalThis.brindlow_nest && globalThis.brindlow_nest(" + text(part("c")) + ")"}));
  // The first of the 70 posts. The delivery takes 64, leaves 6 and so posts once more, which gives
  // the three posts below.
  for (int i = 0; i < 70; ++i) win.w.tell_nest(bear("r" + std::to_string(i)));
  win.w.deliver_nest(false);
  EXPECT_EQ(win.posts, (std::vector<bool>{false, false, false}));  // the second batch is posted again

  // One part more than the outbox holds: the last push drops the cord and queues the overflow
  // call, which must not reach the nest before run_later().
  for (std::size_t i = 0; i <= kOutboxFrames; ++i) win.w.tell_nest(part("big"));
  EXPECT_TRUE(win.nest.overflowed.empty());
  win.run_later();
  EXPECT_EQ(win.nest.overflowed, std::vector<std::string>{"big"});
}

TEST(NestWindow, ResetStopsTheNestAndHoldsItOffThirtySeconds) {
  Window win;
  win.w.nest_tick();
  ASSERT_TRUE(win.nest.on);
  win.w.tell_nest(state(7));
  // 257 controls: the first 256 fill the queue and the last one causes the reset.
  for (std::size_t i = 0; i <= kOutboxControls; ++i) win.w.tell_nest(bear("r" + std::to_string(i)));
  // Ignored while the reset waits, so it adds no second log line and no second stop.
  win.w.tell_nest(bear("after"));
  EXPECT_EQ(win.logs, std::vector<std::string>{"a pagina parou de ouvir o ninho: reset e o ninho desliga"});
  EXPECT_EQ(win.nest.stops, 0);
  win.run_later();
  EXPECT_EQ(win.nest.stops, 1);
  win.w.nest_tick();
  EXPECT_EQ(win.nest.starts, 1);  // a reset not yet delivered keeps it off

  win.w.deliver_nest(false);
  // The state pushed before the overflow survives it and goes first; none of the 256 queued
  // controls is delivered.
  EXPECT_EQ(win.scripts, (std::vector<std::string>{
                             "globalThis.brindlow_nest && globalThis.brindlow_nest(" + text(state(7)) + ")",
                             R"(globalThis.brindlow_nest && globalThis.brindlow_nest({"op":"nest_reset"}))"}));
  // The clock has not moved since the reset, so the quiet time ends at exactly 30000 ms: at 29999
  // the nest is still held off, one millisecond later it starts.
  win.clock.advance(std::chrono::milliseconds(29999));
  win.w.nest_tick();
  EXPECT_EQ(win.nest.starts, 1);
  win.clock.advance(std::chrono::milliseconds(1));
  win.w.nest_tick();
  EXPECT_EQ(win.nest.starts, 2);
  // The nest is ticked on all four calls, including the two that were not allowed to start it.
  EXPECT_EQ(win.nest.ticks, 4);
}

TEST(NestWindow, TicksStartByChoiceAndResidenceAndRetry) {
  Window win;
  win.chosen = false;
  win.w.nest_tick();
  win.chosen = true;
  win.residing = false;
  win.w.nest_tick();
  // Neither the choice without residence nor residence without the choice starts the nest.
  EXPECT_EQ(win.nest.starts, 0);
  win.residing = true;
  win.nest.fail_starts = {"NEST_LISTEN: address in use"};
  win.w.nest_tick();
  EXPECT_EQ(win.logs, std::vector<std::string>{"o ninho nao abriu: NEST_LISTEN: address in use"});
  win.w.nest_tick();
  win.w.nest_tick();
  // The first start fails, the next tick tries again and succeeds, and the third finds the nest
  // enabled.
  EXPECT_EQ(win.nest.starts, 2);
  EXPECT_EQ(win.nest.ticks, 5);

  // The switch takes effect even when the choice cannot be written.
  win.write_fails = true;
  win.w.set_mesh(false);
  EXPECT_FALSE(win.nest.on);
  EXPECT_EQ(win.logs.back(), "a escolha da malha nao ficou gravada: HOME_WRITE: disk full");
  // The stored choice is still true, so without the override this tick would start the nest again.
  win.w.nest_tick();
  EXPECT_FALSE(win.nest.on);
  EXPECT_FALSE(win.w.nest_menu().items[0].checked);
  win.write_fails = false;
  // The menu item flips what mesh_on() reports, the override's false, so this asks for true. The
  // write succeeds now, which clears the override, and the nest starts at once.
  EXPECT_TRUE(win.w.nest_chosen(kItemMesh, {}));
  EXPECT_TRUE(win.nest.on);
  EXPECT_TRUE(win.chosen);
}

TEST(NestWindow, OneBalloonPerPairingRequest) {
  Window win(true);
  win.nest.waiting = PendingPairing{"d1", "sala", "042917"};
  win.w.deliver_nest(true);
  win.w.deliver_nest(true);
  // Not marked as changed, so the pending request is not even looked at.
  win.w.deliver_nest(false);
  win.nest.waiting = PendingPairing{"d2", "cozinha", "000001"};
  win.w.deliver_nest(true);
  // A changed delivery with no request waiting forgets d2, which is why the same request raises a
  // third balloon afterwards.
  win.nest.waiting.reset();
  win.w.deliver_nest(true);
  win.nest.waiting = PendingPairing{"d2", "cozinha", "000001"};
  win.w.deliver_nest(true);
  EXPECT_EQ(win.balloons, (std::vector<std::string>{
                              "sala quer entrar na malha. Confira o codigo 042917 nas duas telas.",
                              "cozinha quer entrar na malha. Confira o codigo 000001 nas duas telas.",
                              "cozinha quer entrar na malha. Confira o codigo 000001 nas duas telas."}));
  win.w.nest_changed();
  // Delivering from an empty outbox posts nothing, so nest_changed() accounts for the only post.
  EXPECT_EQ(win.posts, std::vector<bool>{true});
}

TEST(NestWindow, MenuItemsAndChoices) {
  Window win;
  // More devices than the menu shows, with a "%s" in each name to show that filled-in values are
  // not scanned again.
  for (int i = 0; i < 40; ++i) win.nest.paired.push_back({"id" + std::to_string(i), "pc %s" + std::to_string(i)});
  auto m = win.w.nest_menu();
  // The mesh item and 32 devices, with ids 100 to 131.
  ASSERT_EQ(m.items.size(), 33u);
  EXPECT_EQ(m.items[0].id, 5u);
  EXPECT_EQ(m.items[0].text, "Mesh (devices on the network)");
  EXPECT_TRUE(m.items[0].checked);
  EXPECT_EQ(m.items[1].id, 100u);
  EXPECT_EQ(m.items[1].text, "Forget pc %s0");
  EXPECT_EQ(m.items[32].id, 131u);
  ASSERT_EQ(m.devices.size(), 32u);

  win.nest.waiting = PendingPairing{"dx", "sala", "123456"};
  // A second window without paired devices, so its menu holds just the mesh item and the four of
  // the pairing request.
  Window pt(true);
  pt.nest.waiting = win.nest.waiting;
  auto with = pt.w.nest_menu();
  ASSERT_EQ(with.items.size(), 5u);
  std::vector<unsigned> ids;
  for (auto& i : with.items) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<unsigned>{5, 0, 6, 7, 8}));
  EXPECT_EQ(with.items[1].text, "Pedindo para entrar: sala, codigo 123456");
  EXPECT_TRUE(with.items[1].grayed);
  EXPECT_EQ(with.items[2].text, "Aceitar como meu aparelho");
  EXPECT_EQ(with.items[4].text, "Recusar");

  EXPECT_TRUE(win.w.nest_chosen(6, m.devices));
  EXPECT_TRUE(win.w.nest_chosen(7, m.devices));
  EXPECT_TRUE(win.w.nest_chosen(8, m.devices));
  // A refusal also passes "owner"; the "no" is what sets it apart.
  EXPECT_EQ(win.nest.decided, (std::vector<std::string>{"dx yes owner", "dx yes family", "dx no owner"}));
  win.nest.waiting.reset();
  // The item was chosen after the request ended: it counts as handled, yet nothing is decided.
  EXPECT_TRUE(win.w.nest_chosen(6, m.devices));
  EXPECT_EQ(win.nest.decided.size(), 3u);

  EXPECT_TRUE(win.w.nest_chosen(131, m.devices));
  // 132 - 100 is 32, one past the last of the 32 devices; 9 and 1 below are no item's id.
  EXPECT_FALSE(win.w.nest_chosen(132, m.devices));
  EXPECT_FALSE(win.w.nest_chosen(9, m.devices));
  EXPECT_FALSE(win.w.nest_chosen(1, m.devices));
  EXPECT_EQ(win.nest.forgotten, std::vector<std::string>{"id31"});

  // Without a nest the menu is empty and even the mesh item is not handled. The empty seams are
  // filled in by the constructor.
  NestWindow none(nullptr, NestSeams{});
  EXPECT_TRUE(none.nest_menu().items.empty());
  EXPECT_FALSE(none.nest_chosen(5, {}));
}

// Nest tasks telling while the window thread delivers: every post is answered,
// nothing is stranded, and each cord's parts keep their order.
TEST(NestWindow, ConcurrentTellersLoseNothing) {
  // Counts the deliveries asked for and not yet made. scripts needs no lock, because only this
  // thread calls deliver_nest and so evaluate.
  std::atomic<int> due{0};
  std::vector<std::string> scripts;
  NestWindow w(nullptr, NestSeams{
                            .post = [&](bool) { due.fetch_add(1); },
                            .evaluate = [&](const std::string& s) { scripts.push_back(s); },
                            .log = [](const std::string&) {},
                        });
  // 800 parts in all, below the 1024 frames limit, so none may be dropped however slowly they are
  // taken.
  constexpr int kTellers = 4, kParts = 200;
  std::atomic<int> running{kTellers};
  std::vector<std::thread> tellers;
  for (int t = 0; t < kTellers; ++t) {
    tellers.emplace_back([&, t] {
      for (int i = 0; i < kParts; ++i) {
        w.tell_nest(Json{{"op", "nest_part"}, {"cord", "c" + std::to_string(t)}, {"data", std::to_string(i)}});
        // States mix with the parts at i = 0, 50, 100 and 150. A newer one may replace an older
        // one, so their number is not checked.
        if (i % 50 == 0) w.tell_nest(state(i));
      }
      // Comes after the teller's last push, so once running is 0 no teller can post any more.
      running.fetch_sub(1);
    });
  }
  for (;;) {
    // Must be read before due. The other way round, a teller could post and finish between the two
    // reads, and the loop would end with a delivery still owed.
    bool last = running.load() == 0;
    if (due.load() > 0) {
      due.fetch_sub(1);
      w.deliver_nest(false);
    } else if (last) {
      break;
    } else {
      std::this_thread::yield();
    }
  }
  // Joined before the ASSERT below can return early, since destroying a joinable std::thread ends
  // the program.
  for (auto& t : tellers) t.join();
  std::map<std::string, int> next;
  int parts = 0;
  for (auto& s : scripts) {
    auto open = s.find('(');
    // The first parenthesis opens the call; dropping it and the closing one at the end leaves the
    // JSON text.
    auto j = parse_json(std::string_view(s).substr(open + 1, s.size() - open - 2));
    ASSERT_TRUE(j.ok()) << s;
    if ((*j)["op"] != "nest_part") continue;
    ++parts;
    // operator[] starts each cord at 0, so the data must count 0, 1, 2 and so on within its cord,
    // however the four cords are mixed.
    EXPECT_EQ((*j)["data"].get<std::string>(), std::to_string(next[(*j)["cord"].get<std::string>()]++));
  }
  EXPECT_EQ(parts, kTellers * kParts);
}

TEST(NestWords, LanguageAndFilling) {
  EXPECT_TRUE(portuguese_language("pt_BR.UTF-8"));
  EXPECT_TRUE(portuguese_language("pt"));
  EXPECT_FALSE(portuguese_language("en_US"));
  EXPECT_FALSE(portuguese_language("C"));
  // The "%s" inside the first value is kept, and the second value goes to the next one in the
  // pattern.
  EXPECT_EQ(fill_words("%s, code %s", {"a %s b", "000123"}), "a %s b, code 000123");
  EXPECT_EQ(fill_words("%s and %s", {"one"}), "one and %s");
  EXPECT_EQ(fill_words(mesh_words(false).forget, {"sala"}), "Forget sala");
  EXPECT_EQ(mesh_words(true).accept_family, "Aceitar para a familia");
}

}  // namespace
}  // namespace quorvel::nest
