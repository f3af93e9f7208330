// Message boxes built as forms of the framework, so tests can see and drive them.
#pragma once

#include <vcl/Forms.h>

namespace vcl {
inline namespace Dialogs {

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn { mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore };
using TMsgDlgButtons = Set<TMsgDlgBtn, 8>;

void ShowMessage(const AnsiString& text);
int MessageDlg(const AnsiString& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext = 0);

}  // namespace Dialogs
}  // namespace vcl
