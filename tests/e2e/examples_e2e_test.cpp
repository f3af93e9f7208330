// The programs in examples/ and the README's first program, run as a newcomer
// runs them: against the system scripts/run starts, in a root of their own.
#include "running_system.h"

#include <gtest/gtest.h>
#include <testsupport/other_user.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr unsigned kOrdinaryUser = 65534;

using trovix::e2e::WaitLimit;
using trovix::test::BinDir;
using trovix::test::ChildProcess;
using trovix::test::SourceDir;

// scripts/run on the build at hand, stopped with SIGTERM at the end.
class StartedSystem {
 public:
  StartedSystem()
      : script_((SourceDir() / "scripts" / "run").string(), {},
                trovix::e2e::RunScriptEnvironment()) {}
  ~StartedSystem() {
    script_.Signal(SIGTERM);
    script_.Wait(WaitLimit());
  }

  // Up: the script said so and the board it plugged opens.
  ::testing::AssertionResult Up() {
    if (!script_.WaitForOutput("Trovix runs.", trovix::e2e::RunScriptLimit()))
      return ::testing::AssertionFailure() << script_.Output();
    // The script says whether its board is served; under a sanitizer's slowdown it may
    // still be starting when the script's own wait ends.
    const std::string opened = Run("zav_client", {"openwait", "\\\\.\\Zav0", "0x20000000",
                                                  std::to_string(WaitLimit().count())});
    if (opened.find(" -> 0\n") == std::string::npos)
      return ::testing::AssertionFailure() << opened << script_.Output();
    return ::testing::AssertionSuccess();
  }

  const std::filesystem::path& root() const { return root_.path(); }
  std::string Output() const { return script_.Output(); }

  // A program of the build folder; its output, with its exit status last.
  static std::string Run(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {}) {
    ChildProcess child(program.find('/') == std::string::npos ? (BinDir() / program).string() : program, arguments,
                       environment);
    const auto status = child.Wait(WaitLimit() * 2);
    return child.Output() + "exit " + (status ? std::to_string(*status) : std::string("none")) + "\n";
  }

 private:
  trovix::test::ScopedSystemRoot root_{false};  // scripts/run starts its own event log writer
  ChildProcess script_;
};

// Each example on the board scripts/run plugs, in the order a newcomer meets
// them; each also cleans up after itself, so they run one after the other.
// Their failures name the cause.
TEST(Examples, EachDoesItsJobOnTheBoardOfTheStartedSystem) {
  StartedSystem system;
  ASSERT_TRUE(system.Up());

  std::string output = StartedSystem::Run("example_list", {});
  EXPECT_NE(output.find("server \\\\.\n  board Zav0: model ZAV3000/2, serial 10001\n"), std::string::npos)
      << output;
  EXPECT_NE(output.find("    pipe $SysIn (input to ZAV)\n"), std::string::npos) << output;
  EXPECT_NE(output.find("    pipe $SysOut (output from ZAV)\n"), std::string::npos) << output;
  EXPECT_NE(output.find("exit 0\n"), std::string::npos) << output;

  output = StartedSystem::Run("example_console", {});
  EXPECT_EQ(output, "DISPLAY ENUM\nno tasks\nexit 0\n");
  output = StartedSystem::Run("example_console", {"\\\\.\\Zav0", "FOO"});
  EXPECT_NE(output.find("FOO\n"), std::string::npos) << output;
  EXPECT_NE(output.find("unknown command FOO"), std::string::npos) << output;

  // The module file where the example looks for it by default: C:\ of the root.
  std::filesystem::copy_file(BinDir() / "ZCMDS3@0104@0152.zlm", system.root() / "drive_c" / "ZCMDS3@0104@0152.zlm");
  output = StartedSystem::Run("example_fft", {});
  for (int spectrum = 0; spectrum < 4; ++spectrum)
    EXPECT_NE(output.find("spectrum " + std::to_string(spectrum) + ": peak in bin 8 of 32\n"), std::string::npos)
        << output;
  EXPECT_NE(output.find("exit 0\n"), std::string::npos) << output;
  // The pipes went again, and the module stays installed.
  output = StartedSystem::Run("example_list", {});
  EXPECT_EQ(output.find("Cp2In"), std::string::npos) << output;
  output = StartedSystem::Run("example_fft", {});
  EXPECT_NE(output.find("spectrum 3: peak in bin 8 of 32\nexit 0\n"), std::string::npos) << output;

  output = StartedSystem::Run("example_disk_log", {});
  EXPECT_EQ(output, "logged 1048576 bytes, status 0\nthe file holds 1048576 bytes, counting without a break\nexit 0\n");

  // Failures name their cause: an unknown board, a module file that is not there.
  output = StartedSystem::Run("example_console", {"\\\\.\\Zav7"});
  EXPECT_NE(output.find("\\\\.\\Zav7\\$SysOut: 0xE2000002"), std::string::npos) << output;
  EXPECT_NE(output.find("exit 1\n"), std::string::npos) << output;
  // A module file that is not there: the example says where it looked on this machine and what to copy there.
  output = StartedSystem::Run("example_fft", {"C:\\none.zlm"});
  EXPECT_NE(output.find("ZavModuleInstallA: 0x00000002 The system cannot find the file specified"), std::string::npos)
      << output;
  EXPECT_NE(output.find("The module file C:\\none.zlm is not there (C:\\ is the folder " +
                        (system.root() / "drive_c").string() + "). Copy the module the build made, "
                        "build/bin/ZCMDS3@0104@0152.zlm, into " + (system.root() / "drive_c").string()),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("exit 1\n"), std::string::npos) << output;
}

