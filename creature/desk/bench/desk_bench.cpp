// The desk's costs against their periods: twelve voices mixed against real
// time; one reading of a screen full of text (grey image and tesseract on one
// thread) against the 15 s reading period, beside the tesseract command on
// the same grey image (alternating, medians of QUORVEL_BENCH_READINGS, 5);
// and one look (capture, grid and sight) against the 1 s glance period when
// a display is there. Prints ROW lines for tools/bench/run.sh.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "creature/desk/sight.hpp"
#include "creature/desk/voices.hpp"
#include "platform/ocr/reader.hpp"
#include "platform/ocr/test_page.hpp"
#include "platform/screen/camera.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// This thread's processor time: on a loaded machine the wall time also
// counts the waits for a core.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double tv(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// The tesseract command on one thread, its words thrown away; seconds or -1,
// and its processor time in `cpu`.
double tesseract_command(const std::string& png, double& cpu) {
  std::fflush(nullptr);  // the child must not write our pending lines again
  auto t = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execlp("tesseract", "tesseract", png.c_str(), "-", "-l", "eng", "--psm", "3", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage use{};
  if (pid < 0 || wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  cpu = tv(use.ru_utime) + tv(use.ru_stime);
  return seconds_since(t);
}

// A process's processor time so far, from /proc (clock ticks), or -1.
double process_cpu(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');  // the name may hold spaces
  unsigned long utime = 0, stime = 0;
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void reading_row() {
  auto opened = Clock::now();
  auto reader = platform::Reader::open_languages("eng");
  if (!reader.ok()) {
    std::printf("NOTE|no reader: %s\n", reader.error().text.c_str());
    return;
  }
  double init = seconds_since(opened);
  // The dense page as the screen would show it, blue, green, red, unused.
  constexpr int kW = 1920, kH = 1080;
  auto page = platform::test::dense_page(kW, kH);
  std::vector<std::uint8_t> screen(page.size() * 4);
  for (std::size_t i = 0; i < page.size(); ++i) screen[4 * i] = screen[4 * i + 1] = screen[4 * i + 2] = page[i];
  desk::Capture shot{screen.data(), kW, kH, 0, {1700, 900, 1900, 1060}};
  auto png = (std::filesystem::temp_directory_path() / ("desk_bench_" + std::to_string(getpid()) + ".png")).string();
  auto grey = desk::grey_of(shot, 1, (*reader)->limit());
  if (!platform::test::write_grey_png(grey.bytes, grey.width, grey.height, png.c_str())) {
    std::printf("NOTE|the grey page could not be written\n");
    return;
  }
  // Ours and the command alternate, so both see the same load; medians.
  std::vector<double> ours, theirs, ours_cpu, theirs_cpu, words;
  const int rounds = std::getenv("QUORVEL_BENCH_READINGS") ? std::max(1, std::atoi(std::getenv("QUORVEL_BENCH_READINGS"))) : 5;
  for (int round = 0; round < rounds; ++round) {
    auto t = Clock::now();
    double c0 = thread_cpu();
    pid_t helper = (*reader)->helper();
    double h0 = process_cpu(helper);
    auto g = desk::grey_of(shot, 1, (*reader)->limit());
    auto got = (*reader)->recognize(g.bytes.data(), g.width, g.height, std::chrono::seconds(60));
    ours.push_back(seconds_since(t));
    double h1 = process_cpu(helper);
    ours_cpu.push_back(thread_cpu() - c0 + (h0 >= 0 && h1 >= 0 ? h1 - h0 : 0));
    if (got.ok()) words.push_back(static_cast<double>(got->size()));
    double cpu = 0, c = tesseract_command(png, cpu);
    if (c > 0) theirs.push_back(c), theirs_cpu.push_back(cpu);
  }
  std::filesystem::remove(png);
  double o = median(ours), th = median(theirs);
  std::printf("ROW|one reading of a dense screen (grey + tesseract, one thread) vs the reading period|%.3f s|15 s|%.3f|"
              "<=0.33|%s\n",
              o, o / 15, o / 15 <= 0.33 ? "yes" : "NO");
  if (th > 0)
    std::printf("ROW|the same reading vs the tesseract command on its grey PNG, one thread|%.3f s|%.3f s|%.2fx|<=1.2x|%s\n",
                o, th, o / th, o / th <= 1.2 ? "yes" : "NO");
  else
    std::printf("NOTE|the tesseract command did not run\n");
  std::printf("NOTE|dense screen: %.0f words read (median of %d alternating readings); the reader opens once in %.3f s "
              "(not in the reading)\n",
              median(words), rounds, init);
  if (th > 0)
    std::printf("NOTE|dense screen, processor time: ours %.3f s (the helper's included), the tesseract command %.3f s "
                "(its start included)\n",
                median(ours_cpu), median(theirs_cpu));
}
}  // namespace

int main() {
  // 10 s of sound, 12 long voices at once, in the output thread's 10 ms buffers.
  desk::VoiceMixer mixer;
  auto vacuum = std::make_shared<desk::VacuumVoice>(3);
  vacuum->set(0.7, 0.4, 0.2);
  mixer.play(vacuum);
  std::vector<float> buffer(2 * 480);
  double mixing = 0, mixing_cpu = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t i = 0; i < 11; ++i) mixer.play(desk::effect_voice("sizzle", i + 11 * round, 1, 0));
    auto t = Clock::now();
    double c0 = thread_cpu();
    for (int b = 0; b < 400; ++b) mixer.mix(buffer);  // 4 s, inside the sizzles' length
    mixing += seconds_since(t);
    mixing_cpu += thread_cpu() - c0;
  }
  double ratio = mixing / 12.0;
  std::printf("ROW|12 voices mixed vs real time|%.4f s|12 s|%.4f|<=0.02|%s\n", mixing, ratio,
              ratio <= 0.02 ? "yes" : "NO");
  std::printf("NOTE|12 voices: %.4f s of processor time for the 12 s\n", mixing_cpu);

  reading_row();

  if (!std::getenv("DISPLAY")) {
    std::printf("NOTE|no display: the look is not measured\n");
    return 0;
  }
  auto cam = platform::Camera::open();
  if (!cam.ok()) {
    std::printf("NOTE|no screen: %s\n", cam.error().text.c_str());
    return 0;
  }
  desk::Eye eye;
  double best = 1e9;
  for (int i = 0; i < 20; ++i) {
    auto t = Clock::now();
    auto shot = (*cam)->capture(0, 0, 1920, 1080);
    if (!shot.ok()) break;
    auto seen = eye.look({}, {shot->pixels, shot->width, shot->height, shot->stride, {800, 400, 1100, 700}});
    (void)seen;
    best = std::min(best, seconds_since(t));
  }
  std::printf("ROW|one look (capture 1920x1080, grid, sight) vs the glance period|%.4f s|1 s|%.4f|<=0.01|%s\n", best,
              best, best <= 0.01 ? "yes" : "NO");
  return 0;
}
