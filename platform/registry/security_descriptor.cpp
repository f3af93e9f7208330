/*
 * Converts security descriptors between the absolute layout, the self-relative layout and the SDDL
 * string form, and decides from them which rights a caller holds. The readers and ParseSddl fill a
 * Descriptor, which WriteSelfRelative and FormatSddl turn back into bytes or text. SIDs stay in
 * their binary form throughout, so comparing two accounts is a plain byte comparison. Check rests
 * on GrantedRights, which maps generic rights and walks the access list in order. InheritFrom
 * builds a child's descriptor from the parent's inheritable entries. The functions share only
 * constant tables, so they need no set-up or call order.
 */
#include "security_descriptor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

namespace trovix::platform::security {

namespace {

// Lays out a binary SID: revision, count of sub-authorities, a six-byte authority with the high
// byte first, then each sub-authority as four bytes in the machine's own order. Authority 5
// becomes 0 0 0 0 0 5, and {32, 544} gives a SID of 8 + 4 * 2 = 16 bytes.
Sid MakeSid(uint64_t authority, std::initializer_list<DWORD> subAuthorities) {
  Sid sid(8 + 4 * subAuthorities.size());
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(subAuthorities.size());
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
  size_t offset = 8;
  for (DWORD sub : subAuthorities) {
    std::memcpy(&sid[offset], &sub, 4);
    offset += 4;
  }
  return sid;
}

// Ties a two-letter SDDL account code to the parts MakeSid needs. The lists behind subs live as
// long as the namespace-scope table that holds them; an Alias built as a local and copied out
// would leave subs dangling.
struct Alias {
  const char* name;
  uint64_t authority;
  std::initializer_list<DWORD> subs;
};

// Used in both directions: ParseSidToken looks up the code and FormatSid looks up the SID, so a
// new row changes what is accepted and what is printed. BA stands for S-1-5-32-544 and SY for
// S-1-5-18.
const Alias kAliases[] = {
    {"WD", 1, {0}},          {"BA", 5, {32, 544}}, {"BU", 5, {32, 545}}, {"BG", 5, {32, 546}},
    {"PU", 5, {32, 547}},    {"BO", 5, {32, 551}}, {"SY", 5, {18}},      {"LS", 5, {19}},
    {"NS", 5, {20}},         {"AU", 5, {11}},      {"AN", 5, {7}},       {"IU", 5, {4}},
    {"NU", 5, {2}},          {"SU", 5, {6}},       {"CO", 3, {0}},       {"CG", 3, {1}},
};

struct RightName {
  const char* name;
  ACCESS_MASK mask;
};

// Whole sets first, so formatting prefers them.
const RightName kRightSets[] = {
    {"KA", 0xF003F}, {"KR", 0x20019}, {"KW", 0x20006}, {"FA", 0x1F01FF}, {"FR", 0x120089},
    {"FW", 0x120116}, {"FX", 0x1200A0},
};
// Each row is a single bit, and FormatRights emits names in this order. WD here means WRITE_DAC,
// while in kAliases the same letters name an account; the position of the field in the entry tells
// them apart.
const RightName kRightBits[] = {
    {"GA", GENERIC_ALL}, {"GR", GENERIC_READ}, {"GW", GENERIC_WRITE}, {"GX", GENERIC_EXECUTE},
    {"SD", DELETE},      {"RC", READ_CONTROL}, {"WD", WRITE_DAC},     {"WO", WRITE_OWNER},
    {"CC", 0x1},         {"DC", 0x2},          {"LC", 0x4},           {"SW", 0x8},
    {"RP", 0x10},        {"WP", 0x20},         {"DT", 0x40},          {"LO", 0x80},
    {"CR", 0x100},
};

struct FlagName {
  const char* name;
  BYTE flag;
};
// These codes may be run together in an entry's flags field, so each has to stay exactly two
// letters long: ParseAce cuts the field into pairs.
const FlagName kAceFlags[] = {
    {"OI", OBJECT_INHERIT_ACE}, {"CI", CONTAINER_INHERIT_ACE}, {"NP", NO_PROPAGATE_INHERIT_ACE},
    {"IO", INHERIT_ONLY_ACE},   {"ID", INHERITED_ACE},
};

// Reads a binary access list whose size must fit within `available`. A failure part way through
// leaves the entries read so far in `aces`, so callers have to discard the result when this
// returns false.
bool ReadAcl(const BYTE* data, size_t available, std::vector<Ace>& aces) {
  if (available < sizeof(ACL)) return false;
  ACL header;
  std::memcpy(&header, data, sizeof header);
  if (header.AclRevision != ACL_REVISION && header.AclRevision != ACL_REVISION_DS) return false;
  if (header.AclSize < sizeof(ACL) || header.AclSize > available) return false;
  size_t offset = sizeof(ACL);
  aces.clear();
  for (WORD i = 0; i < header.AceCount; ++i) {
    if (offset + sizeof(ACE_HEADER) > header.AclSize) return false;
    ACE_HEADER aceHeader;
    std::memcpy(&aceHeader, data + offset, sizeof aceHeader);
    // The lower bound guarantees that the offset moves forward on every round, and the upper bound
    // keeps the entry inside the list's declared size, even where the buffer is longer.
    if (aceHeader.AceSize < sizeof(ACE_HEADER) || offset + aceHeader.AceSize > header.AclSize) return false;
    if (aceHeader.AceType == ACCESS_ALLOWED_ACE_TYPE || aceHeader.AceType == ACCESS_DENIED_ACE_TYPE) {
      // An allow or deny entry has a 4-byte header, a 4-byte mask at offset 4 and a SID at offset
      // 8. The smallest SID takes 8 bytes, hence the minimum of 16.
      if (aceHeader.AceSize < 8 + 8) return false;
      Ace ace;
      ace.type = aceHeader.AceType;
      ace.flags = aceHeader.AceFlags;
      std::memcpy(&ace.mask, data + offset + 4, 4);
      if (!ReadSid(data + offset + 8, aceHeader.AceSize - 8, ace.sid)) return false;
      aces.push_back(std::move(ace));
    }
    // Entries of other kinds (audit, object entries) take no part in our checks.
    offset += aceHeader.AceSize;
  }
  return true;
}

// Appends the list to `out` in the layout ReadAcl expects, computing the total first because the
// header precedes the entries. Sizes and the count are stored in 16 bits, so the list must not
// exceed 65535 bytes; ParseSddl refuses text that would.
void AppendAcl(std::vector<BYTE>& out, const std::vector<Ace>& aces) {
  size_t start = out.size();
  size_t size = sizeof(ACL);
  for (const Ace& ace : aces) size += 8 + ace.sid.size();
  ACL header{ACL_REVISION, 0, static_cast<WORD>(size), static_cast<WORD>(aces.size()), 0};
  out.resize(start + sizeof header);
  std::memcpy(&out[start], &header, sizeof header);
  for (const Ace& ace : aces) {
    ACE_HEADER aceHeader{ace.type, ace.flags, static_cast<WORD>(8 + ace.sid.size())};
    size_t at = out.size();
    out.resize(at + 8);
    std::memcpy(&out[at], &aceHeader, 4);
    std::memcpy(&out[at + 4], &ace.mask, 4);
    out.insert(out.end(), ace.sid.begin(), ace.sid.end());
  }
}

// The cast to unsigned char matters: std::isspace is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
void SkipBlanks(std::string_view text, size_t& at) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
}

// Accepts either a numeric SID or an alias. Anything starting with "S-" is treated as numeric and
// never falls back to the aliases, so a malformed one gives ERROR_INVALID_SID, while an unknown
// code gives ERROR_NONE_MAPPED. Aliases are matched with their exact case. On success `error` is
// not touched.
bool ParseSidToken(std::string_view token, Sid& sid, DWORD* error) {
  if (token.size() >= 2 && (token[0] == 'S' || token[0] == 's') && token[1] == '-') {
    if (SidFromString(token, sid)) return true;
    *error = ERROR_INVALID_SID;
    return false;
  }
  for (const Alias& alias : kAliases) {
    if (token == alias.name) {
      sid = MakeSid(alias.authority, alias.subs);
      return true;
    }
  }
  *error = ERROR_NONE_MAPPED;
  return false;
}

// Takes either a hexadecimal mask such as 0x20019 or a run of two-letter codes whose masks are
// combined, so "CCDC" gives 0x1 | 0x2 = 0x3. Empty text is valid and yields a mask of 0.
bool ParseRights(std::string_view text, ACCESS_MASK& mask) {
  mask = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
      char c = text[i];
      int digit = std::isdigit(static_cast<unsigned char>(c))            ? c - '0'
                  : (c >= 'a' && c <= 'f')                               ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                               ? c - 'A' + 10
                                                                         : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
      // Checked after each digit, so the 64-bit accumulator cannot overflow however long the text
      // is, and leading zeros do no harm.
      if (value > 0xFFFFFFFFull) return false;
    }
    mask = static_cast<ACCESS_MASK>(value);
    return true;
  }
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    std::string_view code = text.substr(i, 2);
    bool found = false;
    for (const RightName& right : kRightSets) {
      if (code == right.name) { mask |= right.mask; found = true; break; }
    }
    if (!found) {
      for (const RightName& right : kRightBits) {
        if (code == right.name) { mask |= right.mask; found = true; break; }
      }
    }
    if (!found) return false;
  }
  return true;
}

