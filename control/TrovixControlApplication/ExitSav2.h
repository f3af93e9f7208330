// The OK/Cancel question of the application's dialogs.
#pragma once

#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

namespace ExitSav2 {

using namespace vcl;

class TConfirm2 : public TForm {
 public:
  explicit TConfirm2(TComponent* owner);
  TButton* YesButton;
  TButton* CancelButton;
  TLabel* Label1;
  // The question; the box grows to show it whole above its buttons.
  void SetLabel(const AnsiString& text);
  void YesButtonClick(TObject* sender) { SetModalResult(mrOk); }
  void CancelButtonClick(TObject* sender) { SetModalResult(mrCancel); }
};

extern TConfirm2* Confirm2;

}  // namespace ExitSav2
