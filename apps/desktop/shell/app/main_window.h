#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "app/shell_config.h"
#include "bridge/command_queue.h"
#include "window/view_policies.h"

namespace tessary {

// Creates the one window with its web view (persistent storage in the configured data
// directory, the bridge and the view policies installed), shows it and starts loading `page`.
WebKitWebView* open_main_window(GtkApplication* app, const ShellConfig& config, CommandQueue& queue,
                                ViewPolicies& policies, const std::string& page);

}  // namespace tessary
