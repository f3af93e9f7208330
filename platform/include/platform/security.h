/* Security identifiers, access-control lists, security descriptors and their
   string form. Binary layouts are the Windows ones, so descriptors built by the
   system's code with these calls can be handed to the registry and back. */
#ifndef TROVIX_PLATFORM_SECURITY_H
#define TROVIX_PLATFORM_SECURITY_H

#include <platform/winerror.h>
#include <platform/wintypes.h>

/* ---- access rights ---- */
#ifndef DELETE
#define DELETE 0x00010000L
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000L
#endif
#ifndef WRITE_DAC
#define WRITE_DAC 0x00040000L
#endif
#ifndef WRITE_OWNER
#define WRITE_OWNER 0x00080000L
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define SPECIFIC_RIGHTS_ALL 0x0000FFFFL
#define ACCESS_SYSTEM_SECURITY 0x01000000L
#define MAXIMUM_ALLOWED 0x02000000L
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#endif

typedef struct _GENERIC_MAPPING {
  ACCESS_MASK GenericRead;
  ACCESS_MASK GenericWrite;
  ACCESS_MASK GenericExecute;
  ACCESS_MASK GenericAll;
} GENERIC_MAPPING, *PGENERIC_MAPPING;

/* ---- SIDs ---- */
typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef struct _SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[ANYSIZE_ARRAY];
} SID;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_MAX_SID_SIZE (8 + SID_MAX_SUB_AUTHORITIES * 4)
#define SECURITY_NULL_SID_AUTHORITY {{0, 0, 0, 0, 0, 0}}
#define SECURITY_WORLD_SID_AUTHORITY {{0, 0, 0, 0, 0, 1}}
#define SECURITY_LOCAL_SID_AUTHORITY {{0, 0, 0, 0, 0, 2}}
#define SECURITY_CREATOR_SID_AUTHORITY {{0, 0, 0, 0, 0, 3}}
#define SECURITY_NT_AUTHORITY {{0, 0, 0, 0, 0, 5}}
#define SECURITY_WORLD_RID 0x00000000L
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012L
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020L
#define SECURITY_AUTHENTICATED_USER_RID 0x0000000BL
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220L
#define DOMAIN_ALIAS_RID_USERS 0x00000221L
#define DOMAIN_ALIAS_RID_GUESTS 0x00000222L

/* ---- access-control lists ---- */
typedef struct _ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
} ACL, *PACL;

typedef struct _ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
} ACE_HEADER, *PACE_HEADER;

typedef struct _ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;

typedef struct _ACCESS_DENIED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
} ACCESS_DENIED_ACE, *PACCESS_DENIED_ACE;

#define ACL_REVISION 2
#define ACL_REVISION_DS 4
#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1
#define OBJECT_INHERIT_ACE 0x1
#define CONTAINER_INHERIT_ACE 0x2
#define NO_PROPAGATE_INHERIT_ACE 0x4
#define INHERIT_ONLY_ACE 0x8
#define INHERITED_ACE 0x10
#define VALID_INHERIT_FLAGS 0x1F

/* ---- security descriptors ---- */
typedef WORD SECURITY_DESCRIPTOR_CONTROL, *PSECURITY_DESCRIPTOR_CONTROL;
typedef DWORD SECURITY_INFORMATION, *PSECURITY_INFORMATION;

#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_DACL_AUTO_INHERIT_REQ 0x0100
#define SE_SACL_AUTO_INHERIT_REQ 0x0200
#define SE_DACL_AUTO_INHERITED 0x0400
#define SE_SACL_AUTO_INHERITED 0x0800
#define SE_DACL_PROTECTED 0x1000
#define SE_SACL_PROTECTED 0x2000
#define SE_SELF_RELATIVE 0x8000

/* Absolute form: the parts are pointers. */
typedef struct _SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

/* Self-relative form: the parts are offsets from the start of the descriptor. */
typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
} SECURITY_DESCRIPTOR_RELATIVE, *PISECURITY_DESCRIPTOR_RELATIVE;

#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

#define OWNER_SECURITY_INFORMATION 0x00000001L
#define GROUP_SECURITY_INFORMATION 0x00000002L
#define DACL_SECURITY_INFORMATION 0x00000004L
#define SACL_SECURITY_INFORMATION 0x00000008L

#define SDDL_REVISION_1 1
#define SDDL_REVISION SDDL_REVISION_1

/* String descriptors: the owner (O:), group (G:) and DACL (D:) parts, with the
   allow and deny entries and the well-known account aliases. The result is a
   self-relative descriptor that the caller releases with LocalFree. */
