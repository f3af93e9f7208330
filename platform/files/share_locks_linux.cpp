// Share modes across processes. Each open file handle holds shared
// open-file-description locks on a lock file kept for the file's inode: one byte
// for each access it has and one for each sharing it refuses. A new open checks
// the bytes that would conflict under an exclusive gate byte. The locks go away
// with the descriptor, so a process that dies releases its share modes.
#include "share_locks.h"

#include <platform/root.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace trovix::platform::files {
namespace {

enum Byte : off_t { kGate, kHasRead, kHasWrite, kHasDelete, kDeniesRead, kDeniesWrite, kDeniesDelete };

std::filesystem::path LockFilePath(const struct stat& info) {
  char name[64];
  std::snprintf(name, sizeof name, "%llx-%llx", static_cast<unsigned long long>(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  return StateFolder("filelocks") / name;
}

bool Lock(int fd, short type, off_t byte, bool wait) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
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
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd < 0) return -1;
    struct stat opened{}, named{};
    if (Lock(fd, F_WRLCK, kGate, true) && ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
        opened.st_ino == named.st_ino && opened.st_dev == named.st_dev) {
      return fd;
    }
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
    if (::fcntl(fd_, F_OFD_SETLK, &whole) == 0) ::unlink(LockFilePath(info_).c_str());
  }
  ::close(fd_);
  fd_ = -1;
}

bool DeleteRefused(const std::filesystem::path& host) {
  struct stat info{};
  if (::stat(host.c_str(), &info) != 0) return false;
  int fd = OpenGated(info, false);
  if (fd < 0) return false;  // no lock file: nobody has it open
  bool refused = Held(fd, kDeniesDelete);
  ::close(fd);
  return refused;
}

}  // namespace trovix::platform::files
