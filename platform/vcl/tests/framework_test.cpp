// The framework on Qt's offscreen platform: message order, synchronised calls,
// free notification, timers and window re-creation.
#include <vcl/ComCtrls.h>
#include <vcl/Dialogs.h>
#include <vcl/ExtCtrls.h>
#include <vcl/Forms.h>
#include <vcl/IniFiles.h>
#include <vcl/Menus.h>
#include <vcl/StdCtrls.h>
#include <vcl/Windows.h>
#include <vcl/WindowTree.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QFontDatabase>
#include <QtGui/QFontInfo>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QToolTip>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace vcl;

namespace {

// Creates the one global Application on first use; tests that run later in the same process find
// it set and reuse it, so what they share is this object and its event loop.
void EnsureApplication() {
  if (!Application) {
    // Qt picks its platform plugin when its application object starts, so the variable has to be
    // set before that. The last argument, 1, overrides a value already present in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Application = new TApplication(nullptr);
    Application->Initialize();
  }
}

// Runs the window thread's loop for a while.
void Pump(int ms) {
  // Each round handles Qt's events and then any calls worker threads have queued through
  // Synchronize. The time is checked only between rounds, so a slow handler can make the wait
  // longer than asked, and 0 ms does nothing at all.
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    CheckSynchronize(1);
  }
}

// Points at a vector local to the running test. While it is null, Log drops its entries, so the
// classes below can be used without recording.
std::vector<std::string>* g_log = nullptr;
void Log(const std::string& s) {
  if (g_log) g_log->push_back(s);
}

// Returns null for a message not listed, and the callers then log nothing. This keeps unrelated
// traffic out of the log; a case added here can put new entries into the exact sequence the key
// test compares.
const char* MsgName(UINT msg) {
  switch (msg) {
    case CN_KEYDOWN: return "CN_KEYDOWN";
    case WM_KEYDOWN: return "WM_KEYDOWN";
    case WM_KEYUP: return "WM_KEYUP";
    case WM_CONTEXTMENU: return "WM_CONTEXTMENU";
    case WM_NCHITTEST: return "WM_NCHITTEST";
    case WM_LBUTTONDOWN: return "WM_LBUTTONDOWN";
    case WM_LBUTTONUP: return "WM_LBUTTONUP";
    case CM_ENTER: return "CM_ENTER";
    case CM_EXIT: return "CM_EXIT";
    case WM_SETFOCUS: return "WM_SETFOCUS";
    case WM_KILLFOCUS: return "WM_KILLFOCUS";
    case WM_CREATE: return "WM_CREATE";
    case WM_DESTROY: return "WM_DESTROY";
    case CN_COMMAND: return "CN_COMMAND";
    default: return nullptr;
  }
}

// An extension object fed by its control before the control's own processing.
struct Extension {
  // Setting Result does not stop the message: the control's own WndProc still receives it
  // afterwards and has to notice the nonzero answer.
  void WndProcBefore(TMessage& m) {
    if (const char* n = MsgName(m.Msg)) Log(std::string("ext:") + n);
    if (m.Msg == WM_CONTEXTMENU) m.Result = 1;  // like an extension that takes over the menu
  }
};

class TLoggingEdit : public TEdit {
 public:
  using TEdit::TEdit;
  Extension ext;
  // The extension runs before the inherited processing, so for one message the log shows
  // "wndproc:", then "ext:", then whatever event handlers and DefaultHandler add.
  void WndProc(TMessage& m) override {
    if (const char* n = MsgName(m.Msg)) Log(std::string("wndproc:") + n);
    ext.WndProcBefore(m);
    TEdit::WndProc(m);
  }
  // The last stage of the chain. A message with a "wndproc:" entry but no "default:" entry was
  // consumed on the way, which is how the tests detect a swallowed key or an answered context
  // menu.
  void DefaultHandler(TMessage& m) override {
    if (const char* n = MsgName(m.Msg)) Log(std::string("default:") + n);
    TEdit::DefaultHandler(m);
  }

 protected:
  void Change() override {
    Log("change");
    TEdit::Change();
  }
};

