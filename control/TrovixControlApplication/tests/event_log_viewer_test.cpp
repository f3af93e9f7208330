// The event-log viewer on Qt's offscreen platform, against the table-driven client library:
// Zav0's system log is a file the test writes, its kernel log fixed; Zav1 always finds the
// answer buffer too short.
#include "cplmemo.h"

#include "../../qvcl/tests/offscreen_app.h"

#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <QtGui/QTextBlock>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QScrollBar>

#include <fstream>

using namespace vcl;
using namespace cplmemo;

namespace {

struct Viewer : TCplMemo {
  using TCplMemo::TCplMemo;
  std::vector<AnsiString> messages;
  void MessageShow(const AnsiString& text) override { messages.push_back(text); }
  void ErrorShow(const AnsiString& text, int, int) override { messages.push_back(text); }
  std::vector<AnsiString> Lines() {
    std::vector<AnsiString> lines;
    for (int i = 0; i < FMemo->Lines()->Count(); ++i) lines.push_back(FMemo->Lines()->Strings(i));
    return lines;
  }
};
using Lines = std::vector<AnsiString>;

struct EventLogViewerTest : ::testing::Test {
  void SetUp() override {
    EnsureApplication();
    events = root.path() / "events";
    setenv("ZAVIO32_DOUBLE_EVENTS", events.c_str(), 1);
    Log({});
    viewer = new Viewer(nullptr);
  }
  void TearDown() override { viewer->Free(); }
  void Log(const std::vector<std::string>& entries) {
    std::ofstream out(events, std::ios::binary);
    for (const std::string& e : entries) out << e << "\n";
  }
  trovix::test::ScopedSystemRoot root;
  std::filesystem::path events;
  Viewer* viewer;
};

TEST(EventLogGroup, OnlyZavl3000BoardsListTheirLogs) {
  EnsureApplication();
  const std::pair<const char*, const char*> cases[] = {
      {"\\\\.\\Zav0", "System,Kernel"}, {"\\\\.\\Zav1", "\"Not supported\""}, {"\\\\.\\Zav9", "\"Not supported\""}};
  for (const auto& [board, items] : cases) {
    TStringList list;
    EventLogGroupEnumerate(board, &list);
    EXPECT_EQ(list.CommaText(), items) << board;
  }
}

TEST_F(EventLogViewerTest, SystemLogNewestFirstAndUpdatedAtTheTop) {
  Log({"first", "second\\nline two\r"});
  viewer->Open(kSystemLog, "\\\\.\\Zav0");
  EXPECT_EQ(viewer->Caption(), "System Eventlog Viewer (\\\\.\\Zav0)");
  EXPECT_EQ(viewer->Lines(), (Lines{"Event second", "line two", "Event first"}));
  EXPECT_EQ(viewer->ViewFlags, kViewTimed);
  EXPECT_TRUE(viewer->Timer->Enabled());
  EXPECT_EQ(viewer->LastEntryId, 0x101u);
  EXPECT_EQ(viewer->LastEntryNumber, 2u);

  // A tick with nothing new leaves the view; a new entry comes in at the top.
  viewer->UpdateTick(nullptr);
  EXPECT_EQ(viewer->Lines().size(), 3u);
  Log({"first", "second\\nline two\r", "third"});
  viewer->UpdateTick(nullptr);
  EXPECT_EQ(viewer->Lines(), (Lines{"Event third", "Event second", "line two", "Event first"}));
  EXPECT_EQ(viewer->LastEntryNumber, 3u);
  EXPECT_TRUE(viewer->Timer->Enabled());

  // An identifier not above the last one known: the whole log is read again.
  Log({"new start", "next"});
  viewer->LastEntryNumber = 0;
  viewer->UpdateTick(nullptr);
  EXPECT_EQ(viewer->Lines(), (Lines{"Event next", "Event new start"}));
  EXPECT_TRUE(viewer->messages.empty());
}

// A reader scrolled into the log keeps the line he reads while new entries come in above it.
TEST_F(EventLogViewerTest, AReaderInTheMiddleKeepsHisLineAsEntriesComeInAtTheTop) {
  std::vector<std::string> entries;
  for (int i = 0; i < 200; ++i) entries.push_back("entry " + std::to_string(i));
  Log(entries);
  viewer->Show();
  viewer->Open(kSystemLog, "\\\\.\\Zav0");
  auto* view = static_cast<QPlainTextEdit*>(viewer->FMemo->Widget());
  auto topLine = [&] { return view->cursorForPosition(QPoint(0, 0)).block().text().toStdString(); };
  view->verticalScrollBar()->setValue(100);
  const std::string read = topLine();
  ASSERT_EQ(read, "Event entry 99");
  entries.push_back("newest");
  Log(entries);
  viewer->UpdateTick(nullptr);
  ASSERT_EQ(viewer->Lines().front(), "Event newest");
  EXPECT_EQ(topLine(), read);
  EXPECT_EQ(view->verticalScrollBar()->value(), 101);
}

// A log that outgrew the window: the newest lines are kept, read whole or updated, and the
// oldest leave at the bottom without moving the text under a reader scrolled into the middle.
TEST_F(EventLogViewerTest, ALongLogKeepsItsNewestLinesAndTheReadersPlace) {
  const int limit = ZtvMemo::kViewLineLimit;
  std::vector<std::string> entries;
  for (int i = 0; i < limit + 50; ++i) entries.push_back("entry " + std::to_string(i));
  entries[limit + 40] = "two\\nlines";  // a multi-line entry counts all its lines
  Log(entries);
  viewer->Show();
  viewer->Open(kSystemLog, "\\\\.\\Zav0");
  Lines lines = viewer->Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(limit));
  EXPECT_EQ(lines.front(), "Event entry " + std::to_string(limit + 49));
  EXPECT_EQ(lines[9], "Event two");
  EXPECT_EQ(lines[10], "lines");
  EXPECT_EQ(lines.back(), "Event entry 51");

