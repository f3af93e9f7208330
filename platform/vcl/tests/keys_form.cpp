// A form for the real-window keyboard tests: the file-open dialog behind a button, an edit
// with a popup menu, a menu bar, and a label with a mnemonic. The label "Result" tells what
// happened.
#include <vcl/Dialogs.h>
#include <vcl/Forms.h>
#include <vcl/Menus.h>
#include <vcl/StdCtrls.h>

using namespace vcl;

class TKeysForm : public TForm {
 public:
  explicit TKeysForm(TComponent* owner) : TForm(owner) {
    SetName("KeysForm");
    SetCaption("Keys");
    SetBounds(40, 40, 380, 200);
    auto* findLabel = new TLabel(this);
    findLabel->SetName("FindLabel");
    findLabel->SetParent(this);
    findLabel->SetBounds(20, 24, 90, 20);
    findLabel->SetCaption("Find &server");
    NameEdit = new TEdit(this);
    NameEdit->SetName("NameEdit");
    NameEdit->SetParent(this);
    NameEdit->SetBounds(120, 20, 200, 28);
    auto* clear = new TMenuItem(this);
    clear->Caption = "&Clear";
    clear->OnClick = Method<&TKeysForm::ClearClick>(this);
    auto* popup = new TPopupMenu(this);
    popup->SetName("EditMenu");
    popup->Items()->Add(clear);
    NameEdit->SetPopupMenu(popup);
    auto* browse = new TButton(this);
    browse->SetName("BrowseButton");
    browse->SetParent(this);
    browse->SetBounds(20, 64, 90, 28);
    browse->SetCaption("&Browse");
    browse->OnClick = Method<&TKeysForm::BrowseClick>(this);
    Result = new TLabel(this);
    Result->SetName("Result");
    Result->SetParent(this);
    Result->SetBounds(20, 110, 340, 20);
    Result->SetCaption("Nothing yet");
    auto* hello = new TMenuItem(this);
    hello->Caption = "&Hello";
    hello->OnClick = Method<&TKeysForm::HelloClick>(this);
    auto* greeting = new TMenuItem(this);
    greeting->Caption = "&Greeting";
    greeting->Add(hello);
    auto* menu = new TMainMenu(this);
    menu->Items()->Add(greeting);
    SetMenu(menu);
    Open = new TOpenDialog(this);
    Open->Filter = "ZAVL module files (*.zlm)|*.ZLM";
    Open->InitialDir = "C:\\";
  }
  TEdit* NameEdit;
  TLabel* Result;
  TOpenDialog* Open;

 private:
  void BrowseClick(TObject*) { Result->SetCaption(Open->Execute() ? "Chosen " + Open->FileName : AnsiString("Cancelled")); }
  void ClearClick(TObject*) { Result->SetCaption("Cleared"); }
  void HelloClick(TObject*) { Result->SetCaption("Hello"); }
};

int main(int argc, char** argv) {
  Application = new TApplication(nullptr);
  Application->Initialize(&argc, argv);
  Application->Title = "Keys test";
  TKeysForm* form;
  Application->CreateForm(form);
  Application->Run();
  return 0;
}