// Receives the events of the controls under test. Method binds a handler to the address of this
// object, so it has to live as long as a control can still call it; the tests keep it on the stack
// and free the form before it goes out of scope.
struct Handlers {
  int clicks = 0;
  bool swallow = false;
  void Click(TObject*) { ++clicks; }
  // The key comes by reference: writing 0 tells the control that the key is used up and must not
  // go on to default processing.
  void KeyDown(TObject*, WORD& key, TShiftState) {
    Log("OnKeyDown");
    if (swallow) key = 0;
  }
  // Takes the place of the control's WndProc in WindowProc, so it must forward each message
  // itself. With edit still null the message would be dropped.
  void Hook(TMessage& m) {
    if (const char* n = MsgName(m.Msg)) Log(std::string("hook:") + n);
    if (edit) edit->WndProc(m);
  }
  TLoggingEdit* edit = nullptr;
};

bool Contains(const std::vector<std::string>& log, const std::string& s) {
  return std::find(log.begin(), log.end(), s) != log.end();
}

}  // namespace

TEST(Framework, KeyMessagesRunTheChainInOrder) {
  EnsureApplication();
  std::vector<std::string> log;
  g_log = &log;
  auto* form = new TForm(nullptr);
  form->SetBounds(10, 10, 300, 200);
  auto* edit = new TLoggingEdit(form);
  edit->SetName("Edit1");
  edit->SetParent(form);
  edit->SetBounds(10, 10, 200, 24);
  Handlers h;
  // Set before WindowProc is replaced, because from that moment the control's messages reach it
  // only through Hook, which needs this pointer.
  h.edit = edit;
  edit->OnKeyDown = Method<&Handlers::KeyDown>(&h);
  edit->WindowProc = Method<&Handlers::Hook>(&h);  // a WindowProc hook sits in front of WndProc
  form->Show();
  edit->SetFocus();
  Pump(20);

  // Drops the entries made while the window was created and focused, so that the key press starts
  // at index 0 of the log.
  log.clear();
  QTest::keyClick(edit->Widget(), Qt::Key_A);
  // The key makes two passes through the chain: first as CN_KEYDOWN, four entries down to the
  // default handler, then as WM_KEYDOWN, five entries. OnKeyDown fires only in the second pass,
  // after the extension and before default processing.
  std::vector<std::string> want = {"hook:CN_KEYDOWN",   "wndproc:CN_KEYDOWN", "ext:CN_KEYDOWN", "default:CN_KEYDOWN",
                                   "hook:WM_KEYDOWN",   "wndproc:WM_KEYDOWN", "ext:WM_KEYDOWN", "OnKeyDown",
                                   "default:WM_KEYDOWN"};
  // Stops the test if fewer than nine entries arrived, since the iterator range below would then
  // run past the end of the log. Later entries, such as those of the change and the key release,
  // are not compared.
  ASSERT_GE(log.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + static_cast<long>(want.size())), want);
  // The key reached the default handler, so the window inserted it and reported the change.
  EXPECT_EQ(edit->Text(), "a");
  EXPECT_TRUE(Contains(log, "change"));

  // A handler that takes the key keeps it from the window.
  h.swallow = true;
  log.clear();
  QTest::keyClick(edit->Widget(), Qt::Key_B);
  EXPECT_TRUE(Contains(log, "OnKeyDown"));
  EXPECT_FALSE(Contains(log, "default:WM_KEYDOWN"));
  EXPECT_EQ(edit->Text(), "a");

  // Context menu: the extension answers it, so the control shows no popup menu of its own.
  log.clear();
  // The event takes the position twice, in widget and in screen coordinates. sendEvent delivers it
  // before returning, so the log can be checked without pumping.
  QContextMenuEvent ctx(QContextMenuEvent::Mouse, QPoint(5, 5), edit->Widget()->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(edit->Widget(), &ctx);
  EXPECT_TRUE(Contains(log, "ext:WM_CONTEXTMENU"));
  EXPECT_FALSE(Contains(log, "default:WM_CONTEXTMENU"));

  // A mouse press asks for the hit test first.
  log.clear();
  QTest::mouseClick(edit->Widget(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  auto hit = std::find(log.begin(), log.end(), "wndproc:WM_NCHITTEST");
  auto down = std::find(log.begin(), log.end(), "wndproc:WM_LBUTTONDOWN");
  // find returns end() for a missing entry, and end() would still compare as a position; both
  // entries must exist before their order means anything.
  ASSERT_NE(hit, log.end());
  ASSERT_NE(down, log.end());
  EXPECT_LT(hit - log.begin(), down - log.begin());

  // Logging stops before the form is freed, so messages sent during teardown are not recorded.
  g_log = nullptr;
  form->Free();
}

TEST(Framework, FocusChangesArriveAsEnterAndExit) {
  EnsureApplication();
  std::vector<std::string> log;
  g_log = &log;
  auto* form = new TForm(nullptr);
  auto* first = new TLoggingEdit(form);
  first->SetParent(form);
  auto* second = new TEdit(form);
  second->SetParent(form);
  second->SetTop(40);
  form->Show();
  // Qt gives the keyboard focus only to a widget in the active window, so the form is made active
  // before the edits are focused.
  QApplication::setActiveWindow(form->Widget());
  first->SetFocus();
  Pump(20);
  log.clear();
  second->SetFocus();
  Pump(20);
  // Only the first edit logs; the second is a plain TEdit. Both entries therefore come from the
  // control losing the focus, which must hear CM_EXIT before its window hears WM_KILLFOCUS.
  auto exit = std::find(log.begin(), log.end(), "wndproc:CM_EXIT");
  auto kill = std::find(log.begin(), log.end(), "wndproc:WM_KILLFOCUS");
  ASSERT_NE(exit, log.end());
  ASSERT_NE(kill, log.end());
  EXPECT_LT(exit - log.begin(), kill - log.begin());
  g_log = nullptr;
  form->Free();
}

TEST(Framework, ButtonsClickAndPerformReachesDefaultProcessing) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  auto* button = new TButton(form);
  button->SetParent(form);
  button->SetCaption("Go");
  auto* edit = new TEdit(form);
  edit->SetParent(form);
  edit->SetTop(40);
  Handlers h;
  button->OnClick = Method<&Handlers::Click>(&h);
  form->Show();
  QTest::mouseClick(button->Widget(), Qt::LeftButton);
  EXPECT_EQ(h.clicks, 1);

  edit->SetTextProp("hello world");
  // The end position is exclusive: 0 to 5 selects characters 0 to 4 of "hello world", which is
  // "hello".
  edit->Perform(EM_SETSEL, 0, 5);
  EXPECT_EQ(edit->SelText(), "hello");
  edit->SelectAll();
  EXPECT_EQ(edit->SelLength(), 11);
  // Room for five characters and the terminating null. The 11-character text is cut to fit, and
  // the returned count, 5, leaves out the null.
  char buf[6];
  EXPECT_EQ(GetWindowTextA(edit->Handle(), buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  form->Free();
}

// Return reaches a default button only while the form shows it: one on a hidden panel (a page
// not chosen) is left out, whatever its own visible flag says.
TEST(Framework, ReturnReachesOnlyADefaultButtonThatShows) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  auto* panel = new TPanel(form);
  panel->SetParent(form);
  auto* button = new TButton(form);
  button->SetParent(panel);
  button->Default = true;
  Handlers h;
  button->OnClick = Method<&Handlers::Click>(&h);
  form->Show();
  panel->SetVisible(false);
  // The result says whether the form used the key. With the panel hidden it must be false and the
  // click count must stay at 0, although nothing has changed on the button itself.
  EXPECT_FALSE(form->DialogKey(VK_RETURN));
  EXPECT_EQ(h.clicks, 0);
  panel->SetVisible(true);
  EXPECT_TRUE(form->DialogKey(VK_RETURN));
  EXPECT_EQ(h.clicks, 1);
  form->Free();
}

// A face the forms name but this platform lacks shows in an installed face of the same kind at
// the height named; a control takes its form's face, also when the form's changes later.
TEST(Framework, NamedFontsShowInAnInstalledFaceOfTheSameKind) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  form->Font()->SetName("MS Sans Serif");
  // A negative height gives the character height in pixels without the internal leading, so -13 is
  // expected to show as a pixel size of 13.
  form->Font()->SetHeight(-13);
  auto* label = new TLabel(form);
  label->SetParent(form);
  auto* edit = new TEdit(form);
  edit->SetParent(form);
  // Setting its own font detaches the edit from the form's. The label sets none and keeps
  // following the form.
  edit->Font()->SetName("Courier New");
  edit->Font()->SetHeight(-13);
  edit->Font()->SetStyle(TFontStyles{fsBold});
  form->HandleNeeded();
  // QFontInfo describes the font actually used for drawing, while QFont would only repeat the face
  // asked for. That is why the family found here can be tested for being installed.
  const QFontInfo sans(label->Widget()->font()), fixed(edit->Widget()->font());
  EXPECT_TRUE(QFontDatabase::hasFamily(sans.family())) << sans.family().toStdString();
  EXPECT_FALSE(sans.fixedPitch()) << sans.family().toStdString();
  EXPECT_EQ(sans.pixelSize(), 13);
  EXPECT_TRUE(fixed.fixedPitch()) << fixed.family().toStdString();
  EXPECT_EQ(fixed.pixelSize(), 13);
  EXPECT_TRUE(fixed.bold());
  // Only the label moves to 16; the edit, with a font of its own, stays at 13.
  form->Font()->SetHeight(-16);
  EXPECT_EQ(QFontInfo(label->Widget()->font()).pixelSize(), 16);
  EXPECT_EQ(QFontInfo(edit->Widget()->font()).pixelSize(), 13);
  form->Free();
}

// A window's title bar offers what its border gives: no minimise box on a dialog's or a tool
// window's, a maximise box only on a sizable one.
TEST(Framework, TitleBarOffersWhatTheBorderGives) {
  EnsureApplication();
  // One row for each border style, with the minimise and maximise boxes expected for it. The close
  // box is expected in all four, so it has no column.
  const struct {
    TFormBorderStyle border;
    bool minimise, maximise;
  } cases[] = {{bsDialog, false, false}, {bsToolWindow, false, false}, {bsSingle, true, false}, {bsSizeable, true, true}};
  for (const auto& c : cases) {
    auto* form = new TForm(nullptr);
    form->SetBorderStyle(c.border);
    form->Show();
    const Qt::WindowFlags flags = form->Widget()->windowFlags();
    EXPECT_EQ(flags.testFlag(Qt::WindowMinimizeButtonHint), c.minimise) << c.border;
    EXPECT_EQ(flags.testFlag(Qt::WindowMaximizeButtonHint), c.maximise) << c.border;
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint)) << c.border;
    form->Free();
  }
}

