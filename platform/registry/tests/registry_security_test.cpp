/*
 * Checks who may reach a registry key, from the descriptor text up to the opened handle. The
 * descriptor tests convert strings to binary form and pass the result with a caller's identity to
 * AccessCheckDescriptor, without touching a key. The KeySecurityTest cases create keys as the
 * process itself, then open them again under an Impersonation, so the process has to count as an
 * administrator. The account and token tests ask the same questions through the Win32 calls for
 * names, memberships and privileges. TROVIX_ADMIN_GROUP is state of the whole process, so the
 * tests that change it put the old value back at their end.
 */
#include <platform/identity.h>
#include <platform/kernel.h>
#include <platform/registry.h>
#include <platform/security.h>
#include <testsupport/system_root.h>

#include "registry_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <strings.h>
#include <thread>
#include <unistd.h>

using namespace trovix::platform;
using trovix::test::KeyHandle;
using trovix::test::SetDword;

namespace {

// Turns the generic rights in an entry into key rights before the comparison: GR becomes KEY_READ,
// which is why "D:(A;;GR;;;WD)" can answer a request for KEY_QUERY_VALUE.
constexpr GENERIC_MAPPING kKeyMapping{KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};

// A descriptor made from its string form, released at the end of the scope.
class StringDescriptor {
 public:
  explicit StringDescriptor(const char* text) {
    // The result is kept rather than asserted because a constructor cannot use ASSERT; tests check
    // ok() before they rely on get().
    ok_ = ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &descriptor_, &size_);
  }
  // The conversion allocates the descriptor for LocalFree, which accepts null, so a failed
  // conversion needs no special case.
  ~StringDescriptor() { LocalFree(descriptor_); }
  bool ok() const { return ok_; }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }
  ULONG size() const { return size_; }

 private:
  BOOL ok_ = FALSE;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  ULONG size_ = 0;
};

std::string ToText(PSECURITY_DESCRIPTOR descriptor) {
  LPSTR text = nullptr;
  // Only the owner and the access list are asked for, so a group in the descriptor would not show
  // up in the text being compared.
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
    // A text that matches no expected string makes the caller's comparison fail and shows why.
    return "<invalid>";
  }
  std::string result = text;
  LocalFree(text);
  return result;
}

// The number 54321 ties this identity to the cases below: S-1-22-1-54321 is its user SID and
// S-1-22-2-54321 its group SID.
CallerIdentity OrdinaryUser() {
  CallerIdentity identity;
  identity.uid = 54321;
  identity.gid = 54321;
  return identity;
}

// Acts as another identity on this thread for the life of the object.
class Impersonation {
 public:
  // Tying the change to a scope also ends it when a failed ASSERT leaves the test early, so the
  // identity cannot leak into the next test on this thread.
  explicit Impersonation(const CallerIdentity& identity) { ImpersonateIdentity(identity); }
  ~Impersonation() { RevertIdentity(); }
};

TEST(SecurityDescriptorTest, StringFormRoundTrips) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // The canonical form drops the spaces between entries and prefers names to numbers, so 0x1f01ff
  // comes back as FA. The owner, the P flag and the order of entries must survive. "D:" and
  // "D:NO_ACCESS_CONTROL" must stay distinct, since one admits nobody and the other everybody.
  const Case cases[] = {
      {"D:(A;OICI;KR;;;WD) (A;OICI;KA;;;BU) (A;OICI;KA;;;BA)", "D:(A;OICI;KR;;;WD)(A;OICI;KA;;;BU)(A;OICI;KA;;;BA)"},
      {"D:(A;OICI;KR;;;WD) (A;OICI;KA;;;BA)", "D:(A;OICI;KR;;;WD)(A;OICI;KA;;;BA)"},
      {"O:BAD:(A;OICI;GR;;;WD) (A;OICI;GRGX;;;BU) (A;OICI;GA;;;BA)",
       "O:BAD:(A;OICI;GR;;;WD)(A;OICI;GRGX;;;BU)(A;OICI;GA;;;BA)"},
      {"O:SYD:P(D;;SD;;;S-1-22-1-1000)(A;;0x1f01ff;;;SY)", "O:SYD:P(D;;SD;;;S-1-22-1-1000)(A;;FA;;;SY)"},
      {"D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL"},
      {"D:", "D:"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.text);
    StringDescriptor descriptor(entry.text);
    ASSERT_TRUE(descriptor.ok());
    EXPECT_TRUE(IsValidSecurityDescriptor(descriptor.get()));
    // The length worked out from the descriptor's contents has to agree with the size the
    // conversion reported.
    EXPECT_EQ(GetSecurityDescriptorLength(descriptor.get()), descriptor.size());
    EXPECT_EQ(ToText(descriptor.get()), entry.canonical);
  }
}

