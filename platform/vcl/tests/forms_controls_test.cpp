// The framework's controls as forms use them, on Qt's offscreen platform: tree removal that
// re-enters, the file-open dialog over the system's drives, form placement and borders,
// anchors, message boxes that wrap, mnemonics, and disabled controls.
#include <vcl/ComCtrls.h>
#include <vcl/Dialogs.h>
#include <vcl/ExtCtrls.h>
#include <vcl/Forms.h>
#include <vcl/Menus.h>
#include <vcl/StdCtrls.h>
#include <vcl/Windows.h>
#include <vcl/WindowTree.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>
#include <QtGui/QFontMetrics>
#include <QtGui/QIcon>
#include <QtGui/QPixmap>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace vcl;

namespace {

void EnsureApplication() {
  if (!Application) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Application = new TApplication(nullptr);
    Application->Initialize();
  }
}

// The shown form of that name.
TCustomForm* ShownForm(const char* name) {
  std::vector<HWND> windows;
  EnumWindows(
      [](HWND h, LPARAM l) {
        reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&windows));
  for (HWND h : windows) {
    auto* form = dynamic_cast<TCustomForm*>(TWinControl::FindControl(h));
    if (form && form->Name() == name && form->Widget() && form->Widget()->isVisible()) return form;
  }
  return nullptr;
}

// Runs `step` once the modal form of that name shows.
void WhenShown(const char* name, std::function<void(TCustomForm*)> step) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, name, step] {
    if (TCustomForm* form = ShownForm(name)) {
      timer->stop();
      timer->deleteLater();
      step(form);
    }
  });
  timer->start(10);
}

struct ChangeLog {
  TTreeView* tree = nullptr;
  std::vector<std::string> seen;
  bool deleteServerOnChange = false;
  void Change(TObject*, TTreeNode* node) {
    seen.push_back(node ? node->Text() : "(none)");
    EXPECT_TRUE(!node || tree->Contains(node)) << "reported a node no longer in the view";
    // What the browser does when the server of the node it describes is found gone.
    if (deleteServerOnChange && node && node->Level() >= 1) {
      TTreeNode* server = node;
      while (server->Level() > 1) server = server->Parent();
      server->Delete();
    }
  }
};

struct ClickCount {
  int clicks = 0;
  void Click(TObject*) { ++clicks; }
};

// The captions of the first tree view's nodes in the window tree, in its order.
std::vector<std::string> WindowTreeNodes() {
  std::function<std::vector<std::string>(const QJsonArray&)> walk = [&](const QJsonArray& controls) {
    for (const auto& c : controls) {
      const QJsonObject o = c.toObject();
      if (o.contains("nodes")) {
        std::vector<std::string> captions;
        for (const auto& n : o["nodes"].toArray()) captions.push_back(n.toObject()["caption"].toString().toStdString());
        return captions;
      }
      if (auto found = walk(o["children"].toArray()); !found.empty()) return found;
    }
    return std::vector<std::string>();
  };
  const AnsiString json = WindowTreeJson();
  return walk(QJsonDocument::fromJson(QByteArray(json.data(), static_cast<qsizetype>(json.size()))).array());
}

// The window tree's description of the control named `name` inside the window named `window`.
QJsonObject WindowTreeControl(const QString& window, const QString& name) {
  std::function<QJsonObject(const QJsonArray&, bool)> walk = [&](const QJsonArray& controls, bool inside) {
    for (const auto& c : controls) {
      const QJsonObject o = c.toObject();
      if (inside && o["name"].toString() == name) return o;
      if (auto found = walk(o["children"].toArray(), inside || o["name"].toString() == window); !found.isEmpty())
        return found;
    }
    return QJsonObject();
  };
  const AnsiString json = WindowTreeJson();
  return walk(QJsonDocument::fromJson(QByteArray(json.data(), static_cast<qsizetype>(json.size()))).array(), false);
}

}  // namespace