// A radio group is one tab stop, at its chosen item; the arrow keys move round the group and
// choose, as a click does.
TEST(Framework, RadioGroupIsOneTabStopWithArrowKeysInside) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  auto* group = new TRadioGroup(form);
  group->SetParent(form);
  group->SetBounds(8, 8, 300, 80);
  for (const char* item : {"Low", "Normal", "High"}) group->Items()->Add(item);
  // Three items in two columns need two rows, filled downwards: items 0 and 1 go in the first
  // column and item 2 at the top of the second.
  group->SetColumns(2);
  // Chosen before OnClick is attached, so the click count below covers the arrow keys alone.
  group->SetItemIndex(1);
  Handlers h;
  group->OnClick = Method<&Handlers::Click>(&h);
  form->Show();
  const std::vector<QWidget*> buttons = group->Buttons();
  ASSERT_EQ(buttons.size(), 3u);
  // Reads the focus policies afresh on each call and returns the indexes of the buttons Tab can
  // reach. A correct group gives exactly one.
  auto tabStops = [&] {
    std::vector<int> stops;
    for (std::size_t i = 0; i < buttons.size(); ++i)
      if (buttons[i]->focusPolicy() & Qt::TabFocus) stops.push_back(static_cast<int>(i));
    return stops;
  };
  EXPECT_EQ(tabStops(), std::vector<int>{1});
  // Two columns: Low and Normal in the first, High beside Low.
  EXPECT_EQ(buttons[2]->y(), buttons[0]->y());
  EXPECT_GT(buttons[2]->x(), buttons[0]->x());
  buttons[1]->setFocus();
  // The first Down moves from item 1 to item 2, so the second is sent to button 2, from where it
  // wraps round to item 0. Each move counts as one click, two in all.
  QTest::keyClick(buttons[1], Qt::Key_Down);
  QTest::keyClick(buttons[2], Qt::Key_Down);
  EXPECT_EQ(group->ItemIndex(), 0);  // round to the first
  EXPECT_EQ(h.clicks, 2);
  EXPECT_EQ(tabStops(), std::vector<int>{0});
  QTest::keyClick(buttons[0], Qt::Key_Up);
  EXPECT_EQ(group->ItemIndex(), 2);
  EXPECT_EQ(tabStops(), std::vector<int>{2});
  form->Free();
}

