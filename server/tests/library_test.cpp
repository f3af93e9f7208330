// The shared library as the service host loads it: its exports, and its own
// message table behind the logged texts of server codes.
#include <platform/eventlog.h>
#include <platform/kernel.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

TEST(ServerLibrary, ExportsAndLogsServerCodesWithItsOwnTexts) {
  trovix::test::ScopedSystemRoot root;
  void* library = dlopen((trovix::test::BinDir() / "libTrovixServiceUtil.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : {"KOVEX_ServiceStart", "KOVEX_ServiceStop", "KOVEX_ReportStatusToSCMgr",
                           "KOVEX_LastErrorLog", "KOVEX_DisplayDialog", "KOVEX_OpenDriver", "KOVEX_CloseDriver",
                           "KOVEX_SendDriverMessage", "KOVEX_SendDriverMessageEx", "KOVEX_SysCalls", "ssStatus",
                           "sshStatusHandle", "bConsole"})
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  for (const char* hidden : {"KOVEX_BufferGetEx", "KOVEX_RequestDispatch", "ServiceStopFlag"})
    EXPECT_EQ(dlsym(library, hidden), nullptr) << hidden;
  auto log = reinterpret_cast<void (*)(const char*)>(dlsym(library, "KOVEX_LastErrorLog"));
  ASSERT_NE(log, nullptr);
  SetLastError(0xE3000005);
  log("driver start");
  EXPECT_EQ(GetLastError(), 0xE3000005u);
  auto entries = trovix::platform::ReadEventLog();
  ASSERT_FALSE(entries.empty());
  const auto& entry = entries.back();
  EXPECT_EQ(entry.source, "TrovixService");
  EXPECT_EQ(entry.eventId, 0xE3000001u);
  EXPECT_EQ(entry.eventType, EVENTLOG_ERROR_TYPE);
  ASSERT_EQ(entry.strings.size(), 2u);
  EXPECT_EQ(entry.strings[0], "driver start");
  EXPECT_EQ(entry.strings[1].rfind("TrovixService error: driver initialization failed", 0), 0u) << entry.strings[1];

  // Codes without a text of their own: a board's device gone, and a server code
  // its table lacks, whose text names the code and the file looked in.
  struct Case {
    DWORD code;
    const char* text;
  };
  const Case cases[] = {
      {ERROR_DEVICE_REMOVED, "The device has been removed."},
      {ERROR_NOINTERFACE, "The requested interface is not supported."},
      {0xE3000777, "The system cannot find message text for message number 0xE3000777 in the message file for "},
  };
  for (const Case& c : cases) {
    SetLastError(c.code);
    log("board read");
    const auto logged = trovix::platform::ReadEventLog();
    ASSERT_FALSE(logged.empty());
    ASSERT_EQ(logged.back().strings.size(), 2u);
    const std::string& text = logged.back().strings[1];
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
  }
}

}  // namespace
