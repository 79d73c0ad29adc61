#include "creature/shell/front.hpp"

#include <brotli/decode.h>

#include <memory>

namespace quorvel::shell {

std::span<const EmbeddedFile> embedded_front() { return {kEmbeddedFront, kEmbeddedFrontCount}; }

namespace {

Result<std::string> expand(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return fail("BROTLI", "no decoder");
  std::string out;
  const std::uint8_t* in = data;
  std::size_t avail_in = size;
  for (;;) {
    std::uint8_t chunk[65536];
    std::uint8_t* next = chunk;
    std::size_t avail_out = sizeof chunk;
    auto rc = BrotliDecoderDecompressStream(st.get(), &avail_in, &in, &avail_out, &next, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return fail("BROTLI", "trailing bytes");
      return out;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("BROTLI", "truncated stream");
    return fail("BROTLI", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get())));
  }
}

}  // namespace

Result<home::FrontFiles> mount_front(std::span<const EmbeddedFile> files, std::string_view folder) {
  std::string prefix(folder);
  prefix.push_back('/');
  home::FrontFiles table;
  bool any = false;
  for (auto& f : files) {
    if (!f.name) continue;
    std::string_view name = f.name;
    if (!name.starts_with(prefix)) continue;
    any = true;
    std::string rel(name.substr(prefix.size()));
    std::size_t size = static_cast<std::size_t>(f.end - f.begin);
    if (f.brotli) {
      auto x = expand(f.begin, size);
      if (!x.ok()) return Error(rel + ": " + x.error().text);
      table[rel] = std::move(x).value();
    } else {
      table[rel] = home::FrontText::borrowed({reinterpret_cast<const char*>(f.begin), size});
    }
  }
  if (!any) return Error("no files under " + std::string(folder));
  return table;
}

}  // namespace quorvel::shell