// Parses the text between the parentheses of one entry: type, flags, rights, two object fields
// that must be empty, and the account. For example "A;CI;KA;;;BA" allows 0xF003F to BA with
// CONTAINER_INHERIT_ACE set.
bool ParseAce(std::string_view body, Ace& ace, DWORD* error) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the final field just
  // as a semicolon would. Empty fields are kept, which is what makes the count of six reliable.
  for (size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == ';') {
      fields.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  *error = ERROR_INVALID_PARAMETER;
  if (fields.size() != 6) return false;
  if (fields[0] == "A") ace.type = ACCESS_ALLOWED_ACE_TYPE;
  else if (fields[0] == "D") ace.type = ACCESS_DENIED_ACE_TYPE;
  else return false;
  std::string_view flags = fields[1];
  if (flags.size() % 2 != 0) return false;
  ace.flags = 0;
  for (size_t i = 0; i < flags.size(); i += 2) {
    bool found = false;
    for (const FlagName& flag : kAceFlags) {
      if (flags.substr(i, 2) == flag.name) { ace.flags |= flag.flag; found = true; }
    }
    if (!found) return false;
  }
  if (!ParseRights(fields[2], ace.mask)) return false;
  if (!fields[3].empty() || !fields[4].empty()) return false;  // object entries are not used on keys
  return ParseSidToken(fields[5], ace.sid, error);
}

