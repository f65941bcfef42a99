#pragma once

#include <gtk/gtk.h>

#include <string>

namespace tessary {

// Hands a web or mail address to the user's default browser or mail program. A failure is shown
// in a dialog over `parent` and logged (without the address, which may carry a token).
void open_outside(GtkWindow* parent, const std::string& uri);

// A modal notice with one button, over `parent`.
void show_notice(GtkWindow* parent, const std::string& heading, const std::string& detail);

}  // namespace tessary