// A choice made in a list box with the keyboard is reported as a click, as one made with the
// mouse is; an index set by the program is not.
TEST(FormsControls, ListBoxReportsAKeyboardChoiceAsAClick) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  auto* list = new TListBox(form);
  list->SetParent(form);
  for (const char* item : {"One", "Two", "Three"}) list->Items()->Add(item);
  ClickCount count;
  list->OnClick = Method<&ClickCount::Click>(&count);
  form->Show();
  list->SetItemIndex(0);
  EXPECT_EQ(count.clicks, 0);
  QTest::keyClick(list->Widget(), Qt::Key_Down);
  EXPECT_EQ(list->ItemIndex(), 1);
  EXPECT_EQ(count.clicks, 1);
  QTest::keyClick(list->Widget(), Qt::Key_End);
  EXPECT_EQ(list->ItemIndex(), 2);
  EXPECT_EQ(count.clicks, 2);
  QTest::keyClick(list->Widget(), Qt::Key_Down);  // already at the end: no new choice
  EXPECT_EQ(count.clicks, 2);
  form->Free();
}

// The window tree lists a tree's nodes as the tree shows them, each below its parent, whatever
// order they were added in.
TEST(FormsControls, WindowTreeListsTreeNodesInDisplayOrder) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  auto* tree = new TTreeView(form);
  tree->SetParent(form);
  form->Show();
  TTreeNode* first = tree->ItemsAdd(nullptr, "First");
  TTreeNode* second = tree->ItemsAdd(nullptr, "Second");
  tree->ItemsAdd(second, "Second.1");
  TTreeNode* child = tree->ItemsAdd(first, "First.1");
  tree->ItemsAdd(child, "First.1.1");
  tree->ItemsAddSibling(first, "Between");
  EXPECT_EQ(WindowTreeNodes(),
            (std::vector<std::string>{"First", "First.1", "First.1.1", "Between", "Second", "Second.1"}));
  form->Free();
}

// The change handler removes the server under the selected board while the server's own
// removal runs: the subtree goes once, and the new selection is reported once, after it.
TEST(FormsControls, TreeRemovalThatReentersFromTheChangeHandler) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  auto* tree = new TTreeView(form);
  tree->SetParent(form);
  form->Show();
  ChangeLog log;
  log.tree = tree;
  tree->OnChange = Method<&ChangeLog::Change>(&log);
  TTreeNode* root = tree->ItemsAdd(nullptr, "Root");
  TTreeNode* server = tree->ItemsAdd(root, "Server");
  TTreeNode* board = tree->ItemsAdd(server, "Board");
  tree->ItemsAdd(board, "Pipes");
  tree->ItemsAdd(root, "Other");
  tree->SetSelected(board);
  log.seen.clear();
  log.deleteServerOnChange = true;

  server->Delete();
  EXPECT_EQ(tree->ItemsCount(), 2);
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_NE(log.seen[0], "Server");
  EXPECT_NE(log.seen[0], "Board");

  // Clearing the whole tree with the same handler.
  log.seen.clear();
  tree->ItemsClear();
  EXPECT_EQ(tree->ItemsCount(), 0);
  EXPECT_EQ(tree->Selected(), nullptr);
  form->Free();
}

