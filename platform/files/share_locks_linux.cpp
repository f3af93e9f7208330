// Share modes across processes. Each open file handle holds shared
// open-file-description locks on a lock file kept for the file's inode: one byte
// for each access it has and one for each sharing it refuses. A new open checks
// the bytes that would conflict under an exclusive gate byte. The locks go away
// with the descriptor, so a process that dies releases its share modes.
//
// Every user of the root shares the lock files: their folder takes files from
// everyone and is sticky, so only a lock file's owner removes it, and a lock
// file is readable and writable by all whatever its creator's umask.
#include "share_locks.h"

#include <platform/root.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace trovix::platform::files {
namespace {

enum Byte : off_t { kGate, kHasRead, kHasWrite, kHasDelete, kDeniesRead, kDeniesWrite, kDeniesDelete };

// How long an open waits for another's gate before it reports a sharing
// violation; a gate is held only for the moment of a check.
constexpr int kGateWaitMs = 5000;

std::filesystem::path LockFolder() {
  std::filesystem::path folder = StateFolder("filelocks");
  struct stat info{};
  if (::stat(folder.c_str(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) != 01777)
    ::chmod(folder.c_str(), 01777);
  return folder;
}

std::filesystem::path LockFilePath(const struct stat& info) {
  char name[64];
  std::snprintf(name, sizeof name, "%llx-%llx", static_cast<unsigned long long>(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  return LockFolder() / name;
}

bool Lock(int fd, short type, off_t byte, bool wait) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  // A wait polls, so that no other process can hold it without end.
  for (int waited = 0;; ++waited) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno == EINTR) continue;
    if (!wait || (errno != EAGAIN && errno != EACCES) || waited >= kGateWaitMs) return false;
    ::usleep(1000);
  }
}

// Whether another descriptor holds a lock on the byte.
bool Held(int fd, off_t byte) {
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

// Opens the lock file of an inode and takes its gate; retries when the lock
// file was removed by a last closer meanwhile.
int OpenGated(const struct stat& info, bool create) {
  std::filesystem::path path = LockFilePath(info);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Never through a link another user left in the shared folder.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0666);
    if (fd < 0) return -1;
    struct stat opened{}, named{};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      return -1;
    }
    if (opened.st_uid == ::geteuid() && (opened.st_mode & 0777) != 0666) ::fchmod(fd, 0666);
    if (!Lock(fd, F_WRLCK, kGate, true)) {
      ::close(fd);
      return -2;
    }
    if (::lstat(path.c_str(), &named) == 0 && opened.st_ino == named.st_ino && opened.st_dev == named.st_dev)
      return fd;
    ::close(fd);
  }
  return -1;
}

}  // namespace

ShareLock::~ShareLock() { Release(); }

DWORD ShareLock::Acquire(int fileFd, bool read, bool write, bool remove, DWORD shareMode) {
  struct stat info{};
  if (::fstat(fileFd, &info) != 0) return ERROR_ACCESS_DENIED;
  int fd = OpenGated(info, true);
  if (fd == -2) return ERROR_SHARING_VIOLATION;
  if (fd < 0) return ERROR_ACCESS_DENIED;
  bool shareRead = shareMode & FILE_SHARE_READ;
  bool shareWrite = shareMode & FILE_SHARE_WRITE;
  bool shareDelete = shareMode & FILE_SHARE_DELETE;
  bool conflict = (read && Held(fd, kDeniesRead)) || (write && Held(fd, kDeniesWrite)) ||
                  (remove && Held(fd, kDeniesDelete)) || (!shareRead && Held(fd, kHasRead)) ||
                  (!shareWrite && Held(fd, kHasWrite)) || (!shareDelete && Held(fd, kHasDelete));
  if (conflict) {
    ::close(fd);
    return ERROR_SHARING_VIOLATION;
  }
  const std::pair<bool, off_t> bytes[] = {{read, kHasRead},           {write, kHasWrite},
                                          {remove, kHasDelete},       {!shareRead, kDeniesRead},
                                          {!shareWrite, kDeniesWrite}, {!shareDelete, kDeniesDelete}};
  for (const auto& [wanted, byte] : bytes) {
    if (wanted) Lock(fd, F_RDLCK, byte, false);
  }
  Lock(fd, F_UNLCK, kGate, false);
  fd_ = fd;
  info_ = info;
  return 0;
}

void ShareLock::Release() {
  if (fd_ < 0) return;
  // The last holder removes the lock file; OpenGated notices a removed file.
  if (Lock(fd_, F_WRLCK, kGate, true)) {
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = kHasRead;
    whole.l_len = kDeniesDelete - kHasRead + 1;
    // In the sticky folder only the file's owner may; another's file stays for the next user.
    if (::fcntl(fd_, F_OFD_SETLK, &whole) == 0) ::unlink(LockFilePath(info_).c_str());
  }
  ::close(fd_);
  fd_ = -1;
}

bool DeleteRefused(const std::filesystem::path& host) {
  struct stat info{};
  if (::stat(host.c_str(), &info) != 0) return false;
  int fd = OpenGated(info, false);
  if (fd == -2) return true;  // held by another without end: refuse rather than guess
  if (fd < 0) return false;   // no lock file: nobody has it open
  bool refused = Held(fd, kDeniesDelete);
  ::close(fd);
  return refused;
}

}  // namespace trovix::platform::files