  auto* view = static_cast<QPlainTextEdit*>(viewer->FMemo->Widget());
  auto topLine = [&] { return view->cursorForPosition(QPoint(0, 0)).block().text().toStdString(); };
  view->verticalScrollBar()->setValue(limit / 2);
  const std::string read = topLine();
  for (int i = 0; i < 3; ++i) entries.push_back("newer " + std::to_string(i));
  Log(entries);
  viewer->UpdateTick(nullptr);
  lines = viewer->Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(limit));
  EXPECT_EQ(lines.front(), "Event newer 2");
  EXPECT_EQ(lines.back(), "Event entry 54");
  EXPECT_EQ(topLine(), read);
  EXPECT_EQ(view->verticalScrollBar()->value(), limit / 2 + 3);
  EXPECT_TRUE(viewer->messages.empty());
}

TEST_F(EventLogViewerTest, TheEmptyLogLineGivesWayButAOneLineEntryStays) {
  viewer->Open(kSystemLog, "\\\\.\\Zav0");
  EXPECT_EQ(viewer->Lines(), (Lines{"No eventlog entries are present."}));
  Log({"only"});
  viewer->UpdateTick(nullptr);
  EXPECT_EQ(viewer->Lines(), (Lines{"Event only"}));
  Log({"only", "next"});
  viewer->UpdateTick(nullptr);
  EXPECT_EQ(viewer->Lines(), (Lines{"Event next", "Event only"}));
}

TEST_F(EventLogViewerTest, KernelLogUnprefixedWithoutUpdatesAndClosingResets) {
  viewer->Open(kSystemLog, "\\\\.\\Zav0");
  viewer->Open(kKernelLog, "\\\\.\\Zav0");
  EXPECT_EQ(viewer->Caption(), "Kernel Eventlog Viewer (\\\\.\\Zav0)");
  EXPECT_EQ(viewer->Lines(), (Lines{"kernel two", "second line", "kernel one"}));
  EXPECT_FALSE(viewer->Extended());
  EXPECT_FALSE(viewer->Timer->Enabled());
  viewer->Show();
  viewer->Close();
  EXPECT_EQ(viewer->LogKind, nullptr);
  EXPECT_EQ(viewer->BoardPath, "");
  EXPECT_EQ(viewer->ViewFlags, 0u);
}