// The open dialog lists the drives and the folder's folders and matching files, and gives the
// Windows path of the chosen file; a name that is no file keeps the dialog open.
TEST(FormsControls, OpenDialogGivesTheWindowsPathOfTheChosenFile) {
  EnsureApplication();
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("open_dialog_" + std::to_string(::getpid()));
  fs::create_directories(root / "drive_c" / "Zavl");
  fs::create_directories(root / "drive_d");
  std::ofstream(root / "drive_c" / "Zavl" / "ZTEST3.ZLM") << "x";
  std::ofstream(root / "drive_c" / "Zavl" / "notes.txt") << "x";
  setenv("TROVIX_ROOT", root.c_str(), 1);

  TOpenDialog dialog(nullptr);
  dialog.Filter = "ZAVL module files (*.zlm)|*.ZLM";
  std::vector<std::string> drives, atRoot, inFolder, boxes;
  WhenShown("OpenDialog", [&](TCustomForm* form) {
    auto* combo = dynamic_cast<TComboBox*>(form->FindComponent("DriveCombo"));
    auto* list = dynamic_cast<TListBox*>(form->FindComponent("FileList"));
    auto* edit = dynamic_cast<TEdit*>(form->FindComponent("FileNameEdit"));
    auto* open = dynamic_cast<TButton*>(form->FindComponent("OpenBtn"));
    ASSERT_TRUE(combo && list && edit && open);
    for (int i = 0; i < combo->Items()->Count(); ++i) drives.push_back(combo->Items()->Strings(i));
    for (int i = 0; i < list->Items()->Count(); ++i) atRoot.push_back(list->Items()->Strings(i));
    edit->SetTextProp("zavl");  // a folder's name opens the folder
    open->Click();
    for (int i = 0; i < list->Items()->Count(); ++i) inFolder.push_back(list->Items()->Strings(i));
    WhenShown("MessageBox", [&](TCustomForm* box) {
      boxes.push_back(dynamic_cast<TLabel*>(box->FindComponent("Message"))->Caption());
      box->SetModalResult(mrOk);
      QTimer::singleShot(0, [=] {
        edit->SetTextProp("ZTEST3.ZLM");
        open->Click();
      });
    });
    edit->SetTextProp("missing.zlm");
    open->Click();
  });
  ASSERT_TRUE(dialog.Execute());
  EXPECT_EQ(dialog.FileName, "C:\\Zavl\\ZTEST3.ZLM");
  EXPECT_EQ(drives, (std::vector<std::string>{"C:", "D:"}));
  EXPECT_EQ(atRoot, (std::vector<std::string>{"[Zavl]"}));
  EXPECT_EQ(inFolder, (std::vector<std::string>{"[..]", "ZTEST3.ZLM"}));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].rfind("C:\\Zavl\\missing.zlm", 0), 0u) << boxes[0];

  // Cancelled: false, and the last file stays.
  WhenShown("OpenDialog", [](TCustomForm* form) { form->SetModalResult(mrCancel); });
  EXPECT_FALSE(dialog.Execute());
  EXPECT_EQ(dialog.FileName, "C:\\Zavl\\ZTEST3.ZLM");
  unsetenv("TROVIX_ROOT");
  fs::remove_all(root);
}

// Centred forms stay on the screen; only a sizable border lets the window be resized or
// maximized; anchored controls follow the far edges.
TEST(FormsControls, FormPlacementBordersAndAnchors) {
  EnsureApplication();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  auto* owner = new TForm(nullptr);
  owner->SetBounds(screen.x() - 150, screen.y(), 200, 150);
  owner->Show();
  auto* dialog = new TForm(owner);
  dialog->Position = poOwnerFormCenter;
  dialog->SetBorderStyle(bsDialog);
  dialog->SetBounds(0, 0, 400, 300);
  dialog->Show();
  EXPECT_GE(dialog->Left(), screen.x());
  EXPECT_GE(dialog->Top(), screen.y());
  EXPECT_LE(dialog->Left() + dialog->Width(), screen.x() + screen.width());
  EXPECT_EQ(dialog->Widget()->minimumSize(), dialog->Widget()->maximumSize());
  EXPECT_FALSE(dialog->Widget()->windowFlags() & Qt::WindowMaximizeButtonHint);
  // The program may still size it.
  dialog->SetBounds(dialog->Left(), dialog->Top(), 420, 310);
  EXPECT_EQ(dialog->Widget()->size(), QSize(420, 310));
  EXPECT_EQ(dialog->Widget()->minimumSize(), QSize(420, 310));

  auto* big = new TForm(nullptr);
  big->Position = poScreenCenter;
  big->SetBounds(0, 0, screen.width() + 100, 200);
  big->Show();
  EXPECT_EQ(big->Left(), screen.x()) << "a form wider than the screen shows its left edge";

  // A form placed beside another one, past the screen's edge, is kept on the screen too.
  auto* beside = new TForm(nullptr);
  beside->SetBounds(screen.x() + screen.width() - 100, screen.y() + 10, 300, 100);
  beside->Show();
  // Its frame counts: the frame of the program's windows shown already.
  const QRect frame = owner->Widget()->frameGeometry(), inner = owner->Widget()->geometry();
  EXPECT_EQ(beside->Left() + beside->Width() + (frame.width() - inner.width()), screen.x() + screen.width());
  EXPECT_EQ(beside->Top(), screen.y() + 10);
  beside->Free();

  auto* sizable = new TForm(nullptr);
  sizable->SetBounds(10, 10, 300, 200);
  auto* bar = new TPanel(sizable);
  bar->SetParent(sizable);
  bar->SetBounds(20, 30, 260, 16);
  bar->SetAnchors({akLeft, akTop, akRight});
  auto* corner = new TPanel(sizable);
  corner->SetParent(sizable);
  corner->SetBounds(220, 150, 60, 30);
  corner->SetAnchors({akRight, akBottom});
  sizable->Show();
  EXPECT_LT(sizable->Widget()->minimumSize().width(), sizable->Widget()->maximumSize().width());
  sizable->SetBounds(10, 10, 500, 260);
  QApplication::processEvents();
  EXPECT_EQ(bar->Width(), 460);
  EXPECT_EQ(bar->Left(), 20);
  EXPECT_EQ(corner->Left(), 420);
  EXPECT_EQ(corner->Top(), 210);
  EXPECT_EQ(corner->Width(), 60);
  sizable->Free();
  big->Free();
  dialog->Free();
  owner->Free();
}

