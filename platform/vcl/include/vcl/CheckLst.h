// A list box whose items carry a check box each; an item may be disabled on its own.
#pragma once

#include <vcl/StdCtrls.h>

namespace vcl {
inline namespace CheckLst {

class TCheckListBox : public TCustomListBox {
 public:
  using TCustomListBox::TCustomListBox;
  // Item states live in the window: asking for them creates it.
  bool Checked(int index);
  void SetChecked(int index, bool value);
  bool ItemEnabled(int index);
  void SetItemEnabled(int index, bool value);
  // A check box changed by the user.
  TNotifyEvent OnClickCheck;

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
};

}  // namespace CheckLst
}  // namespace vcl
