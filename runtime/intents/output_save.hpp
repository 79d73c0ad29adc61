#pragma once
// "run:output/file/save" on the desktop: the user picks where the page's
// bytes go (the page never supplies a path), then they are written whole.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"

namespace quorvel::intents {

inline constexpr std::string_view kOutputSaveCommand = "run:output/file/save";
inline constexpr std::size_t kOutputSaveMaxBytes = 16 * 1024 * 1024;

// Shows the platform's save dialog with the name suggested and overwrite
// confirmation; nullopt when the user cancels.
using SaveChooser = std::function<boost::asio::awaitable<Result<std::optional<std::filesystem::path>>>(
    std::string suggested_name, std::string mime_type)>;

// A dialog that answers through a callback, possibly on another thread (the
// GTK thread); the chooser resumes the caller on its own executor.
using SaveDialogCallback = std::function<void(Result<std::optional<std::filesystem::path>>)>;
using ShowSaveDialog = std::function<void(std::string suggested_name, std::string mime_type, SaveDialogCallback done)>;
SaveChooser save_chooser_from_callback(ShowSaveDialog show);

struct OutputSaveRequest {
  std::string file_name;
  std::string mime_type;
  SecretBytes bytes;  // letters carry recovery cards: wiped when dropped
};

// {file_name, mime_type, bytes_base64, mode "save_as"}, else "OUTPUT_FILE_PARAMS_INVALID".
Result<OutputSaveRequest> read_output_save_request(const std::optional<Json>& params);

// Null data on success; "USER_CANCELLED", "OUTPUT_FILE_SAVE_FAILED".
boost::asio::awaitable<Result<Json>> save_output_file(const SaveChooser& chooser, const std::optional<Json>& params);

}  // namespace quorvel::intents