// An ordinary user may not install modules: once the administrator installed the module,
// the user's FFT runs on the module the board runs.
TEST(Examples, AnOrdinaryUsersFftRunsOnTheInstalledModule) {
  StartedSystem system;
  ASSERT_TRUE(system.Up());
  std::filesystem::permissions(system.root(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
  const auto copy = trovix::test::ProgramForUser(BinDir() / "example_fft", system.root() / "user-bin", kOrdinaryUser);
  if (copy.program.empty()) GTEST_SKIP() << copy.why;
  auto asUser = [&] {
    return StartedSystem::Run(trovix::test::kSetpriv,
                              trovix::test::AsUserArguments(kOrdinaryUser, {copy.program.string()}),
                              {copy.libraryPath});
  };
  std::filesystem::copy_file(BinDir() / "ZCMDS3@0104@0152.zlm", system.root() / "drive_c" / "ZCMDS3@0104@0152.zlm");
  std::string output = asUser();
  EXPECT_NE(output.find("ZavModuleInstallA: 0xE2000141 "), std::string::npos) << output;
  EXPECT_NE(output.find("exit 1\n"), std::string::npos) << output;

  output = StartedSystem::Run("example_fft", {});
  ASSERT_NE(output.find("spectrum 3: peak in bin 8 of 32\nexit 0\n"), std::string::npos) << output;
  output = asUser();
  EXPECT_NE(output.find("spectrum 3: peak in bin 8 of 32\nexit 0\n"), std::string::npos) << output;

  // Without the right to write the data folder his disk log fails, and its
  // pipe goes again all the same.
  const auto diskLog =
      trovix::test::ProgramForUser(BinDir() / "example_disk_log", system.root() / "user-bin", kOrdinaryUser);
  ASSERT_FALSE(diskLog.program.empty()) << diskLog.why;
  output = StartedSystem::Run(trovix::test::kSetpriv,
                              trovix::test::AsUserArguments(kOrdinaryUser, {diskLog.program.string()}),
                              {diskLog.libraryPath});
  EXPECT_NE(output.find(": 0xE2000350 "), std::string::npos) << output;
  EXPECT_NE(output.find("exit 1\n"), std::string::npos) << output;
  output = StartedSystem::Run("example_list", {});
  EXPECT_EQ(output.find("Cp4Out"), std::string::npos) << output;
}

// A ZAV2000/1 board runs ZAVL 2000, which does not run the ZAVL 3000 module:
// the example says that the board did not load it, and leaves no pipe behind.
TEST(Examples, FftOnABoardThatDoesNotLoadTheModuleSaysSo) {
  StartedSystem system;
  ASSERT_TRUE(system.Up());
  const std::string eeprom = (system.root() / "boards" / "zav2000-10003.eeprom").string();
  std::string output = StartedSystem::Run("zaveeprom", {eeprom, "--serial", "10003", "--model", "ZAV2000/1"});
  ASSERT_NE(output.find("exit 0\n"), std::string::npos) << output;
  output = StartedSystem::Run("simboard", {"plug", "pci", "bus=3", "device=3", "eeprom=" + eeprom});
  ASSERT_NE(output.find("exit 0\n"), std::string::npos) << output;
  output = StartedSystem::Run("zav_client", {"openwait", "\\\\.\\Zav1", "0x20000000",
                                             std::to_string(WaitLimit().count())});
  ASSERT_NE(output.find(" -> 0\n"), std::string::npos) << output << system.Output();
  std::filesystem::copy_file(BinDir() / "ZCMDS3@0104@0152.zlm", system.root() / "drive_c" / "ZCMDS3@0104@0152.zlm");

  output = StartedSystem::Run("example_fft", {"C:\\ZCMDS3@0104@0152.zlm", "\\\\.\\Zav1"});
  EXPECT_NE(output.find("ZavModuleInstallA: 0xA2000103 Module loading failed on Zav1 - "), std::string::npos)
      << output;
  EXPECT_NE(output.find("The board \\\\.\\Zav1 did not load ZCMDS3.\nexit 1\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("spectrum"), std::string::npos) << output;
  output = StartedSystem::Run("example_list", {});
  EXPECT_EQ(output.find("Cp2In"), std::string::npos) << output;
  EXPECT_EQ(output.find("Cp3Out"), std::string::npos) << output;
}

// A USB board plugged into the started system as the README shows it: served
// within the wait, used like the PCI board.
TEST(Examples, UsbBoardPluggedIntoTheStartedSystem) {
  StartedSystem system;
  ASSERT_TRUE(system.Up());
  std::string output = StartedSystem::Run("simboard", {"plug", "usb", "port=2"});
  ASSERT_NE(output.find("exit 0\n"), std::string::npos) << output;
  output = StartedSystem::Run("example_usb_board", {std::to_string(WaitLimit().count() / 1000)});
  ASSERT_NE(output.find("\\\\.\\Zav1: USB hub"), std::string::npos) << output << system.Output();
  EXPECT_NE(output.find("DISPLAY ENUM\nno tasks\nexit 0\n"), std::string::npos) << output;
  std::filesystem::copy_file(BinDir() / "ZCMDS3@0104@0152.zlm", system.root() / "drive_c" / "ZCMDS3@0104@0152.zlm");
  output = StartedSystem::Run("example_fft", {"C:\\ZCMDS3@0104@0152.zlm", "\\\\.\\Zav1"});
  EXPECT_NE(output.find("spectrum 3: peak in bin 8 of 32\nexit 0\n"), std::string::npos) << output;
}

#ifndef TROVIX_SANITIZE_BUILD
// The README's first program, its build command and its output, taken from
// README.md: the program compiles with that command and prints that output.
struct ReadmeProgram {
  std::string code, command, output;
};

ReadmeProgram ReadmeFirstProgram() {
  std::ifstream file(SourceDir() / "README.md");
  std::stringstream text;
  text << file.rdbuf();
  const std::string readme = text.str();
  ReadmeProgram program;
  // The blocks after the code: the one with the compiler's command, then the output.
  auto block = [&](size_t& at) {
    const size_t open = readme.find("```", at);
    if (open == std::string::npos) return std::string();
    const size_t start = readme.find('\n', open) + 1;
    const size_t end = readme.find("\n```", start);
    at = end + 4;
    return readme.substr(start, end - start + 1);
  };
  size_t at = readme.find("```c\n");
  if (at == std::string::npos) return program;
  program.code = block(at);
  std::istringstream commands(block(at));
  for (std::string line; std::getline(commands, line);)
    if (line.rfind("cc ", 0) == 0) program.command = line;
  program.output = block(at);
  return program;
}

TEST(Readme, FirstProgramCompilesWithTheReadmesCommandAndPrintsItsOutput) {
  const ReadmeProgram program = ReadmeFirstProgram();
  ASSERT_FALSE(program.code.empty());
  ASSERT_NE(program.command.find("first.c"), std::string::npos) << program.command;
  StartedSystem system;
  const std::filesystem::path folder = system.root() / "first";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "first.c") << program.code;
  const std::string built =
      StartedSystem::Run("/bin/sh", {"-c", "cd '" + folder.string() + "' && " + program.command},
                         {"PKG_CONFIG_PATH=" + (BinDir().parent_path() / "lib" / "pkgconfig").string()});
  ASSERT_EQ(built, "exit 0\n") << program.command;
  ASSERT_TRUE(system.Up());
  EXPECT_EQ(StartedSystem::Run((folder / "first").string(), {}), program.output + "exit 0\n");
}
#endif

}  // namespace
