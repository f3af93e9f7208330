/*
 * Checks how inserts are stored per thread and then merged into message texts. The fixture puts an
 * InsertBlock behind a thread-local slot and gives the library SlotIndex to find it.
 * ErrorInsertsSet writes through the block's pointers, and ErrorTextGet later fills them into the
 * message for a code. Insert(n) reads the stored string and Text(code) the finished message.
 * Several tests set a last error beforehand to prove that these calls preserve it.
 */
#include <gtest/gtest.h>
#include <platform/kernel.h>
#include <platform/message.h>
#include <testsupport/system_root.h>

#include <cstring>
#include <string>
#include <thread>

#include "classlib/errtext.h"
#include "classlib_test_messages.h"

namespace {

// What the client library keeps per thread: six pointers, then their strings.
struct InsertBlock {
  // Must stay the first member: the slot holds the address of the block, which serves as the
  // address of this pointer array.
  char* pointers[kErrorInsertCount];
  char strings[kErrorInsertCount][kErrorInsertSize];
};

// At file scope because SlotIndex is handed over as a plain function and has no fixture to read
// from.
DWORD g_slot = TLS_OUT_OF_INDEXES;
DWORD SlotIndex() { return g_slot; }

class ErrText : public ::testing::Test {
 protected:
  void SetUp() override {
    g_slot = TlsAlloc();
    ASSERT_NE(g_slot, TLS_OUT_OF_INDEXES);
    for (int i = 0; i < kErrorInsertCount; ++i) {
      block_.pointers[i] = block_.strings[i];
      // "former" marks an insert that no call has written, so tests can tell untouched from
      // emptied.
      std::strcpy(block_.strings[i], "former");
    }
    TlsSetValue(g_slot, &block_);
    ErrorInsertSlotSourceSet(SlotIndex);
    ClientModuleSet(nullptr);  // the test program carries the message table
  }
  void TearDown() override {
    // Withdrawn before the slot is freed, so that the library cannot ask for an index that is no
    // longer valid.
    ErrorInsertSlotSourceSet(nullptr);
    TlsFree(g_slot);
    g_slot = TLS_OUT_OF_INDEXES;
  }
  // Numbered from 1, like %1 in the message texts.
  std::string Insert(int n) const { return block_.strings[n - 1]; }
  std::string Text(DWORD code, DWORD size = 512) {
    // Filled with a non-zero byte so that a missing terminator shows up in the result.
    std::string buffer(size, '\x7f');
    ErrorTextGet(nullptr, code, buffer.data(), size);
    return buffer.c_str();
  }

  trovix::test::ScopedSystemRoot root_;
  InsertBlock block_;
};

// A trailing line end goes first, then one dot, unless two slashes or backslashes stand before it.
// A text over 255 characters is cut to 251 and four dots, which are not trimmed again. So 254
// characters and a dot fit and lose the dot, while 255 and a dot are cut.
TEST_F(ErrText, InsertsAreTrimmed) {
  std::string longText(300, 'w');
  struct Case {
    std::string text;
    std::string stored;
  } cases[] = {
    {"word.", "word"},
    {"line\r\n", "line"},
    {"end.\r\n", "end"},
    {"\\\\.", "\\\\."},
    {"\\\\srv\\.", "\\\\srv\\"},
    {"x//.", "x//."},
    {"a.", "a"},
    {".", ""},
    {"ab", "ab"},
    {"", ""},
    {longText, longText.substr(0, 251) + "...."},
    {std::string(254, 'v') + ".", std::string(254, 'v')},
    {std::string(255, 'v') + ".", std::string(251, 'v') + "...."},
  };
  for (const Case& c : cases) {
    SetLastError(1234);
    ErrorInsertsSet(1, c.text.c_str());
    EXPECT_EQ(Insert(1), c.stored) << c.text;
    EXPECT_EQ(GetLastError(), 1234u);
  }
}

TEST_F(ErrText, CountLimitsTheInsertsStored) {
  // Eight are passed and the block has room for six; the surplus must not be written past its end.
  ErrorInsertsSet(8, "1", "2", "3", "4", "5", "6", "7", "8");
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(Insert(i), std::to_string(i));
  ErrorInsertsSet(2, "a", "b");
  EXPECT_EQ(Insert(2), "b");
  EXPECT_EQ(Insert(3), "3");  // above the count: kept
}

TEST_F(ErrText, NoSlotOrNoBlockStoresNothing) {
  ErrorInsertSlotSourceSet(nullptr);
  SetLastError(77);
  ErrorInsertsSet(1, "x");
  EXPECT_EQ(Insert(1), "former");
  EXPECT_EQ(GetLastError(), 77u);
  ErrorInsertSlotSourceSet(SlotIndex);
  // Slot values belong to a thread, so the new thread reads null from the same index. Its message
  // keeps %1 unreplaced.
  std::thread other([] {
    ErrorInsertsSet(1, "from another thread");  // that thread has no block
    SetLastError(5);
    char buffer[128];
    ErrorTextGet(nullptr, TEST_E_BUFFER_TOO_SMALL, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "The return buffer is too small, it needs at least %1 bytes.\r\n");
    EXPECT_EQ(GetLastError(), 5u);
  });
  other.join();
  EXPECT_EQ(Insert(1), "former");
}

TEST_F(ErrText, TextsOfCodes) {
  ErrorInsertsSet(3, "", "Software\\Test", "");
  std::string systemText(512, '\0');
  // The expected system text is fetched at run time, so the test does not rest on its wording.
  ASSERT_NE(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2, 0,
                           systemText.data(), 512, nullptr),
            0u);
  struct Case {
    DWORD code;
    std::string text;
  } cases[] = {
    {1722, "The service is not available.\r\n"},
    {1753, "The service is not available.\r\n"},
    {TEST_E_REGISTRY_KEY, "Could not find the registry key 'Software\\Test'.\r\n"},
    {2, systemText.c_str()},
  };
  for (const Case& c : cases) {
    SetLastError(99);
    EXPECT_EQ(Text(c.code), c.text) << std::hex << c.code;
    EXPECT_EQ(GetLastError(), 99u);
  }
  // A code its table lacks gets the formatter's own failure text, which names
  // the code and the message file it was looked up in.
  EXPECT_EQ(Text(0x999), "The system cannot find message text for message number 0x999 in the message file for "
                         "System.\r\n");
  char program[260] = {};
  ASSERT_NE(GetModuleFileNameA(nullptr, program, sizeof program), 0u);
  // The failure text names the file without its folder.
  const char* name = std::strrchr(program, '\\');
  EXPECT_EQ(Text(0xE2000777), std::string("The system cannot find message text for message number 0xE2000777 in the "
                                          "message file for ") +
                                  (name ? name + 1 : program) + ".\r\n");
}