TEST(Framework, RecreatedWindowKeepsWhatTheControlHolds) {
  EnsureApplication();
  std::vector<std::string> log;
  g_log = &log;
  auto* form = new TForm(nullptr);
  auto* edit = new TLoggingEdit(form);
  edit->SetParent(form);
  auto* list = new TListBox(form);
  list->SetParent(form);
  list->SetTop(40);
  auto* check = new TCheckBox(form);
  check->SetParent(form);
  check->SetTop(150);
  form->Show();
  // The values are set after Show, so they live in real windows that RecreateWnd is about to
  // destroy. Each has to be saved and put into the new window.
  edit->SetTextProp("kept");
  edit->SetEnabled(false);
  list->Items()->Add("one");
  list->Items()->AddObject("two", form);
  list->SetItemIndex(1);
  check->SetChecked(true);

  HWND oldEdit = edit->Handle();
  // Kept only to compare addresses; the old widget must not be used once the window has been
  // re-created.
  QWidget* oldWidget = edit->Widget();
  log.clear();
  // Only the form is asked to re-create itself, yet the edit must get a new handle and widget too,
  // because child windows go down with their parent.
  form->RecreateWnd();
  EXPECT_TRUE(Contains(log, "wndproc:WM_DESTROY"));
  EXPECT_TRUE(Contains(log, "wndproc:WM_CREATE"));
  EXPECT_FALSE(IsWindow(oldEdit));
  EXPECT_NE(edit->Handle(), oldEdit);
  EXPECT_NE(edit->Widget(), oldWidget);
  EXPECT_TRUE(IsWindow(edit->Handle()));
  EXPECT_EQ(edit->Text(), "kept");
  EXPECT_FALSE(edit->Widget()->isEnabled());
  EXPECT_EQ(list->Items()->Count(), 2);
  EXPECT_EQ(list->Items()->Strings(1), "two");
  // The object attached to a list item has to survive as well as its text.
  EXPECT_EQ(list->Items()->Objects(1), form);
  EXPECT_EQ(list->ItemIndex(), 1);
  EXPECT_TRUE(check->Checked());
  EXPECT_TRUE(form->Widget()->isVisible());
  EXPECT_EQ(edit->Widget()->parentWidget(), form->Widget());
  g_log = nullptr;
  form->Free();
}