TEST(SecurityDescriptorTest, BadStringsAreRefused) {
  struct Case {
    const char* text;
    DWORD error;
  };
  // The error tells the kinds of mistake apart. XX is well placed but names no account, so it
  // gives ERROR_NONE_MAPPED; S-1-x starts like a SID and breaks off, so it gives
  // ERROR_INVALID_SID. Wrong field counts, unknown types, flags or rights, a missing bracket and a
  // second owner all give ERROR_INVALID_PARAMETER.
  const Case cases[] = {
      {"D:(A;OICI;KR;;;XX)", ERROR_NONE_MAPPED},   {"D:(A;OICI;KR;;WD)", ERROR_INVALID_PARAMETER},
      {"D:(Q;;KR;;;WD)", ERROR_INVALID_PARAMETER}, {"D:(A;ZZ;KR;;;WD)", ERROR_INVALID_PARAMETER},
      {"D:(A;;QQ;;;WD)", ERROR_INVALID_PARAMETER}, {"D:(A;;KR;;;WD", ERROR_INVALID_PARAMETER},
      {"X:(A;;KR;;;WD)", ERROR_INVALID_PARAMETER}, {"D:(A;;KR;;;S-1-x)", ERROR_INVALID_SID},
      {"O:BAO:SY", ERROR_INVALID_PARAMETER},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.text);
    // Declared afresh for each case, so the null check below speaks for this call alone.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_FALSE(
        ConvertStringSecurityDescriptorToSecurityDescriptorA(entry.text, SDDL_REVISION_1, &descriptor, nullptr));
    EXPECT_EQ(descriptor, nullptr);
    EXPECT_EQ(GetLastError(), entry.error);
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // "D:" converts under SDDL_REVISION_1 in the round-trip test, so only the revision 2 can be the
  // reason for this refusal.
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:", 2, &descriptor, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
}

TEST(SecurityDescriptorTest, EntriesApplyInOrder) {
  CallerIdentity user = OrdinaryUser();
  struct Case {
    const char* text;
    ACCESS_MASK wanted;
    bool allowed;
  };
  // For each right, the first entry that matches the caller and mentions it decides. With the
  // denial of S-1-22-1-54321 ahead of the grant to WD, KEY_READ is refused; with the two swapped,
  // the grant has settled it before the denial is reached. A right that no entry grants is
  // refused, as with KEY_SET_VALUE against KR. MAXIMUM_ALLOWED succeeds when there is something to
  // grant, so it passes with GR and fails with an empty list.
  const Case cases[] = {
      {"D:(A;;KA;;;WD)", KEY_ALL_ACCESS, true},
      {"D:(A;;KA;;;BA)", KEY_READ, false},
      {"D:(A;;KR;;;BU)", KEY_READ, true},
      {"D:(A;;KR;;;BU)", KEY_SET_VALUE, false},
      {"D:(D;;KA;;;S-1-22-1-54321)(A;;KA;;;WD)", KEY_READ, false},
      {"D:(A;;KA;;;WD)(D;;KA;;;S-1-22-1-54321)", KEY_READ, true},  // allowed before the denial
      {"D:(A;;KA;;;S-1-22-2-54321)", KEY_WRITE, true},
      {"D:(A;IO;KA;;;WD)", KEY_READ, false},  // inherit-only entries do not apply here
      {"D:", KEY_READ, false},
      {"D:NO_ACCESS_CONTROL", KEY_ALL_ACCESS, true},
      {"D:(A;;GR;;;WD)", KEY_QUERY_VALUE, true},
      {"D:(A;;GR;;;WD)", MAXIMUM_ALLOWED, true},
      {"D:", MAXIMUM_ALLOWED, false},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.text);
    StringDescriptor descriptor(entry.text);
    ASSERT_TRUE(descriptor.ok());
    ACCESS_MASK granted = 0;
    EXPECT_EQ(AccessCheckDescriptor(descriptor.get(), entry.wanted, kKeyMapping, user, &granted), entry.allowed);
  }
  // An absolute descriptor with a null list, as built by hand, admits everyone.
  SECURITY_DESCRIPTOR absolute;
  ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  // Present but null is not the same as empty: this list lets KEY_ALL_ACCESS through, while "D:"
  // above refuses even KEY_READ.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, nullptr, FALSE));
  EXPECT_TRUE(AccessCheckDescriptor(&absolute, KEY_ALL_ACCESS, kKeyMapping, user, nullptr));
  // A hand-built list with one entry for Everyone.
  alignas(4) BYTE aclBuffer[64];
  PACL acl = reinterpret_cast<PACL>(aclBuffer);
  ASSERT_TRUE(InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION));
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, 0, 0, 0, 0, 0, 0, 0, 0, &everyone));
  ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE, KEY_READ, everyone));
  // The entry holds its own copy of the SID, so the allocated one can go before the list is used.
  FreeSid(everyone);
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE));
  EXPECT_TRUE(AccessCheckDescriptor(&absolute, KEY_READ, kKeyMapping, user, nullptr));
  EXPECT_FALSE(AccessCheckDescriptor(&absolute, KEY_SET_VALUE, kKeyMapping, user, nullptr));
  // CI comes from CONTAINER_INHERIT_ACE, and there is no O: part because no owner was set on this
  // descriptor.
  EXPECT_EQ(ToText(&absolute), "D:(A;CI;KR;;;WD)");
}

