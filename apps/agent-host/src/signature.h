// Ed25519 verification of signed approvals, with the acceptance rules the clients sign for.
#pragma once

#include <string_view>

namespace agent_host {

bool verify_ed25519(std::string_view pubkey, std::string_view message, std::string_view signature);

}  // namespace agent_host
