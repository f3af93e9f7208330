// Vtlulon, the previous generation's applet: it starts Vtlulonp from the system folder and
// waits for it as the current applet waits for its application.
#include "ControlPanelApplet.h"

#include <testsupport/system_root.h>
#include <testsupport/wait.h>

#include <platform/kernel.h>
#include <vcl/Forms.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ControlPanelApplet;
using namespace std::chrono_literals;

// Holds only where the applet is built with TROVIX_PREVIOUS_GENERATION, which makes kProgramPath
// name vtlulonp.exe. The steps build on each other: first a start that must fail, then one that
// must succeed in the same root, then the library's own entry.
TEST(PreviousGenerationApplet, StartsVtlulonpAndWaitsForIt) {
  if (!vcl::Application) {
    // Qt reads this variable when its application object is created, so it must be set before
    // Initialize.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    vcl::Application = new vcl::TApplication(nullptr);
    vcl::Application->Initialize();
  }
  trovix::test::ScopedSystemRoot root;
  const fs::path folder = root.path() / "drive_c" / "Windows" / "syswow64";
  fs::create_directories(folder);
  std::vector<std::string> shown;
  auto launch = [&] {
    return LaunchControlApplication(nullptr, [&](HWND, const std::string& t, const std::string&) { shown.push_back(t); });
  };
  // Not the current application: only vtlulonp.exe counts.
  fs::copy_file(trovix::test::BinDir() / "TrovixControlApplication", folder / "TrovixControlApplication.exe");
  EXPECT_EQ(launch(), -1);
  EXPECT_EQ(shown, std::vector<std::string>{"failed with error 2"});

  // Drops the message of the failed start, so that the check below speaks for the second start
  // alone.
  shown.clear();
  fs::copy_file(trovix::test::BinDir() / "ulon" / "Vtlulonp", folder / "vtlulonp.exe");
  EXPECT_EQ(launch(), 0);
  EXPECT_TRUE(shown.empty());
  // A result of 0 also covers a program that ended before it made its mutex; opening the mutex
  // here shows that it really came up.
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "a51081bc-4320-4e5e-8f88-23aceada57d0");
  EXPECT_NE(mutex, nullptr);
  if (mutex) CloseHandle(mutex);
  // The mutex can exist before the window is listed, and the loop below finds the process only
  // through that listing.
  ASSERT_TRUE(trovix::test::WaitUntil([] { return vcl::FindWindowA(nullptr, "Trovix Control Panel") != nullptr; },
                                      20s, 20ms));
  for (const auto& entry : fs::directory_iterator(root.path() / "run" / "windows")) {
    std::string name = entry.path().filename().string();
    // The file name is the process id plus ".title", which has 6 characters; stoi stops at the
    // dot, so "4711.title" ends process 4711.
    if (name.size() > 6 && name.substr(name.size() - 6) == ".title") ::kill(std::stoi(name), SIGKILL);
  }

  // The library the Control Panel loads answers as the current one.
  HMODULE library = LoadLibraryA((trovix::test::BinDir() / "ulon" / "Vtlulon.cpl").c_str());
  ASSERT_NE(library, nullptr);
  using Entry = LONG_PTR (*)(HWND, UINT, LPARAM, LPARAM);
  auto applet = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(library, "CPlApplet")));
  ASSERT_NE(applet, nullptr);
  EXPECT_EQ(applet(nullptr, CPL_GETCOUNT, 0, 0), 1);
}