// Looks for an exact match with a whole set, then spells the mask out bit by bit: 0x20019 gives
// "KR" and 0x3 gives "CCDC".
std::string FormatRights(ACCESS_MASK mask) {
  for (const RightName& right : kRightSets) {
    if (mask == right.mask) return right.name;
  }
  std::string out;
  ACCESS_MASK rest = mask;
  for (const RightName& right : kRightBits) {
    if ((rest & right.mask) == right.mask) {
      out += right.name;
      rest &= ~right.mask;
    }
  }
  // If any bit has no name, the whole mask is written in hexadecimal rather than a partial list of
  // names, so 0x203 becomes "0x203". A mask of 0 becomes "0x0". ParseRights reads both back
  // unchanged.
  if (rest != 0 || out.empty()) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", mask);
    return hex;
  }
  return out;
}

std::string FormatSid(const Sid& sid) {
  for (const Alias& alias : kAliases) {
    if (sid == MakeSid(alias.authority, alias.subs)) return alias.name;
  }
  return SidToString(sid);
}

bool Holds(const std::vector<Sid>& sids, const Sid& sid) {
  return std::find(sids.begin(), sids.end(), sid) != sids.end();
}

}  // namespace

Sid WorldSid() { return MakeSid(1, {0}); }
Sid AdministratorsSid() { return MakeSid(5, {32, 544}); }
Sid UsersSid() { return MakeSid(5, {32, 545}); }
Sid SystemSid() { return MakeSid(5, {18}); }
Sid CreatorOwnerSid() { return MakeSid(3, {0}); }
// Authority 22 is the one Samba uses for Unix accounts. The first sub-authority, 1 for users and 2
// for groups, keeps uid 1000 (S-1-22-1-1000) distinct from gid 1000 (S-1-22-2-1000).
Sid UnixUserSid(uint32_t uid) { return MakeSid(22, {1, uid}); }
Sid UnixGroupSid(uint32_t gid) { return MakeSid(22, {2, gid}); }

