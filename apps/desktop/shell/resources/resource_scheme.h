#pragma once

#include <webkit/webkit.h>

#include <span>
#include <string>

#include "resources/resource_table.h"

namespace tessary {

// The scheme under which the embedded client is served: tessary://localhost/...
inline constexpr const char* kShellScheme = "tessary";

// Answers every tessary:// request of `context` from `table`, which must outlive the context,
// with `content_policy` as each answer's Content-Security-Policy.
// The scheme is registered secure only: registering it local breaks module scripts, same-origin
// fetch and workers.
void register_resource_scheme(WebKitWebContext* context, std::span<const EmbeddedResource> table,
                              std::string content_policy);

}  // namespace tessary