namespace {
// A thread that starts suspended and runs once Start is called. It touches the list only through
// Synchronize, so AddItem runs on the window thread while Execute waits for it to finish.
class TWorker : public TThread {
 public:
  explicit TWorker(TListBox* list) : TThread(true), list_(list) {}
  // Filled by AddItem, one flag for each call, and read by the test after WaitFor has returned,
  // when no more calls can come.
  std::vector<bool> ranOnWindowThread;

 protected:
  void Execute() override {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Synchronize(Method<&TWorker::AddItem>(this));
    }
    // WaitFor hands this value back to the test.
    ReturnValue = 7;
  }

 private:
  // The count is read before the new item goes in, so the names run from "item0" to "item4".
  void AddItem() {
    ranOnWindowThread.push_back(IsMainThread());
    list_->Items()->Add("item" + std::to_string(list_->Items()->Count()));
  }
  TListBox* list_;
};

// Starts without a call to Start and closes the form from outside. The pause gives ShowModal time
// to enter its loop before the request arrives.
class TCloser : public TThread {
 public:
  explicit TCloser(TForm* form) : TThread(false), form_(form) {}

 protected:
  void Execute() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Synchronize(Method<&TCloser::CloseForm>(this));
  }

 private:
  // A nonzero modal result ends the modal loop and becomes the return value of ShowModal.
  void CloseForm() { form_->SetModalResult(mrOk); }
  TForm* form_;
};
}  // namespace

TEST(Framework, WaitForKeepsServingSynchronisedCalls) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  auto* list = new TListBox(form);
  list->SetParent(form);
  form->Show();
  auto* worker = new TWorker(list);
  worker->Start();
  // A plain blocking wait would deadlock here: the worker stands in Synchronize until the window
  // thread runs its call, and the window thread stands here until the worker ends.
  EXPECT_EQ(worker->WaitFor(), 7u);  // the window thread waits, the worker's calls still run
  EXPECT_EQ(list->Items()->Count(), 5);
  EXPECT_EQ(worker->ranOnWindowThread, std::vector<bool>(5, true));
  worker->Free();
  form->Free();
}

TEST(Framework, ModalLoopServesSynchronisedCalls) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  auto* closer = Create<TCloser>(form);
  // Nothing else closes this form, so if the modal loop failed to run synchronised calls, this
  // line would never return.
  EXPECT_EQ(form->ShowModal(), mrOk);
  // ShowModal can return while the thread is still leaving Execute, so the thread is waited for
  // before it is freed.
  closer->WaitFor();
  closer->Free();
  form->Free();
}