TROVIX_PLATFORM_API BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(
    LPCSTR StringSecurityDescriptor, DWORD StringSDRevision, PSECURITY_DESCRIPTOR* SecurityDescriptor,
    PULONG SecurityDescriptorSize);
TROVIX_PLATFORM_API BOOL ConvertSecurityDescriptorToStringSecurityDescriptorA(
    PSECURITY_DESCRIPTOR SecurityDescriptor, DWORD RequestedStringSDRevision,
    SECURITY_INFORMATION SecurityInformation, LPSTR* StringSecurityDescriptor, PULONG StringSecurityDescriptorLen);
TROVIX_PLATFORM_API BOOL ConvertStringSidToSidA(LPCSTR StringSid, PSID* Sid);
TROVIX_PLATFORM_API BOOL ConvertSidToStringSidA(PSID Sid, LPSTR* StringSid);

TROVIX_PLATFORM_API BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);
TROVIX_PLATFORM_API BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent,
                                                   PACL pDacl, BOOL bDaclDefaulted);
TROVIX_PLATFORM_API BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent,
                                                   PACL* pDacl, LPBOOL lpbDaclDefaulted);
TROVIX_PLATFORM_API BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner,
                                                    BOOL bOwnerDefaulted);
TROVIX_PLATFORM_API BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner,
                                                    LPBOOL lpbOwnerDefaulted);
TROVIX_PLATFORM_API BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor);
TROVIX_PLATFORM_API DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor);

TROVIX_PLATFORM_API BOOL InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision);
TROVIX_PLATFORM_API BOOL AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);
TROVIX_PLATFORM_API BOOL AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask,
                                               PSID pSid);
TROVIX_PLATFORM_API BOOL AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);

TROVIX_PLATFORM_API BOOL IsValidSid(PSID pSid);
TROVIX_PLATFORM_API DWORD GetLengthSid(PSID pSid);
TROVIX_PLATFORM_API BOOL EqualSid(PSID pSid1, PSID pSid2);
TROVIX_PLATFORM_API BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid);
TROVIX_PLATFORM_API BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority,
                                                  BYTE nSubAuthorityCount, DWORD nSubAuthority0,
                                                  DWORD nSubAuthority1, DWORD nSubAuthority2, DWORD nSubAuthority3,
                                                  DWORD nSubAuthority4, DWORD nSubAuthority5, DWORD nSubAuthority6,
                                                  DWORD nSubAuthority7, PSID* pSid);
TROVIX_PLATFORM_API PVOID FreeSid(PSID pSid);

/* ---- accounts ---- */
typedef enum _SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer,
  SidTypeLabel
} SID_NAME_USE, *PSID_NAME_USE;

/* Accounts of this machine: the well-known groups ("Everyone", "NT AUTHORITY\SYSTEM",
   "BUILTIN\Administrators", "BUILTIN\Users", ...) and the local users and groups.
   Only this computer answers (lpSystemName null, empty or this computer's name). */
TROVIX_PLATFORM_API BOOL LookupAccountNameA(LPCSTR lpSystemName, LPCSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                                            LPSTR ReferencedDomainName, LPDWORD cchReferencedDomainName,
                                            PSID_NAME_USE peUse);
TROVIX_PLATFORM_API BOOL LookupAccountSidA(LPCSTR lpSystemName, PSID Sid, LPSTR Name, LPDWORD cchName,
                                           LPSTR ReferencedDomainName, LPDWORD cchReferencedDomainName,
                                           PSID_NAME_USE peUse);
/* Whether a token holds the SID; a null token stands for the calling thread's
   identity, impersonated or not. */
TROVIX_PLATFORM_API BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember);

typedef enum _SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1, SE_KERNEL_OBJECT = 6 } SE_OBJECT_TYPE;
/* Files only: a self-relative descriptor (released with LocalFree) made from
   the host file's owner, group and mode bits; the part pointers point into it.
   Returns the error code. */
TROVIX_PLATFORM_API DWORD GetNamedSecurityInfoA(LPCSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                                SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner,
                                                PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                                PSECURITY_DESCRIPTOR* ppSecurityDescriptor);

/* Files only, DACL_SECURITY_INFORMATION only: gives the file the host mode bits
   the access list stands for (its allowed entries for the creator owner or the
   caller, and for everyone), as CreateDirectoryA does with one. Only the
   file's owner (or root) may; a link is not followed. */