TEST_F(EventLogViewerTest, FailuresAreReportedAndEndTheUpdates) {
  // A board that is gone closes the window, saying so, and the read reports the library's text.
  viewer->Show();
  viewer->Open(kSystemLog, "\\\\.\\Zav9");
  ASSERT_GE(viewer->messages.size(), 2u);
  EXPECT_EQ(viewer->messages[viewer->messages.size() - 2], "\\\\.\\Zav9 no longer exists. The view window is to close.");
  EXPECT_EQ(viewer->messages.back(), "Unable to load eventlog - ZavHandleOpen: The name is not known.");
  EXPECT_FALSE(viewer->Timer->Enabled());

  // An answer that never fits stops growing at the cap.
  viewer->messages.clear();
  viewer->Open(kSystemLog, "\\\\.\\Zav1");
  EXPECT_EQ(viewer->messages, (std::vector<AnsiString>{"Unable to load eventlog - The event log does not fit into 64 MiB."}));
  EXPECT_FALSE(viewer->Timer->Enabled());
}

// The board goes while the log is shown: the tick closes the window with one box, and neither
// the tick nor the read behind it repeats the failure.
TEST_F(EventLogViewerTest, ATickThatFindsTheBoardGoneShowsOneBox) {
  Log({"first"});
  viewer->Show();
  viewer->Open(kSystemLog, "\\\\.\\Zav0");
  ASSERT_TRUE(viewer->Timer->Enabled());
  ASSERT_TRUE(viewer->messages.empty());
  for (const char* const change : {"tick", "read"}) {
    if (!viewer->Visible()) {
      viewer->Show();
      viewer->Open(kSystemLog, "\\\\.\\Zav0");
    }
    viewer->messages.clear();
    viewer->BoardPath = "\\\\.\\Zav9";  // a name that no longer opens
    if (std::string(change) == "tick") viewer->UpdateTick(nullptr);
    else viewer->EventLogRead();
    EXPECT_EQ(viewer->messages, (std::vector<AnsiString>{"\\\\.\\Zav9 no longer exists. The view window is to close."}))
        << change;
    EXPECT_FALSE(viewer->Visible()) << change;
    EXPECT_FALSE(viewer->Timer->Enabled()) << change;
  }
}

TEST(EventLogAnswers, EntriesTailAndLines) {
  EXPECT_TRUE(ErrorTextIsBufferShort("ZavHandleQuery: Error 2283 (buffer)"));
  EXPECT_FALSE(ErrorTextIsBufferShort("Error 228"));
  // The elements, each ended by its NUL, then the closing empty string unless Open.
  auto answer = [](std::vector<std::string> elements, bool open = false) {
    std::vector<char> bytes;
    for (const std::string& e : elements) bytes.insert(bytes.end(), e.c_str(), e.c_str() + e.size() + 1);
    if (open) bytes.pop_back();
    else bytes.push_back('\0');
    return bytes;
  };
  const struct {
    std::vector<char> bytes;
    bool extended;
    std::size_t entries;
    bool tail;
    std::uint64_t id, number;
  } cases[] = {
      {answer({"a", "b", "1F", "7"}), true, 2, true, 0x1F, 7},
      {answer({"a", "b", "1F", "7"}), false, 4, false, 0, 0},
      {answer({"a", "zz", "-1"}), true, 1, true, 0, 0},  // not numbers: nothing known
      {answer({"1F"}), true, 0, false, 0, 0},
      {answer({"a", "unterminated"}, true), false, 1, false, 0, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    TEventLogAnswer parsed = EventLogAnswerParse(c.bytes, c.extended);
    EXPECT_EQ(parsed.Entries.size(), c.entries) << i;
    EXPECT_EQ(parsed.HasTail, c.tail) << i;
    EXPECT_EQ(parsed.Id, c.id) << i;
    EXPECT_EQ(parsed.Number, c.number) << i;
  }
  EXPECT_EQ(EventLogEntryLines("\r\rone\r\r\ntwo\n"), (Lines{"one", "two", ""}));
}

}  // namespace
