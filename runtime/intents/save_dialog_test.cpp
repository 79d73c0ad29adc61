// "run:output/file/save" through the GTK thread under Xvfb: the dispatch runs
// on its own executor thread, the dialog request hops to the GTK main loop,
// the test hook answers there, and the bytes land whole at the chosen path.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/core/encoding.hpp"
#include "common/core/random.hpp"
#include "platform/savedialog/save_dialog.hpp"
#include "runtime/intents/dispatch.hpp"
#include "runtime/intents/testing/intents_testing.hpp"

namespace quorvel::intents {
namespace {

namespace asio = boost::asio;

// Runs one dispatch to its end while the calling thread serves GTK. Blocking on the future here
// would deadlock, since the dispatch waits for a dialog that this thread has to show. The
// coroutine uses env and payload by reference, which holds because the function doesn't return
// before the future is ready.
std::string run_on_executor_while_gtk_spins(DispatchEnv env, Json payload) {
  asio::io_context io;
  // Spawned before the worker starts, so io.run() finds work and doesn't return at once.
  auto fut = asio::co_spawn(
      io, [&]() -> asio::awaitable<std::optional<Result<Json>>> { co_return co_await resolve_intent(env, payload); },
      asio::use_future);
  std::thread worker([&] { io.run(); });
  while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) gtk_main_iteration_do(FALSE);
  worker.join();
  auto r = std::move(*fut.get());
  return r ? write_ordered_json(*r).value() : "REFUSED " + r.error().text;
}

TEST(SaveDialog, WritesWhatThePageSentAtTheChosenPath) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  testing::TestDevice d;
  d.ctx.choose_save_path = save_chooser_from_callback([](std::string name, std::string mime, SaveDialogCallback done) {
    platform::show_save_dialog({std::move(name), std::move(mime)}, std::move(done));
  });
  // The context is a member of the test device on the stack, so the shared pointer gets a deleter
  // that does nothing.
  std::shared_ptr<IntentContext> ctx(&d.ctx, [](IntentContext*) {});
  DispatchEnv env{ctx, nullptr, nullptr};

  const auto target = d.dir.path / "chosen" / "carta.png";
  // The folder is made beforehand; the save is expected to create the file in it.
  std::filesystem::create_directories(target.parent_path());
  // This thread later spins the GTK loop, so its id is the one the hook has to see.
  std::thread::id gtk_thread = std::this_thread::get_id();
  std::vector<std::string> asked;
  bool on_gtk_thread = false;
  // The hook reads this variable by reference on each request, so changing it later changes the
  // answer without a new hook.
  std::optional<std::filesystem::path> answer = target;
  platform::set_save_dialog_hook([&](const platform::SaveDialogRequest& r) {
    on_gtk_thread = std::this_thread::get_id() == gtk_thread;
    asked.push_back(r.suggested_name + "|" + r.mime_type);
    return answer;
  });

  Bytes input = random_bytes(300'000);
  Json payload = Json::object({{"command", "run:output/file/save"},
                               {"params",
                                {{"file_name", "carta.png"},
                                 {"mime_type", "image/png"},
                                 {"bytes_base64", base64_encode(input)},
                                 {"mode", "save_as"}}}});
  EXPECT_EQ(run_on_executor_while_gtk_spins(env, payload),
            R"({"ok":true,"command":"run:output/file/save","source":"native_resolver","data":null,"error":null})");
  EXPECT_TRUE(on_gtk_thread);
  EXPECT_EQ(asked, std::vector<std::string>{"carta.png|image/png"});
  // Writes the input beside the result so that cmp can compare them byte by byte; status 0 means
  // they are identical.
  store::testing::write_file(d.dir.path / "input.bin", input);
  auto cmp = store::testing::run_command({"/usr/bin/cmp", (d.dir.path / "input.bin").string(), target.string()});
  EXPECT_EQ(cmp.status, 0) << cmp.output;

  // An empty answer plays the user closing the dialog without a choice.
  answer.reset();
  EXPECT_NE(run_on_executor_while_gtk_spins(env, payload).find(R"("error":"USER_CANCELLED")"), std::string::npos);
  // The hook refers to locals of this test, so it is removed before they go out of scope.
  platform::set_save_dialog_hook(nullptr);
}

}  // namespace
}  // namespace quorvel::intents
