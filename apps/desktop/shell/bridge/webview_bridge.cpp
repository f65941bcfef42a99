/*
 * Connects WebKit's script messages to the command queue and returns the results to the page. A
 * message arrives in on_message, is parsed and submitted, and its reply object is kept alive until
 * the queue's closure answers it. Messages that cannot be parsed are answered at once and never
 * reach the queue. Notices go the other way, as a script evaluated in the relay's isolated world.
 */
#include "bridge/webview_bridge.h"

#include <memory>
#include <string>

#include "bridge/bridge_scripts.h"

namespace tessary {
namespace {

// Holds what an answer needs until the command has run: the reply (not a GObject, so it has its
// own ref count) and the context the answer value is built in.
class PendingReply {
 public:
  // Both arguments are borrowed from WebKit for the length of the signal, so a reference is taken
  // on each; the destructor gives both back.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  // Either branch settles the promise the relay got from handler.postMessage: an error message
  // rejects it, a value resolves it. Invalid UTF-8 in a result becomes U+FFFD, because dump would
  // otherwise throw.
  void answer(const Result<Json>& result) {
    if (!result) {
      webkit_script_message_reply_return_error_message(reply_, result.error().c_str());
      return;
    }
    // Handed over as JSON text: the relay parses it in its own world.
    std::string text = result.value().dump(-1, ' ', false, Json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    // The reply does not take over this reference, so it is dropped here.
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

void accept_message(CommandQueue* queue, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Shared because std::function needs a copyable closure and PendingReply cannot be copied. The
  // last closure to go releases the reply and the context.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    pending->answer(Failure{"invalid bridge message: expected a text"});
    return;
  }
  char* text = jsc_value_to_string(value);
  Result<BridgeCall> call = parse_bridge_call(text);
  // jsc_value_to_string returns a newly allocated string, and the parsed call holds its own copy
  // of what it needs.
  g_free(text);
  if (!call) {
    pending->answer(Failure{call.error()});
    return;
  }
  queue->submit(std::move(call).value(),
                [pending](Result<Json> result) { pending->answer(result); });
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer user_data) {
  // Nothing may unwind into WebKit; the only thing that can throw here is allocation.
  try {
    accept_message(static_cast<CommandQueue*>(user_data), value, reply);
  } catch (const std::exception& e) {
    webkit_script_message_reply_return_error_message(reply, e.what());
  }
  // TRUE tells WebKit that the reply is taken care of, even though the answer may come after this
  // handler has returned.
  return TRUE;
}

// Injection at document start puts the script in place before the page's own scripts run. A null
// `world` means the page's own world, which needs the other constructor.
WebKitUserScript* top_frame_script(const char* source, const char* world,
                                   const char* const* allow_list) {
  if (world == nullptr) {
    return webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  }
  return webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                          allow_list, nullptr);
}

}  // namespace

void install_bridge(WebKitUserContentManager* manager, CommandQueue& queue,
                    const std::vector<std::string>& allowed_pages) {
  // These pointers borrow from `allowed_pages`, which must stay unchanged while the scripts are
  // built.
  std::vector<const char*> allow_list;
  for (const std::string& page : allowed_pages) allow_list.push_back(page.c_str());
  // WebKit reads the list up to a null pointer.
  allow_list.push_back(nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, kBridgeHandlerName, kBridgeWorldName);
  // The part after "::" is the signal detail, which limits on_message to messages for this handler
  // name.
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), &queue);
  for (auto [source, world] : {std::pair{kBridgeRelayScript, kBridgeWorldName},
                               std::pair{kBridgePageScript, static_cast<const char*>(nullptr)}}) {
    WebKitUserScript* script = top_frame_script(source, world, allow_list.data());
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
}

// For the name "x" and a null value the script is: typeof tessaryBridgeNotify === "function" &&
// tessaryBridgeNotify("x", null); The typeof test makes it do nothing on a page where the relay
// was not injected.
void notify_page(WebKitWebView* view, std::string_view name, const Json& value) {
  // ASCII-only JSON is a valid JavaScript expression.
  auto literal = [](const Json& json) {
    return json.dump(-1, ' ', true, Json::error_handler_t::replace);
  };
  std::string script = std::string("typeof ") + kBridgeNotifyFunction + " === \"function\" && " +
                       kBridgeNotifyFunction + "(" + literal(Json(std::string(name))) + ", " +
                       literal(value) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, kBridgeWorldName, nullptr, nullptr,
                                      nullptr, nullptr);
}

// The closure moves to the heap because it may run after this function returns. GLib owns it from
// release() on and deletes it through the destroy callback. If the calling thread already owns the
// default main context, it runs before this function returns.
void deliver_on_main_loop(std::function<void()> work) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Removing the source makes the closure run once.
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace tessary
