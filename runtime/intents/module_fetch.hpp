#pragma once
// Task modules: the address and digest rules, the content-addressed cache,
// and the bounded HTTPS download that fills it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"

namespace quorvel::intents {

inline constexpr std::size_t kModuleMaxBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kModuleUrlMaxBytes = 512;
inline constexpr std::string_view kModuleCacheFolder = "wasm-modules";

// `origin` is the content service's https origin, without a final "/".
// The rest after origin + "/wasm/" must be non-empty and, beyond the refused
// ".", "@" and "\", hold only A-Z a-z 0-9 "-" "_" "~" "/", so nothing of it
// can change the request line or the host.
Result<void> check_module_url(std::string_view url, std::string_view origin);
Result<void> check_module_sha256(std::string_view digest);
std::string sha256_hex(ByteView bytes);
std::filesystem::path module_cache_path(const std::filesystem::path& data_dir, std::string_view digest);

struct ModuleFetchOptions {
  std::string content_origin;             // e.g. "https://cdn.example"
  std::optional<std::string> ca_pem;      // trusted roots instead of the system's (tests)
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
};

// Steps: address and digest checks, GET without following redirects, the
// declared and the streamed size bounded, digest compared, then the cache
// file written atomically. Answers the cache path.
boost::asio::awaitable<Result<std::filesystem::path>> fetch_module(const ModuleFetchOptions& options,
                                                                   const std::filesystem::path& data_dir,
                                                                   std::string module_url, std::string module_sha256);

}  // namespace quorvel::intents
