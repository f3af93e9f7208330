// Tokens of the process and of impersonating threads, and their privileges.
#include "security_descriptor.h"

#include <platform/handle_table.h>
#include <platform/kernel.h>
#include <platform/security.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

using namespace trovix::platform;

namespace {

// The pseudo-handles Windows uses for the current process and thread. They are compared by value
// and are not entries of the handle table.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

struct PrivilegeName {
  const char* name;
  DWORD value;
};

// Links each privilege name to the low part of its identifier. LookupPrivilegeValueA searches it
// by name, and PrivilegeSet takes its values as the full set an administrator holds, so a new row
// affects both.
const PrivilegeName kPrivileges[] = {
    {"SeCreateTokenPrivilege", 2},         {"SeAssignPrimaryTokenPrivilege", 3},
    {"SeLockMemoryPrivilege", 4},          {"SeIncreaseQuotaPrivilege", 5},
    {"SeMachineAccountPrivilege", 6},      {"SeTcbPrivilege", 7},
    {"SeSecurityPrivilege", 8},            {"SeTakeOwnershipPrivilege", 9},
    {"SeLoadDriverPrivilege", 10},         {"SeSystemProfilePrivilege", 11},
    {"SeSystemtimePrivilege", 12},         {"SeProfileSingleProcessPrivilege", 13},
    {"SeIncreaseBasePriorityPrivilege", 14}, {"SeCreatePagefilePrivilege", 15},
    {"SeCreatePermanentPrivilege", 16},    {"SeBackupPrivilege", 17},
    {"SeRestorePrivilege", 18},            {"SeShutdownPrivilege", 19},
    {"SeDebugPrivilege", 20},              {"SeAuditPrivilege", 21},
    {"SeSystemEnvironmentPrivilege", 22},  {"SeChangeNotifyPrivilege", 23},
    {"SeRemoteShutdownPrivilege", 24},     {"SeUndockPrivilege", 25},
    {"SeManageVolumePrivilege", 28},       {"SeImpersonatePrivilege", 29},
    {"SeCreateGlobalPrivilege", 30},
};
// These two must stay equal to the values of SeShutdownPrivilege and SeChangeNotifyPrivilege in
// the table above, or a token would hold a privilege that lookup reports under another number.
constexpr DWORD kShutdown = 19;
constexpr DWORD kChangeNotify = 23;

// Held privileges of one token and whether each is enabled.
class PrivilegeSet {
 public:
  // An administrator holds the whole table, disabled; another named user holds only shutdown,
  // disabled. Change-notify is set last so that it overwrites the false the administrator's loop
  // stored. An anonymous caller who is no administrator holds nothing.
  explicit PrivilegeSet(const CallerIdentity& identity) {
    if (IsAdministrator(identity)) {
      for (const PrivilegeName& privilege : kPrivileges) held_[privilege.value] = false;
    } else if (!identity.anonymous) {
      held_[kShutdown] = false;
    }
    if (!identity.anonymous) held_[kChangeNotify] = true;  // enabled by default, as everywhere
  }
  // A missing key means the privilege is not held, while false means held but disabled;
  // AdjustTokenPrivileges depends on that difference.
  std::map<DWORD, bool> held_;
};

// Joins an identity fixed at opening, a privilege set that several tokens may share, and the
// access asked for. The mutex in the pair guards the set beside it and must be held while held_ is
// read or changed.
class Token : public KernelObject {
 public:
  Token(CallerIdentity identity, std::shared_ptr<std::pair<std::mutex, PrivilegeSet>> privileges, DWORD access)
      : identity_(std::move(identity)), privileges_(std::move(privileges)), access_(access) {}
  const char* TypeName() const override { return "Token"; }

