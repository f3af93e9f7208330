// The exported security calls over the in-memory descriptor form.
#include "security_descriptor.h"
#include "local_memory.h"

#include <platform/kernel.h>
#include <platform/security.h>

#include <cstring>

namespace trovix::platform {

namespace {

// Implements the exported calls on SIDs, access lists and security descriptors, and the identity
// and access helpers used inside the platform. The conversion calls parse their input into
// security::Sid or security::Descriptor, render it as bytes or text, and hand the caller a copy in
// local memory. The Set calls work on the absolute descriptor form and keep the caller's pointers,
// so what these point to must outlive the descriptor. An access list is first prepared by
// InitializeAcl and then grows at its end through AddAce. Outcomes mostly pass through Fail and
// Succeed, which set the last error in both cases.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Clears the last error too, which EqualSid needs: its FALSE means "different" only when no error
// is set.
BOOL Succeed() {
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

std::vector<BYTE> UserSid(uint32_t uid) { return security::UnixUserSid(uid); }

// Lists every SID the caller counts as. Everyone comes first and applies to anonymous callers as
// well.
std::vector<std::vector<BYTE>> CallerSids(const CallerIdentity& identity) {
  using namespace security;
  std::vector<Sid> sids{WorldSid()};
  if (identity.anonymous) {
    sids.push_back({1, 1, 0, 0, 0, 0, 0, 5, 7, 0, 0, 0});  // S-1-5-7, anonymous logon
    // Leaves before Users, Authenticated Users and the uid and gid SIDs, so entries for those
    // never match an anonymous caller.
    return sids;
  }
  sids.push_back(UsersSid());
  Sid authenticated;
  SidFromString("S-1-5-11", authenticated);
  sids.push_back(authenticated);
  Sid interactive;
  SidFromString("S-1-5-4", interactive);
  sids.push_back(interactive);
  sids.push_back(UnixUserSid(identity.uid));
  sids.push_back(UnixGroupSid(identity.gid));
  for (uint32_t group : identity.groups) sids.push_back(UnixGroupSid(group));
  // Administrators also count as SYSTEM, so an entry that names only SYSTEM applies to them too.
  if (IsAdministrator(identity)) {
    sids.push_back(AdministratorsSid());
    sids.push_back(SystemSid());
  }
  return sids;
}

bool AccessCheckDescriptor(const void* descriptor, ACCESS_MASK wanted, const GENERIC_MAPPING& mapping,
                           const CallerIdentity& identity, ACCESS_MASK* granted) {
  security::Descriptor parsed;
  // An unreadable descriptor denies access, and the granted mask is zeroed so that no stale rights
  // remain in it. The caller may pass null for granted.
  if (!security::ReadDescriptor(descriptor, parsed)) {
    if (granted) *granted = 0;
    return false;
  }
  return security::Check(parsed, wanted, mapping, identity, granted);
}

}  // namespace trovix::platform

using namespace trovix::platform;

extern "C" {

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize) {
  if (!StringSecurityDescriptor || !SecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
  if (StringSDRevision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
  security::Descriptor parsed;
  DWORD error = ERROR_SUCCESS;
  if (!security::ParseSddl(StringSecurityDescriptor, parsed, &error)) return Fail(error);
  // The self-relative form holds offsets instead of pointers, so the whole descriptor fits one
  // block that the caller releases in one go.
  std::vector<BYTE> bytes = security::WriteSelfRelative(parsed);
  void* memory = AllocateLocal(bytes.size());
  if (!memory) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(memory, bytes.data(), bytes.size());
  *SecurityDescriptor = memory;
  // The size is optional. Both outputs are written only after everything that can fail has
  // succeeded.
  if (SecurityDescriptorSize) *SecurityDescriptorSize = static_cast<ULONG>(bytes.size());
  return Succeed();
}

BOOL ConvertSecurityDescriptorToStringSecurityDescriptorA(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                          DWORD RequestedStringSDRevision,
                                                          SECURITY_INFORMATION SecurityInformation,
                                                          LPSTR* StringSecurityDescriptor,
                                                          PULONG StringSecurityDescriptorLen) {
  if (!SecurityDescriptor || !StringSecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
  if (RequestedStringSDRevision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
  security::Descriptor parsed;
  if (!security::ReadDescriptor(SecurityDescriptor, parsed)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  // SecurityInformation selects which parts of the descriptor appear in the text.
  std::string text = security::FormatSddl(parsed, SecurityInformation);
  char* memory = static_cast<char*>(AllocateLocal(text.size() + 1));
  if (!memory) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(memory, text.c_str(), text.size() + 1);
  *StringSecurityDescriptor = memory;
  // The reported length counts the NUL: "O:BA" gives 5.
  if (StringSecurityDescriptorLen) *StringSecurityDescriptorLen = static_cast<ULONG>(text.size() + 1);
  return Succeed();
}

BOOL ConvertStringSidToSidA(LPCSTR StringSid, PSID* Sid) {
  if (!StringSid || !Sid) return Fail(ERROR_INVALID_PARAMETER);
  security::Sid parsed;
  if (!security::SidFromString(StringSid, parsed)) return Fail(ERROR_INVALID_SID);
  // The block is exactly as long as the SID: S-1-5-32-544 takes 16 bytes.
  void* memory = AllocateLocal(parsed.size());
  if (!memory) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(memory, parsed.data(), parsed.size());
  *Sid = memory;
  return Succeed();
}

BOOL ConvertSidToStringSidA(PSID Sid, LPSTR* StringSid) {
  if (!Sid || !StringSid || !IsValidSid(Sid)) return Fail(ERROR_INVALID_SID);
  security::Sid parsed;
  security::ReadSid(static_cast<const BYTE*>(Sid), GetLengthSid(Sid), parsed);
  std::string text = security::SidToString(parsed);
  char* memory = static_cast<char*>(AllocateLocal(text.size() + 1));
  if (!memory) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(memory, text.c_str(), text.size() + 1);
  *StringSid = memory;
  return Succeed();
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
  if (!pSecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
  if (dwRevision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  // Zeroed control bits mean the absolute form with no owner, group or access list. The caller's
  // buffer must hold a full SECURITY_DESCRIPTOR.
  std::memset(pSecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return Succeed();
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                               BOOL bDaclDefaulted) {
  auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
  if (!descriptor || descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_INVALID_SECURITY_DESCR);
  // A self-relative descriptor stores 32-bit offsets where this form has pointers, so writing a
  // pointer would damage it.
  if (descriptor->Control & SE_SELF_RELATIVE) return Fail(ERROR_INVALID_SECURITY_DESCR);
  // Starts from "no list", so a second call with bDaclPresent FALSE takes away what an earlier one
  // set.
  descriptor->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
  descriptor->Dacl = nullptr;
  if (bDaclPresent) {
    descriptor->Control |= SE_DACL_PRESENT;
    // The pointer is stored, not the list. A null pDacl with the present bit set is a legal state
    // of its own: in Windows it allows everyone everything, whereas an empty list allows nothing.
    descriptor->Dacl = pDacl;
    if (bDaclDefaulted) descriptor->Control |= SE_DACL_DEFAULTED;
  }
  return Succeed();
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL* pDacl,
                               LPBOOL lpbDaclDefaulted) {
  if (!pSecurityDescriptor || !lpbDaclPresent || !pDacl || !lpbDaclDefaulted) return Fail(ERROR_INVALID_PARAMETER);
  const BYTE* bytes = static_cast<const BYTE*>(pSecurityDescriptor);
  if (bytes[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_INVALID_SECURITY_DESCR);
  // The control word sits at offset 2 in both forms, so it can be read before the form is known.
  // memcpy avoids relying on the alignment of the caller's pointer.
  WORD control;
  std::memcpy(&control, bytes + 2, 2);
  *lpbDaclPresent = (control & SE_DACL_PRESENT) ? TRUE : FALSE;
  *lpbDaclDefaulted = (control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  *pDacl = nullptr;
  if (control & SE_DACL_PRESENT) {
    if (control & SE_SELF_RELATIVE) {
      const auto* relative = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(pSecurityDescriptor);
      // Offset 0 means no list and leaves *pDacl null, with the present flag still TRUE. Otherwise
      // the result points into the caller's descriptor, at its start plus the offset, and must not
      // be freed on its own.
      if (relative->Dacl) *pDacl = reinterpret_cast<PACL>(const_cast<BYTE*>(bytes) + relative->Dacl);
    } else {
      *pDacl = static_cast<const SECURITY_DESCRIPTOR*>(pSecurityDescriptor)->Dacl;
    }
  }
  return Succeed();
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner, BOOL bOwnerDefaulted) {
  auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
  if (!descriptor || descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_INVALID_SECURITY_DESCR);
  if (descriptor->Control & SE_SELF_RELATIVE) return Fail(ERROR_INVALID_SECURITY_DESCR);
  // Only the pointer is kept. Null is accepted and leaves the descriptor without an owner.
  descriptor->Owner = pOwner;
  descriptor->Control &= ~SE_OWNER_DEFAULTED;
  if (bOwnerDefaulted) descriptor->Control |= SE_OWNER_DEFAULTED;
  return Succeed();
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner, LPBOOL lpbOwnerDefaulted) {
  if (!pSecurityDescriptor || !pOwner || !lpbOwnerDefaulted) return Fail(ERROR_INVALID_PARAMETER);
  const BYTE* bytes = static_cast<const BYTE*>(pSecurityDescriptor);
  WORD control;
  std::memcpy(&control, bytes + 2, 2);
  *lpbOwnerDefaulted = (control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
  // The form decides how the owner field is read: as an offset from the descriptor's start, where
  // 0 means none, or as a plain pointer. Either way the caller gets a reference, not a copy.
  if (control & SE_SELF_RELATIVE) {
    const auto* relative = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(pSecurityDescriptor);
    *pOwner = relative->Owner ? const_cast<BYTE*>(bytes) + relative->Owner : nullptr;
  } else {
    *pOwner = static_cast<const SECURITY_DESCRIPTOR*>(pSecurityDescriptor)->Owner;
  }
  return Succeed();
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  security::Descriptor parsed;
  // Validity means that ReadDescriptor can parse it. Only a failure sets the last error here.
  return security::ReadDescriptor(pSecurityDescriptor, parsed) ? TRUE : Fail(ERROR_INVALID_SECURITY_DESCR);
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  security::Descriptor parsed;
  // 0 stands for an unreadable descriptor, since a readable one is never that short.
  if (!security::ReadDescriptor(pSecurityDescriptor, parsed)) return 0;
  const BYTE* bytes = static_cast<const BYTE*>(pSecurityDescriptor);
  WORD control;
  std::memcpy(&control, bytes + 2, 2);
  // This form has no field for its total length, so the size is that of the parsed descriptor
  // written out again.
  if (control & SE_SELF_RELATIVE) return static_cast<DWORD>(security::WriteSelfRelative(parsed).size());
  // The absolute form is scattered over several blocks, so their sizes are added up: the
  // structure, the owner and group SIDs, and the list. With a 16-byte owner, no group and a
  // 64-byte list that is the structure plus 80. AclSize covers the list's whole buffer, including
  // room not yet used.
  DWORD size = sizeof(SECURITY_DESCRIPTOR);
  size += static_cast<DWORD>(parsed.owner.size() + parsed.group.size());
  const auto* absolute = static_cast<const SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
  if (absolute->Dacl) size += absolute->Dacl->AclSize;
  return size;
}

BOOL InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
  // AclSize is a 16-bit field, hence the upper limit of 0xFFFF.
  if (!pAcl || nAclLength < sizeof(ACL) || nAclLength > 0xFFFF) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (dwAclRevision != ACL_REVISION && dwAclRevision != ACL_REVISION_DS) return Fail(ERROR_INVALID_PARAMETER);
  std::memset(pAcl, 0, sizeof(ACL));
  pAcl->AclRevision = static_cast<BYTE>(dwAclRevision);
  // Rounds down to a multiple of four: 103 bytes become 100. AddAce takes this as the end of the
  // buffer, so it must never exceed what the caller gave.
  pAcl->AclSize = static_cast<WORD>(nAclLength & ~3u);
  return Succeed();
}

namespace {

// Appends one entry: a 4-byte header, the 4-byte mask, then the SID. All checks come before the
// first write, so a failed call leaves the list as it was.
BOOL AddAce(PACL pAcl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID pSid) {
  if (!pAcl || (pAcl->AclRevision != ACL_REVISION && pAcl->AclRevision != ACL_REVISION_DS)) {
    return Fail(ERROR_INVALID_ACL);
  }
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS) return Fail(ERROR_REVISION_MISMATCH);
  if (flags & ~VALID_INHERIT_FLAGS) return Fail(ERROR_INVALID_FLAGS);
  if (!pSid || !IsValidSid(pSid)) return Fail(ERROR_INVALID_SID);
  // Find the end of the entries already there.
  BYTE* bytes = reinterpret_cast<BYTE*>(pAcl);
  size_t used = sizeof(ACL);
  // The list stores no offset of its free space, so the end is found by stepping over each entry's
  // AceSize.
  for (WORD i = 0; i < pAcl->AceCount; ++i) {
    ACE_HEADER header;
    std::memcpy(&header, bytes + used, sizeof header);
    // A size below the header's own, such as 0, would keep the walk on the spot, and one past
    // AclSize would lead it out of the buffer.
    if (header.AceSize < sizeof header || used + header.AceSize > pAcl->AclSize) return Fail(ERROR_INVALID_ACL);
    used += header.AceSize;
  }
  DWORD sidLength = GetLengthSid(pSid);
  // The Administrators SID is 16 bytes, so its entry takes 24. As the first entry, behind the
  // 8-byte list header, it fills bytes 8 to 31 and needs an AclSize of at least 32.
  size_t aceSize = 8 + sidLength;
  if (used + aceSize > pAcl->AclSize) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  ACE_HEADER header{type, static_cast<BYTE>(flags), static_cast<WORD>(aceSize)};
  std::memcpy(bytes + used, &header, sizeof header);
  std::memcpy(bytes + used + 4, &mask, 4);
  std::memcpy(bytes + used + 8, pSid, sidLength);
  // Counted last, once the entry is complete.
  ++pAcl->AceCount;
  return Succeed();
}

}  // namespace

// Passes no inheritance flags, so the entry holds for the object itself and is not handed down;
// the Ex variant lets the caller choose.
BOOL AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
  return AddAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, 0, AccessMask, pSid);
}

BOOL AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid) {
  return AddAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, AceFlags, AccessMask, pSid);
}

// The entry goes to the end like any other. Windows evaluates entries in order, so callers should
// add denials before the grants they are meant to override.
BOOL AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
  return AddAce(pAcl, dwAceRevision, ACCESS_DENIED_ACE_TYPE, 0, AccessMask, pSid);
}

// Looks only at the revision and the sub-authority count. It can't tell whether the memory behind
// the pointer is as long as that count implies. The last error is left alone.
BOOL IsValidSid(PSID pSid) {
  if (!pSid) return FALSE;
  const BYTE* bytes = static_cast<const BYTE*>(pSid);
  return bytes[0] == SID_REVISION && bytes[1] <= SID_MAX_SUB_AUTHORITIES;
}

// Eight fixed bytes plus four per sub-authority: S-1-5-32-544 has two, so 16. The count is used
// unchecked, so call IsValidSid first.
DWORD GetLengthSid(PSID pSid) {
  if (!pSid) return 0;
  return 8 + 4 * static_cast<const BYTE*>(pSid)[1];
}

BOOL EqualSid(PSID pSid1, PSID pSid2) {
  if (!IsValidSid(pSid1) || !IsValidSid(pSid2)) return Fail(ERROR_INVALID_SID);
  DWORD length = GetLengthSid(pSid1);
  // Different lengths already mean different SIDs, and stopping here keeps memcmp from reading
  // past the shorter one.
  if (length != GetLengthSid(pSid2)) {
    Succeed();
    return FALSE;
  }
  Succeed();
  return std::memcmp(pSid1, pSid2, length) == 0 ? TRUE : FALSE;
}

BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
  if (!IsValidSid(pSourceSid)) return Fail(ERROR_INVALID_SID);
  DWORD length = GetLengthSid(pSourceSid);
  // A larger destination is fine; bytes beyond the SID's length stay as they were.
  if (!pDestinationSid || nDestinationSidLength < length) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(pDestinationSid, pSourceSid, length);
  return Succeed();
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2, DWORD nSubAuthority3,
                              DWORD nSubAuthority4, DWORD nSubAuthority5, DWORD nSubAuthority6, DWORD nSubAuthority7,
                              PSID* pSid) {
  // The signature has room for eight sub-authorities, fewer than SID_MAX_SUB_AUTHORITIES allows,
  // so a higher count would read past subs.
  if (!pIdentifierAuthority || !pSid || nSubAuthorityCount > 8) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD subs[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                         nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
  size_t size = 8 + 4 * nSubAuthorityCount;
  BYTE* memory = static_cast<BYTE*>(AllocateLocal(size));
  if (!memory) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  memory[0] = SID_REVISION;
  memory[1] = nSubAuthorityCount;
  std::memcpy(memory + 2, pIdentifierAuthority->Value, 6);
  // Arguments beyond the count are ignored: with a count of 2, 8 bytes are copied into a 16-byte
  // SID.
  std::memcpy(memory + 8, subs, 4 * nSubAuthorityCount);
  *pSid = memory;
  return Succeed();
}

// For SIDs made by AllocateAndInitializeSid, which come from AllocateLocal. Returning null lets a
// caller clear its pointer in the same statement.
PVOID FreeSid(PSID pSid) {
  ReleaseLocal(pSid);
  return nullptr;
}

}  // extern "C"