// Needs 8 bytes before it looks at the count, then copies exactly the length that count implies,
// so trailing bytes are ignored. `sid` is left unchanged on failure.
bool ReadSid(const BYTE* data, size_t available, Sid& sid) {
  if (available < 8) return false;
  if (data[0] != SID_REVISION || data[1] > SID_MAX_SUB_AUTHORITIES) return false;
  size_t size = 8 + 4 * static_cast<size_t>(data[1]);
  if (size > available) return false;
  sid.assign(data, data + size);
  return true;
}

// Gives the decimal "S-1-..." form, or an empty string for a SID shorter than its fixed 8-byte
// part. The loop is bounded by both the stored count and the real size, so a vector that disagrees
// with its own count is not read past its end.
std::string SidToString(const Sid& sid) {
  if (sid.size() < 8) return {};
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
  std::string out = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  for (size_t i = 0; i < sid[1] && 8 + 4 * i + 4 <= sid.size(); ++i) {
    DWORD sub;
    std::memcpy(&sub, &sid[8 + 4 * i], 4);
    out += "-" + std::to_string(sub);
  }
  return out;
}

// Parses decimal numbers separated by dashes and requires the whole text to be consumed, so a
// trailing dash or a hexadecimal authority is refused. "S-1-5" is accepted, with no
// sub-authorities. `sid` may already be partly written when a sub-authority turns out too large.
bool SidFromString(std::string_view text, Sid& sid) {
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return false;
  std::vector<uint64_t> numbers;
  size_t at = 2;
  while (true) {
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return false;
    uint64_t value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      value = value * 10 + (text[at] - '0');
      // The limit is 48 bits, the width of the authority field. Sub-authorities have only 32 bits
      // and get their tighter check below, once the position of each number is known.
      if (value > 0xFFFFFFFFFFFFull) return false;
      ++at;
    }
    numbers.push_back(value);
    if (at == text.size()) break;
    if (text[at] != '-') return false;
    ++at;
  }
  // The list includes the revision and the authority, so the number of sub-authorities is the size
  // minus 2.
  if (numbers.size() < 2 || numbers[0] != SID_REVISION || numbers.size() - 2 > SID_MAX_SUB_AUTHORITIES) return false;
  sid.assign(8 + 4 * (numbers.size() - 2), 0);
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(numbers.size() - 2);
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(numbers[1] >> (8 * (5 - i)));
  for (size_t i = 2; i < numbers.size(); ++i) {
    if (numbers[i] > 0xFFFFFFFFull) return false;
    DWORD sub = static_cast<DWORD>(numbers[i]);
    std::memcpy(&sid[8 + 4 * (i - 2)], &sub, 4);
  }
  return true;
}