TEST(IdentityTest, AdministratorsAreRootOrMembersOfTheAdministratorsGroup) {
  // A default identity counts as root here. The anonymous one below differs from it only in its
  // flag, so the flag must outweigh the uid.
  CallerIdentity root;
  EXPECT_TRUE(IsAdministrator(root));
  EXPECT_FALSE(IsAdministrator(OrdinaryUser()));
  CallerIdentity anonymous;
  anonymous.anonymous = true;
  EXPECT_FALSE(IsAdministrator(anonymous));

  // Any group may be named the administrators group.
  const group* entry = getgrgid(0);
  ASSERT_NE(entry, nullptr);
  // Copied because getgrgid returns static storage that a later group lookup may overwrite.
  std::string name = entry->gr_name;
  const char* previous = std::getenv("TROVIX_ADMIN_GROUP");
  // The text is copied before setenv, which may invalidate the pointer from getenv; afterwards
  // previous only tells whether the variable was set at all.
  std::string saved = previous ? previous : "";
  setenv("TROVIX_ADMIN_GROUP", name.c_str(), 1);
  CallerIdentity member = OrdinaryUser();
  // The primary gid stays 54321, so membership can only be found through this list of further
  // groups.
  member.groups = {0};
  EXPECT_TRUE(IsAdministrator(member));
  setenv("TROVIX_ADMIN_GROUP", "no-such-group-here", 1);
  // The same identity loses its standing as soon as the variable names another group, so the
  // answer must follow the variable's current value and not an earlier result.
  EXPECT_FALSE(IsAdministrator(member));
  // Later tests may depend on the old value, because run_as_administrator.cpp can set this
  // variable to make the test process an administrator.
  if (previous) setenv("TROVIX_ADMIN_GROUP", saved.c_str(), 1);
  else unsetenv("TROVIX_ADMIN_GROUP");
}

