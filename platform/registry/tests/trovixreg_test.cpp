/*
 * Runs the trovixreg program as a child process and judges it by exit code and printed text, with
 * one case also reading back through the registry calls what the tool stored. Each test holds a
 * scoped system root of its own while the tool runs. The steps within a test build on one another:
 * later queries, exports and deletes expect the keys and values that earlier adds left, so their
 * order matters. The last test points the tool at roots that were never made and looks at the
 * folders afterwards.
 */
#include <platform/registry.h>
#include <testsupport/child_process.h>
#include <testsupport/system_root.h>

#include "registry_test_support.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using trovix::test::ChildProcess;
using trovix::test::KeyHandle;

namespace {

struct Result {
  int status;
  std::string output;
};

Result RunTool(const std::vector<std::string>& args) {
  ChildProcess tool((trovix::test::BinDir() / "trovixreg").string(), args);
  auto status = tool.Wait(30s);
  // A tool without an exit status after 30 seconds yields -1, which matches none of the codes
  // expected below, so a hang fails the test.
  return Result{status.value_or(-1), tool.Output()};
}

TEST(TrovixRegTest, AddQueryDeleteAndExport) {
  trovix::test::ScopedSystemRoot root;
  const std::string key = "HKLM\\Software\\Veltrane Laboratories\\Trovix\\Server";
  EXPECT_EQ(RunTool({"add", key, "TimeoutValueMs", "REG_DWORD", "10000"}).status, 0);
  EXPECT_EQ(RunTool({"add", key, "Name", "REG_SZ", "a \"quoted\" \\ text"}).status, 0);
  // The C++ literal passes a backslash and the digit 0, not a NUL byte, which could not travel
  // inside a program argument.
  EXPECT_EQ(RunTool({"add", key, "List", "REG_MULTI_SZ", "one\\0two"}).status, 0);
  EXPECT_EQ(RunTool({"add", key, "@", "REG_BINARY", "01,ff"}).status, 0);
  EXPECT_EQ(RunTool({"add", key + "\\Control"}).status, 0);

  // What the tool wrote, the calls read.
  KeyHandle server;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories\\Trovix\\Server", 0, KEY_READ,
                          server.out()),
            ERROR_SUCCESS);
  DWORD timeout = 0, size = sizeof timeout, type = 0;
  ASSERT_EQ(RegQueryValueExA(server, "TimeoutValueMs", nullptr, &type, reinterpret_cast<BYTE*>(&timeout), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(timeout, 10000u);

  Result value = RunTool({"query", key, "TimeoutValueMs"});
  EXPECT_EQ(value.status, 0);
  // Query prints numbers in hex: 10000 is 0x2710.
  EXPECT_NE(value.output.find("TimeoutValueMs    REG_DWORD    0x2710"), std::string::npos) << value.output;

  // The long root name and lower-case path must reach the same key, so lookup ignores case.
  Result whole = RunTool({"query", "HKEY_LOCAL_MACHINE\\software\\veltrane laboratories\\trovix\\server"});
  EXPECT_EQ(whole.status, 0);
  EXPECT_NE(whole.output.find("List    REG_MULTI_SZ    one\\0two"), std::string::npos) << whole.output;
  // The parent path is echoed as typed, here in lower case, while the subkey's name keeps the case
  // it was created with.
  EXPECT_NE(whole.output.find("server\\Control"), std::string::npos) << whole.output;

  Result exported = RunTool({"export", "HKLM\\Software\\Veltrane Laboratories"});
  EXPECT_EQ(exported.status, 0);
  // An exact match, so it also fixes the order: a key's values as they were added, then its
  // subkeys. HKLM comes out under its long name.
  EXPECT_EQ(exported.output,
            "[HKEY_LOCAL_MACHINE\\Software\\Veltrane Laboratories]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Veltrane Laboratories\\Trovix]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Veltrane Laboratories\\Trovix\\Server]\n"
            "\"TimeoutValueMs\"=dword:00002710\n"
            "\"Name\"=\"a \\\"quoted\\\" \\\\ text\"\n"
            "\"List\"=hex(7):6f,6e,65,00,74,77,6f,00,00\n"
            "@=hex:01,ff\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Veltrane Laboratories\\Trovix\\Server\\Control]\n\n");

  EXPECT_EQ(RunTool({"delete", key, "Name"}).status, 0);
  Result missing = RunTool({"query", key, "Name"});
  EXPECT_EQ(missing.status, 1);
  // The tool writes its errors to standard error, so the captured output has to include that
  // stream.
  EXPECT_NE(missing.output.find("ERROR: The system cannot find the file specified. (2)"), std::string::npos)
      << missing.output;

  EXPECT_EQ(RunTool({"delete", "HKLM\\Software\\Veltrane Laboratories\\Trovix"}).status, 0);
  KeyHandle gone;
  // Deleting Trovix must take Server and Control along, though only the top key was named.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories\\Trovix", 0, KEY_READ, gone.out()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RunTool({"query", key}).status, 1);
}

TEST(TrovixRegTest, ViewsSecurityAndBadInput) {
  trovix::test::ScopedSystemRoot root;
  EXPECT_EQ(RunTool({"--32", "add", "HKLM\\Software\\Old", "Bits", "REG_DWORD", "32"}).status, 0);
  // What was added in the 32-bit view shows up under WOW6432Node in the default view, and the
  // plain path stays absent there.
  EXPECT_EQ(RunTool({"query", "HKLM\\Software\\WOW6432Node\\Old", "Bits"}).status, 0);
  EXPECT_EQ(RunTool({"query", "HKLM\\Software\\Old"}).status, 1);

  // The option counts only as the first argument. At the end it becomes a second argument after
  // the key, which security does not take, hence 2 for bad usage.
  EXPECT_EQ(RunTool({"security", "HKLM\\Software\\Old", "D:(A;OICI;KR;;;WD) (A;OICI;KA;;;BA)", "--32"}).status, 2);
  EXPECT_EQ(RunTool({"--32", "security", "HKLM\\Software\\Old", "D:(A;OICI;KR;;;WD) (A;OICI;KA;;;BA)"}).status, 0);
  Result shown = RunTool({"--32", "security", "HKLM\\Software\\Old"});
  EXPECT_EQ(shown.status, 0);
  // The space between the two entries is gone because the text is rebuilt from the stored
  // descriptor rather than kept as typed.
  EXPECT_NE(shown.output.find("D:(A;OICI;KR;;;WD)(A;OICI;KA;;;BA)"), std::string::npos) << shown.output;

  EXPECT_EQ(RunTool({"add", "HKXX\\Software", "v", "REG_SZ", "x"}).status, 1);
  EXPECT_EQ(RunTool({"add", "HKLM\\Software\\T", "v", "REG_DWORD", "notanumber"}).status, 1);
  EXPECT_EQ(RunTool({"add", "HKLM\\Software\\T", "v", "REG_WHAT", "1"}).status, 1);
  // Both known roots, but only the unknown command is a usage error; refused keys, types and data
  // give 1.
  EXPECT_EQ(RunTool({"frobnicate", "HKLM\\Software"}).status, 2);
  EXPECT_EQ(RunTool({"delete", "HKLM"}).status, 1);
}

}  // namespace

