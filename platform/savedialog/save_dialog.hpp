#pragma once
// The platform's "save as" dialog: the user picks the folder and name of a
// file the runtime writes. GTK3's GtkFileChooserNative (the portal dialog
// where one runs), with overwrite confirmation.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/core/result.hpp"

namespace quorvel::platform {

struct SaveDialogRequest {
  std::string suggested_name;
  std::string mime_type;
};

// The chosen path, nullopt when the user cancels.
using SaveDialogDone = std::function<void(Result<std::optional<std::filesystem::path>>)>;

// Callable from any thread: the dialog is opened on the thread that owns
// GLib's default main context (the GTK thread), and `done` is called there.
void show_save_dialog(SaveDialogRequest request, SaveDialogDone done);

#ifdef QUORVEL_TEST_BUILD
// Test builds only: answers in place of the dialog, still on the GTK thread.
void set_save_dialog_hook(std::function<std::optional<std::filesystem::path>(const SaveDialogRequest&)> hook);
#endif

}  // namespace quorvel::platform
