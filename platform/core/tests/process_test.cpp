#include <platform/kernel.h>
#include <testsupport/child_process.h>
#include <testsupport/system_root.h>

#include "../command_line.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <thread>

using trovix::test::BinDir;
using trovix::test::ChildProcess;
using trovix::test::ScopedSystemRoot;
using namespace std::chrono_literals;

namespace {

std::string Child() { return (BinDir() / "kernel_child").string(); }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class Function>
Function Export(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// ---- named objects

TEST(NamedObjectTest, MutexOfAKilledProcessIsAbandonedForTheNextWaiter) {
  ScopedSystemRoot root;
  ChildProcess holder(Child(), {"hold-mutex", "Global\\core-test-mutex"});
  ASSERT_TRUE(holder.WaitForOutput("held", 10s)) << holder.Output();

  // "Local\" and "Global\" name the same object.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Local\\core-test-mutex");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(mutex, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

  std::thread killer([&] {
    Sleep(100);
    holder.Kill();
  });
  EXPECT_EQ(WaitForSingleObject(mutex, 10000), WAIT_ABANDONED_0);
  killer.join();
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // ours now, recursively
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

TEST(NamedObjectTest, EventsAndSemaphoresWorkAcrossProcesses) {
  ScopedSystemRoot root;
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "core-test-event");
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 5, "core-test-semaphore");
  ASSERT_NE(event, nullptr);
  ASSERT_NE(semaphore, nullptr);
  HANDLE both[2] = {event, semaphore};

  ChildProcess setter(Child(), {"set-event", "core-test-event"});
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(setter.Wait(10s), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // auto-reset

  ChildProcess releaser(Child(), {"release-semaphore", "core-test-semaphore"});
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(releaser.Wait(10s), 0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);  // released by 2
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  CloseHandle(event);
  CloseHandle(semaphore);
}

TEST(NamedObjectTest, NameRules) {
  ScopedSystemRoot root;
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, "core-test-names");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(GetLastError(), 0u);

  struct Case {
    const char* name;
    HANDLE (*call)();
    DWORD error;
    bool succeeds;
  } cases[] = {
      {"create existing", [] { return CreateEventA(nullptr, FALSE, FALSE, "Global\\core-test-names"); },
       ERROR_ALREADY_EXISTS, true},
      {"open existing", [] { return OpenEventA(SYNCHRONIZE, FALSE, "core-test-names"); }, 0, true},
      {"other kind", [] { return CreateMutexA(nullptr, FALSE, "core-test-names"); }, ERROR_INVALID_HANDLE, false},
      {"open other kind", [] { return OpenSemaphoreA(SYNCHRONIZE, FALSE, "core-test-names"); }, ERROR_INVALID_HANDLE,
       false},
      {"open missing", [] { return OpenMutexA(SYNCHRONIZE, FALSE, "core-test-missing"); }, ERROR_FILE_NOT_FOUND,
       false},
      {"backslash in name", [] { return CreateEventA(nullptr, FALSE, FALSE, "Global\\a\\b"); }, ERROR_BAD_PATHNAME,
       false},
      {"names are case sensitive", [] { return OpenEventA(SYNCHRONIZE, FALSE, "CORE-TEST-NAMES"); },
       ERROR_FILE_NOT_FOUND, false},
  };
  for (const auto& c : cases) {
    SetLastError(12345);
    HANDLE handle = c.call();
    EXPECT_EQ(handle != nullptr, c.succeeds) << c.name;
    if (c.error || !c.succeeds) {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    if (handle) {
      // Every handle names the one object: its state is shared.
      EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0) << c.name;
      CloseHandle(handle);
    }
  }
  CloseHandle(event);
  // The last handle closed: the name is free again and starts afresh.
  HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, "core-test-names");
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  CloseHandle(fresh);
}

