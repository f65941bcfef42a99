#pragma once
#include <boost/beast/http.hpp>

namespace tessary::http {

namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

}  // namespace tessary::http
