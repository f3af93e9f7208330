// The previous generation's disk I/O texts: system errors worded as zavio32 words them (the
// system's message as it stands), even when zavio32's own last failure was another, here that of
// a name the previous generation's library (loaded from beside this test) does not know.
#include "DiskIo.h"

#include <common/Zavio32x.h>
#include <testsupport/system_root.h>

#include <platform/kernel.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace DiskIo;

namespace {

std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const vcl::Exception& e) {
    return e.Message;
  }
  return "nothing raised";
}

TEST(PreviousGenerationDiskIo, SystemErrorsCarryZavio32Texts) {
  trovix::test::ScopedSystemRoot root;
  std::vector<AnsiString> messages;
  DiskIoMessageShow = [&](const AnsiString& text) { messages.push_back(text); };

  EXPECT_EQ(Zavio32x::ZavHandleOpen("\\\\.\\NoSuchBoard", 0x20000000), nullptr);
  EXPECT_EQ(Raised([] { PathCreate("R:\\Missing\\Data"); }), "The system cannot find the path specified.\r\n");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  TDelimitedList names, paths;
  EXPECT_EQ(Raised([&] { ShareAddErrorReport(1, ERROR_ACCESS_DENIED, names, paths, "C:\\P", "N"); }),
            "Access is denied.\r\n");
  EXPECT_EQ(messages, std::vector<AnsiString>{"Unknown error from ShareAdd"});
  DiskIoMessageShow = nullptr;
  // Freed as the programs free it at their end: the library stays mapped, so under the leak
  // check what its tables hold stays reachable.
  Zavio32x::Zavio32Free();
}

}  // namespace