TROVIX_PLATFORM_API BOOL SetFileSecurityA(LPCSTR lpFileName, SECURITY_INFORMATION SecurityInformation,
                                          PSECURITY_DESCRIPTOR pSecurityDescriptor);

/* Kernel objects only: the owner of a named event, mutex or semaphore, which is
   the Administrators group for an object an administrator created, else the
   creator's own user. A self-relative descriptor released with LocalFree;
   returns the error code. */
TROVIX_PLATFORM_API DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                          PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                          PSECURITY_DESCRIPTOR* ppSecurityDescriptor);

/* ---- tokens and privileges ---- */
#define TOKEN_ASSIGN_PRIMARY 0x0001
#define TOKEN_DUPLICATE 0x0002
#define TOKEN_IMPERSONATE 0x0004
#define TOKEN_QUERY 0x0008
#define TOKEN_QUERY_SOURCE 0x0010
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_ADJUST_GROUPS 0x0040
#define TOKEN_ADJUST_DEFAULT 0x0080
#define TOKEN_ADJUST_SESSIONID 0x0100
#define TOKEN_READ (STANDARD_RIGHTS_READ | TOKEN_QUERY)
#define TOKEN_ALL_ACCESS 0x000F01FFL

typedef struct _LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;

typedef struct _TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[ANYSIZE_ARRAY];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001L
#define SE_PRIVILEGE_ENABLED 0x00000002L
#define SE_PRIVILEGE_REMOVED 0x00000004L
#define SE_PRIVILEGE_USED_FOR_ACCESS 0x80000000L

#define SE_SECURITY_NAME "SeSecurityPrivilege"
#define SE_TAKE_OWNERSHIP_NAME "SeTakeOwnershipPrivilege"
#define SE_BACKUP_NAME "SeBackupPrivilege"
#define SE_RESTORE_NAME "SeRestorePrivilege"
#define SE_SHUTDOWN_NAME "SeShutdownPrivilege"
#define SE_DEBUG_NAME "SeDebugPrivilege"
#define SE_CHANGE_NOTIFY_NAME "SeChangeNotifyPrivilege"
#define SE_REMOTE_SHUTDOWN_NAME "SeRemoteShutdownPrivilege"
#define SE_IMPERSONATE_NAME "SeImpersonatePrivilege"
#define SE_LOAD_DRIVER_NAME "SeLoadDriverPrivilege"

/* A token stands for the identity of the process, or of a thread that
   impersonates; it is closed with CloseHandle. Administrators hold every
   privilege, other users the shutdown and change-notify privileges. Only the
   current process and thread (their pseudo handles) have tokens here. */
TROVIX_PLATFORM_API BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
TROVIX_PLATFORM_API BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf,
                                         PHANDLE TokenHandle);
TROVIX_PLATFORM_API BOOL LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid);
TROVIX_PLATFORM_API BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges,
                                               PTOKEN_PRIVILEGES NewState, DWORD BufferLength,
                                               PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);
/* The calling thread acts for the process again (after an impersonation). */
TROVIX_PLATFORM_API BOOL RevertToSelf(void);
TROVIX_PLATFORM_API BOOL ImpersonateSelf(int ImpersonationLevel);

#ifdef __cplusplus
#include <platform/identity.h>

#include <optional>
#include <string>
#include <vector>

namespace trovix::platform {

// Account identifiers of a caller as access checks see them: Everyone,
// authenticated and local users, the caller's own user and groups
// (S-1-22-1-uid, S-1-22-2-gid) and, for administrators, Administrators and SYSTEM.
std::vector<std::vector<BYTE>> CallerSids(const CallerIdentity& identity);
// S-1-22-1-uid: the identifier of one local user.
std::vector<BYTE> UserSid(uint32_t uid);

// Who created a named kernel object; nothing for a handle of another kind.
struct NamedObjectCreator {
  uint32_t uid = 0;
  bool administrator = false;
};
std::optional<NamedObjectCreator> NamedObjectCreatorOf(HANDLE handle);

// Checks a descriptor (absolute or self-relative) against a caller. The wanted
// mask may hold generic rights and MAXIMUM_ALLOWED; the granted mask is
// returned. A missing or null access list grants everything; an invalid
// descriptor grants nothing.
bool AccessCheckDescriptor(const void* descriptor, ACCESS_MASK wanted, const GENERIC_MAPPING& mapping,
                           const CallerIdentity& identity, ACCESS_MASK* granted);

}  // namespace trovix::platform
#endif

#endif
