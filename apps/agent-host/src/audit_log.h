// Every invocation, decision and end, written to SQLite so an owner can see who ran what.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace agent_host {

struct AuditEntry {
  int64_t ts_ms = 0;
  std::string invocation_id;
  std::string room_id;
  std::string adapter_id;
  std::string caller;  // account id, or "anon:" and the device id
  std::string event;   // invoked, refused, approval-requested, approved, ... ended
  std::string detail;
};

class AuditLog {
 public:
  // Opens or creates the database (directory and file readable by the owner only).
  // Throws std::runtime_error with a readable message when that is impossible.
  explicit AuditLog(const std::filesystem::path& file);

  // Failures to write are reported on stderr and never stop an invocation.
  void write(const AuditEntry& entry);

  // Invocations that started and never ended: a previous run of the agent host was killed.
  std::vector<AuditEntry> unfinished();

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> insert_;
};

}  // namespace agent_host
