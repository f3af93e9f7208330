// The registry tests write below HKEY_LOCAL_MACHINE as an administrator. When the
// user running them is neither root nor in the administrators group, its own
// primary group is named the administrators group for this process and its children.
#include <platform/identity.h>

#include <cstdlib>
#include <grp.h>
#include <unistd.h>

namespace {

const bool kAdministrator = [] {
  if (trovix::platform::IsAdministrator(trovix::platform::ProcessIdentity())) return true;
  if (const group* own = getgrgid(getgid())) setenv("TROVIX_ADMIN_GROUP", own->gr_name, 1);
  return trovix::platform::IsAdministrator(trovix::platform::ProcessIdentity());
}();

}  // namespace