bool ReadDescriptor(const void* descriptor, Descriptor& out) {
  if (!descriptor) return false;
  const BYTE* bytes = static_cast<const BYTE*>(descriptor);
  if (bytes[0] != SECURITY_DESCRIPTOR_REVISION) return false;
  WORD control;
  // The control word sits at offset 2 in both layouts, so it can be read before it is known which
  // one this is.
  std::memcpy(&control, bytes + 2, 2);
  if (control & SE_SELF_RELATIVE) {
    // Unknown size: the parts' own headers bound every read.
    return ReadSelfRelative(bytes, std::numeric_limits<uint32_t>::max(), out);
  }
  SECURITY_DESCRIPTOR absolute;
  std::memcpy(&absolute, descriptor, sizeof absolute);
  out = Descriptor{};
  out.control = absolute.Control & ~SE_SELF_RELATIVE;
  // The longest possible SID, 8 + 4 * 15 = 68 bytes. An absolute descriptor holds bare pointers
  // without lengths, so this serves as the limit and the SID's own count decides how much is
  // copied.
  constexpr size_t kUnbounded = 8 + 4 * SID_MAX_SUB_AUTHORITIES;
  if (absolute.Owner && !ReadSid(static_cast<const BYTE*>(absolute.Owner), kUnbounded, out.owner)) return false;
  if (absolute.Group && !ReadSid(static_cast<const BYTE*>(absolute.Group), kUnbounded, out.group)) return false;
  if (absolute.Control & SE_DACL_PRESENT) {
    out.daclPresent = true;
    if (!absolute.Dacl) {
      out.daclNull = true;
    } else {
      const BYTE* acl = reinterpret_cast<const BYTE*>(absolute.Dacl);
      // The list's declared size, at offset 2 of its header, is passed as the available length, so
      // ReadAcl holds the entries to that size.
      WORD size;
      std::memcpy(&size, acl + 2, 2);
      if (!ReadAcl(acl, size, out.dacl)) return false;
    }
  }
  return true;
}

bool ReadSelfRelative(const BYTE* data, size_t size, Descriptor& out) {
  if (!data || size < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return false;
  SECURITY_DESCRIPTOR_RELATIVE header;
  std::memcpy(&header, data, sizeof header);
  if (header.Revision != SECURITY_DESCRIPTOR_REVISION || !(header.Control & SE_SELF_RELATIVE)) return false;
  out = Descriptor{};
  out.control = header.Control & ~SE_SELF_RELATIVE;
  // Turns a stored offset into a pointer and the number of bytes left after it. Offsets that point
  // into the header or beyond the buffer give null. An offset of 0 means the part is absent and is
  // handled before the call.
  auto part = [&](DWORD offset, size_t& available) -> const BYTE* {
    if (offset < sizeof header || offset >= size) return nullptr;
    available = size - offset;
    return data + offset;
  };
  size_t available = 0;
  if (header.Owner) {
    const BYTE* at = part(header.Owner, available);
    if (!at || !ReadSid(at, available, out.owner)) return false;
  }
  if (header.Group) {
    const BYTE* at = part(header.Group, available);
    if (!at || !ReadSid(at, available, out.group)) return false;
  }
  if (header.Control & SE_DACL_PRESENT) {
    out.daclPresent = true;
    // Present with offset 0 is a null list, which grants everything. A list with zero entries is a
    // different case and grants nothing beyond the owner's rights.
    if (!header.Dacl) {
      out.daclNull = true;
    } else {
      const BYTE* at = part(header.Dacl, available);
      if (!at || !ReadAcl(at, available, out.dacl)) return false;
    }
  }
  return true;
}

// Writes the header, then owner, group and access list one after another, recording each offset
// just before its part is appended. With owner SY (12 bytes) and group BA (16 bytes), the owner
// lands at 20, the group at 32 and the list at 48.
std::vector<BYTE> WriteSelfRelative(const Descriptor& descriptor) {
  std::vector<BYTE> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE));
  SECURITY_DESCRIPTOR_RELATIVE header{};
  header.Revision = SECURITY_DESCRIPTOR_REVISION;
  // The readers copy the presence bits into `control`, where they may no longer match the fields.
  // They are cleared here and the access list bit is set again from daclPresent, so the field
  // decides. No system list is written, so its bit must stay off.
  header.Control = static_cast<WORD>((descriptor.control & ~(SE_DACL_PRESENT | SE_SACL_PRESENT)) | SE_SELF_RELATIVE);
  if (!descriptor.owner.empty()) {
    header.Owner = static_cast<DWORD>(out.size());
    out.insert(out.end(), descriptor.owner.begin(), descriptor.owner.end());
  }
  if (!descriptor.group.empty()) {
    header.Group = static_cast<DWORD>(out.size());
    out.insert(out.end(), descriptor.group.begin(), descriptor.group.end());
  }
  if (descriptor.daclPresent) {
    header.Control |= SE_DACL_PRESENT;
    if (!descriptor.daclNull) {
      header.Dacl = static_cast<DWORD>(out.size());
      AppendAcl(out, descriptor.dacl);
    }
  }
  // The header goes in last because its offsets and control bits are complete only now. Copying
  // through out.data() also avoids a pointer that earlier growth of the vector could have
  // invalidated.
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

