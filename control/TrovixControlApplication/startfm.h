// How the local service starts and the priorities the server runs with.
#pragma once

#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

#include <cstdint>

namespace startfm {

using namespace vcl;

class TStartup : public TForm {
 public:
  explicit TStartup(TComponent* owner);
  TGroupBox* StartupBox;
  TRadioButton* AutoBtn;
  TRadioButton* ManualBtn;
  TLabel* LbStartup;
  TGroupBox* PriorityBox;
  TRadioGroup* PClassGrp;
  TRadioGroup* PLevelGrp;
  TButton* SConfOkBtn;
  TButton* SConfCanButton;
  TButton* SConfDefBtn;

  void PrioritiesLoad();
  void OkButtonUpdate(TObject* sender = nullptr);
  void AutoBtnClick(TObject* sender);
  void ManualBtnClick(TObject* sender);
  void SConfOkBtnClick(TObject* sender);
  void SConfDefBtnClick(TObject* sender);
  void SConfCanButtonClick(TObject* sender);
  int SavedClass() const { return savedClass_; }
  int SavedLevel() const { return savedLevel_; }

  // The level item a stored boost names: -2 .. 2 and 15, others to the nearer end.
  static int LevelIndexOf(std::int32_t boost);

 protected:
  // The dialog's messages; a test may answer them.
  virtual void MessageShow(const AnsiString& text);

 private:
  void SelectSaved();
  int savedLevel_ = -1;
  int savedClass_ = -1;
};

}  // namespace startfm
