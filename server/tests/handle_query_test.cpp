// Handle information queries: which handle kinds admit which kinds, and the
// layout of numbers, texts and text lists with their needed sizes.
#include "handle_query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Answer {
  uint32_t code;
  int32_t size;
  int32_t needed;
  std::string bytes;
};

Answer Ask(TServerHandle& handle, uint32_t kind, int32_t capacity) {
  std::string buffer(static_cast<size_t>(capacity > 0 ? capacity : 1), '\x7F');
  int32_t size = capacity, needed = -1;
  uint32_t code = QueryRequest(&handle, kind, reinterpret_cast<uint8_t*>(buffer.data()), &size, &needed, nullptr);
  return {code, size, needed, buffer.substr(0, static_cast<size_t>(std::max(size, 0)))};
}

class HandleQuery : public ::testing::Test {
 protected:
  TZavInfo* AddBoard(const char* name) {
    auto* board = new TZavInfo;
    board->NameSet(name);
    ZavListAll().Lock();
    ZavListAll().Add(board);
    ZavListAll().Unlock();
    boards_.push_back(board);
    return board;
  }
  void TearDown() override {
    ZavListAll().Lock();
    for (TZavInfo* board : boards_) {
      ZavListAll().Remove(board);
      delete board;
    }
    ZavListAll().Unlock();
  }
  std::vector<TZavInfo*> boards_;
};

TEST_F(HandleQuery, KindsAreAdmittedByHandleKind) {
  TZavInfo* board = AddBoard("Zav1");
  TServerHandle onBoard(board, kKindBoard, 1, 1), onServer(&ServerObject(), kKindServer, 1, 1);
  struct Case {
    TServerHandle* handle;
    uint32_t kind;
    uint32_t code;
  } cases[] = {{&onBoard, 0, ZAV_E_HANDLE_WRONG_KIND}, {&onBoard, 8, ZAV_E_HANDLE_WRONG_KIND},
               {&onServer, 9, ZAV_E_HANDLE_WRONG_KIND}, {&onServer, 99, ZAV_E_HANDLE_WRONG_KIND},
               {&onBoard, 3, 0}, {&onServer, 3, 0}, {&onBoard, 4, 0}, {&onServer, 14, 0}};
  for (const Case& c : cases) EXPECT_EQ(Ask(*c.handle, c.kind, 64).code, c.code) << c.kind;
  EXPECT_EQ(Ask(onServer, 3, 64).bytes, std::string("\0\0", 2));
  EXPECT_EQ(Ask(onBoard, 4, 64).bytes, std::string("\x20\x03\0\0", 4));
}

TEST_F(HandleQuery, TextsNeedTheirLengthAndTwoNuls) {
  TZavInfo* board = AddBoard("Zav1");
  TServerHandle onBoard(board, kKindBoard, 1, 1);
  Answer fits = Ask(onBoard, 3, 7);
  EXPECT_EQ(fits.code, 0u);
  EXPECT_EQ(fits.bytes, std::string("\\Zav1\0\0", 7));
  Answer small = Ask(onBoard, 3, 6);
  EXPECT_EQ(small.code, ZAV_E_RESULT_BUFFER_SMALL);
  EXPECT_EQ(small.size, 0);
  EXPECT_EQ(small.needed, 7);
  Answer name = Ask(onBoard, 14, 64);
  EXPECT_EQ(name.bytes, std::string("Trovix Basic\0\0", 14));
  Answer number = Ask(onBoard, 4, 3);
  EXPECT_EQ(number.code, ZAV_E_RESULT_BUFFER_SMALL);
  EXPECT_EQ(number.needed, 4);
  // No buffer, no size or a size of 0.
  int32_t size = 0;
  uint8_t byte;
  EXPECT_EQ(QueryRequest(&onBoard, 4, &byte, &size, nullptr, nullptr), ZAV_E_RESULT_BUFFER_NULL);
  EXPECT_EQ(QueryRequest(&onBoard, 4, &byte, nullptr, nullptr, nullptr), ZAV_E_SIZE_POINTER_NULL);
  size = 4;
  EXPECT_EQ(QueryRequest(&onBoard, 4, nullptr, &size, nullptr, nullptr), ZAV_E_RESULT_BUFFER_NULL);
}

