#pragma once
// Where the agent host's log goes when nobody reads its standard error.
#include <string>

namespace agent_host {

// When standard error is the null device (the desktop shell starts the agent
// host that way), sends it to `agent-host.log` beside the configuration file
// instead, readable by its owner only, so that a refused configuration or a lost
// relay can be looked up afterwards. A log that has grown large is moved to
// `agent-host.log.1` first. Anything else standard error goes to is left alone.
void keep_log_beside(const std::string& config_path);

}  // namespace agent_host
