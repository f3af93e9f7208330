// The Yes/No/Cancel question the application asks before it drops changes.
#pragma once

#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

namespace ExitSave {

using namespace vcl;

class TConfirm : public TForm {
 public:
  explicit TConfirm(TComponent* owner);
  TButton* YesButton;
  TButton* NoButton;
  TButton* CancelButton;
  TLabel* Label1;
  // The question; the box grows to show it whole above its buttons.
  void SetLabel(const AnsiString& text);
  void YesButtonClick(TObject* sender) { SetModalResult(mrYes); }
  void NoButtonClick(TObject* sender) { SetModalResult(mrNo); }
  void CancelButtonClick(TObject* sender) { SetModalResult(mrCancel); }
};

extern TConfirm* Confirm;

}  // namespace ExitSave