// The window's close box asks the form: a form that refuses to close stays shown, modal or not,
// and one that agrees hides.
TEST(FormsControls, CloseBoxLeavesAFormThatRefusesShown) {
  EnsureApplication();
  struct Refusing {
    bool allow = false;
    int asked = 0;
    void CloseQuery(TObject*, bool& canClose) {
      ++asked;
      canClose = allow;
    }
  };
  Refusing refusing;
  auto* form = new TForm(nullptr);
  form->SetName("Refusing");
  form->SetBounds(10, 10, 200, 100);
  form->OnCloseQuery = Method<&Refusing::CloseQuery>(&refusing);
  form->Show();
  EXPECT_FALSE(form->Widget()->close());
  EXPECT_TRUE(form->Widget()->isVisible());
  EXPECT_EQ(refusing.asked, 1);
  refusing.allow = true;
  form->Widget()->close();
  EXPECT_FALSE(form->Widget()->isVisible());

  refusing.allow = false;
  bool stayed = false;
  WhenShown("Refusing", [&](TCustomForm* shown) {
    shown->Widget()->close();
    stayed = shown->Widget()->isVisible();
    refusing.allow = true;
    shown->Close();
  });
  EXPECT_EQ(form->ShowModal(), mrCancel);
  EXPECT_TRUE(stayed) << "the close box hid a modal form that refused to close";
  EXPECT_EQ(refusing.asked, 4);
  form->Free();
}

// A menu bar lies outside the client area: controls placed by hand sit below it, whether placed
// before or after the menu came, keep their client-relative Top, and anchors count from there.
TEST(FormsControls, MenuBarLiesAboveTheClientArea) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  form->SetBorderStyle(bsSizeable);
  form->SetBounds(10, 10, 300, 200);
  auto* early = new TLabel(form);
  early->SetParent(form);
  early->SetBounds(20, 15, 100, 20);
  auto* menu = new TMainMenu(form);
  auto* item = new TMenuItem(form);
  item->Caption = "File";
  menu->Items()->Add(item);
  form->SetMenu(menu);
  form->Show();
  auto* late = new TPanel(form);
  late->SetParent(form);
  late->SetBounds(20, 50, 100, 20);
  late->SetAnchors({akLeft, akBottom});
  QApplication::processEvents();
  const int barHeight = form->Widget()->findChild<QMenuBar*>()->height();
  ASSERT_GT(barHeight, 0);
  EXPECT_EQ(form->ClientTopOffset(), barHeight);
  EXPECT_EQ(early->Widget()->y(), 15 + barHeight);
  EXPECT_EQ(early->Top(), 15);
  EXPECT_EQ(late->Widget()->y(), 50 + barHeight);
  EXPECT_EQ(late->Top(), 50);
  // Growing the form by 40 moves the bottom-anchored control by 40 in client terms.
  form->SetBounds(form->Left(), form->Top(), 300, 240);
  QApplication::processEvents();
  ASSERT_EQ(form->Widget()->height(), 240);
  EXPECT_EQ(late->Top(), 90);
  EXPECT_EQ(late->Widget()->y(), 90 + barHeight);
  // Without the menu the client area starts at the top again.
  form->SetMenu(nullptr);
  QApplication::processEvents();
  EXPECT_EQ(early->Widget()->y(), 15);
  EXPECT_EQ(early->Top(), 15);
  form->Free();
}

