// A form of the extended controls for the window test: an edit with delayed change
// events and a popup, a rich edit with a link, a sized tree panel, a sizable panel
// and a link label. The label "ChangeLog" counts the edit's events.
#include <qvcl/QButtons.h>
#include <qvcl/QComCtrl.h>
#include <qvcl/QExtCtrl.h>
#include <qvcl/QSize.h>
#include <qvcl/QStdCtrl.h>
#include <vcl/Forms.h>

using namespace qvcl;

class TExtDemoForm : public TForm {
 public:
  explicit TExtDemoForm(TComponent* owner) : TForm(owner) {
    SetName("ExtDemoForm");
    SetCaption("Extensions");
    SetBounds(40, 40, 700, 500);

    TreePanel = Place(new TPanel(this), "TreePanel", 0, 0, 150, 0);
    TreePanel->SetCaption("Tree");
    TreePanel->SetAlign(alLeft);
    TreeSizer = new TParentSizeBar(this);
    TreeSizer->SetName("TreeSizer");
    TreeSizer->AlignSet(alRight);
    TreeSizer->SetWidth(6);
    TreeSizer->ParentSizeMinSet(100);
    TreeSizer->SetParent(TreePanel);

    SearchEdit = Place(new TEditQVCL(this), "SearchEdit", 170, 10, 200, 26);
    auto* menu = new TPopupMenu(this);
    menu->SetName("SearchMenu");
    for (const char* caption : {"Alpha", "Beta"}) {
      auto* item = new TMenuItem(menu);
      item->Caption = caption;
      menu->Items()->Add(item);
    }
    SearchEdit->SetPopupMenu(menu);
    SearchEdit->Extensions()->ChangeDelayedMsSet(60000);  // only leaving the edit delivers the change
    SearchEdit->Extensions()->OnChangeFirstSet(Method<&TExtDemoForm::SearchFirst>(this));
    SearchEdit->Extensions()->OnChangeDelayedSet(Method<&TExtDemoForm::SearchDelayed>(this));
    OtherEdit = Place(new TEdit(this), "OtherEdit", 390, 10, 150, 26);
    ChangeLog = Place(new TLabel(this), "ChangeLog", 170, 40, 400, 20);
    LogUpdate();

    Memo = Place(new TRichEditQVCL(this), "Memo", 170, 70, 500, 200);
    Memo->SetTextProp("Find the needle here.\r\nVisit http://example.org/doc for more.\r\nLast line.");

    SizablePanel = Place(new TPanelQVCL(this), "SizablePanel", 170, 290, 200, 120);
    SizablePanel->SetCaption("Size me");
    SizableList = Place(new TListBoxQVCL(this), "SizableList", 400, 330, 150, 80);
    SizableList->Extensions()->OptionsSet({lbeo_Resize});
    for (const char* s : {"one", "two", "three"}) SizableList->Items()->Add(s);
    SiteLink = Place(new TLabelUrlLink(this), "SiteLink", 400, 290, 200, 22);
    SiteLink->SetCaption("Visit the site");
    SiteLink->UrlLinkPath = " www.example.com ";
    SiteLink->UrlLinkPrefix = "https://";

    DemoTabs = Place(new TTabControlQVCL(this), "DemoTabs", 170, 470, 300, 28);
    for (const char* t : {"One", "Two", "Three"}) DemoTabs->Tabs()->Add(t);
    DemoTabs->Extensions()->DragEnable = true;

    Header = Place(new THeaderControlQVCL(this), "Header", 170, 440, 400, 26);
    Header->SetAlign(alNone);
    Header->SetBounds(170, 440, 400, 26);
    THeaderSection* fixed = Header->Sections()->Add();
    fixed->Text = "Fixed";
    fixed->MinWidth = fixed->MaxWidth = 80;
    fixed->SetWidth(80);
    THeaderSection* free = Header->Sections()->Add();
    free->Text = "Free";
    free->SetWidth(120);
  }
  TPanel* TreePanel;
  TParentSizeBar* TreeSizer;
  TEditQVCL* SearchEdit;
  TEdit* OtherEdit;
  TLabel* ChangeLog;
  TRichEditQVCL* Memo;
  TPanelQVCL* SizablePanel;
  TListBoxQVCL* SizableList;
  TTabControlQVCL* DemoTabs;
  TLabelUrlLink* SiteLink;
  THeaderControlQVCL* Header;

 private:
  template <class T>
  T* Place(T* control, const char* name, int x, int y, int w, int h) {
    control->SetName(name);
    control->SetParent(this);
    control->SetBounds(x, y, w, h);
    return control;
  }
  void SearchFirst(TObject*) {
    ++firsts_;
    LogUpdate();
  }
  void SearchDelayed(TObject*) {
    ++delayed_;
    LogUpdate();
  }
  void LogUpdate() { ChangeLog->SetCaption(Format("first=%d delayed=%d", firsts_, delayed_)); }
  int firsts_ = 0, delayed_ = 0;
};

// With "--log": a log that grows by a line every 50 ms and keeps its last 200 lines, as the
// browser's text windows keep theirs.
class TLogDemoForm : public TForm {
 public:
  explicit TLogDemoForm(TComponent* owner) : TForm(owner) {
    SetName("LogDemoForm");
    SetCaption("Log");
    SetBounds(40, 40, 500, 400);
    LogMemo = new TRichEditQVCL(this);
    LogMemo->SetName("LogMemo");
    LogMemo->SetParent(this);
    LogMemo->SetAlign(alClient);
    LogMemo->PlainText = true;
    LogMemo->WordWrap = false;
    LogMemo->SetReadOnly(true);
    LogMemo->Extensions()->UndoLimitSet(0);
    AnsiString text;
    for (; next_ < 300; ++next_) text += Format("line %d\r\n", next_);
    LogMemo->HandleNeeded();
    LogMemo->Extensions()->TextAdd(text, kLimit);
    Timer = new TTimer(this);
    Timer->SetInterval(50);
    Timer->SetOnTimer(Method<&TLogDemoForm::Tick>(this));
    Timer->SetEnabled(true);
  }
  TRichEditQVCL* LogMemo;
  TTimer* Timer;

 private:
  static constexpr int kLimit = 200;
  void Tick(TObject*) {
    auto* extension = LogMemo->Extensions();
    extension->Update(u_Begin);
    extension->TextAdd(Format("line %d\r\n", next_++), kLimit);
    extension->Update(u_End);
  }
  int next_ = 0;
};

int main(int argc, char** argv) {
  Application = new TApplication(nullptr);
  Application->Initialize(&argc, argv);
  const bool log = argc > 1 && AnsiString(argv[1]) == "--log";
  Application->Title = log ? "Log" : "Extensions";
  if (log) {
    TLogDemoForm* form;
    Application->CreateForm(form);
  } else {
    TExtDemoForm* form;
    Application->CreateForm(form);
  }
  Application->Run();
  return 0;
}