// The group the root's owner recorded in the root counts without
// TROVIX_ADMIN_GROUP; a record another user could have written or replaced
// counts for nothing, and the variable still names another.
TEST(IdentityTest, RecordedGroupCountsOnlyWhenTheRootsOwnerAloneCouldWriteIt) {
  trovix::test::ScopedSystemRoot root;
  const char* previous = std::getenv("TROVIX_ADMIN_GROUP");
  const std::string saved = previous ? previous : "";
  // With the variable gone, the record in the root is the only thing that can make member an
  // administrator.
  unsetenv("TROVIX_ADMIN_GROUP");
  const group* entry = getgrgid(0);
  ASSERT_NE(entry, nullptr);
  CallerIdentity member = OrdinaryUser();
  member.groups = {0};
  const auto record = root.path() / "admin-group";
  const auto elsewhere = root.path() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool counts;
  };
  // Each make() spoils one condition of a good record: the file's mode, its owner, its being a
  // file and not a link, or the mode of the directory around it. The first spoils nothing, which
  // shows that the starting state does count.
  const Case cases[] = {
      {"written by the owner", [] {}, true},
      {"open to others' writing", [&] { std::filesystem::permissions(record, std::filesystem::perms(0666)); }, false},
      {"another user's", [&] { ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0); }, false},
      {"a link to the owner's file",
       [&] {
         // The link leads to the very file that counted in the first case, with its owner and mode
         // unchanged, so the refusal must come from the link itself.
         std::filesystem::rename(record, elsewhere);
         std::filesystem::create_symlink(elsewhere, record);
       },
       false},
      {"in a root others may write",
       [&] { std::filesystem::permissions(root.path(), std::filesystem::perms(0777)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case, which may have left the root open to all, the record owned by
    // another user or a link in its place.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    // On a link, remove takes away the link and not its target, so the file moved to elsewhere
    // needs a removal of its own.
    std::filesystem::remove(record);
    std::filesystem::remove(elsewhere);
    std::ofstream(record) << entry->gr_name << "\n";
    // Set outright because the mode of a newly created file depends on the umask.
    std::filesystem::permissions(record, std::filesystem::perms(0644));
    c.make();
    EXPECT_EQ(IsAdministrator(member), c.counts);
  }
  // The last case changed only the root's mode, so this makes the record good again. The refusal
  // below then shows that the variable takes precedence over a valid record.
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  setenv("TROVIX_ADMIN_GROUP", "no-such-group-here", 1);
  EXPECT_FALSE(IsAdministrator(member));
  if (previous) setenv("TROVIX_ADMIN_GROUP", saved.c_str(), 1);
  else unsetenv("TROVIX_ADMIN_GROUP");
}

TEST(IdentityTest, ImpersonationIsPerThread) {
  CallerIdentity own = ProcessIdentity();
  {
    Impersonation as(OrdinaryUser());
    EXPECT_EQ(CurrentIdentity().uid, 54321u);
    uint32_t seen = 0;
    std::thread other([&] { seen = CurrentIdentity().uid; });
    // The join comes before seen is read, so the read cannot race with the other thread's write.
    other.join();
    EXPECT_EQ(seen, own.uid);
  }
  EXPECT_EQ(CurrentIdentity().uid, own.uid);
}

class KeySecurityTest : public ::testing::Test {
 protected:
  // An ordinary user may not create keys below HKEY_LOCAL_MACHINE, so without this check each test
  // would fail later with a less clear error. A failed ASSERT here makes GoogleTest skip the test
  // body.
  void SetUp() override { ASSERT_TRUE(IsAdministrator(ProcessIdentity())) << "these tests run as an administrator"; }

  // Creates HKLM\Software\Secured\<name> with the given descriptor.
  LSTATUS CreateWith(const char* name, PSECURITY_DESCRIPTOR descriptor) {
    // Without a descriptor no attributes are passed at all, and the key's access then comes from
    // what its parent hands down or from the default. RegCreateKeyExA also creates missing keys
    // along the path, so Software\Secured needs no setup.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    HKEY key = nullptr;
    std::string path = std::string("Software\\Secured\\") + name;
    LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                     descriptor ? &attributes : nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) RegCloseKey(key);
    return status;
  }

  LSTATUS OpenAs(const CallerIdentity& identity, const char* name, REGSAM access) {
    // Declared first so that it covers the open itself, where access is checked, and ends after
    // the handle is closed.
    Impersonation as(identity);
    HKEY key = nullptr;
    std::string path = std::string("Software\\Secured\\") + name;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
    if (status == ERROR_SUCCESS) RegCloseKey(key);
    return status;
  }

  // GoogleTest builds a new fixture for each test, so this root exists before SetUp runs and lasts
  // until the test is over.
  trovix::test::ScopedSystemRoot root_;
};

