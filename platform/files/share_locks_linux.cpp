// Share modes across processes, kept as locks on the shared file itself. Each
// open file handle holds open-file-description locks in regions of the file far
// past any data: one region for each access it has and one for each sharing it
// refuses. A new open checks the regions that would conflict while it holds an
// exclusive flock of the file, its gate.
//
// Locking a file takes a descriptor of it, so the kernel's own access check
// decides who takes part: a user who may not open a file can neither hold its
// gate nor a share lock on it, and so cannot block another's opens. A user who
// may open it blocks no more than an open refusing all sharing would. The locks
// go away with the descriptor, so a process that dies releases its share modes.
#include "share_locks.h"

#include "../core/flock_wait.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace trovix::platform::files {
namespace {

enum Region { kHasRead, kHasWrite, kHasDelete, kDeniesRead, kDeniesWrite, kDeniesDelete, kRegions };

// A descriptor open for reading takes read locks, which any number share; one
// open only for writing can take only write locks, so each such handle takes a
// slot of the region that no other holds.
constexpr off_t kFirstRegion = off_t{1} << 62;
constexpr off_t kSlots = 4096;

// How long an open waits for another's gate before it reports a sharing
// violation; a gate is held only for the moment of a check.
constexpr auto kGateWait = std::chrono::seconds(5);

off_t RegionStart(Region region) { return kFirstRegion + region * kSlots; }

bool SetLock(int fd, short type, off_t start, off_t length) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether another open file description holds a lock in the region.
bool Held(int fd, Region region) {
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = RegionStart(region);
  lock.l_len = kSlots;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

bool Take(int fd, short type, Region region) {
  for (off_t slot = 0; slot < kSlots; ++slot) {
    if (SetLock(fd, type, RegionStart(region) + slot, 1)) return true;
  }
  return false;
}

// Never waited for without end.
bool Gate(int fd) { return core::FlockWithin(fd, LOCK_EX, kGateWait); }

// A descriptor that takes locks on the file behind fd: a duplicate of fd when
// it reads or writes; for one that does neither (attributes or deletion only),
// the file opened again for reading or else writing, as the user's rights
// allow, and only a regular file or folder, whose opening does nothing else.
// -1 when there is none.
int LockDescriptor(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  if (!(flags & O_PATH)) return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) return -1;
  char again[32];
  std::snprintf(again, sizeof again, "/proc/self/fd/%d", fd);
  int lockFd = ::open(again, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (lockFd < 0 && S_ISREG(info.st_mode)) lockFd = ::open(again, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  return lockFd;
}

// Gives up a lock descriptor. A duplicate shares its description, and with it
// its locks, with the handle's descriptor, so closing alone would not free them.
void Drop(int fd) {
  SetLock(fd, F_UNLCK, kFirstRegion, kRegions * kSlots);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

ShareLock::~ShareLock() { Release(); }

DWORD ShareLock::Acquire(int fileFd, bool read, bool write, bool remove, DWORD shareMode) {
  int fd = LockDescriptor(fileFd);
  // Opened for attributes or deletion by a user who may neither read nor write
  // the file: such an open can see nobody's locks, and takes no part in sharing.
  if (fd < 0) return 0;
  if (!Gate(fd)) {
    Drop(fd);
    return ERROR_SHARING_VIOLATION;
  }
  bool shareRead = shareMode & FILE_SHARE_READ;
  bool shareWrite = shareMode & FILE_SHARE_WRITE;
  bool shareDelete = shareMode & FILE_SHARE_DELETE;
  bool conflict = (read && Held(fd, kDeniesRead)) || (write && Held(fd, kDeniesWrite)) ||
                  (remove && Held(fd, kDeniesDelete)) || (!shareRead && Held(fd, kHasRead)) ||
                  (!shareWrite && Held(fd, kHasWrite)) || (!shareDelete && Held(fd, kHasDelete));
  if (conflict) {
    Drop(fd);
    return ERROR_SHARING_VIOLATION;
  }
  const short type = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY ? F_WRLCK : F_RDLCK;
  const std::pair<bool, Region> regions[] = {{read, kHasRead},           {write, kHasWrite},
                                             {remove, kHasDelete},       {!shareRead, kDeniesRead},
                                             {!shareWrite, kDeniesWrite}, {!shareDelete, kDeniesDelete}};
  for (const auto& [wanted, region] : regions) {
    if (wanted && !Take(fd, type, region)) {
      Drop(fd);
      return ERROR_TOO_MANY_OPEN_FILES;
    }
  }
  ::flock(fd, LOCK_UN);
  fd_ = fd;
  return 0;
}

void ShareLock::Release() {
  if (fd_ < 0) return;
  Drop(fd_);
  fd_ = -1;
}

bool DeleteRefused(const std::filesystem::path& host) {
  int path = ::open(host.c_str(), O_PATH | O_CLOEXEC);
  if (path < 0) return false;
  int fd = LockDescriptor(path);
  ::close(path);
  // Who may neither read nor write the file sees nobody's share modes; whether
  // it may still remove it is the host's rights on the folder to decide.
  if (fd < 0) return false;
  bool refused = true;  // a gate held by another without end: refuse rather than guess
  if (Gate(fd)) refused = Held(fd, kDeniesDelete);
  Drop(fd);
  return refused;
}

}  // namespace trovix::platform::files
