// Who the current thread acts for. A process acts for its own user; a server
// thread that impersonates an RPC caller acts for that caller until it reverts.
// Access checks (registry, service control) read CurrentIdentity().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace trovix::platform {

struct CallerIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  int32_t pid = 0;
  bool anonymous = false;  // network callers carry no credentials
};

CallerIdentity ProcessIdentity();
CallerIdentity CurrentIdentity();
void ImpersonateIdentity(const CallerIdentity& identity);
void RevertIdentity();
// Whether the calling thread acts for an impersonated identity.
bool IsImpersonating();

// Root, or a member of the administrators group (TROVIX_ADMIN_GROUP, else the group
// recorded in the system root, else "sudo"), counts as SYSTEM and Administrators.
bool IsAdministrator(const CallerIdentity& identity);
// The administrators group, when the system has it.
std::optional<gid_t> AdministratorsGroup();

}  // namespace trovix::platform
