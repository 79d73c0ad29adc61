#pragma once
// The page files the program carries, and their mounting as a file table.
#include <cstddef>
#include <span>
#include <string_view>

#include "common/core/result.hpp"
#include "creature/home/host.hpp"

namespace quorvel::shell {

struct EmbeddedFile {
  const char* name;  // "front/index.html"
  bool brotli;       // carried compressed
  const unsigned char* begin;
  const unsigned char* end;
};

extern const EmbeddedFile kEmbeddedFront[];
extern const std::size_t kEmbeddedFrontCount;

std::span<const EmbeddedFile> embedded_front();

// The files under `folder` ("front" or "front/member") as names relative to
// it; compressed files are expanded. A file that does not expand fails.
Result<home::FrontFiles> mount_front(std::span<const EmbeddedFile> files, std::string_view folder);

}  // namespace quorvel::shell
