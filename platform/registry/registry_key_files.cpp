// Saving keys to files and reading them back: RegSaveKeyA, RegRestoreKeyA,
// RegLoadKeyA, RegUnLoadKeyA and RegReplaceKeyA.
#include <platform/identity.h>
#include <platform/registry.h>
#include <platform/root.h>

#include "../core/host_path.h"
#include "key_file.h"
#include "registry_internal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace trovix::platform::registry {

namespace {

// Copies registry subtrees between the database and key files, with KeyFileNode trees in memory as
// the step between. Capture reads a key and everything below it into a tree; Populate writes a
// tree back row by row, and RestoreInto clears the target before that. The exported calls run
// inside Guard, so the helpers report errors by throwing a Failure, which becomes the returned
// code and rolls back an open transaction. Input files are read and parsed before the write
// transaction starts, so a bad file changes nothing and a slow one holds no write lock.
std::filesystem::path HostPath(const char* name) { return core::HostPathForWindowsPath(name); }

LONG CodeOfErrno(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    default: return ERROR_CANTWRITE;
  }
}

// Reads in 64 KiB pieces until read() returns 0, so no size has to be known beforehand. An empty
// file gives an empty vector, which is left to ReadKeyFile to judge.
std::vector<BYTE> ReadWholeFile(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure{CodeOfErrno(errno)};
  std::vector<BYTE> bytes;
  BYTE buffer[65536];
  while (true) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      throw Failure{ERROR_CANTREAD};
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  close(fd);
  return bytes;
}

// write() may take less than it was offered: if 60 of 100 bytes go out, the next round offers 40
// from offset 60. The descriptor stays the caller's to close, also when this throws.
void WriteAll(int fd, const std::vector<BYTE>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) throw Failure{CodeOfErrno(errno)};
    done += static_cast<size_t>(wrote);
  }
  // ReplaceFile renames and RegUnLoadKeyA deletes rows after this, so the bytes must have reached
  // the disk by then.
  if (fsync(fd) != 0) throw Failure{ERROR_CANTWRITE};
}

// A new file; an existing one is an error, as the save call wants.
void WriteNewFile(const std::filesystem::path& path, const std::vector<BYTE>& bytes) {
  // O_EXCL makes the existence test and the creation one step. Mode 0600 matters because a saved
  // tree can hold values from the private file, which ordinary users may not read.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure{CodeOfErrno(errno)};
  try {
    WriteAll(fd, bytes);
  } catch (...) {
    close(fd);
    // A partial file left here would make the next attempt fail with ERROR_ALREADY_EXISTS.
    unlink(path.c_str());
    throw;
  }
  close(fd);
}

// Replaces a file whole, so a crash leaves the old or the new contents.
void ReplaceFile(const std::filesystem::path& path, const std::vector<BYTE>& bytes) {
  // The temporary file sits beside the target, since rename() works only within one file system.
  std::filesystem::path temporary = path;
  temporary += ".new";
  // A leftover from an interrupted run would be refused by O_EXCL. Usually there is none, so the
  // result is ignored.
  unlink(temporary.c_str());
  WriteNewFile(temporary, bytes);
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink below may overwrite errno.
    int error = errno;
    unlink(temporary.c_str());
    throw Failure{CodeOfErrno(error)};
  }
}

// Administrator membership stands for the backup privilege here. It must run before any file or
// key is touched.
void RequireBackupPrivilege() {
  if (!IsAdministrator(CurrentIdentity())) throw Failure{ERROR_PRIVILEGE_NOT_HELD};
}

// Works depth first. Callers run it inside a transaction, so the whole tree shows one moment of
// the database.
KeyFileNode Capture(Database& db, int64_t id) {
  KeyFileNode node;
  {
    auto key = db.Prepare("SELECT name, class, options, security FROM keys WHERE id=?1");
    key.Bind(1, id);
    if (!key.Step()) throw Failure{ERROR_KEY_DELETED};
    node.name = key.Text(0);
    node.keyClass = key.Text(1);
    node.options = static_cast<DWORD>(key.Integer(2));
    node.security = key.Blob(3);
  }
  {
    // The view all_values joins shared and private values; reading one table alone would drop the
    // others from the file.
    auto values = db.Prepare("SELECT name, type, data FROM all_values WHERE key=?1 ORDER BY id");
    values.Bind(1, id);
    while (values.Step()) {
      node.values.push_back(KeyFileValue{values.Text(0), static_cast<DWORD>(values.Integer(1)), values.Blob(2)});
    }
  }
  // The ids are collected before recursing because Prepare hands out one cached statement per SQL
  // text, for one user at a time. A recursive call inside the Step loop would reset the cursor
  // this level is still reading; the inner blocks end each statement for the same reason.
  std::vector<int64_t> children;
  {
    auto subKeys = db.Prepare("SELECT id FROM keys WHERE parent=?1 ORDER BY folded");
    subKeys.Bind(1, id);
    while (subKeys.Step()) children.push_back(subKeys.Integer(0));
  }
  for (int64_t child : children) node.subKeys.push_back(Capture(db, child));
  return node;
}

