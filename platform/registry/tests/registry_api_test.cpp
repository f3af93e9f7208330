/*
 * Tests the registry calls from the outside, through handles and return codes, each test in a
 * temporary system root of its own. Most use a fixture that opens one working key, create what
 * they need below it and read it back through the same or a newly opened handle. They cover values
 * and buffer sizes, error codes, access rights, name rules, the 32-bit view, deletion and the
 * predefined roots. The last two tests manage the root themselves, to see what happens when the
 * registry behind a handle is replaced or removed.
 */
#include <platform/registry.h>
#include <testsupport/system_root.h>

#include "registry_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using trovix::test::KeyHandle;
using trovix::test::SetDword;
using trovix::test::SetString;
using trovix::test::SubKeyNames;
using trovix::test::ValueNames;

namespace {

// Gives each test an empty registry with one open key, Software\Test, held with full access.
class RegistryTest : public ::testing::Test {
 protected:
  // An assertion that fails in SetUp keeps the test body from running, so the tests can rely on
  // test_ being open.
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              test_.out(), nullptr),
              ERROR_SUCCESS);
  }

  // Declared before test_, so it is constructed first and destroyed last: the key handle never
  // outlives the root it belongs to.
  trovix::test::ScopedSystemRoot root_;
  KeyHandle test_;
};

