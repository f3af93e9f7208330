// What callers on other PCs may ask of the local server: restart or shut it down, and
// reorder the boards' default names.
#pragma once

#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

#include <cstdint>

namespace security {

using namespace vcl;

class TSSecurity : public TForm {
 public:
  explicit TSSecurity(TComponent* owner);
  TRadioGroup* RemoteControl;
  TRadioGroup* RemoteRestore;
  TButton* SecOkBtn;
  TButton* SecDefBtn;
  TButton* SecCanBtn;

  void OkButtonUpdate(TObject* sender = nullptr);
  void SecOkBtnClick(TObject* sender);
  void SecDefBtnClick(TObject* sender);
  void SecCanBtnClick(TObject* sender);
  std::int32_t SavedControl() const { return savedControl_; }
  std::int32_t SavedRestore() const { return savedRestore_; }

 protected:
  // The dialog's messages; a test may answer them.
  virtual void MessageShow(const AnsiString& text);

 private:
  void SelectSaved();
  std::int32_t savedControl_ = 1;
  std::int32_t savedRestore_ = 0;
};

}  // namespace security
