#include <vcl/WindowTree.h>
#include "line_server.h"
#include <vcl/CheckLst.h>
#include <vcl/Grids.h>
#include "qt_text.h"

#include <vcl/ComCtrls.h>
#include <vcl/Controls.h>
#include <vcl/Forms.h>
#include <vcl/Menus.h>
#include <vcl/StdCtrls.h>
#include <vcl/Windows.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtGui/QAction>
#include <QtGui/QFontMetrics>
#include <QtGui/QPalette>
#include <QtGui/QTextDocument>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QListWidget>
#include <QtGui/QTextBlock>
#include <QtGui/QTextLayout>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QWidget>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace vcl {

namespace {

::QJsonArray DescribeMenu(TMenuItem* parent) {
  ::QJsonArray items;
  for (int i = 0; i < parent->Count(); ++i) {
    TMenuItem* item = parent->Items(i);
    ::QJsonObject o;
    o["name"] = Q(item->Name());
    o["caption"] = Q(item->Caption);
    o["enabled"] = item->Enabled;
    o["visible"] = item->Visible;
    o["checked"] = item->Checked;
    if (item->Count() > 0) o["items"] = DescribeMenu(item);
    items.append(o);
  }
  return items;
}

void PutRect(::QJsonObject& o, ::QWidget* w, ::QRect local) {
  ::QPoint g = w->mapToGlobal(local.topLeft());
  o["x"] = g.x();
  o["y"] = g.y();
  o["width"] = local.width();
  o["height"] = local.height();
}

// Menus shown since the program started (popups included): each opening counts once.
int g_menusShown = 0;
class MenuCounter : public ::QObject {
 public:
  using ::QObject::QObject;
  bool eventFilter(::QObject* o, ::QEvent* e) override {
    if (e->type() == ::QEvent::Show && qobject_cast<::QMenu*>(o)) ++g_menusShown;
    return false;
  }
};

// An open menu with its entries where the screen shows them.
::QJsonObject DescribeOpenMenu(::QMenu* menu) {
  ::QJsonObject o;
  o["name"] = menu->objectName();
  o["class"] = "PopupMenu";
  o["visible"] = true;
  PutRect(o, menu, menu->rect());
  ::QJsonArray items;
  for (::QAction* a : menu->actions()) {
    ::QJsonObject i;
    i["caption"] = a->text();
    i["enabled"] = a->isEnabled();
    i["separator"] = a->isSeparator();
    PutRect(i, menu, menu->actionGeometry(a));
    items.append(i);
  }
  o["items"] = items;
  o["children"] = ::QJsonArray();
  return o;
}

// The text a control draws, and whether it fits the room the control gives it in the control's
// own font: what a tester sees cut, counted instead of looked for.
void DescribeDrawnText(::QJsonObject& o, TWinControl* c, ::QWidget* w) {
  const ::QFontMetrics metrics = w->fontMetrics();
  ::QString drawn;
  bool fits = true;
  if (auto* label = qobject_cast<::QLabel*>(w)) {
    drawn = label->text();
    const ::QRect room = label->contentsRect();
    if (label->textFormat() == Qt::RichText || Qt::mightBeRichText(drawn) || drawn.isEmpty()) return;
    ::QSize text;  // what the text covers, from the room's top left
    if (label->wordWrap()) {
      const ::QRect wrapped = metrics.boundingRect(::QRect(0, 0, room.width(), 100000), Qt::TextWordWrap, drawn);
      fits = wrapped.height() <= room.height();
      text = {std::min(wrapped.width(), room.width()), wrapped.height()};
      // The lines the text wraps into, as the label draws them.
      ::QString shown = drawn;
      shown.replace('\n', ::QChar::LineSeparator);
      ::QTextLayout layout(shown, label->font());
      ::QTextOption option;
      option.setWrapMode(::QTextOption::WordWrap);
      layout.setTextOption(option);
      layout.beginLayout();
      ::QJsonArray lines;
      for (::QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(room.width());
        lines.append(shown.mid(line.textStart(), line.textLength()).remove(::QChar(0x2060)).replace(::QChar::LineSeparator, '\n'));
      }
      layout.endLayout();
      o["lines"] = lines;
    } else {
      int widest = 0;
      for (const ::QString& line : drawn.split('\n')) widest = std::max(widest, metrics.horizontalAdvance(line));
      const int high = metrics.height() * static_cast<int>(drawn.count('\n') + 1);
      fits = widest <= room.width() && high <= room.height() + 2;
      text = {widest, high};
    }
    // Where the text lies on the screen, as far as the label shows it: the parent may cut it.
    ::QJsonObject where;
    PutRect(where, label, ::QRect(room.topLeft(), text.boundedTo(room.size())));
    o["textRect"] = where;
    drawn.remove(::QChar(0x2060));  // the word joiners that keep paths whole draw as nothing
  } else if (auto* button = qobject_cast<::QAbstractButton*>(w)) {
    drawn = Q(MnemonicStripped(A(button->text())));
    if (drawn.isEmpty()) return;
    // A check box or radio button needs its mark beside the text; a push or tool button only
    // room for the text inside its frame.
    if (qobject_cast<::QCheckBox*>(w) || qobject_cast<::QRadioButton*>(w))
      fits = w->sizeHint().width() <= w->width() && metrics.height() <= w->height();
    else
      fits = metrics.horizontalAdvance(drawn) + 6 <= w->width();
  } else if (auto* group = qobject_cast<::QGroupBox*>(w)) {
    drawn = Q(MnemonicStripped(A(group->title())));
    if (drawn.isEmpty()) return;
    fits = metrics.horizontalAdvance(drawn) + 16 <= w->width();
  } else if (dynamic_cast<TCustomGroupBox*>(c)) {
    drawn = Q(MnemonicStripped(c->Caption()));  // drawn from the caption's left at 8
    if (drawn.isEmpty()) return;
    fits = metrics.horizontalAdvance(drawn) + 8 <= w->width();
  } else {
    return;
  }
  o["drawn"] = drawn;
  o["fits"] = fits;
  // A disabled control must look disabled: its text colour differs from the enabled one.
  const ::QPalette palette = w->palette();
  o["greysWhenDisabled"] = palette.color(::QPalette::Disabled, w->foregroundRole()) !=
                           palette.color(::QPalette::Active, w->foregroundRole());
}

::QJsonObject Describe(TWinControl* c) {
  ::QJsonObject o;
  o["name"] = Q(c->Name());
  o["class"] = Q(c->ClassName());
  o["caption"] = Q(c->Caption());
  o["enabled"] = c->Enabled();
  ::QWidget* w = c->Widget();
  o["visible"] = w != nullptr && w->isVisible();
  o["focused"] = w != nullptr && w->hasFocus() && w->window()->isActiveWindow();
  if (w) {
    ::QPoint g = w->mapToGlobal(::QPoint(0, 0));
    o["x"] = g.x();
    o["y"] = g.y();
    o["width"] = w->width();
    o["height"] = w->height();
    DescribeDrawnText(o, c, w);
  }
  if (auto* check = qobject_cast<::QAbstractButton*>(w); check && check->isCheckable()) o["checked"] = check->isChecked();
  if (auto* edit = dynamic_cast<TCustomEdit*>(c); edit && w) {
    o["selStart"] = edit->SelStart();
    o["selLength"] = edit->SelLength();
  }
  if (auto* rich = dynamic_cast<TCustomRichEdit*>(c); rich && w) {
    ::QJsonArray links;
    for (const auto& [text, r] : RichEditLinksGet(rich)) {
      ::QJsonObject l;
      l["caption"] = Q(text);
      PutRect(l, w, ::QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top));
      links.append(l);
    }
    o["links"] = links;
    // The paragraph at the top of the window: what a reader who scrolled back is reading.
    if (auto* view = qobject_cast<::QPlainTextEdit*>(w)) o["topLine"] = view->cursorForPosition(::QPoint(0, 0)).block().text();
  }
  if (auto* header = dynamic_cast<THeaderControl*>(c); header && w) {
    ::QJsonArray items;
    for (int i = 0; i < header->Sections()->Count(); ++i) {
      THeaderSection* s = header->Sections()->Items(i);
      ::QJsonObject item;
      item["caption"] = Q(s->Text);
      PutRect(item, w, ::QRect(s->Left(), 0, s->Width(), w->height()));
      items.append(item);
    }
    o["items"] = items;
  }
  if (auto* tabs = dynamic_cast<TCustomTabControl*>(c); tabs && w) {
    ::QJsonArray items;
    for (int i = 0; i < tabs->Tabs()->Count(); ++i) {
      TRect r;
      if (!tabs->Perform(TCM_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&r))) continue;
      ::QJsonObject item;
      item["caption"] = Q(tabs->Tabs()->Strings(i));
      item["drawn"] = Q(MnemonicStripped(tabs->Tabs()->Strings(i)));
      item["selected"] = i == tabs->TabIndex();
      // The tab that shows the focus mark while the row has the focus.
      item["focused"] = i == tabs->TabFocused() && w->hasFocus() && w->window()->isActiveWindow();
      // The chosen tab shows whole, left of the scroll arrows.
      int room = w->width();
      for (::QObject* child : w->children())
        if (auto* arrows = qobject_cast<::QWidget*>(child); arrows && arrows->isVisible() && arrows->y() < r.Bottom)
          room = std::min(room, arrows->x());
      item["whole"] = r.Left >= 0 && r.Right <= room;
      PutRect(item, w, ::QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top));
      items.append(item);
    }
    o["items"] = items;
  }
  if (auto* group = dynamic_cast<TCustomRadioGroup*>(c)) {
    ::QJsonArray items;
    for (::QWidget* b : group->Buttons()) {
      ::QJsonObject i;
      i["caption"] = static_cast<::QRadioButton*>(b)->text();
      i["checked"] = static_cast<::QRadioButton*>(b)->isChecked();
      i["focused"] = b->hasFocus() && b->window()->isActiveWindow();
      i["fits"] = b->sizeHint().width() <= b->width() && b->fontMetrics().height() <= b->height();
      PutRect(i, b, b->rect());
      items.append(i);
    }
    o["items"] = items;
  }
  if (auto* list = dynamic_cast<TCustomListBox*>(c)) {
    ::QJsonArray items;
    for (int i = 0; i < list->Items()->Count(); ++i) items.append(Q(list->Items()->Strings(i)));
    o["items"] = items;
    // Where the screen shows each item, in the same order.
    if (auto* view = qobject_cast<::QListWidget*>(w)) {
      ::QJsonArray rows;
      for (int i = 0; i < view->count(); ++i) {
        ::QJsonObject row;
        PutRect(row, view->viewport(), view->visualItemRect(view->item(i)));
        rows.append(row);
      }
      o["rows"] = rows;
      o["itemIndex"] = view->currentRow();
    }
    if (auto* checks = dynamic_cast<TCheckListBox*>(c)) {
      ::QJsonArray states;  // per item: checked, enabled
      for (int i = 0; i < checks->Items()->Count(); ++i)
        states.append(::QJsonArray{checks->Checked(i), checks->ItemEnabled(i)});
      o["checks"] = states;
    }
  }
  if (auto* tree = dynamic_cast<TTreeView*>(c)) {
    // Every node in the order the tree shows them (each below its parent, depth first), so a
    // node's parent is the nearest node above it one level up.
    ::QJsonArray nodes;
    std::function<void(TTreeNode*)> add = [&](TTreeNode* node) {
      ::QJsonObject n;
      n["caption"] = Q(node->Text());
      n["level"] = node->Level();
      n["selected"] = node == tree->Selected();
      if (const TRect r = node->DisplayRect(); w && r.Right > r.Left)
        PutRect(n, w, ::QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top));
      nodes.append(n);
      for (int i = 0; i < node->Count(); ++i) add(node->Item(i));
    };
    for (int i = 0; i < tree->TopCount(); ++i) add(tree->Top(i));
    o["nodes"] = nodes;
  }
  if (auto* form = dynamic_cast<TCustomForm*>(c); form && w && w->isWindow()) {
    o["active"] = w->isActiveWindow();
    o["minimized"] = w->isMinimized();
    // Whether the form's border lets the user size it, and the X window that a window manager
    // decorates, so a tester can compare the two.
    o["sizable"] = form->BorderStyle() == bsSizeable || form->BorderStyle() == bsSizeToolWin;
    o["minimizable"] = form->BorderStyle() == bsSingle || form->BorderStyle() == bsSizeable;
    o["windowId"] = static_cast<qint64>(w->internalWinId());
  }
  if (auto* grid = dynamic_cast<TStringGrid*>(c)) {
    ::QJsonArray rows;  // the cells, row by row
    for (int r = 0; r < grid->RowCount(); ++r) {
      ::QJsonArray row;
      for (int col = 0; col < grid->ColCount(); ++col) row.append(Q(grid->Cells(col, r)));
      rows.append(row);
    }
    o["cells"] = rows;
  }
  if (auto* bar = dynamic_cast<TStatusBar*>(c)) o["text"] = Q(bar->SimpleText());
  if (auto* form = dynamic_cast<TCustomForm*>(c); form && form->Menu()) {
    ::QJsonArray items = DescribeMenu(form->Menu()->Items());
    // Where the menu bar shows each visible top-level item.
    auto* bar = w ? w->findChild<::QMenuBar*>(::QString(), Qt::FindDirectChildrenOnly) : nullptr;
    const QList<::QAction*> shown = bar ? bar->actions() : QList<::QAction*>();
    for (qsizetype i = 0, at = 0; i < items.size() && bar; ++i) {
      ::QJsonObject item = items[i].toObject();
      if (!item["visible"].toBool()) continue;
      if (at < shown.size() && bar->isVisible()) PutRect(item, bar, bar->actionGeometry(shown[at]));
      ++at;
      items[i] = item;
    }
    o["menu"] = items;
  }
  ::QJsonArray children;
  for (int i = 0; i < c->ControlCount(); ++i)
    if (auto* child = dynamic_cast<TWinControl*>(c->Controls(i))) children.append(Describe(child));
  o["children"] = children;
  return o;
}

