#pragma once

#include <webkit/webkit.h>

#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_queue.h"

namespace tessary {

// Adds the bridge scripts to `manager` for top frames whose address matches one of
// `allowed_pages` (WebKit URI patterns such as "tessary://*/*") and routes every call the relay
// posts to `queue`. The queue must outlive the manager's use.
void install_bridge(WebKitUserContentManager* manager, CommandQueue& queue,
                    const std::vector<std::string>& allowed_pages);

// Posts a notice from the shell to the page as a message {type: "tessary-bridge:event", name,
// value}, if the page shown is one the bridge serves; otherwise nothing happens.
void notify_page(WebKitWebView* view, std::string_view name, const Json& value);

// Hands a closure to the GTK main loop; the deliver function of the queue in the window.
void deliver_on_main_loop(std::function<void()> work);

}  // namespace tessary
