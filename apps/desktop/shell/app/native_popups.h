#pragma once

#include <webkit/webkit.h>

namespace tessary {

// Shows an element's title on one line (long ones wrap at a readable width). GTK's own tooltip
// label wraps Chinese text after every few characters, so a short title became a tall column
// that covered the control it described.
void keep_tooltips_on_one_line(WebKitWebView* view);

// Names the file types a page asks for before WebKit opens its file chooser: the desktop's file
// chooser service cannot take a nameless filter (GLib reports a NULL string and the filter is
// lost).
void name_file_chooser_filters(WebKitWebView* view);

}  // namespace tessary