// An owner that makes its root under umask 000 leaves no folder of it open to
// other users' writing, and the named-object table to nobody else at all.
TEST(NamedObjectTest, TheTableAndTheRootsFoldersAreTheOwnersWhateverTheUmask) {
  ScopedSystemRoot base;
  const std::filesystem::path root = base.path() / "made";
  const mode_t previous = umask(0);
  ChildProcess owner(Child(), {"own-root", "core-test-owned"}, {"TROVIX_ROOT=" + root.string()});
  umask(previous);
  ASSERT_EQ(owner.Wait(10s), 0) << owner.Output();
  struct stat status {};
  for (const auto& folder : {root, root / "registry", root / "objects"}) {
    ASSERT_EQ(stat(folder.c_str(), &status), 0) << folder;
    EXPECT_EQ(status.st_mode & 0022, 0u) << folder << " " << std::oct << status.st_mode;
  }
  const auto table = root / "objects" / "namespace";
  ASSERT_EQ(stat(table.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0007, 0u) << std::oct << status.st_mode;
}

// A table cut short or overwritten under a running process fails each call
// that meets it with 1006, and the process runs on; the next process to map
// the table makes it anew.
TEST(NamedObjectTest, ADamagedTableFailsTheCallsThatMeetItAndEndsNoProcess) {
  for (const char* how : {"truncate", "overwrite"}) {
    ScopedSystemRoot root;
    ChildProcess damaged(Child(), {"cut-table", how});
    EXPECT_EQ(damaged.Wait(10s), 0) << how << "\n" << damaged.Output();
    EXPECT_EQ(damaged.Output(), "wait ffffffff 1006\nset 0 1006\nopen 0 1006\ncreate 0 1006\ndone\n") << how;
    ChildProcess next(Child(), {"hold-mutex", "core-test-cut"});
    EXPECT_TRUE(next.WaitForOutput("held", 10s)) << how << "\n" << next.Output();
  }
}

// ---- processes

TEST(CommandLineTest, SplitsByWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> arguments;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  prog   a\tb  ", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" -restart 10", {"C:\\Program Files\\x.exe", "-restart", "10"}},
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog a\\\\b", {"prog", "a\\\\b"}},
      {"prog a\\\"b", {"prog", "a\"b"}},
      {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},
      {"prog \"\"", {"prog", ""}},
      {"C:\\dir\\prog.exe x", {"C:\\dir\\prog.exe", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trovix::platform::core::SplitCommandLine(c.line), c.arguments) << c.line;
  }
  for (std::string argument : {"plain", "two words", "quote\"inside", "trailing\\", "slash\\\"quote", ""}) {
    std::string line = "prog " + trovix::platform::core::QuoteArgument(argument);
    auto split = trovix::platform::core::SplitCommandLine(line);
    ASSERT_EQ(split.size(), 2u) << line;
    EXPECT_EQ(split[1], argument) << line;
  }
}

TEST(ProcessTest, SuspendedStartRunsTheProgramOnlyAfterResume) {
  ScopedSystemRoot root;
  std::filesystem::path out = root.path() / "args.txt";
  std::filesystem::create_directories(root.path() / "work");
  std::string line = "kernel_child.exe args " + out.string() + " \"two words\" plain";
  char environment[] = "TROVIX_TEST_VALUE=given\0PATH=/usr/bin:/bin\0";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, environment,
                             (root.path() / "work").c_str(), &startup, &info))
      << GetLastError();
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 200), WAIT_TIMEOUT);
  EXPECT_FALSE(std::filesystem::exists(out));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

  EXPECT_EQ(ResumeThread(info.hThread), 1u);
  HANDLE both[2] = {info.hProcess, info.hThread};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(GetExitCodeThread(info.hThread, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(ReadFile(out), "[two words]\n[plain]\ncwd=" + (root.path() / "work").string() + "\nvalue=given\n");
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}

TEST(ProcessTest, ExitCodeKeepsAllThirtyTwoBitsWhenTheProgramEndsThroughExitProcess) {
  ScopedSystemRoot root;
  struct Case {
    std::string line;
    DWORD expected;
  } cases[] = {
      {"kernel_child exit-process 800", 800},
      {"kernel_child exit-process 0x101F4", 0x101F4},
      {"kernel_child exit-process 0xFFFFFFFD", 0xFFFFFFFDu},  // -3
      {"kernel_child exit-process 160", 160},
      {"kernel_child return 800", 800 & 0xFF},  // a plain exit status has 8 bits
  };
  for (auto& c : cases) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessA(nullptr, c.line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        << c.line;
    ASSERT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0) << c.line;
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, c.expected) << c.line;
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
}