// Reads the O:, G: and D: parts in any order, each at most once. Empty or blank text succeeds and
// gives a descriptor with no parts. `error` may be null; it holds ERROR_INVALID_PARAMETER until a
// more specific cause or success replaces it. On failure `out` may be partly filled.
bool ParseSddl(std::string_view text, Descriptor& out, DWORD* error) {
  out = Descriptor{};
  DWORD ignored;
  if (!error) error = &ignored;
  *error = ERROR_INVALID_PARAMETER;
  size_t at = 0;
  bool seenOwner = false, seenGroup = false, seenDacl = false;
  SkipBlanks(text, at);
  while (at < text.size()) {
    if (at + 1 >= text.size() || text[at + 1] != ':') return false;
    char part = text[at];
    at += 2;
    SkipBlanks(text, at);
    if (part == 'O' || part == 'G') {
      if ((part == 'O' && seenOwner) || (part == 'G' && seenGroup)) return false;
      size_t end = at;
      // Parts may follow each other without a blank, so the account ends at a part letter followed
      // by a colon. In "O:BAG:SY" the scan passes B and A, then stops at G because a colon comes
      // next, leaving "BA".
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
             !(end + 1 < text.size() && text[end + 1] == ':' && std::string_view("OGDS").find(text[end]) !=
                                                                     std::string_view::npos)) {
        ++end;
      }
      Sid sid;
      if (!ParseSidToken(text.substr(at, end - at), sid, error)) return false;
      (part == 'O' ? out.owner : out.group) = std::move(sid);
      (part == 'O' ? seenOwner : seenGroup) = true;
      at = end;
    } else if (part == 'D') {
      if (seenDacl) return false;
      seenDacl = true;
      out.daclPresent = true;
      // Flags before the first entry.
      while (at < text.size() && text[at] != '(') {
        if (text.substr(at, 17) == "NO_ACCESS_CONTROL") { out.daclNull = true; at += 17; }
        else if (text.substr(at, 2) == "AI") { out.control |= SE_DACL_AUTO_INHERITED; at += 2; }
        else if (text.substr(at, 2) == "AR") { out.control |= SE_DACL_AUTO_INHERIT_REQ; at += 2; }
        else if (text[at] == 'P') { out.control |= SE_DACL_PROTECTED; at += 1; }
        else break;
      }
      SkipBlanks(text, at);
      while (at < text.size() && text[at] == '(') {
        size_t close = text.find(')', at);
        if (close == std::string_view::npos) return false;
        Ace ace;
        if (!ParseAce(text.substr(at + 1, close - at - 1), ace, error)) return false;
        if (out.daclNull) { *error = ERROR_INVALID_PARAMETER; return false; }
        out.dacl.push_back(std::move(ace));
        at = close + 1;
        SkipBlanks(text, at);
      }
      // Keeps the list within the 16-bit size field that AppendAcl writes. An entry for WD takes 8
      // + 12 = 20 bytes, so at most 3276 of them fit after the 8-byte header.
      size_t aclSize = sizeof(ACL);
      for (const Ace& ace : out.dacl) aclSize += 8 + ace.sid.size();
      if (aclSize > 0xFFFF) return false;
    } else {
      return false;  // system access lists are not kept
    }
    SkipBlanks(text, at);
  }
  *error = ERROR_SUCCESS;
  return true;
}

