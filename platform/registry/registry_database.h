// The registry's SQLite database: one connection per process (reopened when the
// system root changes or after fork), prepared statements, and transactions.
//
// Only the root's owners (its user and the administrators group) may open the
// database and its log, so no other user can hold a lock that a writer waits
// for. Everyone else reads "published.db": a copy of the database's shared file
// that a writer makes after each change and puts in place whole by a rename, and
// that its readers open without taking any lock.
#pragma once

#include <platform/wintypes.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace trovix::platform::registry {

// A failure with the Windows code the caller gets.
struct Failure {
  LONG code;
};

class Statement {
 public:
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  ~Statement();  // resets, so no read stays open
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::string_view text);
  Statement& BindBlob(int index, const void* data, size_t size);
  Statement& BindNull(int index);
  // One step: true when a row is there. Errors throw a Failure.
  bool Step();
  void Run() { Step(); }
  int64_t Integer(int column) const;
  std::string Text(int column) const;
  std::vector<BYTE> Blob(int column) const;
  bool IsNull(int column) const;
  void Reset();

 private:
  sqlite3_stmt* statement_;
};

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The connection for the current system root, opened (and the schema made)
  // on first use. Callers hold Lock().
  static Database& Current();
  // Serialises the registry calls of this process.
  static void Lock();
  static void Unlock();

  // A cached statement, reset and with its bindings cleared. One user at a time.
  Statement Prepare(const char* sql);
  void Execute(const char* sql);
  int64_t LastInsertId() const;
  int Changes() const;
  // Whether the private file (values no ordinary user may read) is attached;
  // without it this process sees none of those values and may write none.
  bool privateAttached() const { return privateAttached_; }
  // Values left the shared file: once the transaction is over, its log is
  // checkpointed and emptied, so no old page of them stays behind there.
  void ScrubSharedLater() { scrubShared_ = true; }
  void ScrubShared();
  // Whether this process reads the published copy and may write nothing.
  bool reader() const { return reader_; }
  // Bumped each time a new database is opened, so handles of a former root stop
  // working; a reader that moves to a newer copy of the same database keeps it.
  uint64_t generation() const { return generation_; }
  const std::filesystem::path& path() const { return path_; }

  // Runs body inside one transaction; write transactions take the write lock at once.
  template <typename Body>
  auto Transaction(bool write, Body&& body) {
    Begin(write);
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        Commit();
      } else {
        auto result = body();
        Commit();
        return result;
      }
    } catch (...) {
      Rollback();
      throw;
    }
  }

 private:
  Database(std::filesystem::path path, uint64_t generation);
  // Whether this connection still stands for the file at path_ (and, for a
  // reader, for its latest copy).
  bool Unchanged() const;
  void OpenOwned(int fd);
  void OpenPublished();
  // Writes the copy readers open (see the file's comment) unless one that holds
  // the change of that serial is in place.
  void Publish(int64_t serial);
  int64_t Serial();
  void Begin(bool write);
  void Commit();
  void Rollback();
  void CreateSchema();
  // The values table and its index in the shared file ("") or the private one ("private.").
  void ValuesTableCreate(const std::string& schema);
  void PrivateAttach();

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  uint64_t generation_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  uint64_t publishedDevice_ = 0;
  uint64_t publishedInode_ = 0;
  bool reader_ = false;
  bool privateAttached_ = false;
  bool scrubShared_ = false;
  bool writing_ = false;
  int64_t changesAtBegin_ = 0;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

// Keeps the process lock for a scope.
class DatabaseLock {
 public:
  DatabaseLock() { Database::Lock(); }
  ~DatabaseLock() { Database::Unlock(); }
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
};

// Names compare without regard to case (ASCII letters), the folded form being upper case.
std::string FoldName(std::string_view name);
// Now as a FILETIME count (100 ns since 1601).
int64_t FileTimeNow();

}  // namespace trovix::platform::registry
