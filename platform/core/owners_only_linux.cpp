#include "owners_only.h"

#include <platform/identity.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trovix::platform::core {

namespace {

mode_t OwnersMode(gid_t group) {
  const std::optional<gid_t> administrators = AdministratorsGroup();
  return administrators && group == *administrators ? 0660 : 0600;
}

}  // namespace

void OwnersOnly(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid()) return;
  const std::optional<gid_t> administrators = AdministratorsGroup();
  if (administrators && status.st_gid != *administrators && ::fchown(fd, static_cast<uid_t>(-1), *administrators) == 0)
    status.st_gid = *administrators;
  const mode_t wanted = OwnersMode(status.st_gid);
  if ((status.st_mode & 07777) != wanted) ::fchmod(fd, wanted);
}

void OwnersOnly(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) return;
  const std::optional<gid_t> administrators = AdministratorsGroup();
  if (administrators && status.st_gid != *administrators &&
      ::lchown(path.c_str(), static_cast<uid_t>(-1), *administrators) == 0)
    status.st_gid = *administrators;
  const mode_t wanted = OwnersMode(status.st_gid);
  if ((status.st_mode & 07777) != wanted) ::chmod(path.c_str(), wanted);
}

}  // namespace trovix::platform::core
