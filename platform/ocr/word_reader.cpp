// The word reader's helper process: tesseract on one thread, kept alive by
// the reader between readings and killed when a reading overruns its
// deadline (layout analysis takes none of its own). Reads requests on its
// standard input and answers on its standard output (one socket); it ends at
// the end of its input or when the thread that started it ends.
//
//   quorvel-word-reader <tessdata folder> <languages>
#include <fcntl.h>
#include <omp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/ocr/wire.hpp"

namespace {

using namespace quorvel::platform;

bool read_all(void* to, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(to);
  while (n > 0) {
    ssize_t got = ::read(0, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(const void* from, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(from);
  while (n > 0) {
    ssize_t put = ::write(1, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool answer(std::uint32_t status, std::uint32_t words = 0, const std::vector<std::uint8_t>& body = {}) {
  wire::Reply r;
  r.status = status;
  r.words = words;
  r.bytes = static_cast<std::uint32_t>(body.size());
  return write_all(&r, sizeof r) && write_all(body.data(), body.size());
}

// Only what tesseract needs to lay out and read a screen.
void tune(tesseract::TessBaseAPI& api) {
  api.SetVariable("debug_file", "/dev/null");  // its notes name nothing we want in a log
  // The line recognizer finds the spaces itself: the fixed-pitch search of
  // the layout (a tenth of it on a terminal full of text) changes no word.
  api.SetVariable("textord_all_prop", "1");
  api.SetPageSegMode(tesseract::PSM_AUTO);
}

void read_words(tesseract::TessBaseAPI& api, std::vector<std::uint8_t>& body, std::uint32_t& count) {
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return;
  // Left to right in layout order: the words' order is not ours to keep,
  // and the reading-order walk restarts each line from its block's first
  // (quadratic on a full screen).
  do {
    std::unique_ptr<char[]> text(it->LTRResultIterator::GetUTF8Text(tesseract::RIL_WORD));
    int l = 0, t = 0, r = 0, b = 0;
    if (!text || !it->PageIterator::BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) continue;
    auto n = static_cast<std::uint32_t>(std::strlen(text.get()));
    if (n == 0 || n > wire::kMaxWordBytes) continue;
    wire::put_word(body, (l + r) / 2.0, (t + b) / 2.0, text.get(), n);
    ++count;
  } while (count < wire::kMaxWords && it->PageIterator::Next(tesseract::RIL_WORD));
}

}  // namespace

int main(int argc, char** argv) {
  // Our socket is 0 and 1; nothing else of the parent's stays open here.
  ::close_range(3, ~0u, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
  if (argc != 3) return 2;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // tesseract's notes name files and read text: none of it reaches a log.
  // (Sanitized builds keep their reports.)
  if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) ::dup2(null, 2), ::close(null);
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A runaway image ends this process, not the machine's memory.
  const rlim_t most = rlim_t{4} << 30;
  rlimit as{most, most};
  ::setrlimit(RLIMIT_AS, &as);
#endif
  // The engine's loops name their own thread count; with no active
  // parallel level every one runs on this thread.
  omp_set_num_threads(1);
  omp_set_max_active_levels(0);
  tesseract::TessBaseAPI api;
  wire::Ready ready;
  if (api.Init(argv[1], argv[2], tesseract::OEM_LSTM_ONLY) != 0) {
    ready.status = wire::kNoEngine;
    write_all(&ready, sizeof ready);
    return 3;
  }
  tune(api);
  if (!write_all(&ready, sizeof ready)) return 0;
  std::vector<std::uint8_t> grey, body;
  for (;;) {
    wire::Request q;
    if (!read_all(&q, sizeof q)) return 0;
    if (q.magic != wire::kMagic || q.width == 0 || q.height == 0 || q.width > wire::kMaxSide ||
        q.height > wire::kMaxSide)
      return 4;
    grey.resize(std::size_t{q.width} * q.height);
    if (!read_all(grey.data(), grey.size())) return 0;
    api.SetImage(grey.data(), static_cast<int>(q.width), static_cast<int>(q.height), 1, static_cast<int>(q.width));
    tesseract::ETEXT_DESC monitor;
    monitor.set_deadline_msecs(static_cast<int>(q.budget_ms));
    int rc = api.Recognize(&monitor);
    bool sent;
    if (monitor.deadline_exceeded()) {
      sent = answer(wire::kUnfinished);
    } else if (rc != 0) {
      sent = answer(wire::kNoResult);
    } else {
      body.clear();
      std::uint32_t count = 0;
      read_words(api, body, count);
      sent = answer(wire::kOk, count, body);
    }
    api.Clear();
    if (!sent) return 0;
  }
}
