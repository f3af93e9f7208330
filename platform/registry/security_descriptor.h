// In-memory form of security descriptors: parsing from and writing to the
// binary layouts, the string form, inheritance and the access check.
#pragma once

#include <platform/identity.h>
#include <platform/security.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trovix::platform::security {

using Sid = std::vector<BYTE>;

struct Ace {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  Sid sid;
};

struct Descriptor {
  WORD control = 0;  // SE_SELF_RELATIVE is never kept here
  Sid owner;         // empty: none
  Sid group;
  bool daclPresent = false;
  bool daclNull = false;  // present but without a list: everyone gets everything
  std::vector<Ace> dacl;
};

// Well-known identifiers.
Sid WorldSid();
Sid AdministratorsSid();
Sid UsersSid();
Sid SystemSid();
Sid CreatorOwnerSid();
Sid UnixUserSid(uint32_t uid);
Sid UnixGroupSid(uint32_t gid);

// A SID read from at most `available` bytes; false when it does not fit or is malformed.
bool ReadSid(const BYTE* data, size_t available, Sid& sid);
std::string SidToString(const Sid& sid);
bool SidFromString(std::string_view text, Sid& sid);

// Reads a descriptor the caller built (absolute or self-relative), trusting its
// pointers and sizes the way the calls that take one do.
bool ReadDescriptor(const void* descriptor, Descriptor& out);
// Reads a stored self-relative descriptor of `size` bytes; every offset and
// size is checked against the buffer.
bool ReadSelfRelative(const BYTE* data, size_t size, Descriptor& out);
std::vector<BYTE> WriteSelfRelative(const Descriptor& descriptor);

// The string form. Errors: ERROR_INVALID_PARAMETER for bad syntax, ERROR_NONE_MAPPED
// for an account alias that is not known.
bool ParseSddl(std::string_view text, Descriptor& out, DWORD* error);
std::string FormatSddl(const Descriptor& descriptor, SECURITY_INFORMATION parts);

ACCESS_MASK MapGenericRights(ACCESS_MASK mask, const GENERIC_MAPPING& mapping);
// The rights a caller holds on an object with this descriptor (generic rights in
// the entries mapped; the owner always holds READ_CONTROL and WRITE_DAC).
ACCESS_MASK GrantedRights(const Descriptor& descriptor, const GENERIC_MAPPING& mapping,
                          const CallerIdentity& identity);
// True when every wanted right is held; MAXIMUM_ALLOWED asks for whatever is held
// (and fails only when nothing is).
bool Check(const Descriptor& descriptor, ACCESS_MASK wanted, const GENERIC_MAPPING& mapping,
           const CallerIdentity& identity, ACCESS_MASK* granted);

// The descriptor of a new child object: the explicit descriptor's parts where
// given, else the parent's inheritable entries, else `fallback`.
Descriptor InheritFrom(const Descriptor& parent, const Descriptor* explicitDescriptor, const Descriptor& fallback,
                       const CallerIdentity& creator);

// Owner of objects a caller creates: Administrators for administrators, else the user.
Sid CreatorOwner(const CallerIdentity& creator);

}  // namespace trovix::platform::security
