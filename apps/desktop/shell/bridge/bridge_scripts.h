#pragma once

namespace tessary {

// Name of the script-message handler, and of the isolated world it lives in. The handler cannot
// tell which frame posted, so only the relay script of that world can reach it.
inline constexpr const char* kBridgeHandlerName = "tessary";
inline constexpr const char* kBridgeWorldName = "tessary-bridge";

// Page world, top frame only: defines window.__TESSARY__.core.invoke and
// window.__TESSARY_INTERNALS__.invoke, which post each call to the relay.
extern const char* const kBridgePageScript;

// Isolated world, top frame only: accepts calls posted by the page itself (same window, same
// origin), forwards them to the native handler and posts the answer back. Also defines
// kBridgeNotifyFunction in that world, which posts the shell's own notices to the page as
// {type: "tessary-bridge:event", name, value}.
extern const char* const kBridgeRelayScript;
inline constexpr const char* kBridgeNotifyFunction = "tessaryBridgeNotify";

}  // namespace tessary