TEST(Framework, FreeNotificationClearsMenuReferences) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  auto* edit = new TEdit(form);
  edit->SetParent(form);
  auto* menu = new TPopupMenu(nullptr);  // not owned by the form: only free notification tells the edit
  edit->SetPopupMenu(menu);
  EXPECT_EQ(edit->PopupMenu(), menu);
  menu->Free();
  EXPECT_EQ(edit->PopupMenu(), nullptr);

  // An owned component freed by its owner tells its owner's other components too.
  struct Watcher : TComponent {
    using TComponent::TComponent;
    TComponent* gone = nullptr;
    // Keeps the last component reported as removed. The inherited handler runs first so that its
    // own bookkeeping still happens.
    void Notification(TComponent* c, TOperation op) override {
      TComponent::Notification(c, op);
      if (op == opRemove) gone = c;
    }
  };
  auto* watcher = new Watcher(form);
  auto* timer = new TTimer(form);
  timer->Free();
  // Compares the address only; the timer has already been freed.
  EXPECT_EQ(watcher->gone, timer);
  form->Free();
}

namespace {
// A plain counter needs no lock, because the ticks are delivered by Pump on the same thread that
// reads it.
struct Ticks {
  int count = 0;
  void Tick(TObject*) { ++count; }
};
}  // namespace

TEST(Framework, TimersTickOnTheWindowThread) {
  EnsureApplication();
  Ticks ticks;
  auto* timer = new TTimer(nullptr);
  timer->SetInterval(20);
  timer->SetOnTimer(Method<&Ticks::Tick>(&ticks));
  QElapsedTimer clock;
  clock.start();
  while (ticks.count < 4 && clock.elapsed() < 5000) Pump(10);
  EXPECT_GE(ticks.count, 4);
  // Whole-number division, with one tick of slack for the start of the clock: at 65 ms, 65 / 20 +
  // 1 allows 4 ticks.
  EXPECT_LE(ticks.count, clock.elapsed() / 20 + 1);  // never faster than the interval
  timer->SetEnabled(false);
  // The baseline for both checks below: no tick may arrive while the timer is off, nor in the
  // first 80 ms after it is switched on again at 1000 ms.
  int stopped = ticks.count;
  Pump(80);
  EXPECT_EQ(ticks.count, stopped);
  timer->SetInterval(1000);
  timer->SetEnabled(true);
  Pump(80);
  EXPECT_EQ(ticks.count, stopped);  // a long interval has not come round yet
  timer->Free();
}

TEST(Framework, MessageBoxIsAFormOfItsOwn) {
  EnsureApplication();
  int answer = 0;
  // MessageBox blocks until it is answered, so the click has to be scheduled beforehand and runs
  // from inside the box's own event loop.
  QTimer::singleShot(30, [] {
    // Find the box through the window list and press its Yes button.
    std::vector<HWND> wins;
    // The callback captures nothing, so the vector travels through the LPARAM. Returning TRUE
    // keeps the enumeration going. Handles are gathered first and the button is pressed
    // afterwards, so no window closes during the walk.
    EnumWindows(
        [](HWND h, LPARAM l) {
          reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&wins));
    for (HWND h : wins) {
      auto* box = TWinControl::FindControl(h);
      if (box->Name() != "MessageBox") continue;
      auto* yes = dynamic_cast<TButton*>(box->FindComponent("Yes"));
      // The cast gives null when the component is not found or is not a button.
      if (yes) QTest::mouseClick(yes->Widget(), Qt::LeftButton);
    }
  });
  answer = Application->MessageBox("Proceed?", "Question", MB_YESNO);
  EXPECT_EQ(answer, IDYES);
}

TEST(Framework, HintShowCanChangeOrSuppressTheHint) {
  EnsureApplication();
  // Answers CM_HINTSHOW itself and returns without the inherited Dispatch. A Result of 0 lets the
  // hint appear, 1 holds it back; asked proves that the question came in both cases.
  struct THintEdit : TEdit {
    using TEdit::TEdit;
    bool suppress = false;
    int asked = 0;
    void Dispatch(TMessage& m) override {
      if (m.Msg == CM_HINTSHOW) {
        ++asked;
        // LParam carries a pointer to the sender's record, so the text written here is what the
        // sender reads when Dispatch returns.
        auto* info = reinterpret_cast<THintInfo*>(m.LParam);
        EXPECT_EQ(info->HintControl, this);
        info->HintStr = "changed";
        m.Result = suppress ? 1 : 0;
        return;
      }
      TEdit::Dispatch(m);
    }
  };
  auto* form = new TForm(nullptr);
  auto* edit = new THintEdit(form);
  edit->SetParent(form);
  edit->Hint = "original";
  form->Show();
  // Sending the tooltip event directly avoids waiting for the mouse to hover. The same event is
  // used again for the suppressed case.
  QHelpEvent help(QEvent::ToolTip, QPoint(3, 3), edit->Widget()->mapToGlobal(QPoint(3, 3)));
  QApplication::sendEvent(edit->Widget(), &help);
  EXPECT_EQ(edit->asked, 1);
  EXPECT_EQ(QToolTip::text().toStdString(), "changed");  // the handler's text is shown
  edit->suppress = true;
  QApplication::sendEvent(edit->Widget(), &help);
  EXPECT_EQ(edit->asked, 2);
  QElapsedTimer t;
  t.start();
  while (QToolTip::isVisible() && t.elapsed() < 3000) Pump(20);  // the tip fades out
  EXPECT_FALSE(QToolTip::isVisible());
  form->Free();
}

