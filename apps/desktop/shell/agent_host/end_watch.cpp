/*
 * Turns the end of a child process into a call on the GLib main loop. watch() opens a pidfd, which
 * becomes readable when the process ends, and attaches it as a one-shot source; on_readable()
 * forgets that source's id and calls ended_. The mutex guards the ids and stopped_, as watch() may
 * run off the loop's thread.
 */
#include "agent_host/end_watch.h"

#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>

#include "common/os_error.h"

namespace tessary {

void EndWatch::watch(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    std::cerr << "agent host: cannot watch process " << pid << ": " << os_error_text(errno)
              << std::endl;
    return;
  }
  // Held from the add to the insert: a child that has already ended can fire the source at once,
  // and on_readable() must find the id to erase.
  std::lock_guard lock(mutex_);
  if (stopped_) {
    ::close(fd);
    return;
  }
  // The source owns the descriptor and closes it however it goes.
  auto source = std::make_unique<Source>(Source{this, fd});
  guint id = g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, &EndWatch::on_readable,
                                source.release(), [](gpointer data) {
                                  std::unique_ptr<Source> owned(static_cast<Source*>(data));
                                  ::close(owned->fd);
                                });
  sources_.insert(id);
}

gboolean EndWatch::on_readable(gint, GIOCondition, gpointer data) {
  EndWatch* watch = static_cast<Source*>(data)->watch;
  {
    std::lock_guard lock(watch->mutex_);
    watch->sources_.erase(g_source_get_id(g_main_current_source()));
  }
  // Called with the mutex released, so the callback may itself call watch().
  watch->ended_();
  return G_SOURCE_REMOVE;
}

void EndWatch::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (guint id : sources_) g_source_remove(id);
  sources_.clear();
}

}  // namespace tessary