TEST_F(KeySecurityTest, DescriptorDecidesWhoMayOpen) {
  StringDescriptor adminsOnly("D:(A;OICI;KA;;;BA)");
  StringDescriptor everyone("D:(A;OICI;KA;;;WD)");
  StringDescriptor boardTree("D:(A;OICI;KR;;;WD) (A;OICI;KA;;;BA)");
  ASSERT_EQ(CreateWith("Admins", adminsOnly.get()), ERROR_SUCCESS);
  ASSERT_EQ(CreateWith("Everyone", everyone.get()), ERROR_SUCCESS);
  ASSERT_EQ(CreateWith("Board", boardTree.get()), ERROR_SUCCESS);
  ASSERT_EQ(CreateWith("Default", nullptr), ERROR_SUCCESS);

  CallerIdentity user = OrdinaryUser();
  CallerIdentity anonymous;
  anonymous.anonymous = true;
  struct Case {
    // A reference suffices: user and anonymous outlive the array, and the temporary from
    // ProcessIdentity() lives as long as the array whose braces it was written in.
    const CallerIdentity& who;
    const char* key;
    REGSAM access;
    LSTATUS expected;
  };
  // KEY_WOW64_64KEY selects a view and is no right of its own, so it must not change the refusal.
  // The anonymous caller gets in where WD is granted but not by default, so the default for
  // ordinary users does not extend to it.
  const Case cases[] = {
      {user, "Admins", KEY_READ, ERROR_ACCESS_DENIED},
      {user, "Admins", KEY_QUERY_VALUE | KEY_WOW64_64KEY, ERROR_ACCESS_DENIED},
      {ProcessIdentity(), "Admins", KEY_ALL_ACCESS, ERROR_SUCCESS},
      {user, "Everyone", KEY_ALL_ACCESS, ERROR_SUCCESS},
      {anonymous, "Everyone", KEY_READ, ERROR_SUCCESS},
      {user, "Board", KEY_READ, ERROR_SUCCESS},
      {user, "Board", KEY_WRITE, ERROR_ACCESS_DENIED},
      {user, "Default", KEY_READ, ERROR_SUCCESS},  // users may read what nobody restricted
      {user, "Default", KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {anonymous, "Default", KEY_READ, ERROR_ACCESS_DENIED},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(OpenAs(entry.who, entry.key, entry.access), entry.expected)
        << entry.key << " uid " << entry.who.uid << " access " << std::hex << entry.access;
  }

  // Creating below a key and deleting it are checked against the caller too.
  Impersonation as(user);
  // The thread acts as user from here to the end of the test, so every result below is that
  // user's.
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Secured\\Admins\\Sub", 0, nullptr, 0, KEY_READ, nullptr,
                            &key, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Secured\\Everyone\\Sub", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The new key has no descriptor of its own; the full access to write and later delete it comes
  // from the OICI entry on Everyone.
  EXPECT_EQ(SetDword(key, "v", 1), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Secured\\Admins"), ERROR_ACCESS_DENIED);
  // Succeeds with a value still in the key, since RegDeleteKeyA refuses a key only for its
  // subkeys.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Secured\\Everyone\\Sub"), ERROR_SUCCESS);
  // The machine root itself lets ordinary users read, not create.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Elsewhere", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
}

TEST_F(KeySecurityTest, SubkeysInheritTheEntriesMarkedForIt) {
  StringDescriptor usersFull("D:(A;OICI;KR;;;WD) (A;OICI;KA;;;BU) (A;OICI;KA;;;BA)");
  ASSERT_EQ(CreateWith("Zavs", usersFull.get()), ERROR_SUCCESS);
  ASSERT_EQ(CreateWith("Zavs\\Z1234", nullptr), ERROR_SUCCESS);
  // Z1234 was created without a descriptor, so this access can only come from the BU entry that
  // Zavs passes down.
  EXPECT_EQ(OpenAs(OrdinaryUser(), "Zavs\\Z1234", KEY_ALL_ACCESS), ERROR_SUCCESS);

  // Without OICI the entry holds for Flat alone. Flat itself is therefore open to the user, while
  // Below refuses KEY_SET_VALUE.
  StringDescriptor notInherited("D:(A;;KA;;;WD)");
  ASSERT_EQ(CreateWith("Flat", notInherited.get()), ERROR_SUCCESS);
  ASSERT_EQ(CreateWith("Flat\\Below", nullptr), ERROR_SUCCESS);
  EXPECT_EQ(OpenAs(OrdinaryUser(), "Flat", KEY_ALL_ACCESS), ERROR_SUCCESS);
  EXPECT_EQ(OpenAs(OrdinaryUser(), "Flat\\Below", KEY_SET_VALUE), ERROR_ACCESS_DENIED);
}

TEST_F(KeySecurityTest, NullAccessListSetOnAKeyAdmitsEveryone) {
  ASSERT_EQ(CreateWith("Open", nullptr), ERROR_SUCCESS);
  // Shows the state before the change, so that the later success can be credited to the null list.
  EXPECT_EQ(OpenAs(OrdinaryUser(), "Open", KEY_WRITE), ERROR_ACCESS_DENIED);
  KeyHandle key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Secured\\Open", 0, KEY_ALL_ACCESS, key.out()),
            ERROR_SUCCESS);
  SECURITY_DESCRIPTOR absolute;
  ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, nullptr, FALSE));
  ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &absolute), ERROR_SUCCESS);
  EXPECT_EQ(OpenAs(OrdinaryUser(), "Open", KEY_ALL_ACCESS), ERROR_SUCCESS);

  // Read back: the list is present and null.
  DWORD size = 0;
  // A null buffer with size 0 asks only for the length, which comes back in size for the real
  // call.
  ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buffer(size);
  ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer.data(), &size), ERROR_SUCCESS);
  // present and acl start out as the opposite of what is expected, so the checks pass only if the
  // call really writes them.
  BOOL present = FALSE, defaulted = TRUE;
  PACL acl = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(GetSecurityDescriptorDacl(buffer.data(), &present, &acl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(acl, nullptr);

  // Keys created with a null-list descriptor, as the server makes board keys.
  ASSERT_EQ(CreateWith("Board2", &absolute), ERROR_SUCCESS);
  EXPECT_EQ(OpenAs(OrdinaryUser(), "Board2", KEY_ALL_ACCESS), ERROR_SUCCESS);
}

TEST_F(KeySecurityTest, HandleKeepsWhatWasGrantedAtOpen) {
  StringDescriptor adminsOnly("D:(A;OICI;KA;;;BA)");
  ASSERT_EQ(CreateWith("Kept", adminsOnly.get()), ERROR_SUCCESS);
  KeyHandle key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Secured\\Kept", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  // The key's list grants this user nothing, so whatever still works below rests on the handle
  // opened before.
  Impersonation as(OrdinaryUser());
  DWORD size = 0;
  // ERROR_FILE_NOT_FOUND is the good outcome: the read passed the access check and merely found no
  // value of that name.
  EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // Refused because the handle was opened with KEY_READ, which does not include KEY_SET_VALUE.
  EXPECT_EQ(SetDword(key, "v", 1), ERROR_ACCESS_DENIED);
  // Changing the list needs WRITE_DAC on the handle.
  StringDescriptor everyone("D:(A;;KA;;;WD)");
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, everyone.get()), ERROR_ACCESS_DENIED);
}