// Writes only the parts that are both requested and set, in a form ParseSddl reads. An empty
// access list still prints "D:", which keeps it distinct from an absent one.
std::string FormatSddl(const Descriptor& descriptor, SECURITY_INFORMATION parts) {
  std::string out;
  if ((parts & OWNER_SECURITY_INFORMATION) && !descriptor.owner.empty()) out += "O:" + FormatSid(descriptor.owner);
  if ((parts & GROUP_SECURITY_INFORMATION) && !descriptor.group.empty()) out += "G:" + FormatSid(descriptor.group);
  if ((parts & DACL_SECURITY_INFORMATION) && descriptor.daclPresent) {
    out += "D:";
    if (descriptor.control & SE_DACL_PROTECTED) out += "P";
    if (descriptor.control & SE_DACL_AUTO_INHERIT_REQ) out += "AR";
    if (descriptor.control & SE_DACL_AUTO_INHERITED) out += "AI";
    if (descriptor.daclNull) out += "NO_ACCESS_CONTROL";
    for (const Ace& ace : descriptor.dacl) {
      out += ace.type == ACCESS_DENIED_ACE_TYPE ? "(D;" : "(A;";
      for (const FlagName& flag : kAceFlags) {
        if (ace.flags & flag.flag) out += flag.name;
      }
      out += ";" + FormatRights(ace.mask) + ";;;" + FormatSid(ace.sid) + ")";
    }
  }
  return out;
}

// Replaces each generic bit by the object type's specific rights and leaves other bits alone. If
// GenericRead is 0x20019, then GENERIC_READ | 0x2 becomes 0x2001B.
ACCESS_MASK MapGenericRights(ACCESS_MASK mask, const GENERIC_MAPPING& mapping) {
  ACCESS_MASK out = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (mask & GENERIC_READ) out |= mapping.GenericRead;
  if (mask & GENERIC_WRITE) out |= mapping.GenericWrite;
  if (mask & GENERIC_EXECUTE) out |= mapping.GenericExecute;
  if (mask & GENERIC_ALL) out |= mapping.GenericAll;
  return out;
}

ACCESS_MASK GrantedRights(const Descriptor& descriptor, const GENERIC_MAPPING& mapping,
                          const CallerIdentity& identity) {
  const ACCESS_MASK everything = mapping.GenericAll | STANDARD_RIGHTS_ALL;
  // A missing or null list places no restriction. An empty list passes this test and goes through
  // the loop below, which then adds nothing.
  if (!descriptor.daclPresent || descriptor.daclNull) return everything;
  std::vector<Sid> sids;
  for (auto& sid : CallerSids(identity)) sids.push_back(std::move(sid));
  ACCESS_MASK allowed = 0, denied = 0;
  // Added before the list is walked, so a deny entry cannot take these rights from the owner, who
  // can therefore always repair the list.
  if (!descriptor.owner.empty() && Holds(sids, descriptor.owner)) allowed |= READ_CONTROL | WRITE_DAC;
  // In order: a right denied before it is allowed stays denied.
  for (const Ace& ace : descriptor.dacl) {
    // Such an entry exists only to be passed on to children; InheritFrom clears the flag in the
    // child's copy, where the entry then takes effect.
    if (ace.flags & INHERIT_ONLY_ACE) continue;
    if (!Holds(sids, ace.sid)) continue;
    ACCESS_MASK mask = MapGenericRights(ace.mask, mapping);
    // Each entry settles only the bits that no earlier entry has decided. Deny 0x2 followed by
    // allow 0x3 leaves 0x1, while the reverse order leaves 0x3.
    if (ace.type == ACCESS_DENIED_ACE_TYPE) denied |= mask & ~allowed;
    else allowed |= mask & ~denied;
  }
  return allowed & everything;
}

