#include <qvcl/QClasses.h>
#include <qvcl/QWinSys.h>
#include <qvcl/Win32Sys.h>

#include <testsupport/system_root.h>
#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

#include <QtGui/QImage>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace qvcl;
namespace fs = std::filesystem;

namespace {
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Win32SysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record = root.path() / "shell.txt";
    setenv("TROVIX_SHELL_RECORD", record.c_str(), 1);
  }
  void TearDown() override { unsetenv("TROVIX_SHELL_RECORD"); }
  trovix::test::ScopedSystemRoot root;
  fs::path record;
};

void EnsureApplication() {
  if (!vcl::Application) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    vcl::Application = new vcl::TApplication(nullptr);
    vcl::Application->Initialize();
  }
}
}  // namespace

TEST_F(Win32SysTest, ShellStartsOurProgramsByDeliverableName) {
  fs::path out = root.path() / "probe.txt";
  HANDLE process = ShellExecuteHProcess(nullptr, "vcl_shell_probe.exe", "\"" + out.string() + "\" hello world", "", 5, "");
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 5u);
  CloseHandle(process);
  EXPECT_EQ(ReadFile(out), "hello world");

  fs::path second = root.path() / "second.txt";
  EXPECT_TRUE(ShellExecuteNoWait(HWND{}, "vcl_shell_probe", "\"" + second.string() + "\" again", "", 5, "open"));
  for (int i = 0; i < 200 && ReadFile(second).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ReadFile(second), "again");
  EXPECT_FALSE(fs::exists(record));  // nothing went to the desktop's opener

  // A program by its path inside the root runs that file itself, even where a shell would see more.
  fs::create_directories(root.path() / "drive_c" / "Tools");
  fs::copy_file(trovix::test::BinDir() / "vcl_shell_probe", root.path() / "drive_c" / "Tools" / "probe;x.exe");
  fs::path third = root.path() / "third.txt";
  process = ShellExecuteHProcess(nullptr, "C:\\Tools\\probe;x.exe", "\"" + third.string() + "\" by path", "", 5, "open");
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  CloseHandle(process);
  EXPECT_EQ(ReadFile(third), "by path");
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(Win32SysTest, FoldersDocumentsAndLinksGoToTheOpener) {
  fs::create_directories(root.path() / "drive_c" / "Data");
  std::ofstream(root.path() / "drive_c" / "Data" / "help.pdf") << "x";
  EXPECT_TRUE(ShellExecuteNoWait(HWND{}, "explorer.exe", "C:\\Data", "", 5, "open"));
  EXPECT_TRUE(ShellExecuteNoWait(HWND{}, "explorer.exe", "/e,\"C:\\Data\\help.pdf\"", "", 5, "open"));
  EXPECT_TRUE(ShellExecuteNoWait(HWND{}, "C:\\Data\\help.pdf", "", "", 1, ""));
  EXPECT_TRUE(ShellExecuteNoWait(HWND{}, "https://example.org/a b", "", "", 1, ""));
  std::string lines = ReadFile(record);
  EXPECT_NE(lines.find("open\t" + (root.path() / "drive_c" / "Data").string() + "\n"), std::string::npos) << lines;
  auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = lines.find(line); at != std::string::npos; at = lines.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("open\t" + (root.path() / "drive_c" / "Data" / "help.pdf").string() + "\n"), 2u) << lines;
  EXPECT_NE(lines.find("open\thttps://example.org/a b\n"), std::string::npos);

  // A file that does not exist raises the system's error; a host tool's name is no deliverable of ours.
  for (const char* missing : {"C:\\Data\\missing.pdf", "sh"}) {
    try {
      ShellExecuteNoWait(HWND{}, missing, "-c true", "", 1, "");
      ADD_FAILURE() << missing;
    } catch (const vcl::EOSError& e) {
      EXPECT_EQ(e.ErrorCode, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND)) << missing;
      EXPECT_FALSE(e.Message.empty());
    }
  }
  EXPECT_THROW(ShellExecuteNoWait(HWND{}, "C:\\Data\\help.pdf", "", "", 1, "print"), vcl::EOSError);
}