// An image shows its icon; without one it shows nothing.
TEST(FormsControls, ImageShowsItsIcon) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  auto* image = new TImage(form);
  image->SetParent(form);
  image->SetBounds(16, 18, 32, 32);
  form->Show();
  auto pixmap = [&] { return static_cast<QLabel*>(image->Widget())->pixmap(); };
  EXPECT_TRUE(pixmap().isNull());
  QImage picture(32, 32, QImage::Format_ARGB32);
  picture.fill(Qt::red);
  image->SetPicture(IconHandleCreate(QIcon(QPixmap::fromImage(picture))));
  ASSERT_FALSE(pixmap().isNull());
  EXPECT_EQ(pixmap().toImage().pixelColor(16, 16), QColor(Qt::red));
  image->SetPicture(nullptr);
  EXPECT_TRUE(pixmap().isNull());
  form->Free();
}

// A long text wraps inside the box, the box stays narrow enough for the screen, and every
// line of the text fits its label. A word wider than the box (a long path) breaks where its line
// is full, so nothing is cut at the edge; text of ordinary words wraps at blanks only, and the
// buttons stay below the text, inside the box.
TEST(FormsControls, MessageBoxWrapsLongTexts) {
  EnsureApplication();
  std::string path = "C:";
  for (char c = 'a'; path.size() < 230; c = c == 'z' ? 'a' : c + 1) path += "\\" + std::string(4, c);
  path.resize(230);
  const struct {
    std::string text;
    bool longWord;  // a word wider than any line the box may have
  } cases[] = {
      {"Unable to access \\\\.\\Zav0\\Commpipes. The target server may be down and will be removed from the "
       "browser.",
       false},
      {"Path '" + path + "' does not exist. Create it?", true},
      {"HKEY_LOCAL_MACHINE\\" + std::string(200, 'K'), true},
  };
  for (const auto& c : cases) {
    const std::string& text = c.text;
    const bool longWord = c.longWord;
    SCOPED_TRACE(text);
    QSize box, label;
    QRect textRect, buttonRect;
    QString shown;
    WhenShown("MessageBox", [&](TCustomForm* form) {
      auto* message = dynamic_cast<TLabel*>(form->FindComponent("Message"));
      auto* ok = dynamic_cast<TButton*>(form->FindComponent("OK"));
      box = form->Widget()->size();
      label = message->Widget()->size();
      textRect = message->Widget()->geometry();
      buttonRect = ok->Widget()->geometry();
      shown = static_cast<QLabel*>(message->Widget())->text();
      EXPECT_EQ(message->Caption(), text);
      EXPECT_TRUE(static_cast<QLabel*>(message->Widget())->wordWrap());
      const QJsonObject described = WindowTreeControl("MessageBox", "Message");
      EXPECT_TRUE(described["fits"].toBool()) << QJsonDocument(described).toJson().toStdString();
      EXPECT_EQ(described["drawn"].toString().remove('\n').toStdString(), text);
      // What a tester reads: no line the label draws runs past its edge.
      const QFontMetrics drawnIn = message->Widget()->fontMetrics();
      for (const auto& line : described["lines"].toArray())
        EXPECT_LE(drawnIn.horizontalAdvance(line.toString().trimmed()), message->Widget()->contentsRect().width())
            << line.toString().toStdString();
      form->SetModalResult(mrOk);
    });
    Application->MessageBox(text, "Trovix", MB_OK);
    const QFontMetrics metrics(QApplication::font());
    EXPECT_LE(box.width(), 500);
    EXPECT_GT(metrics.horizontalAdvance(shown), label.width()) << "the text is longer than one line";
    const QRect needed = metrics.boundingRect(QRect(0, 0, label.width(), 10000), Qt::TextWordWrap, shown);
    EXPECT_LE(needed.height(), label.height());
    EXPECT_LE(needed.width(), label.width());
    EXPECT_TRUE(QRect(QPoint(), box).contains(textRect));
    EXPECT_TRUE(QRect(QPoint(), box).contains(buttonRect));
    EXPECT_GE(buttonRect.top(), textRect.bottom());
    // Every character is shown; only a word too wide for a line gains breaks.
    QString drawn = shown;
    drawn.remove(QChar(0x2060));
    if (longWord) EXPECT_GE(drawn.count('\n'), 2);
    else EXPECT_EQ(drawn.count('\n'), 0);
    EXPECT_EQ(drawn.remove('\n').toStdString(), text);
  }
}

