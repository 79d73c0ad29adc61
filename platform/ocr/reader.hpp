#pragma once
// Words on a grey image, by tesseract on one thread in a helper process of
// ours: it is started once, kept between readings, and killed and started
// again when a reading overruns its deadline, so layout analysis and
// recognition both end inside it. The caller never waits past the deadline.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/core/result.hpp"

namespace quorvel::platform {

inline constexpr std::string_view kNoOcrLanguages = "this system has no OCR for the user's languages";
inline constexpr std::string_view kOcrUnfinished = "the OCR did not finish";
inline constexpr std::string_view kOcrNoResult = "the OCR gave no result";
inline constexpr std::string_view kNoOcrHelper = "the word reader's helper did not start";

struct OcrWord {
  std::string text;
  double x = 0, y = 0;  // the centre of its box, in image pixels
};

// The tesseract languages for the user's locale names ("pt*" por; "en*",
// "C", "POSIX" eng), at most two that this system has data for.
std::string ocr_languages(const std::vector<std::string>& locale_names, const std::string& tessdata);

class Reader {
 public:
  // Languages from the user's locale; `limit` is the largest image side.
  static Result<std::unique_ptr<Reader>> open(int limit = 4096);
  static Result<std::unique_ptr<Reader>> open_languages(const std::string& languages, int limit = 4096);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  int limit() const { return limit_; }
  const std::string& languages() const { return languages_; }
  // The whole reading, image sent to words back, within `deadline`.
  Result<std::vector<OcrWord>> recognize(const std::uint8_t* grey, int width, int height,
                                         std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // The helper's process id, or -1 between a failure and its restart.
  pid_t helper() const;

 private:
  Reader() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int limit_ = 4096;
  std::string languages_;
};

}  // namespace quorvel::platform
