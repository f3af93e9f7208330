/*
 * Takes network shares through their whole life in a temporary system root: add, refuse a
 * duplicate, enumerate, look up by name, delete. The steps build on one another, since the two
 * shares added first are what the later counts and lookups expect. One call goes through a
 * function pointer fetched from the loaded library, and deletion is tried both as an ordinary user
 * and as an administrator.
 */
#include <platform/identity.h>
#include <platform/kernel.h>
#include <platform/lmshare.h>
#include <platform/security.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace trovix::platform;

// Widens byte by byte, which is right for the plain ASCII used here. It returns a vector because
// the share structures take pointers to writable, terminated text.
std::vector<WCHAR> Wide(const std::string& text) {
  std::vector<WCHAR> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// The reverse of Wide for ASCII text; a null pointer gives an empty string.
std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

TEST(NetShareTest, SharesPersistWithRemarksPathsAndDescriptors) {
  trovix::test::ScopedSystemRoot root;
  if (!IsAdministrator(ProcessIdentity())) GTEST_SKIP() << "needs an administrator";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;FA;;;BA)(A;;FR;;;WD)", SDDL_REVISION_1,
                                                                    &descriptor, nullptr));
  struct Entry {
    const char* name;
    const char* path;
    const char* remark;
  } entries[] = {{"TrovixDataL", "E:\\Data", "Trovix:Disk Logging"}, {"Other", "F:\\More", "Trovix:Disk Feeding"}};
  for (const Entry& entry : entries) {
    // These vectors own the text `info` points to, so they have to live until both NetShareAdd
    // calls are done.
    auto name = Wide(entry.name), path = Wide(entry.path), remark = Wide(entry.remark);
    SHARE_INFO_502 info{};
    info.shi502_netname = name.data();
    info.shi502_remark = remark.data();
    info.shi502_path = path.data();
    info.shi502_max_uses = 0xFFFFFFFF;
    info.shi502_security_descriptor = descriptor;
    EXPECT_EQ(NetShareAdd(nullptr, 502, reinterpret_cast<LPBYTE>(&info), nullptr), NERR_Success);
    // The same entry a second time must be refused by name, without adding another share; the
    // count of 2 below confirms it.
    EXPECT_EQ(NetShareAdd(nullptr, 502, reinterpret_cast<LPBYTE>(&info), nullptr),
              static_cast<DWORD>(NERR_DuplicateShare));
  }
  // Freed before the enumeration, so the descriptors checked there cannot depend on this block.
  LocalFree(descriptor);

  LPBYTE buffer = nullptr;
  DWORD read = 0, total = 0;
  ASSERT_EQ(NetShareEnum(nullptr, 502, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr), NERR_Success);
  ASSERT_EQ(read, 2u);
  auto* shares = reinterpret_cast<SHARE_INFO_502*>(buffer);
  for (DWORD i = 0; i < read; ++i) {
    std::string name = Narrow(shares[i].shi502_netname);
    // The order of enumeration is not assumed: the entry is chosen by name, and an unexpected name
    // falls to the first entry and fails the next check.
    const Entry& entry = name == "Other" ? entries[1] : entries[0];
    EXPECT_EQ(name, entry.name);
    EXPECT_EQ(Narrow(shares[i].shi502_path), entry.path);
    EXPECT_EQ(Narrow(shares[i].shi502_remark), entry.remark);
    EXPECT_TRUE(IsValidSecurityDescriptor(shares[i].shi502_security_descriptor));
  }
  // Names, paths and remarks lie behind pointers in this buffer, so every comparison comes before
  // the free.
  NetApiBufferFree(buffer);

  // The service finds the calls by library name.
  HMODULE netapi = LoadLibraryA("NETAPI32.DLL");
  ASSERT_NE(netapi, nullptr);
  using GetInfo = NET_API_STATUS (*)(LMSTR, LMSTR, DWORD, LPBYTE*);
  // GetProcAddress returns a generic function pointer; the step through void* turns it into the
  // real signature.
  auto getInfo = reinterpret_cast<GetInfo>(reinterpret_cast<void*>(GetProcAddress(netapi, "NetShareGetInfo")));
  ASSERT_NE(getInfo, nullptr);
  auto name = Wide("TrovixDataL"), missing = Wide("Nowhere");
  ASSERT_EQ(getInfo(nullptr, name.data(), 502, &buffer), NERR_Success);
  EXPECT_EQ(Narrow(reinterpret_cast<SHARE_INFO_502*>(buffer)->shi502_path), "E:\\Data");
  NetApiBufferFree(buffer);
  EXPECT_EQ(getInfo(nullptr, missing.data(), 502, &buffer), static_cast<DWORD>(NERR_NetNameNotFound));

  // Only administrators add or delete.
  CallerIdentity user{4321, 4321, {4321}, 1, false};
  // While this identity is in force the share exists but may not be deleted. It has to be reverted
  // before the next deletion, which succeeds only for the administrator.
  ImpersonateIdentity(user);
  EXPECT_EQ(NetShareDel(nullptr, name.data(), 0), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  RevertIdentity();
  EXPECT_EQ(NetShareDel(nullptr, name.data(), 0), NERR_Success);
  EXPECT_EQ(NetShareDel(nullptr, name.data(), 0), static_cast<DWORD>(NERR_NetNameNotFound));
  ASSERT_EQ(NetShareEnum(nullptr, 502, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr), NERR_Success);
  // Only "Other" is left, so deleting one share did not disturb its neighbour.
  EXPECT_EQ(read, 1u);
  NetApiBufferFree(buffer);
  FreeLibrary(netapi);
}

}  // namespace
