// A program's windows as its window tree publishes them, driven with real input on the test's
// X display: what the Xvfb tests of the control application and of Vtlulonp share.
#pragma once

#include <running_system.h>

#include <testsupport/x_session.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtGui/QImage>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace control_e2e {

class ProgramWindow {
 public:
  ProgramWindow(trovix::test::XSession& x, std::string treeSocket) : x_(x), tree_(std::move(treeSocket)) {}

  // The first control of that name in the program's windows (empty when there is none).
  QJsonObject Find(const char* name) const {
    auto windows = trovix::test::WindowTreeDump(tree_);
    return (windows ? trovix::test::WindowTreeFind(*windows, name) : std::nullopt).value_or(QJsonObject());
  }
  QString Caption(const char* name) const { return Find(name)["caption"].toString(); }

  // A click in the middle of a shown, enabled control.
  bool Click(const QJsonObject& control) {
    return control["visible"].toBool() && control["enabled"].toBool() && ClickAt(control);
  }
  bool Click(const char* name) { return Click(Find(name)); }
  // A click on the main window's page tab of that caption.
  bool TabClick(const char* caption) {
    for (const auto& t : Find("PageControl1")["items"].toArray())
      if (t.toObject()["caption"].toString() == caption) return ClickAt(t.toObject());
    return false;
  }

  // The tree's selected node; nothing while the program does not answer.
  std::optional<QString> TreeSelected(const char* tree) const {
    auto windows = trovix::test::WindowTreeDump(tree_);
    auto view = windows ? trovix::test::WindowTreeFind(*windows, tree) : std::nullopt;
    if (!view) return std::nullopt;
    for (const auto& n : (*view)["nodes"].toArray())
      if (n.toObject()["selected"].toBool()) return n.toObject()["caption"].toString();
    return QString();
  }
  bool TreeHas(const char* tree, const QString& caption) const {
    for (const auto& n : Find(tree)["nodes"].toArray())
      if (n.toObject()["caption"].toString() == caption) return true;
    return false;
  }
  // Moves the tree's selection down with the keyboard, one node at a time, to that node.
  bool TreeSelect(const char* tree, const QString& caption) {
    std::optional<QString> now;
    for (int i = 0; i < 30; ++i) {
      if (!trovix::e2e::WaitUntil([&] { return (now = TreeSelected(tree)).has_value(); })) return false;
      if (*now == caption) return true;
      if (x_.Xdo({"key", "Down"}) != 0 || !trovix::e2e::WaitUntil([&] {
            auto next = TreeSelected(tree);
            return next && *next != *now;
          }))
        return false;
    }
    return false;
  }

  // The whole screen (a null image when it could not be grabbed).
  QImage Shot(const std::filesystem::path& file) {
    return x_.Screenshot(file) ? QImage(QString::fromStdString(file.string())) : QImage();
  }
  // The rows of the screen inside a control whose pixels differ between two screenshots.
  static std::vector<int> RowsChanged(const QImage& before, const QImage& after, const QJsonObject& control) {
    std::vector<int> rows;
    const int top = control["y"].toInt(), left = control["x"].toInt();
    for (int y = std::max(0, top); y < top + control["height"].toInt() && y < before.height() && y < after.height(); ++y)
      for (int x = std::max(0, left); x < left + control["width"].toInt() && x < before.width() && x < after.width();
           x += 2)
        if (before.pixel(x, y) != after.pixel(x, y)) {
          rows.push_back(y);
          break;
        }
    return rows;
  }

 private:
  bool ClickAt(const QJsonObject& o) {
    return x_.MoveTo(o["x"].toInt() + o["width"].toInt() / 2, o["y"].toInt() + o["height"].toInt() / 2) &&
           x_.Xdo({"click", "1"}) == 0;
  }

  trovix::test::XSession& x_;
  std::string tree_;
};

}  // namespace control_e2e
