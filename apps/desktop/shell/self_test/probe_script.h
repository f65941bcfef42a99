#pragma once

namespace tessary {

// Body of an async function run in the page after it has loaded. Arguments: `base` (the
// loopback server's URL) and `expectPersisted` ("yes" when markers of an earlier run must exist).
// Answers a JSON text: [{name, ok, detail}, ...], one entry per check.
extern const char* const kSelfTestProbe;

// Body of an async function that resolves once the client has drawn its first screen: the
// sign-in column or the room list is in the page and two animation frames have passed.
extern const char* const kFirstFrameProbe;

}  // namespace tessary