TEST_F(HandleQuery, BoardNamesAreListedSorted) {
  TServerHandle onServer(&ServerObject(), kKindServer, 1, 1);
  EXPECT_EQ(Ask(onServer, 8, 64).bytes, std::string("\0\0", 2));
  AddBoard("b");
  AddBoard("A");
  Answer list = Ask(onServer, 8, 64);
  EXPECT_EQ(list.bytes, std::string("A\0b\0\0", 5));
  Answer small = Ask(onServer, 8, 4);
  EXPECT_EQ(small.code, ZAV_E_RESULT_BUFFER_SMALL);
  EXPECT_EQ(small.needed, 5);
}

TEST_F(HandleQuery, BoardNumbersFromTheInformationRecord) {
  TZavInfo* board = AddBoard("Zav1");
  uint16_t level = 11, location = 3 << 8 | 1 << 3;
  uint64_t address = 0x7f00dead0000;
  std::memcpy(board->info + 40, &level, 2);
  std::memcpy(board->info + 42, &location, 2);
  std::memcpy(board->info + 24, &address, 8);
  uint32_t typeWord = 2u << 16;
  std::memcpy(board->info + 44, &typeWord, 4);
  TServerHandle onBoard(board, kKindBoard, 1, 1);
  EXPECT_EQ(Ask(onBoard, 17, 64).bytes, std::string("11\0\0", 4));
  EXPECT_EQ(Ask(onBoard, 18, 64).bytes, std::string("7f00dead0000\0\0", 14));
  uint32_t interfaceWord;
  std::memcpy(&interfaceWord, Ask(onBoard, 23, 4).bytes.data(), 4);
  EXPECT_EQ(interfaceWord, 0x02u | 0x0300u | (1u << 3) << 16);
  // No channels yet: no query or configure interface.
  EXPECT_EQ(Ask(onBoard, 39, 4).bytes, std::string(4, '\0'));
  EXPECT_EQ(Ask(onBoard, 40, 4).bytes, std::string(4, '\0'));
}

// The name comes from Kernel32's version record as the library's load read it,
// not from what the platform reports later; only a server product (type 3)
// counts as a server, not a domain controller (type 2).
TEST(ServerTexts, WindowsNamesFromTheKernelVersionRecord) {
  const TFileVersion saved = g_kernelVersion;
  const struct {
    const char* windows;
    const char* productType;
    const char* name;
  } cases[] = {
      {"10.0.19045", "1", "Windows 10"},
      {"10.0.17763", "3", "Windows Server 2019"},
      {"10.0.17763", "2", "Windows 10"},
      {"10.0.14393", "3", "Windows Server 2016"},
      {"10.0.15063", "3", "Windows Server 2016 or newer"},
      {"10.0.20348", "3", "Windows Server 2019 or newer"},
      {"10.0.10240", "3", "Unknown Windows Server version"},
      {"10.1.100", "3", "Windows Version newer than 10.0"},
      {"6.3.9600", "3", "Windows Server 2012 R2"},
      {"6.3.9600", "2", "Windows 8.1"},
      {"6.1.7601", "1", "Windows 7"},
      {"6.4", "1", "Unknown Windows"},
      {"5.1.2600", "1", "Windows XP"},
      {"7.0", "1", "Windows Version older that Windows 2000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.windows) + " type " + c.productType);
    setenv("TROVIX_WINDOWS_VERSION", c.windows, 1);
    setenv("TROVIX_WINDOWS_PRODUCT_TYPE", c.productType, 1);
    ASSERT_TRUE(FileVersionRead("Kernel32.dll", &g_kernelVersion));
    setenv("TROVIX_WINDOWS_VERSION", "6.0.6002", 1);  // after the load
    EXPECT_EQ(std::string(OsNameText()), c.name);
    EXPECT_EQ(IsServerProduct(), std::string(c.productType) == "3");
  }
  unsetenv("TROVIX_WINDOWS_VERSION");
  unsetenv("TROVIX_WINDOWS_PRODUCT_TYPE");
  g_kernelVersion = saved;
}

TEST(ServerTexts, Platform) {
  EXPECT_EQ(std::string(PlatformText()), "x64");
  // The machine the platform reports, not the one this library was built for.
  const struct {
    const char* windows;
    const char* platform;
  } cases[] = {{"10.0.19045 x86", "x86"}, {"6.0.6002 x86", "x86"}, {"6.1.7601", "x64"}, {"5.1.2600 x86", ""}};
  for (const auto& c : cases) {
    setenv("TROVIX_WINDOWS_VERSION", c.windows, 1);
    EXPECT_EQ(std::string(PlatformText()), c.platform) << c.windows;
  }
  unsetenv("TROVIX_WINDOWS_VERSION");
}

}  // namespace
