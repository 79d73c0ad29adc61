#include "runtime/shell/page_assets.hpp"

#include <brotli/decode.h>

#include <mutex>
#include <unordered_map>

namespace quorvel::runtime {

Result<std::string> brotli_decode(std::string_view compressed, std::size_t size) {
  std::string out(size, '\0');
  std::size_t n = size;
  auto rc = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const uint8_t*>(compressed.data()),
                                    &n, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != size) return fail("PAGE_ASSET_CORRUPT");
  return out;
}

namespace {

const PageAsset* find(std::string_view path) {
  for (const auto& a : page_assets())
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace

Result<ServedAsset> serve_page_path(std::string_view p) {
  if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
  const PageAsset* a = find(p);
  if (!a) a = find(std::string(p) + ".html");
  if (!a) a = find("/index.html");
  if (!a) return fail("PAGE_ASSET_MISSING");

  static std::mutex mu;
  static std::unordered_map<const PageAsset*, std::shared_ptr<const std::string>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[a];
  if (!slot) {
    auto body = brotli_decode(a->brotli, a->size);
    if (!body) return body.error();
    slot = std::make_shared<const std::string>(std::move(*body));
  }
  return ServedAsset{a, slot};
}

}  // namespace quorvel::runtime
