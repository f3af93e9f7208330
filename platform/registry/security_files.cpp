// Security descriptors of files: a file of the root has no access list of its
// own, so its descriptor is made from the host file's owner, group and mode
// bits, and an access check against it agrees with what the host allows.
#include "../files/files_internal.h"
#include "local_memory.h"
#include "security_descriptor.h"

#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/security.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <cerrno>
#include <cstring>

namespace trovix::platform {
namespace {

// The file rights each mode bit stands for. Denials name only the rights no
// other bit also gives, so a deny entry never takes away a shared right.
constexpr ACCESS_MASK kRead = FILE_GENERIC_READ, kWrite = FILE_GENERIC_WRITE, kExecute = FILE_GENERIC_EXECUTE;
// FILE_READ_ATTRIBUTES, READ_CONTROL and SYNCHRONIZE are left out because the execute rights
// contain them too; denying them for a missing read bit would also refuse a caller who may still
// execute.
constexpr ACCESS_MASK kReadOnly = FILE_READ_DATA | FILE_READ_EA;
constexpr ACCESS_MASK kWriteOnly = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;
constexpr ACCESS_MASK kExecuteOnly = FILE_EXECUTE;

ACCESS_MASK Rights(unsigned bits) {
  return ((bits & 4) ? kRead : 0) | ((bits & 2) ? kWrite : 0) | ((bits & 1) ? kExecute : 0);
}

// Takes the bits a wider class has and this one lacks, and turns them into rights to deny. With
// own 4 and wider 6, lacking is 2 and the result is kWriteOnly; when own covers wider, the result
// is 0 and no entry is made.
ACCESS_MASK Missing(unsigned own, unsigned wider) {
  unsigned lacking = wider & ~own;
  return ((lacking & 4) ? kReadOnly : 0) | ((lacking & 2) ? kWriteOnly : 0) | ((lacking & 1) ? kExecuteOnly : 0);
}

// The order of the entries carries the meaning: an access check walks the list from the top, so
// the denials must stand before the World entry that would otherwise grant the same rights.
security::Descriptor FileDescriptor(const struct stat& info) {
  security::Descriptor descriptor;
  descriptor.owner = info.st_uid == 0 ? security::AdministratorsSid() : security::UnixUserSid(info.st_uid);
  descriptor.group = security::UnixGroupSid(info.st_gid);
  descriptor.daclPresent = true;
  unsigned owner = (info.st_mode >> 6) & 7, group = (info.st_mode >> 3) & 7, other = info.st_mode & 7;
  auto add = [&](BYTE type, ACCESS_MASK mask, const security::Sid& sid) {
    // An empty mask adds no entry, so mode 0644 yields no denials at all: neither owner nor group
    // lacks a bit that a wider class has.
    if (mask) descriptor.dacl.push_back({type, 0, mask, sid});
  };
  // As on the host: the owner is held to the owner bits, the group to the group bits.
  add(ACCESS_DENIED_ACE_TYPE, Missing(owner, group | other), security::UnixUserSid(info.st_uid));
  // For mode 0606 the group has 0 and others have 6, so read and write are denied to the group;
  // without this a member would gain both through the World entry below.
  add(ACCESS_DENIED_ACE_TYPE, Missing(group, other), security::UnixGroupSid(info.st_gid));
  add(ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, security::AdministratorsSid());
  // READ_CONTROL and WRITE_DAC are granted whatever the mode says, as a host owner may look at and
  // change the mode even of a file with mode 0.
  add(ACCESS_ALLOWED_ACE_TYPE, Rights(owner) | READ_CONTROL | WRITE_DAC, security::UnixUserSid(info.st_uid));
  add(ACCESS_ALLOWED_ACE_TYPE, Rights(group), security::UnixGroupSid(info.st_gid));
  add(ACCESS_ALLOWED_ACE_TYPE, Rights(other), security::WorldSid());
  return descriptor;
}

// A pointer into a self-relative descriptor at the offset stored at `field`.
void* Part(BYTE* bytes, size_t field) {
  // The offset is copied out bytewise, so `field` needs no alignment. Offset 0 marks an absent
  // part and becomes a null pointer; any other result points into `bytes` and lives only as long
  // as that block.
  DWORD offset = 0;
  std::memcpy(&offset, bytes + field, sizeof offset);
  return offset ? bytes + offset : nullptr;
}

}  // namespace

// Goes the other way from FileDescriptor and folds an access list into mode bits. No attributes,
// no descriptor, an unreadable one or one without an access list give nullopt, so the caller can
// tell "nothing stated" from mode 0, which an empty list produces.
std::optional<mode_t> HostModeFromSecurity(const SECURITY_ATTRIBUTES* attributes) {
  security::Descriptor descriptor;
  if (!attributes || !attributes->lpSecurityDescriptor ||
      !security::ReadDescriptor(attributes->lpSecurityDescriptor, descriptor) || !descriptor.daclPresent) {
    return std::nullopt;
  }
  // A null list is not an empty one: by Windows rules it grants everybody everything, hence 0777.
  if (descriptor.daclNull) return 0777;
  const GENERIC_MAPPING files{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  // One right stands for each mode bit, so FILE_GENERIC_READ gives 4 and FILE_ALL_ACCESS gives 7.
  auto bits = [](ACCESS_MASK mask) -> mode_t {
    return ((mask & FILE_READ_DATA) ? 4 : 0) | ((mask & FILE_WRITE_DATA) ? 2 : 0) | ((mask & FILE_EXECUTE) ? 1 : 0);
  };
  const security::Sid self = security::UnixUserSid(static_cast<uint32_t>(geteuid()));
  mode_t owner = 0, everyone = 0;
  for (const auto& ace : descriptor.dacl) {
    // Inherit-only entries apply to children and not to the object itself, so they add nothing to
    // its own mode.
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE || (ace.flags & INHERIT_ONLY_ACE)) continue;
    // Generic rights are mapped first, since GENERIC_READ does not contain the FILE_READ_DATA bit
    // that `bits` tests.
    mode_t granted = bits(security::MapGenericRights(ace.mask, files));
    if (ace.sid == self || ace.sid == security::CreatorOwnerSid()) owner |= granted;
    if (ace.sid == security::WorldSid() || ace.sid == security::UsersSid()) everyone |= granted;
  }
  // The owner also belongs to everyone, so those bits are merged in; the group gets what everyone
  // gets. Owner 7 and everyone 4 make 0744.
  return (owner | everyone) << 6 | everyone << 3 | everyone;
}

}  // namespace trovix::platform

