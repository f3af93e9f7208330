/*
 * Shortens a path to a pixel width by replacing folders with dots, measured in the control's font
 * or else the application's.
 */
#include <vcl/FileCtrl.h>

#include "qt_text.h"

#include <QtGui/QFontMetrics>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

namespace vcl {
inline namespace FileCtrl {

AnsiString MinimizeName(const AnsiString& fileName, TControl* control, int maxWidth) {
  const ::QFontMetrics metrics(control && control->Widget() ? control->Widget()->font() : ::QApplication::font());
  auto fits = [&](const AnsiString& text) { return metrics.horizontalAdvance(Q(text)) <= maxWidth; };
  if (fits(fileName)) return fileName;
  const std::size_t last = fileName.find_last_of('\\');
  if (last == AnsiString::npos) return fileName;
  const std::size_t first = fileName.find('\\');
  const AnsiString drive = fileName.substr(0, first), file = fileName.substr(last);
  // The folders between the drive and the file, dropped from the front one at a time.
  AnsiString rest = fileName.substr(first, last - first);
  // For "C:\a\b\f.txt" this tries "C:\...\b\f.txt", then "C:\...\f.txt". If neither fits,
  // "...\f.txt" is returned even when it is too wide. A name without a backslash has already been
  // returned whole.
  while (!rest.empty()) {
    const std::size_t next = rest.find('\\', 1);
    rest = next == AnsiString::npos ? AnsiString() : rest.substr(next);
    if (fits(drive + "\\..." + rest + file)) return drive + "\\..." + rest + file;
  }
  return "..." + file;
}

}  // namespace FileCtrl
}  // namespace vcl