  CallerIdentity identity_;
  std::shared_ptr<std::pair<std::mutex, PrivilegeSet>> privileges_;
  // Stored as requested at opening and tested by each later call: TOKEN_ADJUST_PRIVILEGES for
  // adjusting, TOKEN_QUERY for membership.
  DWORD access_;
};

// The process token's privileges are one state for every handle to it.
std::shared_ptr<std::pair<std::mutex, PrivilegeSet>> ProcessPrivileges() {
  // Guards only the two statics below; the privileges themselves are under the mutex inside the
  // pair.
  static std::mutex lock;
  static std::shared_ptr<std::pair<std::mutex, PrivilegeSet>> state;
  static uint32_t stateUid = 0;
  std::lock_guard<std::mutex> guard(lock);
  CallerIdentity identity = ProcessIdentity();
  // A changed uid starts a fresh set. Tokens opened earlier keep the old one alive through their
  // shared pointer and go on using it.
  if (!state || stateUid != identity.uid) {
    // A mutex can be neither copied nor moved, so the pair is built in place: the empty tuple
    // default-constructs the mutex and the second tuple feeds the PrivilegeSet constructor.
    state = std::make_shared<std::pair<std::mutex, PrivilegeSet>>(std::piecewise_construct, std::tuple<>(),
                                                                  std::forward_as_tuple(identity));
    stateUid = identity.uid;
  }
  return state;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

extern "C" {

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
  if (!TokenHandle) return Fail(ERROR_INVALID_PARAMETER);
  if (ProcessHandle != kCurrentProcess) return Fail(ERROR_ACCESS_DENIED);
  *TokenHandle = InsertHandle(std::make_shared<Token>(ProcessIdentity(), ProcessPrivileges(), DesiredAccess));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// A thread has a token only while it impersonates; otherwise the answer is ERROR_NO_TOKEN, which
// callers commonly take as the sign to open the process token instead.
BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle) {
  if (!TokenHandle) return Fail(ERROR_INVALID_PARAMETER);
  if (ThreadHandle != kCurrentThread) return Fail(ERROR_ACCESS_DENIED);
  if (!IsImpersonating()) return Fail(ERROR_NO_TOKEN);
  CallerIdentity current = CurrentIdentity();
  // Each opening builds its own set from the impersonated identity, so adjusting this token leaves
  // the process token's shared privileges untouched.
  auto privileges = std::make_shared<std::pair<std::mutex, PrivilegeSet>>(
      std::piecewise_construct, std::tuple<>(), std::forward_as_tuple(current));
  *TokenHandle = InsertHandle(std::make_shared<Token>(current, std::move(privileges), DesiredAccess));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid) {
  if (!lpName || !lpLuid) return Fail(ERROR_INVALID_PARAMETER);
  for (const PrivilegeName& privilege : kPrivileges) {
    // Names match without regard to case, so "sedebugprivilege" also yields 20.
    if (strcasecmp(privilege.name, lpName) == 0) {
      lpLuid->LowPart = privilege.value;
      lpLuid->HighPart = 0;
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
  }
  return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

// Works in two phases: it first collects the wanted states and the former ones, then applies them.
// Any failure return comes before the first write, so a refused call changes nothing.
BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                           DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
  auto token = LookupHandleAs<Token>(TokenHandle);
  if (!token) return FALSE;
  if (!(token->access_ & TOKEN_ADJUST_PRIVILEGES)) return Fail(ERROR_ACCESS_DENIED);
  if (!DisableAllPrivileges && !NewState) return Fail(ERROR_INVALID_PARAMETER);
  // Binds references into the shared pair, and the lock is held to the end, so the reported former
  // state belongs to the change made here even when other threads use the same set.
  auto& [lock, set] = *token->privileges_;
  std::lock_guard<std::mutex> guard(lock);

  // The entries that will change, with their former state.
  std::map<DWORD, bool> changes;
  bool allAssigned = true;
  if (DisableAllPrivileges) {
    for (auto& [value, enabled] : set.held_) changes[value] = false;
  } else {
    for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& entry = NewState->Privileges[i];
      auto held = set.held_.find(entry.Luid.LowPart);
      if (entry.Luid.HighPart != 0 || held == set.held_.end()) {
        // An unknown privilege does not stop the call: the others are still applied, and the
        // caller learns of the gap from the last error alone.
        allAssigned = false;
        continue;
      }
      // A privilege listed twice takes the state of its last entry, since the map keeps one state
      // per value.
      changes[held->first] = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
  }
  std::map<DWORD, bool> previous;
  for (const auto& [value, enabled] : changes) {
    // Only real changes are recorded, so passing this list back restores the former state.
    // Indexing held_ cannot add a privilege here, as the keys of `changes` all come from held_.
    if (set.held_[value] != enabled) previous[value] = set.held_[value];
  }
  if (PreviousState) {
    // With two changed privileges this is 4 + 2 * 12 = 28 bytes; with none, the count alone, 4
    // bytes.
    DWORD needed = static_cast<DWORD>(sizeof(DWORD) + previous.size() * sizeof(LUID_AND_ATTRIBUTES));
    if (ReturnLength) *ReturnLength = needed;
    // The needed size is already stored, so the caller can retry with a larger buffer.
    if (BufferLength < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    PreviousState->PrivilegeCount = static_cast<DWORD>(previous.size());
    DWORD i = 0;
    for (const auto& [value, enabled] : previous) {
      PreviousState->Privileges[i].Luid = LUID{value, 0};
      PreviousState->Privileges[i].Attributes = enabled ? SE_PRIVILEGE_ENABLED : 0;
      ++i;
    }
  }
  for (const auto& [value, enabled] : changes) set.held_[value] = enabled;
  // Success with ERROR_NOT_ALL_ASSIGNED when the token lacked one of the privileges.
  SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

// A null token means the caller's current identity, impersonated or not, and needs no access
// right; an explicit token must have been opened with TOKEN_QUERY.
BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember) {
  if (!SidToCheck || !IsValidSid(SidToCheck) || !IsMember) return Fail(ERROR_INVALID_PARAMETER);
  CallerIdentity identity;
  if (TokenHandle) {
    auto token = LookupHandleAs<Token>(TokenHandle);
    if (!token) return FALSE;
    if (!(token->access_ & TOKEN_QUERY)) return Fail(ERROR_ACCESS_DENIED);
    identity = token->identity_;
  } else {
    identity = CurrentIdentity();
  }
  // GetLengthSid reads the length from the identifier itself, which is why IsValidSid has to come
  // first.
  security::Sid sid(static_cast<const BYTE*>(SidToCheck),
                    static_cast<const BYTE*>(SidToCheck) + GetLengthSid(SidToCheck));
  std::vector<security::Sid> held = CallerSids(identity);
  *IsMember = std::find(held.begin(), held.end(), sid) != held.end() ? TRUE : FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL RevertToSelf(void) {
  RevertIdentity();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Impersonates the process's own identity, the usual step before OpenThreadToken, which otherwise
// finds no token on the thread.
BOOL ImpersonateSelf(int ImpersonationLevel) {
  ImpersonateIdentity(ProcessIdentity());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // extern "C"