// "&" marks a mnemonic: labels and tabs draw their captions without it, keep it in Caption,
// and Alt with the letter focuses the label's control or chooses the tab.
TEST(FormsControls, MnemonicCaptionsAndAltLetters) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  form->SetBounds(0, 0, 400, 300);
  auto* pages = new TPageControl(form);
  pages->SetParent(form);
  pages->SetBounds(0, 0, 400, 200);
  TTabSheet* sheets[2];
  const char* captions[] = {"Co&ntrol", "&Browser"};
  for (int i = 0; i < 2; ++i) {
    sheets[i] = new TTabSheet(form);
    sheets[i]->SetPageControl(pages);
    sheets[i]->SetCaption(captions[i]);
  }
  pages->SetActivePage(sheets[0]);
  auto* label = new TLabel(form);
  label->SetParent(form);
  label->SetBounds(10, 210, 100, 20);
  label->SetCaption("Find &server");
  auto* edit = new TEdit(form);
  edit->SetParent(form);
  edit->SetBounds(120, 210, 100, 24);
  auto* other = new TEdit(form);
  other->SetParent(form);
  other->SetBounds(120, 240, 100, 24);
  auto* button = new TButton(form);
  button->SetParent(form);
  button->SetBounds(10, 240, 80, 26);
  button->SetCaption("&Apply");
  form->Show();
  QApplication::setActiveWindow(form->Widget());
  other->SetFocus();

  EXPECT_EQ(label->Caption(), "Find &server");
  EXPECT_EQ(static_cast<QLabel*>(label->Widget())->text(), "Find server");
  QTest::keyClick(other->Widget(), Qt::Key_S, Qt::AltModifier);
  EXPECT_TRUE(edit->Widget()->hasFocus());
  QTest::keyClick(edit->Widget(), Qt::Key_B, Qt::AltModifier);
  EXPECT_EQ(pages->ActivePage(), sheets[1]);
  EXPECT_FALSE(form->MnemonicDispatch('Z'));

  // A disabled push button draws its text in the disabled colour.
  button->SetEnabled(false);
  const QPalette palette = button->Widget()->palette();
  EXPECT_NE(palette.color(QPalette::Disabled, QPalette::ButtonText), palette.color(QPalette::Active, QPalette::ButtonText));
  form->Free();
}

// The captions of the buttons pressed, in order.
struct PressLog {
  std::vector<AnsiString> pressed;
  void Click(TObject* sender) { pressed.push_back(static_cast<TControl*>(sender)->Caption()); }
};