TEST(IniFiles, FileBackedSectionsAndValues) {
  // mkdtemp writes the generated name over the six X characters, so this has to be a writable
  // array and not a pointer to a literal.
  char dir[] = "/tmp/vcl_ini_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/Ulon.ini";
  {
    // The inner block closes the stream, which puts the text on disk before TIniFile opens the
    // path.
    std::ofstream f(path);
    f << "; device names\r\n[Devices]\r\nBoard1 = \\\\.\\Zav0\r\n\r\n[Other]\r\nx=1\r\n";
  }
  TIniFile ini(path);
  // The file has spaces round the equals sign on this line; they must not become part of the key
  // or the value.
  EXPECT_EQ(ini.ReadString("devices", "BOARD1", ""), "\\\\.\\Zav0");  // names ignore case
  EXPECT_EQ(ini.ReadString("Devices", "Missing", "def"), "def");
  EXPECT_EQ(ini.ReadInteger("Other", "x", 0), 1);
  ini.WriteString("Devices", "Board2", "\\\\far\\Zav1");
  ini.WriteString("New", "k", "v");
  ini.WriteBool("Other", "flag", true);
  TStringList sections, keys, values;
  ini.ReadSections(&sections);
  // Sections come in file order, with the newly written one last.
  EXPECT_EQ(sections.CommaText(), "Devices,Other,New");
  ini.ReadSection("Devices", &keys);
  EXPECT_EQ(keys.CommaText(), "Board1,Board2");  // the new key joins its own section
  ini.ReadSectionValues("Other", &values);
  // WriteBool stores true as the text "1".
  EXPECT_EQ(values.Values("flag"), "1");
  ini.DeleteKey("Devices", "Board1");
  EXPECT_FALSE(ini.ValueExists("Devices", "Board1"));
  ini.EraseSection("Other");
  EXPECT_FALSE(ini.SectionExists("Other"));
  // Reads the same path while the first object still exists, so the writes must have reached the
  // file without waiting for its destructor.
  TIniFile again(path);
  EXPECT_EQ(again.ReadString("Devices", "Board2", ""), "\\\\far\\Zav1");
  EXPECT_EQ(again.ReadString("New", "k", ""), "v");
  std::filesystem::remove_all(dir);
}

namespace {
// Records the names of the clicked items in order. The cast relies on the handler being attached
// to menu items only.
struct MenuClicks {
  std::vector<std::string> clicked;
  void Click(TObject* sender) { clicked.push_back(static_cast<TMenuItem*>(sender)->Name()); }
};
// The owner given here decides who frees the item; its place in a menu comes separately, from Add.
// Without a handler the item's OnClick stays empty.
TMenuItem* Item(TComponent* owner, const char* name, const char* caption, TNotifyEvent onClick = {}) {
  auto* item = new TMenuItem(owner);
  item->SetName(name);
  item->Caption = caption;
  item->OnClick = onClick;
  return item;
}
}  // namespace

