#include "runtime/intents/output_save.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "common/core/encoding.hpp"
#include "common/core/files.hpp"
#include "common/core/text.hpp"

namespace quorvel::intents {
namespace {

const std::string* text_member(const Json& params, std::string_view name) {
  auto it = params.find(name);
  return it != params.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool bare_file_name(const std::string& s) {
  if (s.empty() || s.size() > 255 || s == "." || s == "..") return false;
  if (!utf8_valid(s) || has_control_char(s)) return false;
  return s.find('/') == std::string::npos;
}

}  // namespace

Result<OutputSaveRequest> read_output_save_request(const std::optional<Json>& params) {
  const Error invalid = fail("OUTPUT_FILE_PARAMS_INVALID");
  if (!params || !params->is_object()) return invalid;
  const std::string* name = text_member(*params, "file_name");
  const std::string* mime = text_member(*params, "mime_type");
  const std::string* data = text_member(*params, "bytes_base64");
  const std::string* mode = text_member(*params, "mode");
  if (!name || !bare_file_name(*name) || !mime || has_control_char(*mime) || !data || !mode || *mode != "save_as")
    return invalid;
  // Checked before decoding: 16 MiB of bytes is at most this many characters.
  if (data->size() > (kOutputSaveMaxBytes + 2) / 3 * 4) return invalid;
  auto bytes = base64_decode_secret(*data);
  if (!bytes || bytes->empty() || bytes->size() > kOutputSaveMaxBytes) return invalid;
  return OutputSaveRequest{*name, *mime, std::move(bytes.value())};
}

SaveChooser save_chooser_from_callback(ShowSaveDialog show) {
  using Chosen = Result<std::optional<std::filesystem::path>>;
  return [show](std::string name, std::string mime) -> boost::asio::awaitable<Chosen> {
    auto answer = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<Chosen>)>(
        [&show, &name, &mime](auto handler) {
          using Handler = decltype(handler);
          // The callback is copyable and may run on any thread; the handler is neither.
          auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
          show(std::move(name), std::move(mime), [held](Chosen r) {
            auto ex = boost::asio::get_associated_executor(**held);
            boost::asio::post(ex, [held, r = std::move(r)]() mutable {
              Handler h = std::move(**held);
              held->reset();
              std::move(h)(std::optional<Chosen>(std::move(r)));
            });
          });
        },
        boost::asio::use_awaitable);
    co_return std::move(*answer);
  };
}

boost::asio::awaitable<Result<Json>> save_output_file(const SaveChooser& chooser, const std::optional<Json>& params) {
  auto request = read_output_save_request(params);
  if (!request) co_return std::move(request).error();
  if (!chooser) co_return fail("OUTPUT_FILE_SAVE_FAILED");
  auto chosen = co_await chooser(request->file_name, request->mime_type);
  if (!chosen) co_return fail("OUTPUT_FILE_SAVE_FAILED");
  if (!chosen->has_value()) co_return fail("USER_CANCELLED");
  // Temporary sibling, fsync, rename over the chosen name, folder fsync.
  if (!replace_file(**chosen, request->bytes.view())) co_return fail("OUTPUT_FILE_SAVE_FAILED");
  co_return Json(nullptr);
}

}  // namespace quorvel::intents