namespace {

// Pointed at a root no owner made, with TROVIX_ROOT or by default, the tool
// says so and makes nothing: neither the folder nor anything in an empty one.
TEST(TrovixRegTest, MakesNoRoot) {
  trovix::test::ScopedSystemRoot scratch;
  const std::filesystem::path home = scratch.path() / "home";
  const std::filesystem::path empty = scratch.path() / "empty";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(empty);
  const struct {
    const char* what;
    std::vector<std::string> environment;
    std::filesystem::path root;
  } cases[] = {
      {"missing root", {"TROVIX_ROOT=" + (scratch.path() / "none").string()}, scratch.path() / "none"},
      {"empty folder", {"TROVIX_ROOT=" + empty.string()}, empty},
      {"default root", {"TROVIX_ROOT=", "XDG_DATA_HOME=", "HOME=" + home.string()}, home / ".local/share/trovix"},
  };
  for (const auto& c : cases) {
    ChildProcess tool((trovix::test::BinDir() / "trovixreg").string(), {"query", "HKLM\\Software"},
                      c.environment);
    EXPECT_EQ(tool.Wait(30s), 1) << c.what;
    EXPECT_NE(tool.Output().find("trovix: there is no system root at \"" + c.root.string() + "\""),
              std::string::npos)
        << c.what << ": " << tool.Output();
    // This prefix belongs to failures caught in main, so its absence shows that the tool stopped
    // before it touched any key.
    EXPECT_EQ(tool.Output().find("ERROR:"), std::string::npos) << c.what << ": " << tool.Output();
  }
  // Checked after all the runs, so a folder made by any of the cases is caught.
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "none"));
  EXPECT_TRUE(std::filesystem::is_empty(empty));
  EXPECT_TRUE(std::filesystem::is_empty(home));
}

}  // namespace