using namespace trovix::platform;

extern "C" {

// Returns its error code as the result. The separate out pointers lead into the one block handed
// back through ppSecurityDescriptor, which the caller frees with LocalFree.
DWORD GetNamedSecurityInfoA(LPCSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                            PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                            PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
  if (!pObjectName) return ERROR_INVALID_PARAMETER;
  if (ObjectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  // Without the descriptor pointer the caller would hold parts of a block it could not free, so
  // that combination is refused before any work is done.
  if ((ppsidOwner || ppsidGroup || ppDacl || ppSacl) && !ppSecurityDescriptor) return ERROR_INVALID_PARAMETER;
  auto host = HostPathFromWindowsPath(pObjectName);
  if (host.empty()) return GetLastError() ? GetLastError() : ERROR_PATH_NOT_FOUND;
  struct stat info{};
  // stat follows links, so the descriptor is that of the link's target.
  if (::stat(host.c_str(), &info) != 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  security::Descriptor descriptor = FileDescriptor(info);
  if (!(SecurityInfo & OWNER_SECURITY_INFORMATION)) descriptor.owner.clear();
  if (!(SecurityInfo & GROUP_SECURITY_INFORMATION)) descriptor.group.clear();
  if (!(SecurityInfo & DACL_SECURITY_INFORMATION)) {
    descriptor.daclPresent = false;
    descriptor.dacl.clear();
  }
  std::vector<BYTE> bytes = security::WriteSelfRelative(descriptor);
  auto* memory = static_cast<BYTE*>(AllocateLocal(bytes.size()));
  if (!memory) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(memory, bytes.data(), bytes.size());
  // Self-relative layout: revision, padding, control, then the offsets of owner, group, SACL and DACL.
  if (ppsidOwner) *ppsidOwner = Part(memory, 4);
  if (ppsidGroup) *ppsidGroup = Part(memory, 8);
  // The descriptor is built without a SACL, so a caller who asks for one gets null.
  if (ppSacl) *ppSacl = nullptr;
  if (ppDacl) *ppDacl = static_cast<PACL>(Part(memory, 16));
  if (ppSecurityDescriptor) *ppSecurityDescriptor = memory;
  else LocalFree(memory);
  return ERROR_SUCCESS;
}

BOOL SetFileSecurityA(LPCSTR lpFileName, SECURITY_INFORMATION SecurityInformation,
                      PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  // The information word must equal the DACL flag exactly; a combination with any other flag is
  // refused, because only the mode is set here.
  if (!lpFileName || !pSecurityDescriptor || SecurityInformation != DACL_SECURITY_INFORMATION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, pSecurityDescriptor, FALSE};
  std::optional<mode_t> mode = HostModeFromSecurity(&attributes);
  if (!mode) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  auto host = HostPathFromWindowsPath(lpFileName);
  if (host.empty()) {
    if (!GetLastError()) SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // Opening first and changing the mode through the descriptor keeps both steps on the same
  // object. O_NOFOLLOW makes a link fail, and O_NONBLOCK keeps the open from waiting on a pipe
  // without a writer.
  const int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || ::fchmod(fd, *mode) != 0) {
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    SetLastError(error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ::close(fd);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Serves named kernel objects, for which the recorded creator supplies the owner; the group and
// both lists are reported as null.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner,
                      PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl, PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
  if (ObjectType != SE_KERNEL_OBJECT) return ERROR_INVALID_PARAMETER;
  if ((ppsidOwner || ppsidGroup || ppDacl || ppSacl) && !ppSecurityDescriptor) return ERROR_INVALID_PARAMETER;
  auto creator = NamedObjectCreatorOf(handle);
  if (!creator) return ERROR_INVALID_HANDLE;
  security::Descriptor descriptor;
  if (SecurityInfo & OWNER_SECURITY_INFORMATION) {
    descriptor.owner = creator->administrator ? security::AdministratorsSid() : security::UnixUserSid(creator->uid);
  }
  std::vector<BYTE> bytes = security::WriteSelfRelative(descriptor);
  auto* memory = static_cast<BYTE*>(AllocateLocal(bytes.size()));
  if (!memory) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(memory, bytes.data(), bytes.size());
  if (ppsidOwner) *ppsidOwner = Part(memory, 4);
  if (ppsidGroup) *ppsidGroup = nullptr;
  if (ppSacl) *ppSacl = nullptr;
  if (ppDacl) *ppDacl = nullptr;
  if (ppSecurityDescriptor) *ppSecurityDescriptor = memory;
  else LocalFree(memory);
  return ERROR_SUCCESS;
}

}  // extern "C"
