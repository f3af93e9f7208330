// Account names and SIDs of this machine, and token membership.
#include "security_descriptor.h"

#include <platform/kernel.h>
#include <platform/security.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace trovix::platform;

namespace {

// Translates between account names and SIDs for this machine. FindByName and FindBySid search the
// fixed table first and then the system's user and group databases, so a fixed name wins over a
// local account of the same name. Both return an Account, from which the exported lookups fill the
// caller's buffers, but only once every output is known to fit. A lookup that returns FALSE leaves
// the reason in the last error, and a request for another computer is refused rather than
// forwarded.
struct Account {
  std::string name;
  std::string domain;
  security::Sid sid;
  SID_NAME_USE use;
};

// The SID is kept as text and parsed at each comparison, which lets the table stay plain constant
// data.
struct WellKnown {
  const char* name;
  const char* domain;
  const char* sid;
  SID_NAME_USE use;
};

const WellKnown kWellKnown[] = {
    {"Everyone", "", "S-1-1-0", SidTypeWellKnownGroup},
    {"CREATOR OWNER", "", "S-1-3-0", SidTypeWellKnownGroup},
    {"CREATOR GROUP", "", "S-1-3-1", SidTypeWellKnownGroup},
    {"NETWORK", "NT AUTHORITY", "S-1-5-2", SidTypeWellKnownGroup},
    {"INTERACTIVE", "NT AUTHORITY", "S-1-5-4", SidTypeWellKnownGroup},
    {"SERVICE", "NT AUTHORITY", "S-1-5-6", SidTypeWellKnownGroup},
    {"ANONYMOUS LOGON", "NT AUTHORITY", "S-1-5-7", SidTypeWellKnownGroup},
    {"Authenticated Users", "NT AUTHORITY", "S-1-5-11", SidTypeWellKnownGroup},
    {"SYSTEM", "NT AUTHORITY", "S-1-5-18", SidTypeWellKnownGroup},
    {"LOCAL SERVICE", "NT AUTHORITY", "S-1-5-19", SidTypeWellKnownGroup},
    {"NETWORK SERVICE", "NT AUTHORITY", "S-1-5-20", SidTypeWellKnownGroup},
    {"Administrators", "BUILTIN", "S-1-5-32-544", SidTypeAlias},
    {"Users", "BUILTIN", "S-1-5-32-545", SidTypeAlias},
    {"Guests", "BUILTIN", "S-1-5-32-546", SidTypeAlias},
    {"Power Users", "BUILTIN", "S-1-5-32-547", SidTypeAlias},
    {"Backup Operators", "BUILTIN", "S-1-5-32-551", SidTypeAlias},
};

// Folds case byte by byte. The casts are needed because toupper is undefined for negative char
// values, which bytes above 127 can be.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string ComputerName() {
  char host[256] = {};
  // One byte less than the zeroed buffer is offered, so a cut-off host name still ends in a NUL.
  gethostname(host, sizeof host - 1);
  std::string name = host;
  // Keeps the first label only: "web01.example.org" ends up as "WEB01". Without a dot, find gives
  // npos and the whole name stays.
  name = name.substr(0, name.find('.'));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Null and empty mean the local machine. Leading backslashes are dropped, so "\\WEB01" compares as
// "WEB01".
bool IsThisComputer(LPCSTR systemName) {
  if (!systemName || !*systemName) return true;
  std::string name = systemName;
  while (!name.empty() && name[0] == '\\') name.erase(0, 1);
  return name == "." || SameText(name, ComputerName()) || SameText(name, "localhost");
}

std::optional<Account> FindByName(const std::string& fullName) {
  std::string domain, name = fullName;
  // Splits at the first backslash. Without one the domain stays empty, which matches any table
  // entry and the local accounts.
  if (size_t separator = fullName.find('\\'); separator != std::string::npos) {
    domain = fullName.substr(0, separator);
    name = fullName.substr(separator + 1);
  }
  for (const WellKnown& entry : kWellKnown) {
    // A given domain has to match as well: "BUILTIN\Users" is found here, "NT AUTHORITY\Users" is
    // not.
    if (SameText(name, entry.name) && (domain.empty() || SameText(domain, entry.domain))) {
      Account account{entry.name, entry.domain, {}, entry.use};
      security::SidFromString(entry.sid, account.sid);
      return account;
    }
  }
  // Past the table only this computer's own accounts are left, so any other domain ends the
  // search.
  if (!domain.empty() && !SameText(domain, ComputerName())) return std::nullopt;
  // Users come before groups, so a name that is both, as with a user's own private group, resolves
  // to the user.
  if (const passwd* user = getpwnam(name.c_str())) {
    return Account{user->pw_name, ComputerName(), security::UnixUserSid(user->pw_uid), SidTypeUser};
  }
  if (const group* entry = getgrnam(name.c_str())) {
    return Account{entry->gr_name, ComputerName(), security::UnixGroupSid(entry->gr_gid), SidTypeGroup};
  }
  return std::nullopt;
}

std::optional<Account> FindBySid(const security::Sid& sid) {
  for (const WellKnown& entry : kWellKnown) {
    security::Sid known;
    security::SidFromString(entry.sid, known);
    if (known == sid) return Account{entry.name, entry.domain, sid, entry.use};
  }
  // S-1-22-1-uid and S-1-22-2-gid: the local users and groups.
  if (sid.size() == 16 && sid[1] == 2 && sid[7] == 22) {
    DWORD kind, id;
    // The sub-authorities are copied out because a byte vector promises no DWORD layout. For
    // S-1-22-1-1000 this gives kind 1 and id 1000, so getpwuid looks up user 1000.
    std::memcpy(&kind, &sid[8], 4);
    std::memcpy(&id, &sid[12], 4);
    if (kind == 1) {
      if (const passwd* user = getpwuid(id)) return Account{user->pw_name, ComputerName(), sid, SidTypeUser};
    } else if (kind == 2) {
      if (const group* entry = getgrgid(id)) return Account{entry->gr_name, ComputerName(), sid, SidTypeGroup};
    }
  }
  return std::nullopt;
}

// Fills one text output of the lookups: the size in characters without the NUL on
// success, with it when the buffer is too small.
bool PutText(const std::string& text, LPSTR buffer, LPDWORD size) {
  // The capacity must also cover the NUL. "WEB01" needs 6: with 5 the call fails and reports 6,
  // with 6 it succeeds and reports 5.
  if (!buffer || *size <= text.size()) {
    *size = static_cast<DWORD>(text.size() + 1);
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *size = static_cast<DWORD>(text.size());
  return true;
}

}  // namespace

extern "C" {

BOOL LookupAccountNameA(LPCSTR lpSystemName, LPCSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                        LPSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse) {
  if (!lpAccountName || !cbSid || !cchReferencedDomainName || !peUse) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsThisComputer(lpSystemName)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return FALSE;
  }
  std::optional<Account> account = FindByName(lpAccountName);
  if (!account) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // Both outputs are tested before either is written, and a null buffer counts as too small. A
  // caller may therefore pass null buffers to ask for the sizes, and gets both at once for a
  // single retry. An empty domain, as for Everyone, still needs one character.
  bool sidFits = Sid && *cbSid >= account->sid.size();
  DWORD domainSize = *cchReferencedDomainName;
  bool domainFits = ReferencedDomainName && domainSize > account->domain.size();
  if (!sidFits || !domainFits) {
    *cbSid = static_cast<DWORD>(account->sid.size());
    *cchReferencedDomainName = static_cast<DWORD>(account->domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(Sid, account->sid.data(), account->sid.size());
  *cbSid = static_cast<DWORD>(account->sid.size());
  // The result can be ignored, since domainFits tested the same condition.
  PutText(account->domain, ReferencedDomainName, cchReferencedDomainName);
  *peUse = account->use;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL LookupAccountSidA(LPCSTR lpSystemName, PSID Sid, LPSTR Name, LPDWORD cchName, LPSTR ReferencedDomainName,
                       LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse) {
  if (!Sid || !IsValidSid(Sid) || !cchName || !cchReferencedDomainName || !peUse) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsThisComputer(lpSystemName)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return FALSE;
  }
  // IsValidSid has passed, so the length comes from a sub-authority count within the limit. The
  // copy lets FindBySid compare whole vectors.
  security::Sid sid(static_cast<const BYTE*>(Sid), static_cast<const BYTE*>(Sid) + GetLengthSid(Sid));
  std::optional<Account> account = FindBySid(sid);
  if (!account) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // Name and domain are judged together, so a short buffer for one leaves both unwritten while
  // both needed sizes are reported.
  if (!Name || *cchName <= account->name.size() || !ReferencedDomainName ||
      *cchReferencedDomainName <= account->domain.size()) {
    *cchName = static_cast<DWORD>(account->name.size() + 1);
    *cchReferencedDomainName = static_cast<DWORD>(account->domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  PutText(account->name, Name, cchName);
  PutText(account->domain, ReferencedDomainName, cchReferencedDomainName);
  *peUse = account->use;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // extern "C"
