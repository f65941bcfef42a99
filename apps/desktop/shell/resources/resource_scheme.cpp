/*
 * Connects WebKit's custom scheme to the embedded resource table. Registration gives the context a
 * heap-allocated SchemeData, which comes back to answer_request() for each request.
 * answer_from_table() gets the body from serve_resource(), wraps it in a GLib stream without
 * copying it again and finishes the request with status, type and policy headers.
 */
#include "resources/resource_scheme.h"

#include <libsoup/soup.h>

#include <memory>
#include <string>

namespace tessary {
namespace {

// Owned by the WebKit context once registered. `table` is only a view, while the policy text is
// held here.
struct SchemeData {
  std::span<const EmbeddedResource> table;
  std::string content_policy;
};

void answer_from_table(WebKitURISchemeRequest* request, const SchemeData* data) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  ResourceResponse response = serve_resource(data->table, path != nullptr ? path : "/");

  // The bytes own the body, so the stream can outlive this call.
  auto body = std::make_unique<std::string>(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      body.get());
  // Released only once the GBytes exists; from then on its free function deletes the string.
  body.release();
  GInputStream* input = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(input, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply, response.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", response.mime_type.c_str());
  soup_message_headers_replace(headers, "Content-Security-Policy", data->content_policy.c_str());
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  // These drop this function's own references; WebKit keeps those it needs to finish sending.
  g_object_unref(reply);
  g_object_unref(input);
  g_bytes_unref(bytes);
}

void answer_request(WebKitURISchemeRequest* request, gpointer user_data) {
  // WebKit calls this from C code, which an exception must not unwind through, so it becomes a
  // failed request instead.
  try {
    answer_from_table(request, static_cast<const SchemeData*>(user_data));
  } catch (const std::exception& e) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

}  // namespace

void register_resource_scheme(WebKitWebContext* context, std::span<const EmbeddedResource> table,
                              std::string content_policy) {
  auto data = std::make_unique<SchemeData>(SchemeData{table, std::move(content_policy)});
  // The context takes over the data and deletes it through the last argument.
  webkit_web_context_register_uri_scheme(context, kShellScheme, answer_request, data.release(),
                                         [](gpointer p) { delete static_cast<SchemeData*>(p); });
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kShellScheme);
}

}  // namespace tessary
