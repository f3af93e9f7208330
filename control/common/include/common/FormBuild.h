// Helpers of forms built in code: placing a control and making the buttons of a dialog.
#pragma once

#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

namespace FormBuild {

using namespace vcl;

// Names the control, puts it into Parent and gives it its bounds.
template <class T>
T* Place(TWinControl* parent, T* control, const char* name, int left, int top, int width, int height) {
  control->SetName(name);
  control->SetParent(parent);
  control->SetBounds(left, top, width, height);
  return control;
}

// A 75 x 25 button of the form; Return clicks a default button, Escape a cancel button.
inline TButton* ButtonPlace(TForm* form, const char* name, const char* caption, int left, int top, bool isDefault,
                            bool isCancel) {
  auto* b = Place(form, new TButton(form), name, left, top, 75, 25);
  b->SetCaption(caption);
  b->Default = isDefault;
  b->Cancel = isCancel;
  return b;
}

// A dialog frame of the given border, centred on the form that owns it, in the dialogs' font.
inline void DialogFrame(TForm* form, const char* name, TFormBorderStyle border, int width, int height) {
  form->SetName(name);
  form->Font()->SetName("MS Sans Serif");
  form->Font()->SetHeight(-13);
  form->SetBorderStyle(border);
  form->Position = poOwnerFormCenter;
  form->SetBounds(0, 0, width, height);
}

}  // namespace FormBuild