// Everything in the shared database files (the database, its log and the copy
// every user may read), as one text.
std::string SharedFiles(const std::filesystem::path& root) {
  std::string bytes;
  // The log is searched as well because fresh writes may sit there before they reach the database.
  // private.db is left out, being the place where hidden values belong.
  for (const char* name : {"registry.db", "registry.db-wal", "published.db"}) {
    std::ifstream in(root / "registry" / name, std::ios::binary);
    // A file that cannot be opened adds nothing and raises no error.
    bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return bytes;
}

// Values of keys that ordinary users may not read are kept out of the shared
// database file and its copy for readers; reading them through the registry
// works as before, and a changed access list moves them.
TEST_F(KeySecurityTest, ValuesUsersMayNotReadStayOutOfTheSharedFile) {
  StringDescriptor adminsOnly("D:(A;OICI;KA;;;BA)(A;OICI;KA;;;SY)");
  StringDescriptor everyoneReads("D:(A;OICI;KR;;;WD)(A;OICI;KA;;;BA)");
  ASSERT_EQ(CreateWith("Hidden", adminsOnly.get()), ERROR_SUCCESS);
  ASSERT_EQ(CreateWith("Shown", nullptr), ERROR_SUCCESS);
  KeyHandle hidden, shown;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Secured\\Hidden", 0, KEY_ALL_ACCESS, hidden.out()),
            ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Secured\\Shown", 0, KEY_ALL_ACCESS, shown.out()),
            ERROR_SUCCESS);
  // Two distinctive texts that can be searched for in the raw bytes of the files. Their sizeof
  // counts the terminating zero, which REG_SZ data should include.
  const char secret[] = "hidden-4f1c9a", plain[] = "shown-77ab21";
  ASSERT_EQ(RegSetValueExA(hidden, "Secret", 0, REG_SZ, reinterpret_cast<const BYTE*>(secret), sizeof secret),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDword(hidden, "Number", 7), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(shown, "Plain", 0, REG_SZ, reinterpret_cast<const BYTE*>(plain), sizeof plain),
            ERROR_SUCCESS);

  auto text = [](HKEY key, const char* name) {
    char value[64] = {};
    // One byte is held back and the array starts zeroed, so the value ends in a zero even if the
    // stored data does not.
    DWORD size = sizeof value - 1;
    return RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS
               ? std::string(value)
               : std::string("(none)");
  };
  auto names = [](HKEY key) {
    std::string all;
    char name[64];
    for (DWORD index = 0;; ++index) {
      // The call replaces size with the length of the name it found, so it has to be reset on each
      // round.
      DWORD size = sizeof name;
      if (RegEnumValueA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      all += std::string(name) + ";";
    }
    return all;
  };
  EXPECT_EQ(text(hidden, "Secret"), secret);
  // The names come in the order they were set, not sorted. The same check after the move shows
  // that changing files keeps that order.
  EXPECT_EQ(names(hidden), "Secret;Number;");
  EXPECT_EQ(text(shown, "Plain"), plain);
  const std::filesystem::path root = root_.path();
  std::string shared = SharedFiles(root);
  EXPECT_EQ(shared.find(secret), std::string::npos);
  // Without this check the one above could pass merely because the files were empty or missing.
  EXPECT_NE(shared.find(plain), std::string::npos);
  // The values kept apart must not be open to other users through the file system either.
  const auto mode = std::filesystem::status(root / "registry" / "private.db").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::others_all, std::filesystem::perms::none);

  // Opened to every reader, the values move to the shared file; closed again, they leave it.
  ASSERT_EQ(RegSetKeySecurity(hidden, DACL_SECURITY_INFORMATION, everyoneReads.get()), ERROR_SUCCESS);
  // The new list lets Everyone read, so the value now has to be found among the shared bytes.
  EXPECT_NE(SharedFiles(root).find(secret), std::string::npos);
  EXPECT_EQ(names(hidden), "Secret;Number;");
  ASSERT_EQ(RegSetKeySecurity(hidden, DACL_SECURITY_INFORMATION, adminsOnly.get()), ERROR_SUCCESS);
  // The search covers raw bytes, so deleting the record is not enough: a remnant in unused space
  // or in the log would fail here.
  EXPECT_EQ(SharedFiles(root).find(secret), std::string::npos);
  EXPECT_EQ(text(hidden, "Secret"), secret);
}

}  // namespace

