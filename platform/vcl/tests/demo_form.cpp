// A small form for the real-window test: an edit, a button that greets, a label.
#include <vcl/Forms.h>
#include <vcl/StdCtrls.h>

#include <cstdlib>
#include <string>

using namespace vcl;

// Puts a greeting or a message box's answer into one label, both driven by the text of one edit.
// The constructor builds the controls and binds each button's OnClick to a handler of this object;
// main sets up the application before it creates the form and runs it. Both handlers read the edit
// afresh at each click and overwrite the label, so it holds the latest result alone.
class TDemoForm : public TForm {
 public:
  explicit TDemoForm(TComponent* owner) : TForm(owner) {
    SetName("DemoForm");
    SetCaption("Greeting");
    SetBounds(60, 60, 360, 180);
    NameEdit = new TEdit(this);
    NameEdit->SetName("NameEdit");
    NameEdit->SetParent(this);
    NameEdit->SetBounds(20, 20, 200, 28);
    GreetButton = new TButton(this);
    GreetButton->SetName("GreetButton");
    GreetButton->SetParent(this);
    GreetButton->SetBounds(240, 20, 90, 28);
    GreetButton->SetCaption("Greet");
    GreetButton->OnClick = Method<&TDemoForm::GreetButtonClick>(this);
    GreetingLabel = new TLabel(this);
    GreetingLabel->SetName("GreetingLabel");
    GreetingLabel->SetParent(this);
    GreetingLabel->SetBounds(20, 80, 300, 28);
    GreetingLabel->SetCaption("Nobody greeted yet");
    AskButton = new TButton(this);
    AskButton->SetName("AskButton");
    AskButton->SetParent(this);
    AskButton->SetBounds(240, 120, 90, 28);
    AskButton->SetCaption("Ask");
    AskButton->OnClick = Method<&TDemoForm::AskButtonClick>(this);
  }
  TEdit* NameEdit;
  TButton* GreetButton;
  TLabel* GreetingLabel;
  TButton* AskButton;

 private:
  void GreetButtonClick(TObject*) { GreetingLabel->SetCaption("Hello, " + NameEdit->Text()); }
  // A message box with the flags the edit holds (hexadecimal); the label shows the answer.
  void AskButtonClick(TObject*) {
    // Base 16 takes an optional 0x and stops at the first character that is no hex digit: "24"
    // gives 36, an empty edit 0.
    const UINT flags = static_cast<UINT>(std::strtoul(NameEdit->Text().c_str(), nullptr, 16));
    GreetingLabel->SetCaption("Answer " + std::to_string(Application->MessageBox("Proceed?", "Question", flags)));
  }
};

int main(int argc, char** argv) {
  Application = new TApplication(nullptr);
  Application->Initialize(&argc, argv);
  Application->Title = "Greeting";
  TDemoForm* form;
  // The pointer's type tells CreateForm which class to build.
  Application->CreateForm(form);
  Application->Run();
  return 0;
}
