// A program's windows as its window tree publishes them, driven with real input on the test's
// X display: what the Xvfb tests of the control application and of Vtlulonp share, on top of
// the test support's window driver.
#pragma once

#include <running_system.h>

#include <testsupport/window_driver.h>
#include <testsupport/x_session.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtGui/QImage>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace control_e2e {

class ProgramWindow : public trovix::test::WindowDriver {
 public:
  ProgramWindow(trovix::test::XSession& x, std::string treeSocket)
      : WindowDriver(x, std::move(treeSocket), trovix::e2e::WaitLimit()) {}

  using WindowDriver::Click;
  // A click in the middle of a shown, enabled control.
  bool Click(const QJsonObject& control) {
    return control["visible"].toBool() && control["enabled"].toBool() && ClickAt(control);
  }
  // A click on the main window's page tab of that caption.
  bool TabClick(const char* caption) {
    for (const auto& t : Find("PageControl1")["items"].toArray())
      if (t.toObject()["caption"].toString() == caption) return ClickAt(t.toObject());
    return false;
  }

  // A click on the item of that caption in a radio group.
  bool ChooseItem(const char* group, const char* caption) {
    for (const auto& i : Find(group)["items"].toArray())
      if (i.toObject()["caption"].toString() == caption) return ClickAt(i.toObject());
    return false;
  }

  // The whole screen in that file (a null image when it could not be grabbed).
  QImage Shot(const std::filesystem::path& file) { return WindowDriver::Shot(file.parent_path(), file.stem().string()); }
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
};

}  // namespace control_e2e