TEST(ProcessTest, StartFailuresAndTermination) {
  ScopedSystemRoot root;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  char missing[] = "no-such-program-here.exe";
  EXPECT_FALSE(CreateProcessA(nullptr, missing, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  char sleeper[] = "kernel_child sleep";
  EXPECT_FALSE(CreateProcessA(nullptr, sleeper, nullptr, nullptr, FALSE, 0, nullptr, "C:\\no\\such\\folder",
                              &startup, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));

  ASSERT_TRUE(CreateProcessA(nullptr, sleeper, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  HANDLE opened = OpenProcess(PROCESS_ALL_ACCESS, FALSE, info.dwProcessId);
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(TerminateProcess(info.hProcess, 42));
  EXPECT_EQ(WaitForSingleObject(opened, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(opened, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_FALSE(TerminateProcess(info.hProcess, 1));  // already ended
  CloseHandle(opened);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);

  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(ProcessTest, ProcessStartedElsewhereCanBeWaitedFor) {
  ChildProcess sleeper(Child(), {"sleep"});
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(sleeper.pid()));
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(WaitForSingleObject(process, 50), WAIT_TIMEOUT);
  sleeper.Kill();
  EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  CloseHandle(process);
}

// ---- console control

TEST(ConsoleControlTest, HandlerThatHandlesKeepsTheProcessAlive) {
  ChildProcess child(Child(), {"ctrl-handler", "1"});
  ASSERT_TRUE(child.WaitForOutput("ready", 10s));
  struct Case {
    int signal;
    const char* event;
  } cases[] = {{SIGINT, "event 0"}, {SIGHUP, "event 2"}, {SIGTERM, "event 6"}};
  for (const auto& c : cases) EXPECT_TRUE(child.SignalUntilOutput(c.signal, c.event, 10s)) << c.event;
  EXPECT_TRUE(child.Running());
}

TEST(ConsoleControlTest, UnhandledEventEndsTheProcessWithTheCtrlCStatus) {
  ScopedSystemRoot root;
  HANDLE installed = CreateEventA(nullptr, TRUE, FALSE, "ctrl-handler-installed");
  ASSERT_NE(installed, nullptr);
  std::string line = "kernel_child ctrl-handler 0 ctrl-handler-installed";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  ASSERT_EQ(WaitForSingleObject(installed, 10000), WAIT_OBJECT_0);
  CloseHandle(installed);
  // Sent again while it has no effect: see ChildProcess::SignalUntilEnded.
  DWORD ended = WAIT_TIMEOUT;
  for (int attempt = 0; attempt < 10 && ended == WAIT_TIMEOUT; ++attempt) {
    kill(static_cast<pid_t>(info.dwProcessId), SIGINT);
    ended = WaitForSingleObject(info.hProcess, 1000);
  }
  ASSERT_EQ(ended, WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  EXPECT_EQ(code, 0xC000013Au);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}

// ---- library notifications at exit and loading by name

TEST(LibraryTest, ProcessDetachRunsAtExitAfterThreadNotices) {
  ChildProcess child(Child(), {"dll-exit"});
  ASSERT_EQ(child.Wait(10s), 0) << child.Output();
  std::string output = child.Output();
  EXPECT_EQ(output, "process-attach\nthread-attach\nthread-detach\nprocess-detach at-exit\n");
}

TEST(LibraryTest, LoadsByWindowsNameAndResolvesExports) {
  // Windows names are case-blind; the library file is named in lower case.
  HMODULE library = LoadLibraryA("CoreTestLib.DLL");
  ASSERT_NE(library, nullptr) << GetLastError();
  EXPECT_EQ(LoadLibraryA("coretestlib"), library);
  auto add = Export<int (*)(int, int)>(library, "CoreTestAdd");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  auto module = Export<HMODULE (*)()>(library, "CoreTestModule");
  EXPECT_EQ(module(), library);  // the handle it registered with is the loader's handle
  EXPECT_EQ(GetModuleHandleA("coretestlib.dll"), library);
  char path[4096];
  DWORD length = GetModuleFileNameA(library, path, sizeof path);
  EXPECT_EQ(std::string(path, length), (BinDir() / "libcoretestlib.so").string());
  EXPECT_EQ(GetModuleFileNameA(library, path, 4), 4u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(path), BinDir().string().substr(0, 3));

  EXPECT_EQ(GetProcAddress(library, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(LoadLibraryA("no-such-library.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // The Windows system libraries are this platform.
  HMODULE kernel = LoadLibraryA("KERNEL32.DLL");
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel, "GetNativeSystemInfo")),
            reinterpret_cast<void*>(&GetNativeSystemInfo));

  int detached = 0;
  Export<void (*)(int*)>(library, "CoreTestCountDetach")(&detached);
  EXPECT_TRUE(FreeLibrary(library));
  EXPECT_EQ(detached, 0);  // still loaded once more
  EXPECT_TRUE(FreeLibrary(library));
  EXPECT_EQ(detached, 1);
  EXPECT_EQ(GetModuleHandleA("coretestlib.dll"), nullptr);
}

// A library that refuses to start fails its load; it is not left loaded.
TEST(LibraryTest, LoadOfALibraryThatRefusesToStartFails) {
  setenv("CORE_TEST_LIBRARY_REFUSE", "1", 1);
  EXPECT_EQ(LoadLibraryA("coretestlib.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  EXPECT_EQ(GetModuleHandleA("coretestlib.dll"), nullptr);
  unsetenv("CORE_TEST_LIBRARY_REFUSE");
  HMODULE library = LoadLibraryA("coretestlib.dll");
  EXPECT_NE(library, nullptr) << GetLastError();
  if (library) FreeLibrary(library);
}

// ---- system information and environment

TEST(SystemInfoTest, ComputerNameAndVersion) {
  setenv("TROVIX_COMPUTERNAME", "bench-pc-number-seventeen", 1);
  char name[32];
  DWORD size = 4;
  EXPECT_FALSE(GetComputerNameA(name, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(size, 16u);
  size = sizeof name;
  EXPECT_TRUE(GetComputerNameA(name, &size));
  EXPECT_STREQ(name, "BENCH-PC-NUMBER");
  EXPECT_EQ(size, 15u);
  unsetenv("TROVIX_COMPUTERNAME");

  struct Case {
    const char* setting;
    DWORD major, minor, build;
    WORD architecture = PROCESSOR_ARCHITECTURE_AMD64;
  } cases[] = {{nullptr, 10, 0, 19045},
               {"6.1.7601", 6, 1, 7601},
               {"5.0", 5, 0, 0},
               {"5.1.2600 x86", 5, 1, 2600, PROCESSOR_ARCHITECTURE_INTEL},
               {"6.1 X86", 6, 1, 0, PROCESSOR_ARCHITECTURE_INTEL},
               {"6.1 arm", 6, 1, 0}};
  for (const auto& c : cases) {
    if (c.setting) setenv("TROVIX_WINDOWS_VERSION", c.setting, 1);
    OSVERSIONINFOEXA version{};
    version.dwOSVersionInfoSize = sizeof version;
    EXPECT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&version)));
    EXPECT_EQ(version.dwMajorVersion, c.major);
    EXPECT_EQ(version.dwMinorVersion, c.minor);
    EXPECT_EQ(version.dwBuildNumber, c.build);
    EXPECT_EQ(version.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    EXPECT_EQ(system.wProcessorArchitecture, c.architecture) << (c.setting ? c.setting : "");
    unsetenv("TROVIX_WINDOWS_VERSION");
  }
  OSVERSIONINFOA wrongSize{};
  wrongSize.dwOSVersionInfoSize = 12;
  EXPECT_FALSE(GetVersionExA(&wrongSize));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(SystemInfoTest, VerifyVersionInfo) {
  struct Case {
    const char* name;
    DWORD major, minor, build;
    BYTE productType;
    DWORD types;
    BYTE condition;
    BOOL expected;
  } cases[] = {
      {"Vista or later", 6, 0, 0, 0, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL,
       TRUE},
      {"10.1 or later", 10, 1, 0, 0, VER_MAJORVERSION | VER_MINORVERSION, VER_GREATER_EQUAL, FALSE},
      {"below 10.0", 10, 0, 0, 0, VER_MAJORVERSION | VER_MINORVERSION, VER_LESS, FALSE},
      {"build 19045 or later", 0, 0, 19045, 0, VER_BUILDNUMBER, VER_GREATER_EQUAL, TRUE},
      {"server product", 0, 0, 0, VER_NT_SERVER, VER_PRODUCT_TYPE, VER_EQUAL, FALSE},
      {"workstation", 0, 0, 0, VER_NT_WORKSTATION, VER_PRODUCT_TYPE, VER_EQUAL, TRUE},
  };
  for (const auto& c : cases) {
    OSVERSIONINFOEXA wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.dwMajorVersion = c.major;
    wanted.dwMinorVersion = c.minor;
    wanted.dwBuildNumber = c.build;
    wanted.wProductType = c.productType;
    ULONGLONG conditions = VerSetConditionMask(0, c.types, c.condition);
    SetLastError(0);
    EXPECT_EQ(VerifyVersionInfoA(&wanted, c.types, conditions), c.expected) << c.name;
    if (!c.expected) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION)) << c.name;
    }
  }
  EXPECT_NE(std::string(GetCommandLineA()).find("platform_core_tests"), std::string::npos);
}

TEST(EnvironmentTest, VariablesAndExpansion) {
  EXPECT_TRUE(SetEnvironmentVariableA("CoreTestName", "value"));
  char buffer[64];
  EXPECT_EQ(GetEnvironmentVariableA("CORETESTNAME", buffer, sizeof buffer), 5u);  // case-blind
  EXPECT_STREQ(buffer, "value");
  EXPECT_EQ(GetEnvironmentVariableA("CoreTestName", buffer, 3), 6u);  // size needed, with the NUL
  struct Case {
    const char* source;
    const char* expanded;
  } cases[] = {
      {"a %CoreTestName% b", "a value b"},
      {"%coretestname%%CoreTestName%", "valuevalue"},
      {"%Unknown% and %CoreTestName%", "%Unknown% and value"},
      {"100% sure", "100% sure"},
      {"%%CoreTestName%", "%value"},
  };
  for (const auto& c : cases) {
    DWORD needed = ExpandEnvironmentStringsA(c.source, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.expanded) << c.source;
    EXPECT_EQ(needed, std::strlen(c.expanded) + 1) << c.source;
  }
  EXPECT_EQ(ExpandEnvironmentStringsA("%CoreTestName%", buffer, 2), 6u);
  EXPECT_TRUE(SetEnvironmentVariableA("coretestname", nullptr));  // removes the one variable
  EXPECT_EQ(GetEnvironmentVariableA("CoreTestName", buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

}  // namespace
