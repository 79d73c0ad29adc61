#pragma once
// The page's build output, brotli-compressed into the program at build time.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/core/result.hpp"

namespace quorvel::runtime {

struct PageAsset {
  std::string_view path;     // "/index.html", "/assets/…"
  std::string_view mime;     // content type sent with the body
  std::string_view brotli;   // compressed body
  std::size_t size;          // decoded size
};

// The generated table (page_assets_data.cpp).
std::span<const PageAsset> page_assets();
inline std::size_t page_asset_count() { return page_assets().size(); }
std::string_view page_icon_png();

struct ServedAsset {
  const PageAsset* asset;
  std::shared_ptr<const std::string> body;  // decoded
};

// The answer to a request path: the query and fragment are dropped; the path,
// then the path + ".html", else the entry document. Bodies are decoded once.
Result<ServedAsset> serve_page_path(std::string_view request_path);

// Decodes one brotli body of a known size ("PAGE_ASSET_CORRUPT" otherwise).
Result<std::string> brotli_decode(std::string_view compressed, std::size_t size);

}  // namespace quorvel::runtime
