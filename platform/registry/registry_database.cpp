#include "registry_database.h"

#include "../core/flock_wait.h"
#include "../core/owners_only.h"

#include <platform/identity.h>
#include <platform/root.h>
#include <platform/winerror.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace trovix::platform::registry {

namespace {

using core::OwnersOnly;

std::mutex g_lock;
Database* g_current = nullptr;
uint64_t g_generation = 0;

LONG CodeOf(int result) {
  switch (result & 0xFF) {
    case SQLITE_NOMEM: return ERROR_OUTOFMEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_REGISTRY_CORRUPT;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_READONLY:
    case SQLITE_PERM: return ERROR_CANTWRITE;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

[[noreturn]] void Throw(int result) { throw Failure{CodeOf(result)}; }

int BusyTimeoutMs() {
  if (const char* text = std::getenv("TROVIX_REGISTRY_BUSY_TIMEOUT_MS"); text && *text) {
    return std::atoi(text);
  }
  return 30000;
}

constexpr const char* kPublishedName = "published.db";

bool WriteAll(int fd, const unsigned char* bytes, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

void AtForkPrepare() { g_lock.lock(); }
void AtForkParent() { g_lock.unlock(); }
void AtForkChild() {
  // A connection must not cross fork: the child leaves the parent's alone and opens its own.
  g_current = nullptr;
  g_lock.unlock();
}

std::once_flag g_forkHandlers;

}  // namespace

Statement::~Statement() { sqlite3_reset(statement_); }

Statement& Statement::Bind(int index, int64_t value) {
  sqlite3_bind_int64(statement_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindBlob(int index, const void* data, size_t size) {
  sqlite3_bind_blob(statement_, index, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindNull(int index) {
  sqlite3_bind_null(statement_, index);
  return *this;
}

bool Statement::Step() {
  int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  sqlite3_reset(statement_);
  Throw(result);
}

int64_t Statement::Integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Statement::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
}

std::vector<BYTE> Statement::Blob(int column) const {
  const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(statement_, column));
  int size = sqlite3_column_bytes(statement_, column);
  return data ? std::vector<BYTE>(data, data + size) : std::vector<BYTE>();
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

void Statement::Reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

Database::Database(std::filesystem::path path, uint64_t generation) : path_(std::move(path)), generation_(generation) {
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno != EACCES && errno != EPERM && errno != EROFS) throw Failure{ERROR_CANTOPEN};
  try {
    if (fd >= 0) {
      OpenOwned(fd);
    } else {
      OpenPublished();
    }
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

// The descriptor is closed before SQLite opens the file: closing a descriptor
// of a file drops every lock this process holds on it.
void Database::OpenOwned(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) == 0) {
    device_ = status.st_dev;
    inode_ = status.st_ino;
  }
  OwnersOnly(fd);
  ::close(fd);
  int result = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (result != SQLITE_OK) Throw(result);
  sqlite3_busy_timeout(db_, BusyTimeoutMs());
  CreateSchema();
  // SQLite makes its log files with the database's mode; these may be older.
  for (const char* suffix : {"-wal", "-shm"}) OwnersOnly(path_.string() + suffix);
  PrivateAttach();
  Publish(Serial());
}

// The copy is never written in place, so its readers take no lock on it.
void Database::OpenPublished() {
  const std::filesystem::path published = path_.parent_path() / kPublishedName;
  struct stat status {};
  if (::stat(path_.c_str(), &status) == 0) {
    device_ = status.st_dev;
    inode_ = status.st_ino;
  }
  // Taken before the open: a copy replaced in between is seen as newer at the next call.
  if (::stat(published.c_str(), &status) == 0) {
    publishedDevice_ = status.st_dev;
    publishedInode_ = status.st_ino;
  }
  // Asked for writing, a file the reader may not write opens read-only, while
  // what it attaches (its empty stand-in for the private file) stays writable.
  int result = sqlite3_open_v2(published.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, "unix-none");
  if (result != SQLITE_OK) Throw(result);
  reader_ = true;
  PrivateAttach();
}

// The values of keys whose access lists keep ordinary users from reading them
// live in a second file beside the database, readable by its owner and the
// administrators group only, so that the shared file holds nothing those
// lists deny. A process that cannot open it gets an empty stand-in: every
// value of all_values it may read is there.
void Database::PrivateAttach() {
  const std::filesystem::path file = path_.parent_path() / "private.db";
  std::string target = ":memory:";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
      OwnersOnly(fd);
      target = file.string();
    }
    ::close(fd);
  }
  {
    Statement attach = Prepare("ATTACH DATABASE ?1 AS private");
    attach.Bind(1, target);
    attach.Run();
  }
  privateAttached_ = target != ":memory:";
  // A reader of the file (an administrator other than its owner) finds it in WAL already.
  if (privateAttached_) sqlite3_exec(db_, "PRAGMA private.journal_mode=WAL", nullptr, nullptr, nullptr);
  Execute("PRAGMA private.synchronous=NORMAL");
  // What moves to the private file leaves no copy behind in the shared one.
  Execute("PRAGMA main.secure_delete=ON");
  ValuesTableCreate("private.");
  // Every value of a key sits in one of the two tables, so a key's order is one table's.
  Execute(
      "CREATE TEMP VIEW IF NOT EXISTS all_values AS"
      " SELECT id, key, name, folded, type, data FROM main.key_values"
      " UNION ALL SELECT id, key, name, folded, type, data FROM private.key_values");
}

void Database::ScrubShared() {
  if (!scrubShared_) return;
  scrubShared_ = false;
  sqlite3_exec(db_, "PRAGMA main.wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

Database::~Database() {
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  if (db_) sqlite3_close(db_);
}

void Database::ValuesTableCreate(const std::string& schema) {
  const std::string table = "CREATE TABLE IF NOT EXISTS " + schema +
                            "key_values("
                            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                            " key INTEGER NOT NULL,"
                            " name TEXT NOT NULL,"
                            " folded TEXT NOT NULL,"
                            " type INTEGER NOT NULL,"
                            " data BLOB NOT NULL)";
  Execute(table.c_str());
  const std::string index = "CREATE UNIQUE INDEX IF NOT EXISTS " + schema + "values_by_name ON key_values(key, folded)";
  Execute(index.c_str());
}

void Database::CreateSchema() {
  // WAL lets readers run beside the one writer; NORMAL synchronisation keeps the
  // database consistent whenever a process dies, losing at most what the OS had
  // not written at a power cut.
  // Turning a new file to WAL takes it whole, and SQLite answers busy at once,
  // without the busy handler, while another process opens it too (the first
  // processes of a new root): wait for it as the busy handler would.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(BusyTimeoutMs());
  for (;;) {
    int result = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) break;
    if ((result & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= giveUp) Throw(result);
    usleep(1000);
  }
  Execute("PRAGMA synchronous=NORMAL");
  Transaction(true, [&] {
    Execute(
        "CREATE TABLE IF NOT EXISTS keys("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " parent INTEGER NOT NULL,"
        " name TEXT NOT NULL,"
        " folded TEXT NOT NULL,"
        " class TEXT NOT NULL DEFAULT '',"
        " options INTEGER NOT NULL DEFAULT 0,"
        " security BLOB,"
        " written INTEGER NOT NULL)");
    Execute("CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, folded)");
    ValuesTableCreate("");
    // Keys loaded from a file, written back to it when they are unloaded.
    Execute("CREATE TABLE IF NOT EXISTS loaded_hives(key INTEGER PRIMARY KEY, file TEXT NOT NULL)");
    // The serial of the last change, which the copy for readers carries.
    Execute("CREATE TABLE IF NOT EXISTS publication(id INTEGER PRIMARY KEY, serial INTEGER NOT NULL)");
  });
}

bool Database::Unchanged() const {
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0 || status.st_dev != device_ || status.st_ino != inode_) return false;
  if (!reader_) return true;
  const std::filesystem::path published = path_.parent_path() / kPublishedName;
  return ::stat(published.c_str(), &status) == 0 && status.st_dev == publishedDevice_ &&
         status.st_ino == publishedInode_;
}

Database& Database::Current() {
  std::call_once(g_forkHandlers, [] { pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild); });
  std::filesystem::path path = StateFolder("registry") / "registry.db";
  // The same file as before: a root removed and made again at the same place gets a new connection.
  uint64_t generation = 0;
  if (g_current && g_current->path_ == path) {
    if (g_current->Unchanged()) return *g_current;
    struct stat status {};
    if (g_current->reader_ && ::stat(path.c_str(), &status) == 0 && status.st_dev == g_current->device_ &&
        status.st_ino == g_current->inode_)
      generation = g_current->generation_;  // a newer copy of the same database
  }
  delete g_current;
  g_current = nullptr;
  g_current = new Database(path, generation ? generation : ++g_generation);
  return *g_current;
}

void Database::Lock() { g_lock.lock(); }
void Database::Unlock() { g_lock.unlock(); }

Statement Database::Prepare(const char* sql) {
  auto found = statements_.find(std::string_view(sql));
  if (found == statements_.end()) {
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    if (result != SQLITE_OK) Throw(result);
    found = statements_.emplace(sql, statement).first;
  }
  sqlite3_reset(found->second);
  sqlite3_clear_bindings(found->second);
  return Statement(found->second);
}

void Database::Execute(const char* sql) {
  char* message = nullptr;
  int result = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (result != SQLITE_OK) Throw(result);
}

int64_t Database::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
int Database::Changes() const { return sqlite3_changes(db_); }

// A reader's transactions all start deferred: what it may not write fails at
// the write, after the access checks have had their say.
void Database::Begin(bool write) {
  Execute(write && !reader_ ? "BEGIN IMMEDIATE" : "BEGIN");
  writing_ = write;
  changesAtBegin_ = sqlite3_total_changes64(db_);
}

void Database::Commit() {
  int64_t serial = 0;
  if (writing_ && !reader_ && sqlite3_total_changes64(db_) != changesAtBegin_) {
    Execute("INSERT INTO publication(id, serial) VALUES(1, 1) ON CONFLICT(id) DO UPDATE SET serial=serial+1");
    serial = Serial();
  }
  Execute("COMMIT");
  writing_ = false;
  if (serial) Publish(serial);
}

void Database::Rollback() {
  writing_ = false;
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// The count of changes made so far, kept in the database so that a copy says
// which changes it holds.
int64_t Database::Serial() {
  auto statement = Prepare("SELECT serial FROM publication WHERE id=1");
  return statement.Step() ? statement.Integer(0) : 0;
}

// Publications follow each other under an owners' lock, which also holds the
// serial of the copy in place: a change that a later copy already holds is not
// copied again, and a copy put in place is never older than the one it
// replaces. The copy is the database as one read transaction sees it, its
// owner's alone until it is whole. When no copy can be made, the old one goes:
// its readers fail rather than read what is no longer so.
void Database::Publish(int64_t serial) {
  const std::filesystem::path folder = path_.parent_path();
  const std::filesystem::path published = folder / kPublishedName;
  const std::string temporary = (folder / ("published." + std::to_string(::getpid()) + ".tmp")).string();
  int lock = ::open((folder / "publish.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock >= 0) OwnersOnly(lock);
  bool done = false;
  if (lock >= 0 && core::FlockWithin(lock, LOCK_EX, std::chrono::milliseconds(BusyTimeoutMs()))) {
    int64_t inPlace = 0;
    struct stat status {};
    if (::pread(lock, &inPlace, sizeof inPlace, 0) == sizeof inPlace && inPlace >= serial &&
        ::stat(published.c_str(), &status) == 0) {
      done = true;
    } else {
      sqlite3_int64 size = 0;
      unsigned char* bytes = nullptr;
      int64_t copied = 0;
      try {
        Transaction(false, [&] {
          copied = Serial();
          bytes = sqlite3_serialize(db_, "main", &size, 0);
        });
      } catch (...) {  // no copy then
      }
      if (bytes && size >= 100) {
        // The header names the write-ahead log; readers of the copy use none.
        bytes[18] = bytes[19] = 1;
        ::unlink(temporary.c_str());  // left by a process of the same number that died
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
          done = WriteAll(fd, bytes, static_cast<size_t>(size)) && ::fchmod(fd, 0644) == 0;
          ::close(fd);
          done = done && ::rename(temporary.c_str(), published.c_str()) == 0;
          if (!done) ::unlink(temporary.c_str());
        }
      }
      sqlite3_free(bytes);
      if (done) ::pwrite(lock, &copied, sizeof copied, 0);
    }
  }
  if (!done) ::unlink(published.c_str());
  if (lock >= 0) ::close(lock);
}

std::string FoldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

int64_t FileTimeNow() {
  auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return since1970 / 100 + 116444736000000000LL;
}

}  // namespace trovix::platform::registry