TEST_F(ErrText, LongMessageIsCutToTheBuffer) {
  std::string full = Text(TEST_E_LONG, 2048);
  ASSERT_GT(full.size(), 300u);
  std::string cut = Text(TEST_E_LONG, 100);
  // 95 characters, four dots and the null make up the 100 bytes.
  EXPECT_EQ(cut, full.substr(0, 95) + "....");
}

// The size includes the null. "short" fills 6 bytes exactly, while "sixsix" needs 7 and keeps 6 -
// 5 = 1 character before the dots. The answer is true when the text was cut.
TEST_F(ErrText, TextCopyCut) {
  struct Case {
    const char* source;
    DWORD size;
    bool cut;
    const char* result;
  } cases[] = {
    {"short", 6, false, "short"},
    {"sixsix", 6, true, "s...."},
    {"0123456789", 9, true, "0123...."},
    {"", 1, false, ""},
  };
  for (const Case& c : cases) {
    char buffer[32];
    EXPECT_EQ(TextCopyCut(buffer, c.source, c.size), c.cut) << c.source;
    EXPECT_STREQ(buffer, c.result);
  }
}

// The call stores the size as insert one and answers the code, so asking for that code's text
// gives the complete sentence.
TEST_F(ErrText, BufferSizeErrorSet) {
  EXPECT_EQ(BufferSizeErrorSet(4096), 0xE200000Eu);
  EXPECT_EQ(Insert(1), "4096");
  EXPECT_EQ(Text(0xE200000E), "The return buffer is too small, it needs at least 4096 bytes.\r\n");
}

// An exception without a code becomes 0xE200002A with its message as insert one. One that carries
// a code just sets that code as the last error and leaves the inserts alone.
TEST_F(ErrText, ExceptionErrorSet) {
  try {
    GException<void*>().RaiseMessage("out of memory");
  } catch (const TXBase& x) {
    ExceptionErrorSet(x);
  }
  EXPECT_EQ(GetLastError(), 0xE200002Au);
  EXPECT_EQ(Insert(1), "out of memory");
  EXPECT_EQ(Text(GetLastError()), "Internal error: out of memory.\r\n");
  ErrorInsertsSet(1, "untouched");
  try {
    TXBase().RaiseCode(2);
  } catch (const TXBase& x) {
    ExceptionErrorSet(x);
  }
  EXPECT_EQ(GetLastError(), 2u);
  EXPECT_EQ(Insert(1), "untouched");
}

TEST_F(ErrText, LastErrorTextBecomesInsertOne) {
  SetLastError(0xE2000032);
  LastErrorTextInsertSet();
  // Stored through the same trimming, so the dot and line end of the full text are gone.
  EXPECT_EQ(Insert(1), "The service is not available");
  EXPECT_EQ(GetLastError(), 0xE2000032u);
  char buffer[64];
  ClientErrorTextGet(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "The service is not available.\r\n");
  LastErrorSet(31, 2);
  EXPECT_EQ(GetLastError(), 31u);
}

}  // namespace
