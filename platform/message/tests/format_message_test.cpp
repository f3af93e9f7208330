#include <platform/kernel.h>
#include <platform/message.h>
#include <platform/rpc.h>
#include <testsupport/system_root.h>

#include "test_messages.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

namespace {

constexpr DWORD kFromString = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY;
constexpr DWORD kFromModule = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY;

struct Formatted {
  DWORD result;
  DWORD error;
  std::string text;
};

Formatted Fmt(DWORD flags, LPCVOID source, DWORD id, const std::vector<DWORD_PTR>& args, DWORD size = 512,
              DWORD language = 0) {
  std::string buffer(size + 1, '\x7f');
  SetLastError(0);
  DWORD result = FormatMessageA(flags, source, id, language, buffer.data(), size,
                                args.empty() ? nullptr : reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args.data())));
  Formatted out{result, GetLastError(), {}};
  if (result) out.text.assign(buffer.c_str());
  return out;
}

DWORD_PTR Arg(const char* text) { return reinterpret_cast<DWORD_PTR>(text); }

struct InsertCase {
  const char* pattern;
  std::vector<DWORD_PTR> args;
  const char* expected;
};

class InsertFormats : public ::testing::TestWithParam<InsertCase> {};

TEST_P(InsertFormats, FormatFromString) {
  trovix::test::ScopedSystemRoot root;
  const InsertCase& c = GetParam();
  Formatted f = Fmt(kFromString, c.pattern, 0, c.args);
  ASSERT_NE(f.result, 0u) << "error " << f.error;
  EXPECT_EQ(f.text, c.expected);
  EXPECT_EQ(f.result, std::string(c.expected).size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, InsertFormats,
    ::testing::Values(
        InsertCase{"plain", {Arg("x")}, "plain"},
        InsertCase{"%1 and %2", {Arg("one"), Arg("two")}, "one and two"},
        InsertCase{"%2 before %1", {Arg("one"), Arg("two")}, "two before one"},
        InsertCase{"%1!s!|%1", {Arg("same")}, "same|same"},
        InsertCase{"%1!d! %2!u!", {static_cast<DWORD_PTR>(-5), 4000000000u}, "-5 4000000000"},
        InsertCase{"%1!08lX! %2!x!", {0xBEEF, 0xabc}, "0000BEEF abc"},
        InsertCase{"%1!I64d!", {static_cast<DWORD_PTR>(-9000000000LL)}, "-9000000000"},
        InsertCase{"%1!5s!|%1!-5s!|", {Arg("ab")}, "   ab|ab   |"},
        InsertCase{"%1!*s!|", {Arg("ab"), 4}, "  ab|"},
        InsertCase{"%1!.2s!", {Arg("abcdef")}, "ab"},
        InsertCase{"%1!c!", {'Z'}, "Z"},
        InsertCase{"100%% %.%!", {}, "100% .!"},
        InsertCase{"a%nb%rc%td", {}, "a\r\nb\rc\td"},
        InsertCase{"line\r\nnext\r\n", {}, "line\r\nnext\r\n"},
        InsertCase{"cut here%0 not this", {}, "cut here"},
        InsertCase{"%10-%11", {1, 2, 3, 4, 5, 6, 7, 8, 9, Arg("ten"), Arg("eleven")}, "ten-eleven"},
        InsertCase{"%1", {0}, "(null)"}),
    [](const ::testing::TestParamInfo<InsertCase>& info) { return "Case" + std::to_string(info.index); });

TEST(FormatMessage, VaListArgumentsFollowTheirFormats) {
  trovix::test::ScopedSystemRoot root;
  auto format = [](const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    char buffer[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING, pattern, 0, 0, buffer, sizeof buffer, &args);
    va_end(args);
    return n ? std::string(buffer) : std::string("<failed>");
  };
  EXPECT_EQ(format("%2!d! %1 %3!I64x!", "text", -7, 0x123456789ULL), "-7 text 123456789");
  EXPECT_EQ(format("%1!lu!/%2!s!", 42u, "end"), "42/end");
}

TEST(FormatMessage, ModuleTableRoundTripsTheSource) {
  trovix::test::ScopedSystemRoot root;
  EXPECT_EQ(TEST_E_PLAIN, 0xE2000001u);
  EXPECT_EQ(TEST_W_INSERTS, 0xA2000010u);
  EXPECT_EQ(TEST_E_NO_NEWLINE, 0xE2000012u);
  EXPECT_EQ(FACILITY_TEST, 0x2200u);

  EXPECT_EQ(Fmt(kFromModule, nullptr, TEST_E_PLAIN, {}).text, "A plain message.\r\n");
  EXPECT_EQ(Fmt(kFromModule, nullptr, TEST_E_TWO_LINES, {}).text, "First line of two\r\nsecond line of two.\r\n");
  EXPECT_EQ(Fmt(kFromModule, nullptr, TEST_E_NO_NEWLINE, {}).text, "Text without a line break");
  EXPECT_EQ(Fmt(kFromModule, nullptr, TEST_E_FULL_CODE, {}).text,
            "Full code with \"quotes\", a back\\slash and 100% done.\r\n");
  EXPECT_EQ(Fmt(kFromModule, nullptr, TEST_W_INSERTS, {Arg("Zav0"), 3, 0x1F, 1ull << 40}).text,
            "Board Zav0 has 3 pipes, flags 0000001F, size 1099511627776.\r\n");
  EXPECT_EQ(Fmt(kFromModule, nullptr, TEST_W_INSERTS, {Arg("Zav0"), 3}, 512, 0x407).text,
            "Karte Zav0 hat 3 Kanaele.\r\n");
}

TEST(FormatMessage, SystemMessagesAndModuleFallThrough) {
  trovix::test::ScopedSystemRoot root;
  EXPECT_EQ(Fmt(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED, {}).text,
            "Access is denied.\r\n");
  EXPECT_EQ(Fmt(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, {}).text,
            "The system cannot find the file specified.\r\n");
  // What a shell open without a program for the file fails with.
  EXPECT_EQ(Fmt(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_NO_ASSOCIATION, {}).text,
            "No application is associated with the specified file for this operation.\r\n");
  // A code the module lacks comes from the system when both are asked.
  EXPECT_EQ(Fmt(kFromModule | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INVALID_PARAMETER, {}).text,
            "The parameter is incorrect.\r\n");
  EXPECT_EQ(Fmt(kFromModule | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, TEST_E_PLAIN, {}).text, "A plain message.\r\n");
}

// A failure of the RPC run time can reach a program's caller: each code the
// run time answers has its own text, never the text of a missing message.
TEST(FormatMessage, EveryCodeOfTheRpcRunTimeHasItsText) {
  trovix::test::ScopedSystemRoot root;
  const DWORD codes[] = {EPT_S_NOT_REGISTERED,          RPC_S_ACCESS_DENIED,          RPC_S_ALREADY_LISTENING,
                         RPC_S_CALL_CANCELLED,          RPC_S_CALL_FAILED,            RPC_S_CANNOT_SUPPORT,
                         RPC_S_CANT_CREATE_ENDPOINT,    RPC_S_DUPLICATE_ENDPOINT,     RPC_S_INVALID_ARG,
                         RPC_S_INVALID_BINDING,         RPC_S_INVALID_ENDPOINT_FORMAT, RPC_S_INVALID_RPC_PROTSEQ,
                         RPC_S_INVALID_STRING_BINDING,  RPC_S_MAX_CALLS_TOO_SMALL,    RPC_S_NOT_LISTENING,
                         RPC_S_NO_CALL_ACTIVE,          RPC_S_NO_PROTSEQS_REGISTERED, RPC_S_OUT_OF_MEMORY,
                         RPC_S_OUT_OF_RESOURCES,        RPC_S_PROCNUM_OUT_OF_RANGE,   RPC_S_PROTOCOL_ERROR,
                         RPC_S_PROTSEQ_NOT_SUPPORTED,   RPC_S_SERVER_TOO_BUSY,        RPC_S_SERVER_UNAVAILABLE,
                         RPC_S_TYPE_ALREADY_REGISTERED, RPC_S_UNKNOWN_IF,             RPC_S_WRONG_KIND_OF_BINDING,
                         RPC_X_BAD_STUB_DATA,           RPC_X_NULL_REF_POINTER,       RPC_X_SS_CONTEXT_MISMATCH,
                         RPC_X_SS_IN_NULL_CONTEXT,      RPC_S_CALL_FAILED_DNE};
  for (DWORD code : codes) {
    Formatted f = Fmt(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, {});
    EXPECT_NE(f.result, 0u) << code;
    EXPECT_EQ(f.text.find("message number"), std::string::npos) << code << ": " << f.text;
  }
}

TEST(FormatMessage, NoArgumentsLeaveInsertsEmpty) {
  trovix::test::ScopedSystemRoot root;
  EXPECT_EQ(Fmt(kFromModule, nullptr, TEST_W_INSERTS, {}).text, "Board  has  pipes, flags , size .\r\n");
}

TEST(FormatMessage, IgnoreInsertsKeepsThemVerbatim) {
  trovix::test::ScopedSystemRoot root;
  Formatted f = Fmt(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, TEST_W_INSERTS, {});
  EXPECT_EQ(f.text, "Board %1 has %2!d! pipes, flags %3!08lX!, size %4!I64u!.\r\n");
  EXPECT_EQ(Fmt(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_BAD_EXE_FORMAT, {}).text,
            "%1 is not a valid Win32 application.\r\n");
}

TEST(FormatMessage, MaxWidthJoinsAndWrapsLines) {
  trovix::test::ScopedSystemRoot root;
  EXPECT_EQ(Fmt(kFromModule | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, TEST_E_TWO_LINES, {}).text,
            "First line of two second line of two. ");
  EXPECT_EQ(Fmt(kFromString | FORMAT_MESSAGE_MAX_WIDTH_MASK, "a%nb\r\nc", 0, {}).text, "a\r\nb c");
  EXPECT_EQ(Fmt(kFromString | 10, "aaaa bbbb cccc dddd", 0, {}).text, "aaaa bbbb\r\ncccc dddd");
}

struct ErrorCase {
  const char* name;
  DWORD flags;
  LPCVOID source;
  DWORD id;
  std::vector<DWORD_PTR> args;
  DWORD size;
  DWORD language;
  DWORD expectedError;
};

TEST(FormatMessage, FailuresSetTheirCodes) {
  trovix::test::ScopedSystemRoot root;
  const ErrorCase cases[] = {
      {"buffer too small", kFromModule, nullptr, TEST_E_PLAIN, {}, 18, 0, ERROR_INSUFFICIENT_BUFFER},
      {"no room for the NUL", kFromString, "12345", 0, {}, 5, 0, ERROR_INSUFFICIENT_BUFFER},
      {"missing module message", kFromModule, nullptr, 0xE2000999, {}, 512, 0, ERROR_MR_MID_NOT_FOUND},
      {"missing system message", FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x7777, {}, 512, 0, ERROR_MR_MID_NOT_FOUND},
      {"missing language", kFromModule, nullptr, TEST_E_PLAIN, {}, 512, 0x40C, ERROR_RESOURCE_LANG_NOT_FOUND},
      {"no source flag", FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, 1, {}, 512, 0, ERROR_INVALID_PARAMETER},
      {"string and system", kFromString | FORMAT_MESSAGE_FROM_SYSTEM, "x", 1, {}, 512, 0, ERROR_INVALID_PARAMETER},
      {"unclosed insert format", kFromString, "%1!d", 0, {1}, 512, 0, ERROR_INVALID_PARAMETER},
      {"unknown insert format", kFromString, "%1!q!", 0, {1}, 512, 0, ERROR_INVALID_PARAMETER},
      {"huge field width", kFromString, "%1!70000s!", 0, {Arg("x")}, 512, 0, ERROR_INVALID_PARAMETER},
      {"huge width argument", kFromString, "%1!*s!", 0, {Arg("x"), 100000}, 512, 0, ERROR_INVALID_PARAMETER},
      {"module without table", FORMAT_MESSAGE_FROM_HMODULE, reinterpret_cast<LPCVOID>(0x1234), 1, {}, 512, 0,
       ERROR_RESOURCE_TYPE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    Formatted f = Fmt(c.flags, c.source, c.id, c.args, c.size, c.language);
    EXPECT_EQ(f.result, 0u) << c.name;
    EXPECT_EQ(f.error, c.expectedError) << c.name;
  }
  // Exactly enough room succeeds.
  EXPECT_EQ(Fmt(kFromModule, nullptr, TEST_E_PLAIN, {}, 19).result, 18u);
}

TEST(FormatMessage, AllocateBufferReturnsLocalMemory) {
  trovix::test::ScopedSystemRoot root;
  char* text = nullptr;
  DWORD_PTR args[] = {Arg("Zav1"), 2, 0, 0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | kFromModule, nullptr, TEST_W_INSERTS, 0,
                           reinterpret_cast<LPSTR>(&text), 0, reinterpret_cast<va_list*>(args));
  ASSERT_NE(n, 0u);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "Board Zav1 has 2 pipes, flags 00000000, size 0.\r\n");
  EXPECT_EQ(n, std::string(text).size());
  EXPECT_EQ(LocalFree(text), nullptr);

  text = reinterpret_cast<char*>(1);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | kFromModule, nullptr, 0xE2000999, 0,
                           reinterpret_cast<LPSTR>(&text), 0, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  EXPECT_EQ(text, nullptr);
}

TEST(FormatMessage, TableRegisteredByModuleHandle) {
  trovix::test::ScopedSystemRoot root;
  static const TrovixMessageEntry entries[] = {{0x20000005, 0x409, "Registered %1.\r\n"}};
  static const TrovixMessageTable table = {"registered", 1, entries};
  HMODULE module = reinterpret_cast<HMODULE>(0x5150);
  ASSERT_TRUE(TrovixRegisterMessageTable(module, &table));
  EXPECT_EQ(Fmt(kFromModule, module, 0x20000005, {Arg("here")}).text, "Registered here.\r\n");
  TrovixUnregisterMessageTable(module);
  EXPECT_EQ(Fmt(kFromModule, module, 0x20000005, {Arg("here")}).error,
            static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
}

}  // namespace

namespace {

TEST(FormatMessage, LoadedLibraryTableFollowsItsModuleHandle) {
  trovix::test::ScopedSystemRoot root;
  HMODULE module = LoadLibraryA("message_test_module.dll");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(GetModuleHandleA("message_test_module.dll"), module);
  EXPECT_EQ(Fmt(kFromModule, module, 0x20000042, {Arg("yes")}).text, "From the loaded module: yes.\r\n");
  // The program's own table is not the library's.
  EXPECT_EQ(Fmt(kFromModule, nullptr, 0x20000042, {Arg("yes")}).error, static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  ASSERT_TRUE(FreeLibrary(module));
  EXPECT_EQ(Fmt(kFromModule, module, 0x20000042, {Arg("yes")}).error,
            static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
}

}  // namespace
