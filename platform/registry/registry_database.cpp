#include "registry_database.h"

#include <platform/identity.h>
#include <platform/root.h>
#include <platform/winerror.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace trovix::platform::registry {

namespace {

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
  int result = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                               nullptr);
  if (result != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
    Throw(result);
  }
  sqlite3_busy_timeout(db_, BusyTimeoutMs());
  struct stat status {};
  if (stat(path_.c_str(), &status) == 0) {
    device_ = status.st_dev;
    inode_ = status.st_ino;
  }
  try {
    CreateSchema();
    PrivateAttach();
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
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
      if (status.st_uid == ::geteuid()) {
        const std::optional<gid_t> administrators = AdministratorsGroup();
        if (administrators && status.st_gid != *administrators && ::fchown(fd, static_cast<uid_t>(-1), *administrators) == 0)
          status.st_gid = *administrators;
        const mode_t wanted = administrators && status.st_gid == *administrators ? 0660 : 0600;
        if ((status.st_mode & 0777) != wanted) ::fchmod(fd, wanted);
      }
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
  });
}

Database& Database::Current() {
  std::call_once(g_forkHandlers, [] { pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild); });
  std::filesystem::path path = StateFolder("registry") / "registry.db";
  // The same file as before: a root removed and made again at the same place gets a new connection.
  struct stat status {};
  if (g_current && g_current->path_ == path && stat(path.c_str(), &status) == 0 &&
      status.st_dev == g_current->device_ && status.st_ino == g_current->inode_) {
    return *g_current;
  }
  delete g_current;
  g_current = nullptr;
  g_current = new Database(path, ++g_generation);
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

void Database::Begin(bool write) { Execute(write ? "BEGIN IMMEDIATE" : "BEGIN"); }

void Database::Commit() { Execute("COMMIT"); }

void Database::Rollback() {
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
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
