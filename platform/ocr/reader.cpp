#include "platform/ocr/reader.hpp"

#include <glib.h>
#include <omp.h>
#include <sys/stat.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <cstdlib>

namespace quorvel::platform {

namespace {

std::string tessdata_dir() {
  if (const char* p = std::getenv("TESSDATA_PREFIX"); p && *p) return p;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

bool has_data(const std::string& dir, const std::string& lang) {
  struct stat st{};
  return ::stat((dir + "/" + lang + ".traineddata").c_str(), &st) == 0;
}

}  // namespace

std::string ocr_languages(const std::vector<std::string>& names, const std::string& tessdata) {
  std::vector<std::string> picked;
  for (const auto& n : names) {
    std::string lang;
    if (n.starts_with("pt")) lang = "por";
    else if (n.starts_with("en") || n == "C" || n == "POSIX") lang = "eng";
    else continue;
    bool known = false;
    for (const auto& p : picked) known = known || p == lang;
    if (known || !has_data(tessdata, lang)) continue;
    picked.push_back(lang);
    if (picked.size() == 2) break;
  }
  std::string joined;
  for (const auto& p : picked) joined += (joined.empty() ? "" : "+") + p;
  return joined;
}

struct Reader::Impl {
  tesseract::TessBaseAPI api;
};

Result<std::unique_ptr<Reader>> Reader::open(int limit) {
  std::vector<std::string> names;
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
  auto langs = ocr_languages(names, tessdata_dir());
  if (langs.empty()) return fail(std::string(kNoOcrLanguages));
  return open_languages(langs, limit);
}

Result<std::unique_ptr<Reader>> Reader::open_languages(const std::string& languages, int limit) {
  // The engine's own threads spin and collapse under load: one, this one.
  // Its parallel loops name their thread count themselves, which overrides
  // omp_set_num_threads; with no active parallel level every loop runs on
  // the calling thread alone.
  omp_set_num_threads(1);
  omp_set_max_active_levels(0);
  std::unique_ptr<Reader> r(new Reader());
  r->impl_ = std::make_unique<Impl>();
  r->limit_ = limit;
  r->languages_ = languages;
  if (r->impl_->api.Init(tessdata_dir().c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
    return fail(std::string(kNoOcrLanguages));
  r->impl_->api.SetPageSegMode(tesseract::PSM_AUTO);
  return r;
}

Reader::~Reader() {
  if (impl_) impl_->api.End();
}

Result<std::vector<OcrWord>> Reader::recognize(const std::uint8_t* grey, int width, int height,
                                               std::chrono::milliseconds deadline) {
  std::vector<OcrWord> words;
  if (!grey || width <= 0 || height <= 0) return words;
  auto& api = impl_->api;
  api.SetImage(grey, width, height, 1, width);
  tesseract::ETEXT_DESC monitor;
  monitor.set_deadline_msecs(static_cast<int>(deadline.count()));
  int rc = api.Recognize(&monitor);
  if (monitor.deadline_exceeded()) {
    api.Clear();
    return fail(std::string(kOcrUnfinished));
  }
  if (rc != 0) {
    api.Clear();
    return fail("the OCR gave no result");
  }
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
      int l = 0, t = 0, r = 0, b = 0;
      if (!text || !it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) continue;
      words.push_back({text.get(), (l + r) / 2.0, (t + b) / 2.0});
    } while (it->Next(tesseract::RIL_WORD) && words.size() < 100'000);
  }
  api.Clear();
  return words;
}

}  // namespace quorvel::platform
