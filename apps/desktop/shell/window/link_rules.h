#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace tessary {

// The origin every page of the embedded client lives on.
inline constexpr std::string_view kAppOrigin = "tessary://localhost";

// What the window does with an address it is asked to show.
enum class LinkAction {
  kFollow,       // show it where it was asked for
  kOpenOutside,  // hand it to the user's browser or mail program; the view stays where it is
  kRefuse,       // nothing happens
};

// http, https and mailto addresses, the only ones handed to the desktop.
bool is_external_link(std::string_view uri);

// A page of the embedded client: tessary://localhost/…
bool is_app_page(std::string_view uri);

// A navigation inside a view. Links that lead out of the client open outside, whichever frame
// they were clicked in; the client's own pages, the data and blank documents its frames show and
// downloads of data and blob addresses are followed; other schemes (file, custom ones) are
// refused. Other loads keep WebKit's rules: the page's content policy limits what a frame loads.
LinkAction navigation_action(std::string_view uri, bool link_click);

// A request for a new window (a link with a target, window.open). A blank window is how the
// client shows an HTML attachment on its own; web and mail addresses open outside.
LinkAction new_window_action(std::string_view uri);

// A tessary: link handed to the application from outside (the desktop, an e-mail): the client
// route it opens, "/auth-success?session=…" for example, or a failure text. Only the app's own
// origin, no query of its own (the service addresses are the shell's), and only the routes that
// e-mails lead to, with tokens of URL-safe characters.
Result<std::string> app_link_route(std::string_view uri);

}  // namespace tessary
