#include "app/native_popups.h"

namespace tessary {
namespace {

// Wider than any title of the client; longer texts wrap at this many characters.
constexpr int kTooltipMaxChars = 60;

GtkLabel* first_label(GtkWidget* widget) {
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c != nullptr;
       c = gtk_widget_get_next_sibling(c)) {
    if (GTK_IS_LABEL(c)) return GTK_LABEL(c);
    if (GtkLabel* inside = first_label(c)) return inside;
  }
  return nullptr;
}

// The label of GTK's tooltip window, which GTK places beside the view under the window.
GtkLabel* tooltip_label(GtkWidget* view) {
  GtkWidget* root = GTK_WIDGET(gtk_widget_get_root(view));
  if (root == nullptr) return nullptr;
  for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr;
       c = gtk_widget_get_next_sibling(c)) {
    if (g_strcmp0(G_OBJECT_TYPE_NAME(c), "GtkTooltipWindow") == 0) return first_label(c);
  }
  return nullptr;
}

// WebKit keeps the hovered element's title to itself and fills the tooltip in its own handler;
// run that handler here, then set the label it filled.
gboolean on_query_tooltip(GtkWidget* widget, int x, int y, gboolean keyboard, GtkTooltip* tooltip,
                          gpointer) {
  gboolean shown = GTK_WIDGET_GET_CLASS(widget)->query_tooltip(widget, x, y, keyboard, tooltip);
  GtkLabel* label = shown ? tooltip_label(widget) : nullptr;
  if (label == nullptr) return shown;
  bool long_text = g_utf8_strlen(gtk_label_get_text(label), -1) > kTooltipMaxChars;
  gtk_label_set_wrap(label, long_text);
  if (long_text) {
    gtk_label_set_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_width_chars(label, kTooltipMaxChars / 2);
    gtk_label_set_max_width_chars(label, kTooltipMaxChars);
  }
  return shown;
}

gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request);
  if (filter != nullptr && gtk_file_filter_get_name(filter) == nullptr) {
    gtk_file_filter_set_name(filter, "支持的文件");
  }
  return FALSE;  // WebKit's own chooser goes on with the named filter
}

}  // namespace

void keep_tooltips_on_one_line(WebKitWebView* view) {
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
}

void name_file_chooser_filters(WebKitWebView* view) {
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), nullptr);
}

}  // namespace tessary
