#pragma once

#include <webkit/webkit.h>

#include <string>
#include <vector>

#include "bridge/command_queue.h"

namespace tessary {

// Adds the bridge scripts to `manager` for top frames whose address matches one of
// `allowed_pages` (WebKit URI patterns such as "tessary://*/*") and routes every call the relay
// posts to `queue`. The queue must outlive the manager's use.
void install_bridge(WebKitUserContentManager* manager, CommandQueue& queue,
                    const std::vector<std::string>& allowed_pages);

// Hands a closure to the GTK main loop; the deliver function of the queue in the window.
void deliver_on_main_loop(std::function<void()> work);

}  // namespace tessary