namespace {

TEST(AccountTest, NamesAndSidsOfThisMachine) {
  struct Case {
    const char* name;
    const char* sid;
    const char* domain;
    SID_NAME_USE use;
  };
  // The cases mix names with and without a domain, and the small letters in "administrators" show
  // that case does not matter. The domain of root is left open with a null and is not compared.
  const Case cases[] = {
      {"Everyone", "S-1-1-0", "", SidTypeWellKnownGroup},
      {"administrators", "S-1-5-32-544", "BUILTIN", SidTypeAlias},
      {"BUILTIN\\Users", "S-1-5-32-545", "BUILTIN", SidTypeAlias},
      {"NT AUTHORITY\\SYSTEM", "S-1-5-18", "NT AUTHORITY", SidTypeWellKnownGroup},
      {"root", "S-1-22-1-0", nullptr, SidTypeUser},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use = SidTypeUnknown;
    // The first call passes no buffers and must fail with the two sizes needed; the second uses
    // exactly those sizes.
    EXPECT_FALSE(LookupAccountNameA(nullptr, entry.name, nullptr, &sidSize, nullptr, &domainSize, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> sid(sidSize);
    std::vector<char> domain(domainSize);
    ASSERT_TRUE(LookupAccountNameA(nullptr, entry.name, sid.data(), &sidSize, domain.data(), &domainSize, &use));
    EXPECT_EQ(use, entry.use);
    if (entry.domain) {
      EXPECT_STREQ(domain.data(), entry.domain);
    }
    // After success the size leaves out the terminating zero, unlike the size reported for the
    // buffer, which has to make room for it.
    EXPECT_EQ(domainSize, std::strlen(domain.data()));
    LPSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(sid.data(), &text));
    EXPECT_STREQ(text, entry.sid);
    LocalFree(text);

    char name[64], back[64];
    DWORD nameSize = sizeof name, backSize = sizeof back;
    ASSERT_TRUE(LookupAccountSidA(nullptr, sid.data(), name, &nameSize, back, &backSize, &use));
    std::string expected = entry.name;
    // Looking up a SID gives the bare name, so "BUILTIN\Users" is cut to "Users" before the
    // comparison.
    expected = expected.substr(expected.find('\\') == std::string::npos ? 0 : expected.find('\\') + 1);
    EXPECT_EQ(strcasecmp(name, expected.c_str()), 0) << name;
  }
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  EXPECT_FALSE(LookupAccountNameA(nullptr, "no such account anywhere", nullptr, &sidSize, nullptr, &domainSize, &use));
  // An unknown name must be told apart from a buffer that is too small, although both calls fail
  // without buffers.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
}

TEST(AccountTest, MembershipFollowsTheImpersonatedIdentity) {
  PSID administrators = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-32-544", &administrators));
  PSID everyone = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-1-0", &everyone));
  BOOL member = FALSE;
  // A null token asks about the identity the calling thread has at that moment, so the same call
  // gives another answer inside the block below.
  ASSERT_TRUE(CheckTokenMembership(nullptr, administrators, &member));
  EXPECT_TRUE(member);
  {
    Impersonation as(OrdinaryUser());
    ASSERT_TRUE(CheckTokenMembership(nullptr, administrators, &member));
    EXPECT_FALSE(member);
    // A membership that does hold shows that the refusal above is not just the answer to
    // everything while impersonating.
    ASSERT_TRUE(CheckTokenMembership(nullptr, everyone, &member));
    EXPECT_TRUE(member);
  }
  LocalFree(administrators);
  LocalFree(everyone);
}

}  // namespace

namespace {

LUID Privilege(const char* name) {
  LUID luid{};
  // EXPECT is used because ASSERT needs a function returning void; after a failure the zeroed luid
  // is returned.
  EXPECT_TRUE(LookupPrivilegeValueA(nullptr, name, &luid)) << name;
  return luid;
}

// Enables one privilege the way the system does it; the last error tells whether it was held.
DWORD EnablePrivilege(HANDLE token, const char* name) {
  TOKEN_PRIVILEGES wanted{1, {{Privilege(name), SE_PRIVILEGE_ENABLED}}};
  // The call returns TRUE even when the privilege is not held, so success here proves little.
  // Nothing may come between it and GetLastError, which carries the real answer; the lookup of the
  // name is already done by then.
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr));
  return GetLastError();
}