// Compares after mapping, so callers may ask for generic rights. Asking for no rights at all
// succeeds even when nothing is held. `granted` may be null and is written only on success.
bool Check(const Descriptor& descriptor, ACCESS_MASK wanted, const GENERIC_MAPPING& mapping,
           const CallerIdentity& identity, ACCESS_MASK* granted) {
  ACCESS_MASK held = GrantedRights(descriptor, mapping, identity);
  ACCESS_MASK mapped = MapGenericRights(wanted, mapping);
  bool maximum = (mapped & MAXIMUM_ALLOWED) != 0;
  // MAXIMUM_ALLOWED is a request, not a right that can be held, so it has to be removed before the
  // comparison. Rights named alongside it must still all be held.
  mapped &= ~MAXIMUM_ALLOWED;
  if ((held & mapped) != mapped) return false;
  if (maximum && held == 0) return false;
  if (granted) *granted = maximum ? (held | mapped) : mapped;
  return true;
}

Sid CreatorOwner(const CallerIdentity& creator) {
  return IsAdministrator(creator) ? AdministratorsSid() : UnixUserSid(creator.uid);
}

// Picks the owner first, because inherited entries for the creator owner need it. Owner, group and
// access list are chosen independently, so an explicit descriptor with only an owner still gets
// the parent's entries.
Descriptor InheritFrom(const Descriptor& parent, const Descriptor* explicitDescriptor, const Descriptor& fallback,
                       const CallerIdentity& creator) {
  Descriptor out;
  out.owner = explicitDescriptor && !explicitDescriptor->owner.empty() ? explicitDescriptor->owner
                                                                       : CreatorOwner(creator);
  out.group = explicitDescriptor && !explicitDescriptor->group.empty() ? explicitDescriptor->group
                                                                       : UnixGroupSid(creator.gid);
  std::vector<Ace> inherited;
  if (parent.daclPresent && !parent.daclNull) {
    for (const Ace& ace : parent.dacl) {
      if (!(ace.flags & CONTAINER_INHERIT_ACE)) continue;
      Ace child = ace;
      child.flags &= ~INHERIT_ONLY_ACE;
      // An entry marked not to propagate applies to this child but loses its inheritance flags, so
      // it goes no further. VALID_INHERIT_FLAGS also covers INHERITED_ACE, which is why that flag
      // is set afterwards: CI with NP (0x06) ends as 0x10, and CI with IO (0x0A) ends as 0x12.
      if (ace.flags & NO_PROPAGATE_INHERIT_ACE) child.flags &= ~VALID_INHERIT_FLAGS;
      child.flags |= INHERITED_ACE;
      // The creator owner SID is a placeholder; the child's entry names its actual owner,
      // including one taken from the explicit descriptor.
      if (child.sid == CreatorOwnerSid()) child.sid = out.owner;
      inherited.push_back(std::move(child));
    }
  }
  // An access list given at creation is taken as it is; only without one do the
  // parent's inheritable entries apply.
  if (explicitDescriptor && explicitDescriptor->daclPresent) {
    out.daclPresent = true;
    out.control = explicitDescriptor->control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
    out.daclNull = explicitDescriptor->daclNull;
    out.dacl = explicitDescriptor->dacl;
    return out;
  }
  // Always marked present, because GrantedRights would treat an absent list as full access for
  // everyone. The fallback's entries and null state count only when the parent passes nothing on,
  // which includes a parent whose list is absent or null.
  out.daclPresent = true;
  out.dacl = inherited.empty() ? fallback.dacl : inherited;
  out.daclNull = inherited.empty() && fallback.daclNull;
  return out;
}

}  // namespace trovix::platform::security
