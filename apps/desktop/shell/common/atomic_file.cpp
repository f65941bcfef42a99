#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/os_error.h"

namespace tessary {
namespace {

// Closes the descriptor and removes the temporary file unless the rename happened.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closing reports write-back errors on some file systems, so it is checked.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void commit() { committed_ = true; }

 private:
  int fd_;
  std::string path_;
  bool committed_ = false;
};

Status fail_errno() { return Failure{os_error_text(errno)}; }

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, std::string_view data,
                             mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string pattern = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail_errno();
  TempFile temp(fd, pattern);
  if (::fchmod(temp.fd(), mode) != 0) return fail_errno();
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(temp.fd(), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(temp.fd()) != 0) return fail_errno();
  if (temp.close() != 0) return fail_errno();
  if (::rename(temp.path().c_str(), path.c_str()) != 0) return fail_errno();
  temp.commit();
  // Make the rename itself durable; the data is already safe, so a failure here is not reported.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return ok_status();
}

}  // namespace tessary