TEST(TokenTest, AdministratorsHoldEveryPrivilegeUsersOnlySome) {
  HANDLE process = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &process));
  EXPECT_EQ(EnablePrivilege(process, SE_TAKE_OWNERSHIP_NAME), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(EnablePrivilege(process, SE_SHUTDOWN_NAME), static_cast<DWORD>(ERROR_SUCCESS));

  // The previous state comes back for undoing the change.
  TOKEN_PRIVILEGES off{1, {{Privilege(SE_TAKE_OWNERSHIP_NAME), 0}}};
  alignas(TOKEN_PRIVILEGES) BYTE previousBuffer[64];
  auto* previous = reinterpret_cast<PTOKEN_PRIVILEGES>(previousBuffer);
  DWORD length = 0;
  ASSERT_TRUE(AdjustTokenPrivileges(process, FALSE, &off, sizeof previousBuffer, previous, &length));
  // Only the privilege this call changed is listed. It was enabled at the start of the test, so
  // its previous attribute is SE_PRIVILEGE_ENABLED.
  ASSERT_EQ(previous->PrivilegeCount, 1u);
  EXPECT_EQ(previous->Privileges[0].Attributes, static_cast<DWORD>(SE_PRIVILEGE_ENABLED));
  EXPECT_TRUE(CloseHandle(process));

  // Not impersonating: the thread has no token of its own.
  HANDLE thread = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));

  {
    Impersonation as(OrdinaryUser());
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &thread));
    // Taking ownership is kept from ordinary users while shutting down is allowed to them, so the
    // same helper gives two different errors on one token.
    EXPECT_EQ(EnablePrivilege(thread, SE_TAKE_OWNERSHIP_NAME), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
    EXPECT_EQ(EnablePrivilege(thread, SE_SHUTDOWN_NAME), static_cast<DWORD>(ERROR_SUCCESS));
    PSID administrators = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-32-544", &administrators));
    // Starts as TRUE so that the FALSE expected below must have been written by the call.
    BOOL member = TRUE;
    ASSERT_TRUE(CheckTokenMembership(thread, administrators, &member));
    EXPECT_FALSE(member);
    LocalFree(administrators);
    EXPECT_TRUE(CloseHandle(thread));
    // Ends the impersonation by the Win32 call while the object is still in scope; its destructor
    // then reverts a second time.
    EXPECT_TRUE(RevertToSelf());
    EXPECT_FALSE(IsImpersonating());
  }

  HANDLE queryOnly = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &queryOnly));
  TOKEN_PRIVILEGES wanted{1, {{Privilege(SE_SHUTDOWN_NAME), SE_PRIVILEGE_ENABLED}}};
  // Here the call itself fails, because the handle was opened without TOKEN_ADJUST_PRIVILEGES. A
  // privilege that is merely not held gives TRUE with ERROR_NOT_ALL_ASSIGNED instead.
  EXPECT_FALSE(AdjustTokenPrivileges(queryOnly, FALSE, &wanted, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(queryOnly);

  LUID unknown;
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &unknown));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
}

}  // namespace