// A missing or unreadable stored descriptor is no error: the key then inherits from its parent, so
// the parent's row must already exist.
security::Descriptor DescriptorFor(Database& db, int64_t parent, const std::vector<BYTE>& stored) {
  security::Descriptor descriptor;
  if (!stored.empty() && security::ReadSelfRelative(stored.data(), stored.size(), descriptor)) return descriptor;
  return security::InheritFrom(SecurityOf(db, parent), nullptr, DefaultDescriptor(), CurrentIdentity());
}

void StoreValues(Database& db, int64_t id, const std::vector<KeyFileValue>& values) {
  // Returning early keeps a private key without values from failing in ValuesTable when this
  // process has no private file.
  if (values.empty()) return;
  // The table follows from the key's access list, so the key's descriptor must be stored before
  // its values.
  const std::string table = ValuesTable(db, id);
  for (const KeyFileValue& value : values) {
    std::vector<BYTE> data = NormalisedData(value.type, value.data.data(), static_cast<DWORD>(value.data.size()));
    auto insert = db.Prepare(
        ("INSERT OR REPLACE INTO " + table + "(key, name, folded, type, data) VALUES(?1,?2,?3,?4,?5)").c_str());
    insert.Bind(1, id).Bind(2, value.name).Bind(3, FoldName(value.name)).Bind(4, value.type);
    insert.BindBlob(5, data.data(), data.size());
    insert.Run();
  }
}

// Adds the node's values and subkeys below the key `id`.
void Populate(Database& db, int64_t id, const KeyFileNode& node) {
  StoreValues(db, id, node.values);
  for (const KeyFileNode& child : node.subKeys) {
    // A backslash separates path components, so a name holding one could never be reached by path.
    // A name already present below this key is refused too. The Failure undoes the whole
    // transaction, not just this child.
    if (child.name.empty() || child.name.size() > 255 || child.name.find('\\') != std::string::npos ||
        FindChild(db, id, child.name)) {
      throw Failure{ERROR_BADDB};
    }
    // Only the volatile bit of the stored options is carried over.
    int64_t childId = InsertKey(db, id, child.name, child.keyClass, child.options & REG_OPTION_VOLATILE,
                                DescriptorFor(db, id, child.security));
    Populate(db, childId, child);
  }
}

// The key's own row and id stay; only its values and the keys below it go.
void ClearContents(Database& db, int64_t id) {
  for (int64_t key : Descendants(db, id)) DeleteKeyRows(db, key);
  ValuesDelete(db, id);
}

KeyFileNode ParseFile(const std::vector<BYTE>& bytes) {
  KeyFileNode node;
  if (!ReadKeyFile(bytes.data(), bytes.size(), node)) throw Failure{ERROR_BADDB};
  return node;
}

// Replaces the key's values and subkeys (and its access list, when the file has one) with the file's.
void RestoreInto(Database& db, int64_t id, const KeyFileNode& node) {
  ClearContents(db, id);
  security::Descriptor descriptor;
  if (!node.security.empty() && security::ReadSelfRelative(node.security.data(), node.security.size(), descriptor)) {
    // The new access list goes in after the old values are cleared and before Populate, because
    // ValuesTable picks the shared or the private table by it. In another order, values could land
    // in the table of the old list.
    auto statement = db.Prepare("UPDATE keys SET security=?2 WHERE id=?1");
    statement.Bind(1, id).BindBlob(2, node.security.data(), node.security.size());
    statement.Run();
  }
  Populate(db, id, node);
  Touch(db, id);
}

// The hive root a load or unload works in, and the single key name below it.
int64_t MountPoint(Database& db, HKEY key, const char* subKey, std::string& name) {
  // Only the two predefined handles pass; an opened handle is refused even if it stands for the
  // same hive root.
  if (key != HKEY_LOCAL_MACHINE && key != HKEY_USERS) throw Failure{ERROR_INVALID_PARAMETER};
  std::vector<std::string> names = SplitPath(subKey);
  if (names.size() != 1) throw Failure{ERROR_INVALID_PARAMETER};
  name = names[0];
  return ResolveBase(db, key).id;
}

}  // namespace

}  // namespace trovix::platform::registry

using namespace trovix::platform;
using namespace trovix::platform::registry;

