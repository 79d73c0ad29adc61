/*
 * Tests the processor decision against temporary folders and a map in place of the real device
 * folder and environment. Only the thread count test touches the real environment, because
 * settle_processor_gl writes to it directly.
 */
#include "creature/shell/processor_paint.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;

// A temporary folder playing the device folder, removed when the object ends, so the cases must
// run while it lives. The process id and tag in its name keep parallel runs and the two folders of
// one test apart.
struct Dri {
  fs::path dir;
  explicit Dri(const std::string& tag)
      : dir(fs::temp_directory_path() / ("dri-" + std::to_string(::getpid()) + "-" + tag)) {
    fs::create_directories(dir);
  }
  ~Dri() { fs::remove_all(dir); }
  // An ordinary file is enough, since gl_on_processor looks only at the name and the access
  // rights.
  void node(const std::string& name) { std::ofstream(dir / name).put('\n'); }
};

// The map is moved into the returned function, so the pointers it hands out stay valid as long as
// that function lives.
EnvRead env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(ProcessorPaint, TellsGlDrawnByTheProcessor) {
  Dri gpu("gpu");
  gpu.node("card0");
  gpu.node("renderD128");
  Dri card_only("card");
  card_only.node("card0");
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    fs::path dri;
    bool processor;
  } cases[] = {
      {"a render node", {}, gpu.dir, false},
      {"no render node", {}, card_only.dir, true},
      {"no dri folder", {}, gpu.dir / "absent", true},
      {"software forced", {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, gpu.dir, true},
      {"software not forced", {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, gpu.dir, false},
      {"software left empty", {{"LIBGL_ALWAYS_SOFTWARE", ""}}, gpu.dir, false},
      {"llvmpipe chosen", {{"GALLIUM_DRIVER", "llvmpipe"}}, gpu.dir, true},
      {"softpipe chosen", {{"GALLIUM_DRIVER", "softpipe"}}, gpu.dir, true},
      {"a card's driver chosen", {{"GALLIUM_DRIVER", "radeonsi"}}, gpu.dir, false},
  };
  // The rows with "0", an empty value or "radeonsi" do not settle the question by themselves;
  // their false comes from the render node in the folder.
  for (const auto& c : cases) EXPECT_EQ(gl_on_processor(env_of(c.env), c.dri), c.processor) << c.what;
}

TEST(ProcessorPaint, AddsTheCardToTheEntry) {
  struct Case {
    const char* entry;
    bool processor;
    const char* want;
  } cases[] = {
      {"/", true, "/?card=processor"},
      {"/", false, "/"},
      {"/test/fixture.html?paint=canvas", true, "/test/fixture.html?paint=canvas&card=processor"},
      {"/test/fixture.html", true, "/test/fixture.html?card=processor"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_for_card(c.entry, c.processor), c.want) << c.entry;
}

TEST(ProcessorPaint, LeavesTheUsersThreadCount) {
  ::unsetenv("LP_NUM_THREADS");
  // The variable has to be absent at this point, or the check that false leaves it alone would
  // prove nothing.
  settle_processor_gl(false);
  EXPECT_EQ(std::getenv("LP_NUM_THREADS"), nullptr);
  settle_processor_gl(true);
  EXPECT_STREQ(std::getenv("LP_NUM_THREADS"), kProcessorGlThreads);
  ::setenv("LP_NUM_THREADS", "7", 1);
  // The user's 7 differs from the default, so an overwrite would show.
  settle_processor_gl(true);
  EXPECT_STREQ(std::getenv("LP_NUM_THREADS"), "7");
  ::unsetenv("LP_NUM_THREADS");
}

}  // namespace
}  // namespace quorvel::shell
