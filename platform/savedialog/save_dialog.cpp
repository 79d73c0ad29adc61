/*
 * Carries a save request from the calling thread to the GTK thread and its answer back to a
 * callback. A heap-allocated Pending passes from show_save_dialog to the idle handler and from
 * there to the response handler, and the last holder frees it. In test builds a hook can answer
 * before a dialog is made.
 */
#include "platform/savedialog/save_dialog.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <mutex>

namespace quorvel::platform {
namespace {

struct Pending {
  SaveDialogRequest request;
  SaveDialogDone done;
  GtkFileChooserNative* dialog = nullptr;
};

#ifdef QUORVEL_TEST_BUILD
std::mutex hook_mu;
std::function<std::optional<std::filesystem::path>(const SaveDialogRequest&)> hook;
#endif

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  std::optional<std::filesystem::path> chosen;
  // Any other response, such as cancel or closing the window, leaves chosen empty and is reported
  // as a cancel.
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name != nullptr) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(dialog);
  // Accepted but without a local file name: an error, so that it isn't taken for a cancel.
  if (response == GTK_RESPONSE_ACCEPT && !chosen) return p->done(fail("OUTPUT_FILE_SAVE_FAILED"));
  p->done(std::move(chosen));
}

gboolean open_on_gtk_thread(gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
#ifdef QUORVEL_TEST_BUILD
  {
    // The hook and done run with this mutex held, so neither may call set_save_dialog_hook.
    std::lock_guard g(hook_mu);
    if (hook) {
      auto chosen = hook(p->request);
      p->done(std::move(chosen));
      return G_SOURCE_REMOVE;
    }
  }
#endif
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Salvar como", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                             nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, p->request.suggested_name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  p->dialog = dialog;
  // From here on_response owns the Pending and p is null, so the request has to be read before
  // this line.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), p.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

void show_save_dialog(SaveDialogRequest request, SaveDialogDone done) {
  auto* p = new Pending{std::move(request), std::move(done)};
  // Always through the loop: g_main_context_invoke runs the dialog on the
  // calling thread whenever no thread holds the main context at that moment.
  g_idle_add_full(G_PRIORITY_DEFAULT, open_on_gtk_thread, p, nullptr);
}

#ifdef QUORVEL_TEST_BUILD
void set_save_dialog_hook(std::function<std::optional<std::filesystem::path>(const SaveDialogRequest&)> h) {
  std::lock_guard g(hook_mu);
  hook = std::move(h);
}
#endif

}  // namespace quorvel::platform
