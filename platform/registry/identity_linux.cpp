// Caller identity from the process credentials, and per-thread impersonation.
#include <platform/identity.h>
#include <platform/root.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <cstdlib>
#include <grp.h>
#include <optional>
#include <unistd.h>

namespace trovix::platform {

namespace {

thread_local std::optional<CallerIdentity> t_impersonated;

}  // namespace

// The group database is read once per group name, not on every access check.
std::optional<gid_t> AdministratorsGroup() {
  const char* configured = std::getenv("TROVIX_ADMIN_GROUP");
  std::string name = configured && *configured ? configured : RecordedAdministratorsGroup();
  if (name.empty()) name = "sudo";
  static std::mutex lock;
  static std::string cachedName;
  static std::optional<gid_t> cachedGroup;
  static bool cached = false;
  std::lock_guard<std::mutex> guard(lock);
  if (cached && cachedName == name) return cachedGroup;
  group entry;
  group* found = nullptr;
  std::vector<char> buffer(4096);
  while (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  cachedName = name;
  cachedGroup = found ? std::optional<gid_t>(found->gr_gid) : std::nullopt;
  cached = true;
  return cachedGroup;
}

CallerIdentity ProcessIdentity() {
  CallerIdentity identity;
  identity.uid = getuid();
  identity.gid = getgid();
  int count = getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(count));
    count = getgroups(count, groups.data());
    for (int i = 0; i < count; ++i) identity.groups.push_back(groups[static_cast<size_t>(i)]);
  }
  identity.pid = getpid();
  return identity;
}

CallerIdentity CurrentIdentity() { return t_impersonated ? *t_impersonated : ProcessIdentity(); }

void ImpersonateIdentity(const CallerIdentity& identity) { t_impersonated = identity; }

void RevertIdentity() { t_impersonated.reset(); }

bool IsImpersonating() { return t_impersonated.has_value(); }

bool IsAdministrator(const CallerIdentity& identity) {
  if (identity.anonymous) return false;
  if (identity.uid == 0) return true;
  std::optional<gid_t> administrators = AdministratorsGroup();
  if (!administrators) return false;
  return identity.gid == *administrators ||
         std::find(identity.groups.begin(), identity.groups.end(), *administrators) != identity.groups.end();
}

}  // namespace trovix::platform