extern "C" {

LSTATUS RegSaveKeyA(HKEY hKey, LPCSTR lpFile, const LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  if (!lpFile || !*lpFile) return ERROR_INVALID_PARAMETER;
  return Guard([&](Database& db) -> LSTATUS {
    RequireBackupPrivilege();
    // The read transaction ends once the tree is in memory, so writing the file keeps no read
    // open.
    KeyFileNode node = db.Transaction(false, [&] { return Capture(db, ResolveBase(db, hKey).id); });
    WriteNewFile(HostPath(lpFile), WriteKeyFile(node));
    return ERROR_SUCCESS;
  });
}

LSTATUS RegRestoreKeyA(HKEY hKey, LPCSTR lpFile, DWORD dwFlags) {
  if (!lpFile || !*lpFile) return ERROR_INVALID_PARAMETER;
  return Guard([&](Database& db) -> LSTATUS {
    RequireBackupPrivilege();
    KeyFileNode node = ParseFile(ReadWholeFile(HostPath(lpFile)));
    db.Transaction(true, [&] { RestoreInto(db, ResolveBase(db, hKey).id, node); });
    return ERROR_SUCCESS;
  });
}

LSTATUS RegLoadKeyA(HKEY hKey, LPCSTR lpSubKey, LPCSTR lpFile) {
  if (!lpSubKey || !lpFile || !*lpFile) return ERROR_INVALID_PARAMETER;
  return Guard([&](Database& db) -> LSTATUS {
    RequireBackupPrivilege();
    // The path is recorded for the later unload, which may run with another working directory, so
    // it must not be relative.
    std::filesystem::path path = std::filesystem::absolute(HostPath(lpFile));
    KeyFileNode node = ParseFile(ReadWholeFile(path));
    db.Transaction(true, [&] {
      std::string name;
      int64_t root = MountPoint(db, hKey, lpSubKey, name);
      if (FindChild(db, root, name)) throw Failure{ERROR_ALREADY_EXISTS};
      int64_t id = InsertKey(db, root, name, node.keyClass, 0, DescriptorFor(db, root, node.security));
      Populate(db, id, node);
      // This row marks the key as loaded and tells RegUnLoadKeyA where to write it back.
      auto record = db.Prepare("INSERT INTO loaded_hives(key, file) VALUES(?1, ?2)");
      record.Bind(1, id).Bind(2, path.string());
      record.Run();
    });
    return ERROR_SUCCESS;
  });
}

LSTATUS RegUnLoadKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return Guard([&](Database& db) -> LSTATUS {
    RequireBackupPrivilege();
    db.Transaction(true, [&] {
      std::string name;
      int64_t root = MountPoint(db, hKey, lpSubKey, name);
      auto found = FindChild(db, root, name);
      if (!found) throw Failure{ERROR_FILE_NOT_FOUND};
      std::string file;
      {
        // Without a record the key is an ordinary one, and unloading must not delete it. The block
        // ends the read before the key's rows are changed.
        auto record = db.Prepare("SELECT file FROM loaded_hives WHERE key=?1");
        record.Bind(1, *found);
        if (!record.Step()) throw Failure{ERROR_INVALID_PARAMETER};  // not a loaded key
        file = record.Text(0);
      }
      // The file gets what the key holds now; only then does the key go.
      ReplaceFile(file, WriteKeyFile(Capture(db, *found)));
      // A failed file write has thrown by now, leaving the key loaded. If the commit fails
      // instead, the key also stays, and the file merely holds the same contents already.
      ClearContents(db, *found);
      DeleteKeyRows(db, *found);
    });
    return ERROR_SUCCESS;
  });
}

LSTATUS RegReplaceKeyA(HKEY hKey, LPCSTR lpSubKey, LPCSTR lpNewFile, LPCSTR lpOldFile) {
  if (!lpNewFile || !lpOldFile || !*lpNewFile || !*lpOldFile) return ERROR_INVALID_PARAMETER;
  return Guard([&](Database& db) -> LSTATUS {
    RequireBackupPrivilege();
    KeyFileNode replacement = ParseFile(ReadWholeFile(HostPath(lpNewFile)));
    std::filesystem::path oldFile = HostPath(lpOldFile);
    db.Transaction(true, [&] {
      Base base = ResolveBase(db, hKey);
      int64_t id = WalkFrom(db, base.id, SplitPath(lpSubKey));
      // The old contents are saved before anything changes. An existing file at that path ends the
      // call here with the key untouched.
      WriteNewFile(oldFile, WriteKeyFile(Capture(db, id)));
      try {
        RestoreInto(db, id, replacement);
      } catch (...) {
        // The rollback brings the old contents back, so the saved copy would record a replacement
        // that never took place.
        unlink(oldFile.c_str());
        throw;
      }
    });
    return ERROR_SUCCESS;
  });
}

}  // extern "C"