TEST_F(Win32SysTest, EnvironmentSecurityAndVersion) {
  std::string longValue(300, 'v');
  EXPECT_TRUE(EnvVarSet("TROVIX_TEST_LONG", longValue));
  EXPECT_EQ(sEnvVarGet("TROVIX_TEST_LONG"), longValue);
  EXPECT_TRUE(EnvVarSet("TROVIX_TEST_SHORT", "abc"));
  EXPECT_EQ(sEnvVarGet("TROVIX_TEST_SHORT"), "abc");
  EXPECT_EQ(sEnvVarGet("TROVIX_TEST_ABSENT"), "");

  SECURITY_ATTRIBUTES sa = SecurityAttributesDefaultDacl(true);
  EXPECT_EQ(sa.lpSecurityDescriptor, nullptr);
  EXPECT_EQ(sa.bInheritHandle, -1);
  TRNullDacl nullDacl;
  SecurityAttributesNullDacl(false, nullDacl);
  EXPECT_EQ(nullDacl.Attributes.lpSecurityDescriptor, &nullDacl.Descriptor);
  EXPECT_EQ(nullDacl.Attributes.bInheritHandle, 0);
  BOOL present = FALSE, defaulted = TRUE;
  PACL acl = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(GetSecurityDescriptorDacl(&nullDacl.Descriptor, &present, &acl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(acl, nullptr);
  EXPECT_FALSE(defaulted);
  HANDLE mutex = CreateMutexA(&nullDacl.Attributes, FALSE, "TrovixNullDaclTest");
  EXPECT_NE(mutex, nullptr);
  CloseHandle(mutex);

  TWin32OsVersionInfo* version = Win32OsVersionInfo();
  EXPECT_EQ(version, Win32OsVersionInfo());
  EXPECT_TRUE(version->IsWinNtBased());
  EXPECT_FALSE(version->IsWin9xBased());
  EXPECT_GE(version->MajorVersion(), 10u);
  Win32SysFinalization();
}

namespace {
struct Collector {
  std::vector<HWND> seen;
  int stopAfter = -1;
  void Each(TWindowEnumerator* e, std::int32_t& result) {
    seen.push_back(e->Handle());
    if (stopAfter >= 0 && static_cast<int>(seen.size()) >= stopAfter) result = 0;
  }
};
}  // namespace

TEST_F(Win32SysTest, WindowListsFilterTopLevelAndChildWindows) {
  EnsureApplication();
  auto* shown = new vcl::TForm(nullptr);
  shown->SetCaption("Shown form");
  shown->Show();
  auto* edit = new vcl::TEdit(shown);
  edit->SetParent(shown);
  auto* button = new vcl::TButton(shown);
  button->SetParent(shown);
  auto* untitled = new vcl::TForm(nullptr);
  untitled->Show();
  auto* hidden = new vcl::TForm(nullptr);
  hidden->SetCaption("Hidden form");
  hidden->HandleNeeded();
  auto* minimised = new vcl::TForm(nullptr);
  minimised->SetCaption("Minimised form");
  minimised->Show();
  WindowMinimize(minimised->Handle());
  QApplication::processEvents();

  TWindowList list(nullptr);
  auto captions = [&] {
    std::vector<std::string> out;
    TStrings* c = list.Captions();
    for (int i = 0; i < c->Count(); ++i) out.push_back(c->Strings(i));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(captions(), (V{"Shown form", "Minimised form"}));  // no caption, not listed
  EXPECT_EQ(list.Captions()->Objects(0), reinterpret_cast<TObject*>(shown->Handle()));
  list.WindowState = {ws_Visible, ws_OnlyIconic};
  EXPECT_EQ(captions(), (V{"Minimised form"}));
  list.WindowState = {ws_Visible, ws_NotIconic};
  EXPECT_EQ(captions(), (V{"Shown form"}));
  list.WindowState = {ws_Hidden};
  EXPECT_EQ(captions(), (V{"Hidden form"}));

  // A handler that stops the run makes the enumeration fail, as the system reports it.
  Collector stopper;
  stopper.stopAfter = 1;
  list.WindowState = {ws_Visible};
  EXPECT_THROW(list.ForEachEvent(Method<&Collector::Each>(&stopper)), vcl::EOSError);

  auto* children = new TWindowChildList(shown);  // owned by the form
  Collector collector;
  children->ForEachEvent(Method<&Collector::Each>(&collector));
  EXPECT_EQ(collector.seen, (std::vector<HWND>{edit->Handle(), button->Handle()}));
  EXPECT_EQ(children->EnumParentHandle(), shown->Handle());

  TWindowEnumerator enumerator(&list);
  enumerator.HandleSet(shown->Handle());
  EXPECT_EQ(enumerator.CaptionGet(), "Shown form");
  EXPECT_EQ(enumerator.WindowsClassNameGet(), "TForm");
  try {
    enumerator.IconGet(2);
    ADD_FAILURE();
  } catch (const EWindowEnumerator& e) {
    EXPECT_EQ(e.Message, "TWindowEnumerator.IconGet invalid IconType 2.");
  }
  EXPECT_TRUE(enumerator.IconGet(wit_Small)->Empty());  // no window or class icon here
  vcl::HICON big = vcl::LoadIconFromFile((trovix::test::SourceDir() / "platform/vcl/tests/icon.png").c_str());
  ASSERT_NE(big, nullptr);
  vcl::SendMessageA(shown->Handle(), vcl::WM_SETICON, vcl::ICON_BIG, reinterpret_cast<LPARAM>(big));
  enumerator.Refresh();
  EXPECT_FALSE(enumerator.IconGet(wit_Small)->Empty());  // the search falls back to the big icon
  EXPECT_NE(enumerator.IconGet(wit_Small)->Handle(), big);  // a copy the enumerator owns

  RegisterOnPage("Trovix");
  EXPECT_EQ(vcl::RegisteredComponents().back(), (std::pair<AnsiString, AnsiString>{"Trovix", "TWindowChildList"}));

  WindowShow(hidden->Handle(), true);
  EXPECT_TRUE(vcl::IsWindowVisible(hidden->Handle()));
  WindowShow(hidden->Handle(), false);
  EXPECT_FALSE(vcl::IsWindowVisible(hidden->Handle()));
  WindowActivate(minimised->Handle());
  QApplication::processEvents();
  EXPECT_FALSE(vcl::IsIconic(minimised->Handle()));

  for (auto* f : {shown, untitled, hidden, minimised}) f->Free();
  vcl::DestroyIcon(big);
}

TEST_F(Win32SysTest, ShiftStateOfTheLastInputMessage) {
  EnsureApplication();
  auto* form = new vcl::TForm(nullptr);
  auto* edit = new vcl::TEdit(form);
  edit->SetParent(form);
  form->Show();
  QKeyEvent shiftDown(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier | Qt::ControlModifier);
  QApplication::sendEvent(edit->Widget(), &shiftDown);
  EXPECT_EQ(KeyboardShiftStateLastMessage(), (TShiftState{ssShift, ssCtrl}));
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(edit->Widget(), &press);
  EXPECT_EQ(KeyboardShiftStateLastMessage(), (TShiftState{ssLeft}));
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(edit->Widget(), &release);
  EXPECT_TRUE(KeyboardShiftStateLastMessage().Empty());
  form->Free();
}

// Each strip adds its colour, so a pixel painted twice shows double.
TEST(WindowHelpers, BorderFillPaintsTheFrameOnceAndLeavesTheInsideAlone) {
  QImage image(20, 16, QImage::Format_RGB32);
  image.fill(Qt::black);
  QPainter painter(&image);
  painter.setCompositionMode(QPainter::CompositionMode_Plus);
  vcl::TCanvas canvas(&painter);
  canvas.Brush.Color = vcl::clBlue;
  vcl::TBrush brush;
  brush.Color = 0x000040;  // red 0x40
  const vcl::TRect outer{2, 1, 18, 15}, inner{5, 4, 14, 10};
  RectFillBorder(&canvas, outer, inner, brush);
  painter.end();
  EXPECT_EQ(canvas.Brush.Color, vcl::clBlue);
  auto in = [](const vcl::TRect& r, int x, int y) { return x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom; };
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      int expected = in(outer, x, y) && !in(inner, x, y) ? 0x40 : 0;
      ASSERT_EQ(qRed(image.pixel(x, y)), expected) << x << "," << y;
    }
}
