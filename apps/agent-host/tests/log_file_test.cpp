// The log file that stands in for a standard error nobody reads.
#include "log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Runs keep_log_beside in a child whose standard error is `err_target`, then writes a line.
void run_child(const fs::path& config, const char* err_target) {
  // The function under test may redirect descriptor 2, so it runs in a forked child and the test
  // runner keeps its own standard error.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(err_target, O_WRONLY);
    // Status 3 marks a failed setup. _exit skips the exit handlers and static destructors
    // inherited from the test process.
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(3);
    agent_host::keep_log_beside(config.string());
    std::cerr << "agent-host: not started: a finding" << std::endl;
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path path = fs::temp_directory_path() / ("agent-host-log-" + std::to_string(getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(LogFile, AStandardErrorOnTheNullDeviceGoesToAnOwnerOnlyFileBesideTheConfig) {
  TempDir dir;
  const fs::path config = dir.path / "agent-host.toml";
  run_child(config, "/dev/null");
  const fs::path log = dir.path / "agent-host.log";
  const std::string text = read(log);
  EXPECT_NE(text.find("start --config " + config.string()), std::string::npos);
  EXPECT_NE(text.find("not started: a finding"), std::string::npos);
  // The mask drops bits beyond the nine permission bits and three special bits, and the result
  // must be exactly 0600.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A log grown past its bound is kept as the one older generation.
  std::ofstream(log, std::ios::app) << std::string(1100 * 1024, 'x');
  // The append above added 1,126,400 bytes. This second run has to move that log aside first, so
  // the new file holds only its own few lines.
  run_child(config, "/dev/null");
  EXPECT_TRUE(fs::exists(dir.path / "agent-host.log.1"));
  EXPECT_LT(fs::file_size(log), 1024u);
}

TEST(LogFile, AStandardErrorSomebodyReadsIsLeftAlone) {
  TempDir dir;
  const fs::path elsewhere = dir.path / "captured";
  // run_child opens its target without O_CREAT, so the file has to exist or the child would exit
  // with 3.
  std::ofstream(elsewhere).put('\n');
  run_child(dir.path / "agent-host.toml", elsewhere.c_str());
  EXPECT_FALSE(fs::exists(dir.path / "agent-host.log"));
  EXPECT_NE(read(elsewhere).find("a finding"), std::string::npos);
}
