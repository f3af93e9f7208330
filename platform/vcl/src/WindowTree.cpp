#include <vcl/WindowTree.h>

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
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

namespace vcl {

namespace {
::QString Q(const AnsiString& s) { return ::QString::fromLocal8Bit(s.c_str()); }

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

::QJsonObject Describe(TWinControl* c) {
  ::QJsonObject o;
  o["name"] = Q(c->Name());
  o["class"] = Q(c->ClassName());
  o["caption"] = Q(c->Caption());
  o["enabled"] = c->Enabled();
  ::QWidget* w = c->Widget();
  o["visible"] = w != nullptr && w->isVisible();
  if (w) {
    ::QPoint g = w->mapToGlobal(::QPoint(0, 0));
    o["x"] = g.x();
    o["y"] = g.y();
    o["width"] = w->width();
    o["height"] = w->height();
  }
  if (auto* list = dynamic_cast<TCustomListBox*>(c)) {
    ::QJsonArray items;
    for (int i = 0; i < list->Items()->Count(); ++i) items.append(Q(list->Items()->Strings(i)));
    o["items"] = items;
  }
  if (auto* form = dynamic_cast<TCustomForm*>(c); form && form->Menu()) o["menu"] = DescribeMenu(form->Menu()->Items());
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
  return ::QJsonDocument(windows).toJson(::QJsonDocument::Compact).toStdString();
}

bool WindowTreeListen(const AnsiString& path) {
  auto* server = new ::QLocalServer(qApp);
  ::QLocalServer::removeServer(Q(path));
  if (!server->listen(Q(path))) {
    delete server;
    return false;
  }
  ::QObject::connect(server, &::QLocalServer::newConnection, server, [server] {
    while (::QLocalSocket* s = server->nextPendingConnection()) {
      ::QObject::connect(s, &::QLocalSocket::disconnected, s, &::QObject::deleteLater);
      ::QObject::connect(s, &::QLocalSocket::readyRead, s, [s] {
        while (s->canReadLine()) {
          ::QByteArray line = s->readLine().trimmed();
          if (line == "dump") {
            s->write(::QByteArray::fromStdString(WindowTreeJson()));
            s->write("\n");
          } else {
            s->write("{\"error\":\"unknown request\"}\n");
          }
          s->flush();
        }
      });
    }
  });
  return true;
}

}  // namespace vcl