// Pages by keyboard, as a property sheet turns them: Ctrl+Tab and Ctrl+PageDown (and back), a
// tab's mnemonic and a click on a tab each show a page with the focus on its first control;
// the arrows on the focused tab row turn the pages and leave the focus on the row. A letter
// that a tab and a shown button share (or two buttons) only moves the focus between them.
TEST(FormsControls, PagesByKeyboardAndSharedMnemonics) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  form->SetBounds(0, 0, 420, 300);
  auto* pages = new TPageControl(form);
  pages->SetParent(form);
  pages->SetBounds(0, 0, 420, 220);
  std::vector<TTabSheet*> sheets;
  for (const char* caption : {"Co&ntrol", "&Disk I/O", "&Modules", "Di&agnostics"}) {
    sheets.push_back(new TTabSheet(form));
    sheets.back()->SetPageControl(pages);
    sheets.back()->SetCaption(caption);
  }
  PressLog log;
  std::vector<AnsiString>& pressed = log.pressed;
  auto button = [&](TWinControl* parent, const char* caption, int left) {
    auto* b = new TButton(form);
    b->SetParent(parent);
    b->SetBounds(left, 120, 80, 26);
    b->SetCaption(caption);
    b->OnClick = Method<&PressLog::Click>(&log);
    return b;
  };
  TButton* start = button(sheets[0], "St&art", 10);
  start->Default = true;
  TButton* change = button(sheets[0], "C&hange", 100);
  auto* edit = new TEdit(form);
  edit->SetParent(sheets[1]);
  edit->SetBounds(10, 10, 100, 24);
  TButton* add = button(sheets[2], "&Add", 10);
  TButton* del = button(sheets[2], "&Delete", 100);
  TButton* help = button(form, "&Help", 10);
  help->SetTop(250);
  form->Show();
  QApplication::setActiveWindow(form->Widget());
  EXPECT_TRUE(start->Focused()) << "the first page's first control takes the focus at the start";
  auto key = [&](int k, Qt::KeyboardModifiers m) { QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(k), m); };

  // Ctrl+Tab, Ctrl+Shift+Tab, Ctrl+PageDown and Ctrl+PageUp: the page turns, round the row.
  const struct {
    int key;
    Qt::KeyboardModifiers modifiers;
    int page;
    TWinControl* focused;
  } turns[] = {
      {Qt::Key_Tab, Qt::ControlModifier, 1, edit},
      {Qt::Key_PageDown, Qt::ControlModifier, 2, add},
      {Qt::Key_PageDown, Qt::ControlModifier, 3, pages},  // a page without a control: the row has it
      {Qt::Key_Tab, Qt::ControlModifier, 0, start},
      {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 3, pages},
      {Qt::Key_PageUp, Qt::ControlModifier, 2, add},
  };
  for (const auto& t : turns) {
    key(t.key, t.modifiers);
    EXPECT_EQ(pages->ActivePage(), sheets[static_cast<std::size_t>(t.page)]) << t.page;
    EXPECT_TRUE(t.focused->Focused()) << t.page;
  }
  // From a control outside the page control, Ctrl+Tab turns its pages as well.
  help->SetFocus();
  key(Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(pages->ActivePage(), sheets[3]);

  // A tab's own mnemonic chooses its page; a button's alone presses it.
  key(Qt::Key_M, Qt::AltModifier);
  EXPECT_EQ(pages->ActivePage(), sheets[2]);
  EXPECT_TRUE(add->Focused());
  key(Qt::Key_A, Qt::AltModifier);  // "&Add" and "Di&agnostics"
  EXPECT_TRUE(pressed.empty()) << pressed.front();

  // Alt+D: the "Disk I/O" tab and "Delete" share it; the focus goes to one, then the other, and
  // round again, and nothing is pressed or chosen.
  std::vector<std::pair<TWinControl*, int>> stops;
  for (int i = 0; i < 3; ++i) {
    key(Qt::Key_D, Qt::AltModifier);
    TWinControl* now = form->ActiveControl();
    stops.emplace_back(now, now == pages ? pages->TabFocused() : -1);
  }
  EXPECT_EQ(stops, (std::vector<std::pair<TWinControl*, int>>{{pages, 1}, {del, -1}, {pages, 1}}));
  EXPECT_EQ(pages->ActivePage(), sheets[2]);
  EXPECT_TRUE(pressed.empty()) << pressed.front();
  // On the row, Space chooses the focused tab; Return presses no hidden default button.
  key(Qt::Key_Space, Qt::NoModifier);
  EXPECT_EQ(pages->ActivePage(), sheets[1]);
  EXPECT_TRUE(pages->Focused());
  key(Qt::Key_Return, Qt::NoModifier);
  EXPECT_TRUE(pressed.empty()) << pressed.front();

  // The arrows on the focused row turn the pages and keep the focus on the row; the row ends
  // at its first tab.
  for (int k : {Qt::Key_Right, Qt::Key_Left, Qt::Key_Left, Qt::Key_Left}) key(k, Qt::NoModifier);
  EXPECT_EQ(pages->ActivePage(), sheets[0]);
  EXPECT_TRUE(pages->Focused());

  // Alt+H on the first page: "Change" and "Help" take the focus in turn.
  key(Qt::Key_H, Qt::AltModifier);
  EXPECT_TRUE(change->Focused());
  key(Qt::Key_H, Qt::AltModifier);
  EXPECT_TRUE(help->Focused());
  EXPECT_TRUE(pressed.empty()) << pressed.front();

  // A click on a tab shows its page with the focus on its first control.
  TRect r;
  ASSERT_TRUE(pages->Perform(TCM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r)));
  QTest::mouseClick(pages->Widget(), Qt::LeftButton, {}, QPoint((r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2));
  EXPECT_EQ(pages->ActivePage(), sheets[1]);
  EXPECT_TRUE(edit->Focused());
  form->Free();
}