TEST(Framework, MainMenuBuildsTheMenuBarAndClicksItsItems) {
  EnsureApplication();
  MenuClicks clicks;
  auto* form = new TForm(nullptr);
  auto* menu = new TMainMenu(form);
  TMenuItem* file = Item(form, "FileMenu", "&File");
  menu->Items()->Add(file);
  file->Add(Item(form, "OpenItem", "&Open", Method<&MenuClicks::Click>(&clicks)));
  file->Add(Item(form, "Line", "-"));
  TMenuItem* exitItem = Item(form, "ExitItem", "E&xit", Method<&MenuClicks::Click>(&clicks));
  exitItem->Enabled = false;
  file->Add(exitItem);
  form->SetMenu(menu);
  form->Show();

  auto* bar = form->Widget()->findChild<::QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(bar->actions().size(), 1);
  ::QMenu* fileMenu = bar->actions()[0]->menu();
  ASSERT_NE(fileMenu, nullptr);
  ASSERT_EQ(fileMenu->actions().size(), 3);
  // Actions follow the order of the Add calls: 0 is Open, 1 the "-" item shown as a separator, 2
  // the disabled Exit.
  EXPECT_TRUE(fileMenu->actions()[1]->isSeparator());
  EXPECT_FALSE(fileMenu->actions()[2]->isEnabled());
  fileMenu->actions()[0]->trigger();
  EXPECT_EQ(clicks.clicked, std::vector<std::string>{"OpenItem"});
  exitItem->Click();  // a disabled item does nothing
  EXPECT_EQ(clicks.clicked.size(), 1u);

  // Freeing an item takes it out of its parent; clearing frees the rest. An action built
  // before then calls nothing, and the menu shows the items as they are when it opens.
  QAction* stale = fileMenu->actions()[0];
  exitItem->Free();
  EXPECT_EQ(file->Count(), 2);
  file->Clear();
  EXPECT_EQ(file->Count(), 0);
  EXPECT_EQ(form->FindComponent("OpenItem"), nullptr);
  // The action is still in the Qt menu, as that has not been opened since, but its item is gone.
  // Triggering it must neither reach the freed item nor add a click.
  stale->trigger();
  EXPECT_EQ(clicks.clicked.size(), 1u);
  file->Add(Item(form, "SaveItem", "&Save"));
  // Emitted by hand because the menu is not really opened here; this is the moment at which its
  // actions are rebuilt from the current items.
  emit fileMenu->aboutToShow();
  ASSERT_EQ(fileMenu->actions().size(), 1);
  EXPECT_EQ(fileMenu->actions()[0]->objectName().toStdString(), "SaveItem");
  std::string tree = WindowTreeJson();  // the menu is part of the form's window tree
  EXPECT_NE(tree.find("\"menu\":[{\"caption\":\"&File\""), std::string::npos) << tree;
  EXPECT_NE(tree.find("\"name\":\"SaveItem\""), std::string::npos);
  // A top-level item without subitems is a command of the bar itself.
  menu->Items()->Add(Item(form, "AboutItem", "&About", Method<&MenuClicks::Click>(&clicks)));
  // Brings the bar up to date after a change at the top level, without opening any menu.
  DrawMenuBar(form->Handle());
  ASSERT_EQ(bar->actions().size(), 2);
  EXPECT_EQ(bar->actions()[1]->menu(), nullptr);
  bar->actions()[1]->trigger();
  EXPECT_EQ(clicks.clicked.back(), "AboutItem");
  // The menu goes before its form, so the form has to drop its reference and remove the bar that
  // was built from it.
  menu->Free();
  EXPECT_EQ(form->Menu(), nullptr);
  EXPECT_EQ(form->Widget()->findChild<::QMenuBar*>(), nullptr);
  form->Free();
}

// A sheet whose tab is hidden drops out of the tab row: tab indexes count visible tabs only,
// and choosing a tab activates the sheet it stands for.
TEST(Framework, HiddenTabsAreLeftOutOfTheTabRow) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  auto* pages = new TPageControl(form);
  pages->SetParent(form);
  TTabSheet* sheets[3];
  const char* captions[] = {"One", "Two", "Three"};
  for (int i = 0; i < 3; ++i) {
    sheets[i] = new TTabSheet(form);
    sheets[i]->SetPageControl(pages);
    sheets[i]->SetCaption(captions[i]);
  }
  sheets[1]->SetTabVisible(false);
  ASSERT_EQ(pages->Tabs()->Count(), 2);
  EXPECT_EQ(pages->Tabs()->Strings(1), "Three");
  EXPECT_EQ(sheets[1]->TabIndex(), -1);
  // Tab indexes and page indexes part here: with sheet 1 hidden, sheet 2 stands at tab 1, while
  // its page index stays 2.
  EXPECT_EQ(sheets[2]->TabIndex(), 1);
  pages->SetTabIndex(1);
  // Called explicitly after the index is set, in the place of a user's choice of tab; this step
  // makes the matching sheet active.
  static_cast<TCustomTabControl*>(pages)->Change();
  EXPECT_EQ(pages->ActivePage(), sheets[2]);
  EXPECT_EQ(pages->ActivePageIndex(), 2);
  sheets[1]->SetTabVisible(true);
  // The returning tab takes its old place before the active one, so the selected index moves from
  // 1 to 2 while the active sheet stays the same.
  EXPECT_EQ(pages->TabIndex(), 2);
  delete form;
}
