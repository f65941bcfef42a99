/*
 * Keeps a flag that failed() sets and a bus name watch clears. The watch starts at the first
 * failure and stays until destruction, so later failures only set the flag again.
 */
#include "window/service_watch.h"

namespace tessary {

ServiceWatch::ServiceWatch(GDBusConnection* bus, std::string name,
                           std::function<void(const std::string&)> say)
    : bus_(bus), name_(std::move(name)), say_(std::move(say)) {}

ServiceWatch::~ServiceWatch() {
  // The watcher's callback holds a plain pointer to this object, so it must end here.
  if (watch_ != 0) g_bus_unwatch_name(watch_);
}

void ServiceWatch::failed(const std::string& why) {
  if (!said_) {
    said_ = true;
    say_("cannot reach " + name_ + " (" + why + "); not trying again until it starts");
  }
  missing_ = true;
  if (watch_ != 0) return;
  // Reports the name's owner from now on, starting with the present one.
  watch_ = g_bus_watch_name_on_connection(
      bus_, name_.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer self) {
        static_cast<ServiceWatch*>(self)->missing_ = false;
      },
      nullptr, this, nullptr);
}

}  // namespace tessary
