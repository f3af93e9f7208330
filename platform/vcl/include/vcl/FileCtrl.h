// File-name helpers of the framework's file controls.
#pragma once

#include <vcl/Controls.h>

namespace vcl {
inline namespace FileCtrl {

// The path shortened to fit maxWidth pixels in the control's font: leading folders give way to
// "..." ("C:\...\Modules\X.ZLM"), then the drive too ("...\X.ZLM").
AnsiString MinimizeName(const AnsiString& fileName, TControl* control, int maxWidth);

}  // namespace FileCtrl
}  // namespace vcl
