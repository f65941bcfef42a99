#pragma once
// Database and bus URLs carry passwords and tokens; logs and error texts show them
// only through these.
#include <string>
#include <string_view>

namespace tessary::secret_url {

// `urls` (one URL, or several separated by commas) with each password, each token in
// the place of a user name, and each password=… query value replaced by "***". A URL
// the parser refuses loses everything between "://" and its last '@'.
std::string masked(std::string_view urls);

// `message`, an error text about connecting to `urls`, with every quoted piece that
// holds any part of those secrets, and the secrets themselves, replaced by "***".
// Client libraries quote the part of a URL they could not use, which may be a piece of
// the password when a character in it (/ ? @) was read as the end of the user part.
std::string masked_in(std::string_view message, std::string_view urls);

}  // namespace tessary::secret_url