BOOL CollectTopLevel(HWND wnd, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(wnd);
  return TRUE;
}
}  // namespace

AnsiString WindowTreeJson() {
  std::vector<HWND> handles;
  EnumWindows(&CollectTopLevel, reinterpret_cast<LPARAM>(&handles));
  ::QJsonArray windows;
  for (HWND h : handles)
    if (TWinControl* c = TWinControl::FindControl(h)) windows.append(Describe(c));
  for (::QWidget* w : ::QApplication::topLevelWidgets())
    if (auto* menu = qobject_cast<::QMenu*>(w); menu && menu->isVisible()) windows.append(DescribeOpenMenu(menu));
  ::QJsonObject menus;
  menus["name"] = "Menus";
  menus["class"] = "MenuCount";
  menus["shown"] = g_menusShown;
  menus["children"] = ::QJsonArray();
  windows.append(menus);
  return ::QJsonDocument(windows).toJson(::QJsonDocument::Compact).toStdString();
}

::QLocalServer* LineServerListen(const ::QString& path, std::function<::QByteArray(const ::QByteArray&)> answer) {
  auto* server = new ::QLocalServer(qApp);
  ::QLocalServer::removeServer(path);
  server->setSocketOptions(::QLocalServer::UserAccessOption);
  if (!server->listen(path)) {
    delete server;
    return nullptr;
  }
  ::QObject::connect(server, &::QLocalServer::newConnection, server, [server, answer] {
    while (::QLocalSocket* s = server->nextPendingConnection()) {
      ::QObject::connect(s, &::QLocalSocket::disconnected, s, &::QObject::deleteLater);
      ::QObject::connect(s, &::QLocalSocket::readyRead, s, [s, answer] {
        while (s->canReadLine()) {
          s->write(answer(s->readLine().trimmed()));
          s->flush();
        }
      });
    }
  });
  return server;
}

namespace {
// Whether a live program serves the socket already: a program it starts inherits its
// environment and must not take the tree away from it.
bool Served(const AnsiString& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return live;
}
}  // namespace

bool WindowTreeListen(const AnsiString& path) {
  if (Served(path)) return false;
  qApp->installEventFilter(new MenuCounter(qApp));
  return LineServerListen(Q(path), [](const ::QByteArray& line) -> ::QByteArray {
           if (line == "dump") return ::QByteArray::fromStdString(WindowTreeJson()) + "\n";
           return "{\"error\":\"unknown request\"}\n";
         }) != nullptr;
}

}  // namespace vcl
