#pragma once

#include <glib.h>
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <set>

namespace tessary {

// Notices on the GLib main loop the moment a child process ends, without reaping it: whoever
// owns the child still collects its exit status. Watches use pidfds, so a reused pid can never
// be mistaken for the child.
class EndWatch {
 public:
  // `ended` runs on the main loop once per watched process that ends.
  explicit EndWatch(std::function<void()> ended) : ended_(std::move(ended)) {}
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;
  ~EndWatch() { stop(); }

  // Any thread. `pid` must be an unreaped child of this process. Failures are logged: the owner
  // still notices the end at its next liveness check.
  void watch(pid_t pid);

  // Main-loop thread. Drops every pending watch; later ends are not reported.
  void stop();

 private:
  struct Source {
    EndWatch* watch;
    int fd;
  };
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer source);

  std::function<void()> ended_;
  std::mutex mutex_;
  std::set<guint> sources_;
  bool stopped_ = false;
};

}  // namespace tessary
