#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

namespace tessary {

// Whether a D-Bus service is worth calling. After a failed call it is not, until its name
// appears on the bus again, so a desktop without the service is not asked at every message;
// the first failure of a run is said once through `say`, later ones not at all.
class ServiceWatch {
 public:
  ServiceWatch(GDBusConnection* bus, std::string name, std::function<void(const std::string&)> say);
  ServiceWatch(const ServiceWatch&) = delete;
  ServiceWatch& operator=(const ServiceWatch&) = delete;
  ~ServiceWatch();

  bool worth_trying() const { return !missing_; }
  void failed(const std::string& why);

 private:
  GDBusConnection* bus_;
  std::string name_;
  std::function<void(const std::string&)> say_;
  bool missing_ = false;
  bool said_ = false;
  guint watch_ = 0;
};

}  // namespace tessary
