/*
 * Puts up GTK message dialogs and hands addresses to the desktop's default handler. Launching is
 * asynchronous: open_outside returns at once, and its callback later logs a failure and passes it
 * to show_notice. Neither function waits for the user.
 */
#include "window/desktop_actions.h"

#include <iostream>

namespace tessary {

// GTK 4.8 (Debian 12) has neither GtkUriLauncher nor GtkAlertDialog; gtk_show_uri_full and
// GtkMessageDialog are their forms there.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void show_notice(GtkWindow* parent, const std::string& heading, const std::string& detail) {
  // Both texts go in through "%s", so a percent sign in a heading or an error message is shown as
  // it stands instead of being read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "知道了", GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), "Tessary");
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_window_destroy), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

void open_outside(GtkWindow* parent, const std::string& uri) {
  // The parent may go away before the launch answers.
  GWeakRef* weak_parent = g_new0(GWeakRef, 1);
  g_weak_ref_init(weak_parent, parent);
  gtk_show_uri_full(
      parent, uri.c_str(), GDK_CURRENT_TIME, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* weak = static_cast<GWeakRef*>(data);
        GError* error = nullptr;
        if (!gtk_show_uri_full_finish(GTK_WINDOW(source), result, &error)) {
          std::cerr << "tessary-desktop: cannot open a link outside the app: " << error->message
                    << std::endl;
          // Yields a new reference, or null when the parent is gone; the dialog then opens without
          // a parent. The reference is dropped once the notice is up.
          auto* window = static_cast<GtkWindow*>(g_weak_ref_get(weak));
          show_notice(window, "无法打开链接",
                      std::string("系统没有可以打开这个链接的程序：") + error->message);
          if (window != nullptr) g_object_unref(window);
          g_error_free(error);
        }
        // GObject tracks the address of a weak reference, so it must be cleared before its memory
        // is freed.
        g_weak_ref_clear(weak);
        g_free(weak);
      },
      weak_parent);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace tessary
