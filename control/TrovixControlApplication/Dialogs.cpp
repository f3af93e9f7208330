// The confirmation and section dialogs: small modal forms built in code.
#include "ExitSav2.h"
#include "ExitSave.h"
#include "Openfm.h"

#include <common/FormBuild.h>

#include <algorithm>
#include <initializer_list>

namespace {
using namespace vcl;
using FormBuild::ButtonPlace;
using FormBuild::Place;

// A dialog frame: single border with a system menu, centred on the form that owns it.
void FramePrepare(TForm* form, const char* name, int width, int height) {
  FormBuild::DialogFrame(form, name, bsSingle, width, height);
}

constexpr int kButtonsTop = 80;

TLabel* QuestionPlace(TForm* form) {
  auto* label = Place(form, new TLabel(form), "Label1", 16, 12, 268, 56);
  label->SetWordWrap(true);
  return label;
}

// The question shown whole: the label grows to the lines its text wraps into, and the buttons
// and the box's bottom move down below it, never under it.
void QuestionSet(TForm* form, TLabel* label, const AnsiString& text, std::initializer_list<TButton*> buttons) {
  form->HandleNeeded();  // the label measures its lines in its window's font
  label->SetCaption(text);
  const int top = std::max(kButtonsTop, label->Top() + label->Height() + 12);
  const int shift = top - (*buttons.begin())->Top();
  if (shift == 0) return;
  for (TButton* button : buttons) button->SetTop(top);
  form->SetHeight(form->Height() + shift);
}
}  // namespace

namespace ExitSave {
TConfirm* Confirm = nullptr;

TConfirm::TConfirm(TComponent* owner) : TForm(owner) {
  FramePrepare(this, "Confirm", 300, 120);
  YesButton = ButtonPlace(this, "YesButton", "&Yes", 24, kButtonsTop, true, false);
  // Escape must never answer "No" (drop the changes): only Cancel takes it.
  NoButton = ButtonPlace(this, "NoButton", "&No", 112, kButtonsTop, false, false);
  CancelButton = ButtonPlace(this, "CancelButton", "&Cancel", 200, kButtonsTop, false, true);
  Label1 = QuestionPlace(this);
  YesButton->OnClick = Method<&TConfirm::YesButtonClick>(this);
  NoButton->OnClick = Method<&TConfirm::NoButtonClick>(this);
  CancelButton->OnClick = Method<&TConfirm::CancelButtonClick>(this);
}

void TConfirm::SetLabel(const AnsiString& text) { QuestionSet(this, Label1, text, {YesButton, NoButton, CancelButton}); }
}  // namespace ExitSave

namespace ExitSav2 {
TConfirm2* Confirm2 = nullptr;

TConfirm2::TConfirm2(TComponent* owner) : TForm(owner) {
  FramePrepare(this, "Confirm2", 300, 120);
  YesButton = ButtonPlace(this, "YesButton", "&OK", 68, kButtonsTop, true, false);
  CancelButton = ButtonPlace(this, "CancelButton", "&Cancel", 156, kButtonsTop, false, true);
  Label1 = QuestionPlace(this);
  YesButton->OnClick = Method<&TConfirm2::YesButtonClick>(this);
  CancelButton->OnClick = Method<&TConfirm2::CancelButtonClick>(this);
}

void TConfirm2::SetLabel(const AnsiString& text) { QuestionSet(this, Label1, text, {YesButton, CancelButton}); }
}  // namespace ExitSav2

namespace Openfm {
TOpenForm* OpenForm = nullptr;

TOpenForm::TOpenForm(TComponent* owner) : TForm(owner) {
  FramePrepare(this, "OpenForm", 260, 250);
  Label1 = Place(this, new TLabel(this), "Label1", 12, 8, 150, 17);
  Label1->SetCaption("Section Name");
  SectionEdit = Place(this, new TEdit(this), "SectionEdit", 12, 28, 150, 24);
  SectionList = Place(this, new TListBox(this), "SectionList", 12, 58, 150, 150);
  OKBtn = ButtonPlace(this, "OKBtn", "&OK", 172, 28, true, false);
  CancelBtn = ButtonPlace(this, "CancelBtn", "&Cancel", 172, 60, false, true);
  SectionList->OnClick = Method<&TOpenForm::SectionListClick>(this);
  OKBtn->OnClick = Method<&TOpenForm::OKBtnClick>(this);
  CancelBtn->OnClick = Method<&TOpenForm::CancelBtnClick>(this);
}

void TOpenForm::SectionListClick(TObject*) {
  int index = SectionList->ItemIndex();
  if (index >= 0) SectionEdit->SetTextProp(SectionList->Items()->Strings(index));
}

void TOpenForm::OKBtnClick(TObject*) {
  AnsiString text = SectionEdit->Text();
  std::size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) < 33) ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) < 33) --last;
  sectionName_ = text.substr(first, last - first);
  SetModalResult(mrYes);
}
}  // namespace Openfm