// Writes one value of each kind through a first handle, lets that handle go at the end of the
// block, and reads them all back through a second one.
TEST_F(RegistryTest, ValuesOfEveryTypeSurviveReopening) {
  {
    KeyHandle key;
    DWORD disposition = 0;
    // Neither A nor A\B exists yet, so this one call also has to create the level in between.
    ASSERT_EQ(RegCreateKeyExA(test_, "A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    EXPECT_EQ(SetString(key, "Text", "hello"), ERROR_SUCCESS);
    EXPECT_EQ(SetString(key, "Path", "%SystemRoot%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
    // The literal holds two terminated strings, and its own final zero ends the list, so sizeof
    // gives 9 bytes.
    const char multi[] = "one\0two\0";
    EXPECT_EQ(RegSetValueExA(key, "List", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi),
              ERROR_SUCCESS);
    EXPECT_EQ(SetDword(key, "Number", 0xA2000101), ERROR_SUCCESS);
    uint64_t big = 0x1122334455667788ull;
    EXPECT_EQ(RegSetValueExA(key, "Big", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&big), 8), ERROR_SUCCESS);
    const BYTE bytes[] = {0, 1, 2, 0xFF};
    EXPECT_EQ(RegSetValueExA(key, "Bytes", 0, REG_BINARY, bytes, sizeof bytes), ERROR_SUCCESS);
    // A null pointer is accepted because the size is 0; the error table below shows it refused
    // with size 4.
    EXPECT_EQ(RegSetValueExA(key, "Nothing", 0, REG_NONE, nullptr, 0), ERROR_SUCCESS);
    // A null name means the key's default value, which is read back below under the empty name.
    EXPECT_EQ(SetString(key, nullptr, "default"), ERROR_SUCCESS);
  }
  KeyHandle key;
  DWORD disposition = 0;
  // Creating a key that exists opens it, and the disposition tells the two cases apart.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Test\\A\\B", 0, nullptr, 0, KEY_READ, nullptr, key.out(),
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  struct Expected {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  auto bytesOf = [](const void* data, size_t size) {
    return std::vector<BYTE>(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
  };
  DWORD number = 0xA2000101;
  uint64_t big = 0x1122334455667788ull;
  // String sizes count the terminator: "hello" takes 6 bytes and the 14 characters of the path
  // take 15. The path comes back unexpanded, as a query does not replace %SystemRoot%.
  const Expected expected[] = {
      {"Text", REG_SZ, bytesOf("hello", 6)},
      {"Path", REG_EXPAND_SZ, bytesOf("%SystemRoot%\\x", 15)},
      {"List", REG_MULTI_SZ, bytesOf("one\0two\0", 9)},
      {"Number", REG_DWORD, bytesOf(&number, 4)},
      {"Big", REG_QWORD, bytesOf(&big, 8)},
      {"Bytes", REG_BINARY, {0, 1, 2, 0xFF}},
      {"Nothing", REG_NONE, {}},
      {"", REG_SZ, bytesOf("default", 8)},
  };
  for (const Expected& value : expected) {
    SCOPED_TRACE(value.name);
    BYTE buffer[64];
    // The size is both input and output and must be set again for each value. 99 is none of the
    // expected types, so a type that was never written shows up.
    DWORD size = sizeof buffer, type = 99;
    ASSERT_EQ(RegQueryValueExA(key, value.name, nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, value.type);
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + size), value.data);
  }
  // Values are listed in the order they were written, with the default value as an empty name in
  // its place.
  EXPECT_EQ(ValueNames(key),
            (std::vector<std::string>{"Text", "Path", "List", "Number", "Big", "Bytes", "Nothing", ""}));
}

// Settles what the size argument holds after each kind of query: on success the bytes stored, and
// with a missing or short buffer the bytes needed.
TEST_F(RegistryTest, QueryBufferSizes) {
  ASSERT_EQ(SetString(test_, "S", "abc"), ERROR_SUCCESS);
  // A string written without its terminator is kept with one.
  ASSERT_EQ(RegSetValueExA(test_, "Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>("xyz"), 3), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  // No buffer but a size pointer is a question about the length and succeeds with 4, for three
  // letters and the terminator.
  EXPECT_EQ(RegQueryValueExA(test_, "S", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  // One byte short: the call fails, yet still reports the needed 4 bytes and the type, so a caller
  // can allocate and try again.
  size = 3;
  type = 0;
  EXPECT_EQ(RegQueryValueExA(test_, "S", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

  // The exact size must be enough; an off-by-one in the comparison would fail here.
  size = 4;
  EXPECT_EQ(RegQueryValueExA(test_, "S", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_STREQ(buffer, "abc");

  size = sizeof buffer;
  EXPECT_EQ(RegQueryValueExA(test_, "Bare", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_SUCCESS);
  // Three bytes were written and four come back, because the missing terminator was added to the
  // stored string.
  EXPECT_EQ(size, 4u);
  EXPECT_STREQ(buffer, "xyz");

  // Neither data nor size: only whether the value is there.
  EXPECT_EQ(RegQueryValueExA(test_, "S", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);

  // Enumeration follows the same rules for the data and reports the name without its terminator.
  char name[2];
  // On input this counts room for the terminator, so 2 just fits "S"; on output it is 1, the
  // length without it.
  DWORD nameSize = sizeof name;
  size = 1;
  // Only the data buffer is too small here, and the name must be filled in all the same.
  EXPECT_EQ(RegEnumValueA(test_, 0, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(nameSize, 1u);
  EXPECT_STREQ(name, "S");
}

// Runs a table of calls that share one prepared key. The rows depend on its exact contents: one
// subkey, Parent, which has a child of its own, and one value, Present. A further key or value
// would turn the "past the end" rows into successes.
TEST_F(RegistryTest, ErrorCodes) {
  KeyHandle child;
  ASSERT_EQ(RegCreateKeyExA(test_, "Parent\\Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, child.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetString(test_, "Present", "x"), ERROR_SUCCESS);
  HKEY result = nullptr;
  // A number no registry call has returned, standing in for an unknown handle.
  const HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x7777));
  BYTE buffer[16];
  DWORD size = sizeof buffer;
  char name[16];
  DWORD nameSize = sizeof name;
  DWORD three = 3;
  // The calls are wrapped in functions so that each one runs inside the loop, after the shared
  // sizes are reset, and not while the table is being built.
  struct Case {
    const char* what;
    std::function<LSTATUS()> call;
    LSTATUS expected;
  };
  const Case cases[] = {
      {"open missing key", [&] { return RegOpenKeyExA(test_, "Missing", 0, KEY_READ, &result); },
       ERROR_FILE_NOT_FOUND},
      {"open below missing key", [&] { return RegOpenKeyExA(test_, "Missing\\Deeper", 0, KEY_READ, &result); },
       ERROR_FILE_NOT_FOUND},
      {"open with unknown handle", [&] { return RegOpenKeyExA(bogus, "x", 0, KEY_READ, &result); },
       ERROR_INVALID_HANDLE},
      {"open without result", [&] { return RegOpenKeyExA(test_, "Parent", 0, KEY_READ, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"open with leading separator", [&] { return RegOpenKeyExA(test_, "\\Parent", 0, KEY_READ, &result); },
       ERROR_BAD_PATHNAME},
      {"open with both views", [&] {
         // The two view flags contradict each other, and the call must refuse them instead of
         // choosing one.
         return RegOpenKeyExA(test_, "Parent", 0, KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY, &result);
       },
       ERROR_INVALID_PARAMETER},
      {"open with a name too long", [&] {
         // A key name may have at most 255 characters, so 256 is the first length that is too
         // long.
         return RegOpenKeyExA(test_, std::string(256, 'k').c_str(), 0, KEY_READ, &result);
       },
       ERROR_INVALID_PARAMETER},
      {"create without name", [&] {
         return RegCreateKeyExA(test_, nullptr, 0, nullptr, 0, KEY_READ, nullptr, &result, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"query missing value", [&] { return RegQueryValueExA(test_, "Absent", nullptr, nullptr, buffer, &size); },
       ERROR_FILE_NOT_FOUND},
      {"query unset default value", [&] { return RegQueryValueExA(child, nullptr, nullptr, nullptr, buffer, &size); },
       ERROR_FILE_NOT_FOUND},
      {"query with reserved word", [&] { return RegQueryValueExA(test_, "Present", &three, nullptr, buffer, &size); },
       ERROR_INVALID_PARAMETER},
      {"query data without size", [&] {
         return RegQueryValueExA(test_, "Present", nullptr, nullptr, buffer, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"query unknown handle", [&] { return RegQueryValueExA(bogus, "Present", nullptr, nullptr, buffer, &size); },
       ERROR_INVALID_HANDLE},
      {"dword of three bytes", [&] {
         return RegSetValueExA(test_, "D", 0, REG_DWORD, reinterpret_cast<const BYTE*>("abc"), 3);
       },
       ERROR_INVALID_PARAMETER},
      {"qword of four bytes", [&] {
         // The literal's terminator makes four readable bytes, so the size is refused because it
         // does not fit the type.
         return RegSetValueExA(test_, "Q", 0, REG_QWORD, reinterpret_cast<const BYTE*>("abc"), 4);
       },
       ERROR_INVALID_PARAMETER},
      {"data size without data", [&] { return RegSetValueExA(test_, "N", 0, REG_BINARY, nullptr, 4); },
       ERROR_NOACCESS},
      {"value name too long", [&] {
         // One character over the limit of 16383 for value names.
         return SetString(test_, std::string(16384, 'v').c_str(), "x");
       },
       ERROR_INVALID_PARAMETER},
      {"delete missing value", [&] { return RegDeleteValueA(test_, "Absent"); }, ERROR_FILE_NOT_FOUND},
      {"delete key with subkeys", [&] { return RegDeleteKeyA(test_, "Parent"); }, ERROR_ACCESS_DENIED},
      {"delete missing key", [&] { return RegDeleteKeyA(test_, "Missing"); }, ERROR_FILE_NOT_FOUND},
      {"delete without name", [&] { return RegDeleteKeyA(test_, nullptr); }, ERROR_INVALID_PARAMETER},
      {"delete a hive root", [&] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""); }, ERROR_ACCESS_DENIED},
      {"delete tree of missing key", [&] { return RegDeleteTreeA(test_, "Missing"); }, ERROR_FILE_NOT_FOUND},
      {"enumerate keys past the end", [&] {
         nameSize = sizeof name;
         // Index 0 is Parent, so index 1 is the first one past the end.
         return RegEnumKeyExA(test_, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
       },
       ERROR_NO_MORE_ITEMS},
      {"enumerate key into small buffer", [&] {
         // "Parent" needs 7 characters with its terminator, and 3 are offered.
         nameSize = 3;
         return RegEnumKeyExA(test_, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
       },
       ERROR_MORE_DATA},
      {"enumerate values past the end", [&] {
         nameSize = sizeof name;
         return RegEnumValueA(test_, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
       },
       ERROR_NO_MORE_ITEMS},
      {"close unknown handle", [&] { return RegCloseKey(bogus); }, ERROR_INVALID_HANDLE},
      {"close predefined key", [&] { return RegCloseKey(HKEY_LOCAL_MACHINE); }, ERROR_SUCCESS},
      {"security into small buffer", [&] {
         // A self-relative descriptor starts with a header of 20 bytes, so 4 can never be enough.
         DWORD securitySize = 4;
         return RegGetKeySecurity(test_, DACL_SECURITY_INFORMATION, buffer, &securitySize);
       },
       ERROR_INSUFFICIENT_BUFFER},
      {"connect to another machine", [&] {
         return RegConnectRegistryA("\\\\elsewhere-not-this-host", HKEY_LOCAL_MACHINE, &result);
       },
       ERROR_BAD_NETPATH},
  };
  for (const Case& entry : cases) {
    // Queries write to `size`, so without this reset one row could change the buffer length the
    // next row passes.
    size = sizeof buffer;
    EXPECT_EQ(entry.call(), entry.expected) << entry.what;
  }
}

// Rights belong to the handle: the same caller may open the key with full access, but each handle
// allows only what it was opened for.
TEST_F(RegistryTest, HandleWithoutTheRightIsRefused) {
  KeyHandle readOnly;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Test", 0, KEY_READ, readOnly.out()), ERROR_SUCCESS);
  EXPECT_EQ(SetString(readOnly, "x", "y"), ERROR_ACCESS_DENIED);
  KeyHandle child;
  // Creating a subkey needs a right on the parent handle that KEY_READ does not include, whatever
  // access is asked for the child.
  EXPECT_EQ(RegCreateKeyExA(readOnly, "Child", 0, nullptr, 0, KEY_READ, nullptr, child.out(), nullptr),
            ERROR_ACCESS_DENIED);
  KeyHandle queryOnly;
  // Despite the variable's name this handle may only set values, so querying through it must fail.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Test", 0, KEY_SET_VALUE, queryOnly.out()), ERROR_SUCCESS);
  DWORD size = 0;
  // No value "x" exists, since the write above was refused. The answer is still access denied, so
  // the right is checked before the value is looked up.
  EXPECT_EQ(RegQueryValueExA(queryOnly, "x", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirSpelling) {
  KeyHandle created;
  ASSERT_EQ(RegCreateKeyExA(test_, "MixedCase", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, created.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetString(created, "ValueName", "first"), ERROR_SUCCESS);
  // Differs only in case, so it overwrites the first value; the stored spelling stays that of the
  // first write, as the listing below shows.
  ASSERT_EQ(SetString(created, "VALUENAME", "second"), ERROR_SUCCESS);

  KeyHandle opened;
  // All three parts of the path differ in case from how they were created.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\test\\mixedcase", 0, KEY_READ, opened.out()),
            ERROR_SUCCESS);
  char text[16];
  DWORD size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(opened, "valuename", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(text, "second");
  EXPECT_EQ(ValueNames(opened), std::vector<std::string>{"ValueName"});
  EXPECT_EQ(SubKeyNames(test_), std::vector<std::string>{"MixedCase"});

  DWORD disposition = 0;
  KeyHandle again;
  // Creating under another spelling finds the existing key and does not make a second one beside
  // it.
  ASSERT_EQ(RegCreateKeyExA(test_, "MIXEDCASE", 0, nullptr, 0, KEY_READ, nullptr, again.out(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
}

TEST_F(RegistryTest, EnumerationOrderIsStable) {
  // Created out of order on purpose. "_under" shows how case is folded: the underscore sorts after
  // the upper-case letters but before the lower-case ones, so it comes last only when names are
  // compared in upper case.
  for (const char* name : {"beta", "Alpha", "gamma", "_under", "Delta"}) {
    KeyHandle key;
    ASSERT_EQ(RegCreateKeyExA(test_, name, 0, nullptr, 0, KEY_READ, nullptr, key.out(), nullptr), ERROR_SUCCESS);
  }
  // Subkeys sort by name without regard to case; values keep the order they were first written in.
  EXPECT_EQ(SubKeyNames(test_), (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma", "_under"}));
  for (const char* name : {"z", "a", "m"}) ASSERT_EQ(SetDword(test_, name, 1), ERROR_SUCCESS);
  // Writing an existing value again changes its data but not its place in the order.
  ASSERT_EQ(SetDword(test_, "a", 2), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(test_), (std::vector<std::string>{"z", "a", "m"}));
  // Removing the first value moves the others up without reordering them.
  ASSERT_EQ(RegDeleteValueA(test_, "z"), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(test_), (std::vector<std::string>{"a", "m"}));
}

// Stores a different number under the same path in each view, 32 and 64, so that each later read
// shows which of the two keys it reached.
TEST_F(RegistryTest, ThirtyTwoBitViewIsRedirected) {
  KeyHandle narrow;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Vendor\\App", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, narrow.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDword(narrow, "Bits", 32), ERROR_SUCCESS);
  KeyHandle wide;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Vendor\\App", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, wide.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDword(wide, "Bits", 64), ERROR_SUCCESS);

  // Returns the number stored at the path in the given view, or 0 if the key or the value is
  // missing; 0 is never stored here, so it clearly means absent.
  auto bitsAt = [](HKEY base, const char* path, REGSAM view) -> DWORD {
    KeyHandle key;
    if (RegOpenKeyExA(base, path, 0, KEY_READ | view, key.out()) != ERROR_SUCCESS) return 0;
    DWORD value = 0, size = sizeof value;
    if (RegQueryValueExA(key, "Bits", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS) {
      return 0;
    }
    return value;
  };
  EXPECT_EQ(bitsAt(HKEY_LOCAL_MACHINE, "Software\\Vendor\\App", 0), 64u);  // 64-bit view by default
  EXPECT_EQ(bitsAt(HKEY_LOCAL_MACHINE, "Software\\Vendor\\App", KEY_WOW64_64KEY), 64u);
  EXPECT_EQ(bitsAt(HKEY_LOCAL_MACHINE, "Software\\Vendor\\App", KEY_WOW64_32KEY), 32u);
  // The 32-bit key is an ordinary key below WOW6432Node, and the default view reaches it by its
  // full path.
  EXPECT_EQ(bitsAt(HKEY_LOCAL_MACHINE, "Software\\WOW6432Node\\Vendor\\App", 0), 32u);
  // Already redirected paths are not redirected twice.
  EXPECT_EQ(bitsAt(HKEY_LOCAL_MACHINE, "Software\\WOW6432Node\\Vendor\\App", KEY_WOW64_32KEY), 32u);
  // Relative to an open Software key the view applies as well.
  KeyHandle software;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, software.out()), ERROR_SUCCESS);
  // The path passed in does not mention Software, so the redirection has to take the place of the
  // open key into account.
  EXPECT_EQ(bitsAt(software, "Vendor\\App", KEY_WOW64_32KEY), 32u);
  EXPECT_EQ(bitsAt(software, "Vendor\\App", 0), 64u);
  // Outside Software both views see the same keys.
  KeyHandle system;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            system.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDword(system, "Bits", 7), ERROR_SUCCESS);
  // Written without a view flag and read through the 32-bit view: there is a single key here and
  // no redirection.
  EXPECT_EQ(bitsAt(HKEY_LOCAL_MACHINE, "SYSTEM\\Shared", KEY_WOW64_32KEY), 7u);
  // Deleting in a view deletes that view's key only.
  ASSERT_EQ(RegDeleteKeyExA(HKEY_LOCAL_MACHINE, "Software\\Vendor\\App", KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
  EXPECT_EQ(bitsAt(HKEY_LOCAL_MACHINE, "Software\\Vendor\\App", KEY_WOW64_32KEY), 0u);
  // The 64-bit key must still answer, since a deletion that ignored the view could have removed
  // it.
  EXPECT_EQ(bitsAt(HKEY_LOCAL_MACHINE, "Software\\Vendor\\App", 0), 64u);
}

// A handle can outlive its key. Reads, writes, enumeration and creation through it must then all
// answer ERROR_KEY_DELETED, and not "not found" or "invalid handle".
TEST_F(RegistryTest, HandlesOfADeletedKeyAnswerKeyDeleted) {
  KeyHandle doomed;
  ASSERT_EQ(RegCreateKeyExA(test_, "Doomed", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, doomed.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDword(doomed, "v", 1), ERROR_SUCCESS);
  // Deleted through the parent while `doomed` is still open, so an open handle does not prevent
  // the deletion.
  ASSERT_EQ(RegDeleteKeyA(test_, "Doomed"), ERROR_SUCCESS);

  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(doomed, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(SetDword(doomed, "v", 2), ERROR_KEY_DELETED);
  char name[32];
  DWORD nameSize = sizeof name;
  EXPECT_EQ(RegEnumValueA(doomed, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  // A plain HKEY is enough, as the call is expected to fail and leave nothing to close.
  HKEY child = nullptr;
  EXPECT_EQ(RegCreateKeyExA(doomed, "Child", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr), ERROR_KEY_DELETED);
  // A key of the same name made again is a new key: the old handle stays dead.
  KeyHandle reborn;
  ASSERT_EQ(RegCreateKeyExA(test_, "Doomed", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, reborn.out(), nullptr),
            ERROR_SUCCESS);
  // The handle follows the key it was opened on and not the path; otherwise this write would land
  // in the new key of the same name.
  EXPECT_EQ(SetDword(doomed, "v", 3), ERROR_KEY_DELETED);
  EXPECT_EQ(SetDword(reborn, "v", 3), ERROR_SUCCESS);
}

TEST_F(RegistryTest, QueryInfoReportsCountsAndLongestNames) {
  KeyHandle key;
  ASSERT_EQ(RegCreateKeyExA(test_, "Info", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr),
            ERROR_SUCCESS);
  // The longest name is in the middle, so neither the first nor the last subkey gives the right
  // maximum by chance.
  for (const char* name : {"ab", "abcdef", "a"}) {
    KeyHandle child;
    ASSERT_EQ(RegCreateKeyExA(key, name, 0, nullptr, 0, KEY_READ, nullptr, child.out(), nullptr), ERROR_SUCCESS);
  }
  ASSERT_EQ(SetString(key, "LongestName", "0123456789"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, "n", 1), ERROR_SUCCESS);
  DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValue = 0, securitySize = 0;
  FILETIME written{};
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values, &maxValueName,
                             &maxValue, &securitySize, &written),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 3u);
  // Name lengths leave out the terminator: "abcdef" counts 6, and "LongestName" counts 11 below.
  EXPECT_EQ(maxSubKey, 6u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(maxValueName, 11u);
  // Data lengths include the terminator: ten digits and a zero make 11 bytes, more than the 4 of
  // the DWORD.
  EXPECT_EQ(maxValue, 11u);
  // More than the bare 20-byte header of a self-relative descriptor, so it has to contain
  // something.
  EXPECT_GT(securitySize, 20u);
  // The high half of a FILETIME is zero only for the first minutes of 1601, so any real write time
  // passes.
  EXPECT_NE(written.dwHighDateTime, 0u);
}

// Covers both forms of the call: without a name it empties the open key, with a name it removes
// that key as well.
TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelow) {
  KeyHandle top;
  ASSERT_EQ(RegCreateKeyExA(test_, "Tree", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, top.out(), nullptr),
            ERROR_SUCCESS);
  // The paths branch at different depths, so the deletion has to go down through keys that have
  // subkeys of their own.
  for (const char* path : {"a\\b\\c", "a\\d", "e"}) {
    KeyHandle key;
    ASSERT_EQ(RegCreateKeyExA(top, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "v", 1), ERROR_SUCCESS);
  }
  ASSERT_EQ(SetDword(top, "own", 1), ERROR_SUCCESS);

  // Without a subkey name: the contents go, the key stays.
  ASSERT_EQ(RegDeleteTreeA(top, nullptr), ERROR_SUCCESS);
  // `top` is still usable here, which shows that the key itself survived.
  EXPECT_TRUE(SubKeyNames(top).empty());
  EXPECT_TRUE(ValueNames(top).empty());

  KeyHandle again;
  ASSERT_EQ(RegCreateKeyExA(top, "x\\y", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, again.out(), nullptr),
            ERROR_SUCCESS);
  // The tree was filled again, so this deletes a key with nested subkeys, which RegDeleteKeyA
  // would refuse.
  ASSERT_EQ(RegDeleteTreeA(test_, "Tree"), ERROR_SUCCESS);
  KeyHandle gone;
  EXPECT_EQ(RegOpenKeyExA(test_, "Tree", 0, KEY_READ, gone.out()), ERROR_FILE_NOT_FOUND);
  // A handle deep inside the tree must learn of the deletion too, and not just handles to the key
  // that was named.
  EXPECT_EQ(SetDword(again, "v", 1), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, PredefinedRootsOtherThanTheMachine) {
  KeyHandle user;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Mine", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            user.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDword(user, "v", 5), ERROR_SUCCESS);
  // The current user's keys live below the users root, under the user's identifier.
  std::vector<std::string> users;
  {
    KeyHandle all;
    // A null subkey name opens the root itself, so its subkeys can be listed.
    ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, nullptr, 0, KEY_READ, all.out()), ERROR_SUCCESS);
    users = SubKeyNames(all);
  }
  ASSERT_EQ(users.size(), 1u);
  // rfind with position 0 matches only at the start, so this tests for the prefix and leaves the
  // user's own number open.
  EXPECT_EQ(users[0].rfind("S-1-22-1-", 0), 0u);

  KeyHandle classes;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ".zav", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, classes.out(),
                            nullptr),
            ERROR_SUCCESS);
  KeyHandle same;
  // The key made through HKEY_CLASSES_ROOT has to appear here, since that root is another way into
  // Software\Classes of the machine.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Classes\\.zav", 0, KEY_READ, same.out()), ERROR_SUCCESS);
  HKEY connected = nullptr;
  // A null machine name means the local one, and the call hands back the predefined handle itself.
  EXPECT_EQ(RegConnectRegistryA(nullptr, HKEY_LOCAL_MACHINE, &connected), ERROR_SUCCESS);
  EXPECT_EQ(connected, HKEY_LOCAL_MACHINE);
}

TEST(RegistryRootTest, EachSystemRootHasItsOwnRegistry) {
  // A plain HKEY and not a KeyHandle, so that nothing closes it when the first root goes away.
  HKEY stale = nullptr;
  {
    trovix::test::ScopedSystemRoot first;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\OnlyHere", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &stale, nullptr),
              ERROR_SUCCESS);
  }
  trovix::test::ScopedSystemRoot second;
  KeyHandle key;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\OnlyHere", 0, KEY_READ, key.out()), ERROR_FILE_NOT_FOUND);
  // The key was not deleted; its whole registry is gone, so the handle is invalid and not marked
  // as deleted.
  EXPECT_EQ(SetDword(stale, "v", 1), ERROR_INVALID_HANDLE);
}

}  // namespace

namespace {

// Removes the registry folder while a key in it is still open, then goes on in the same process.
TEST(RegistryRootTest, ARegistryRemovedUnderARunningProcessStartsAfresh) {
  trovix::test::ScopedSystemRoot root;
  std::filesystem::create_directory(root.path() / "run");  // a running system's root keeps its run folder
  KeyHandle key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Before", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            key.out(), nullptr),
            ERROR_SUCCESS);
  std::filesystem::remove_all(root.path() / "registry");
  KeyHandle again;
  // The old key must not be served from what the process still has in memory.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Before", 0, KEY_READ, again.out()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\After", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            again.out(), nullptr),
            ERROR_SUCCESS);
  // Creating a key has to bring back the folder and the database file as well, not just a key in
  // memory.
  EXPECT_TRUE(std::filesystem::exists(root.path() / "registry" / "registry.db"));
}

}  // namespace
