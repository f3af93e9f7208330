// The applet's messages, through the library as the Control Panel loads it, and its start of
// the control application: brought forward when it runs, started and waited for when not.
#include "ControlPanelApplet.h"

#include <testsupport/system_root.h>
#include <testsupport/wait.h>

#include <platform/kernel.h>
#include <vcl/Forms.h>
#include <vcl/WindowRegistry.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ControlPanelApplet;
using namespace std::chrono_literals;

namespace {

struct Shown {
  std::string text, caption;
};

struct AppletTest : ::testing::Test {
  void SetUp() override {
    if (!vcl::Application) {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      vcl::Application = new vcl::TApplication(nullptr);
      vcl::Application->Initialize();
    }
    fs::create_directories(root.path() / "drive_c" / "Windows" / "syswow64");
  }
  int Launch() {
    return LaunchControlApplication(nullptr, [&](HWND, const std::string& t, const std::string& c) {
      shown.push_back({t, c});
    });
  }
  fs::path Program() { return root.path() / "drive_c" / "Windows" / "syswow64" / "TrovixControlApplication.exe"; }
  trovix::test::ScopedSystemRoot root;
  std::vector<Shown> shown;
};

}  // namespace

TEST(AppletLibrary, ExportsCPlAppletAndAnswersItsMessages) {
  HMODULE library = LoadLibraryA((trovix::test::BinDir() / "TrovixControlPanel.cpl").c_str());
  ASSERT_NE(library, nullptr);
  using Entry = LONG_PTR (*)(HWND, UINT, LPARAM, LPARAM);
  auto applet = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(library, "CPlApplet")));
  ASSERT_NE(applet, nullptr);
  EXPECT_EQ(applet(nullptr, CPL_INIT, 0, 0), 1);
  EXPECT_EQ(applet(nullptr, CPL_GETCOUNT, 0, 0), 1);
  CPLINFO info{-1, -1, -1, -1};
  EXPECT_EQ(applet(nullptr, CPL_INQUIRE, 0, reinterpret_cast<LPARAM>(&info)), 0);
  EXPECT_EQ(info.idIcon, 100);
  EXPECT_EQ(info.idName, 1);
  EXPECT_EQ(info.idInfo, 2);
  EXPECT_EQ(info.lData, 0);
  for (UINT other : std::vector<UINT>{CPL_SELECT, CPL_STOP, CPL_EXIT, CPL_NEWINQUIRE, 77}) EXPECT_EQ(applet(nullptr, other, 0, 0), 0) << other;
  // The library stays loaded: the resources it registered live as long as the process.
}

TEST_F(AppletTest, RunningApplicationIsOnlyBroughtForward) {
  int raised = 0;
  HWND listed = vcl::WindowRegistryAdd("Trovix Control Panel", [&] { ++raised; });
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(Launch(), 0);
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(shown.empty());
  vcl::WindowRegistryRemove(listed);
}

TEST_F(AppletTest, MissingProgramIsReportedWithItsCode) {
  EXPECT_EQ(Launch(), -1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "failed with error 2");
  EXPECT_EQ(shown[0].caption, "ShellExecuteEx");
}

TEST_F(AppletTest, ProgramThatEndsBeforeItsMutexEndsTheWait) {
  fs::copy_file("/bin/true", Program());
  EXPECT_EQ(Launch(), 0);
  EXPECT_TRUE(shown.empty());
}

// The real application (offscreen, with no system in the root): the wait ends once its mutex
// exists, and opening the entry again only brings its window forward.
TEST_F(AppletTest, StartedApplicationIsWaitedForUntilItsMutexExists) {
  fs::copy_file(trovix::test::BinDir() / "TrovixControlApplication", Program());
  EXPECT_EQ(Launch(), 0);
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "a51081bc-4320-4e5e-8f88-23aceada57d0");
  EXPECT_NE(mutex, nullptr);
  if (mutex) CloseHandle(mutex);
  ASSERT_TRUE(trovix::test::WaitUntil([] { return vcl::FindWindowA(nullptr, "Trovix Control Panel") != nullptr; },
                                      20s, 20ms));
  EXPECT_EQ(Launch(), 0);
  EXPECT_TRUE(shown.empty());
  // End the application we started: its pid names its window's entry.
  for (const auto& entry : fs::directory_iterator(root.path() / "run" / "windows")) {
    std::string name = entry.path().filename().string();
    if (name.size() > 6 && name.substr(name.size() - 6) == ".title") ::kill(std::stoi(name), SIGKILL);
  }
}
