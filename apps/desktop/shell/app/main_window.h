#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "app/shell_config.h"
#include "bridge/command_queue.h"

namespace tessary {

// Creates the one window with its web view (persistent storage in the configured data
// directory, the bridge installed), shows it and starts loading the start page.
WebKitWebView* open_main_window(GtkApplication* app, const ShellConfig& config,
                                CommandQueue& queue);

}  // namespace tessary