// A focused control that is disabled, itself or through its parent, hands the focus on to the
// next control that can take it; Return then presses no disabled default button.
TEST(FormsControls, DisabledFocusedControlHandsTheFocusOn) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  form->SetBounds(0, 0, 300, 200);
  auto* group = new TGroupBox(form);
  group->SetParent(form);
  group->SetBounds(0, 0, 300, 100);
  PressLog log;
  auto* start = new TButton(form);
  start->SetParent(group);
  start->SetBounds(10, 20, 80, 26);
  start->SetCaption("St&art");
  start->Default = true;
  start->OnClick = Method<&PressLog::Click>(&log);
  auto* help = new TButton(form);
  help->SetParent(form);
  help->SetBounds(10, 150, 80, 26);
  help->SetCaption("&Help");
  help->OnClick = Method<&PressLog::Click>(&log);
  form->Show();
  QApplication::setActiveWindow(form->Widget());
  for (bool throughParent : {false, true}) {
    start->SetEnabled(true);
    group->SetEnabled(true);
    start->SetFocus();
    ASSERT_TRUE(start->Focused());
    (throughParent ? static_cast<TControl*>(group) : start)->SetEnabled(false);
    EXPECT_TRUE(help->Focused()) << throughParent;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  }
  EXPECT_EQ(log.pressed, (std::vector<AnsiString>{"&Help", "&Help"}));
  form->Free();
}

// Forms laid out for other fonts: a label grows to its text, a check box to its caption as far
// as its parent has room, a radio group's rows to the buttons' height.
TEST(FormsControls, TextsGrowToThisPlatformsFont) {
  EnsureApplication();
  auto* form = new TForm(nullptr);
  form->SetBounds(0, 0, 300, 200);
  form->Show();
  auto* label = new TLabel(form);
  label->SetParent(form);
  label->SetBounds(10, 10, 20, 5);
  label->SetCaption("Remove &Dependent:");
  const QFontMetrics metrics = label->Widget()->fontMetrics();
  EXPECT_GE(label->Width(), metrics.horizontalAdvance("Remove Dependent:"));
  EXPECT_GE(label->Height(), metrics.height());
  label->SetBounds(10, 10, 20, 5);  // the form's own size again
  EXPECT_GE(label->Width(), metrics.horizontalAdvance("Remove Dependent:"));

  auto* check = new TCheckBox(form);
  check->SetParent(form);
  check->SetBounds(10, 40, 40, 17);
  check->SetCaption("Include cache");
  EXPECT_GE(check->Width(), check->Widget()->sizeHint().width());
  auto* edge = new TCheckBox(form);
  edge->SetParent(form);
  edge->SetBounds(260, 70, 30, 17);
  edge->SetCaption("A caption far too long for the room");
  EXPECT_EQ(edge->Left() + edge->Width(), 300) << "kept inside the parent";

  auto* group = new TRadioGroup(form);
  group->SetParent(form);
  group->SetBounds(10, 100, 280, 24);
  group->SetColumns(3);
  for (const char* item : {"ZAVL3000", "ZAVL2000", "Both"}) group->Items()->Add(item);
  QApplication::processEvents();
  for (QWidget* b : group->Buttons()) EXPECT_GE(b->height(), b->sizeHint().height()) << b->objectName().toStdString();
  form->Free();
}
