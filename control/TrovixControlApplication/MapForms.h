// The Mapping page's two editors: the KOVEX map of Ulon.ini's sections and the board map of
// the registry, each a grid beside a browser tree whose pipes or boards drop onto its rows.
#pragma once

// The browser tree's text windows first: their text object model names what the registry's
// error header would otherwise take as macros.
#include <common/ZBrowser.h>

#include "MainServices.h"
#include "MapMain.h"

#include <qvcl/QSize.h>
#include <vcl/ExtCtrls.h>
#include <vcl/Forms.h>
#include <vcl/Grids.h>
#include <vcl/Menus.h>

#include <map>
#include <memory>

namespace MapForms {

using namespace vcl;
using ZBrowser::TZavTreeView;

// What both editors share: the tree on the left, the grid, the status bar and the search.
class TMapForm : public TForm {
 public:
  TMapForm(TComponent* owner, int gridRows, ZBrowser::TSearchLevel level);
  // Ends the tree's search before the form goes.
  void BeforeDestruction() override;
  TZavTreeView* ZavTreeView1;
  TPanel* Panel1;
  qvcl::TParentSizeBar* ParentSizeBar1;
  TStringGrid* MapperGrid;
  TStatusBar* StatusBar;
  TMainMenu* MainMenu1;
  TPopupMenu* RefreshMenu;
  TMenuItem* Refresh1;
  TMenuItem* Search1;
  TMenuItem* Refresh2;
  TMenuItem* Transport;
  TMenuItem* Locally;
  TMenuItem* NetworkAll;
  TMenuItem* NetworkNetBEUI;
  TMenuItem* NetworkSPXIPX;
  TMenuItem* NetworkTCPIP;
  TMenuItem* NetworkNamedPipe;

  bool Clean() const { return clean_; }
  // The data rows' values, by row.
  std::map<int, AnsiString> RowValues() const;
  // Warns about each duplicated handle name; answers whether there was none, and in Result
  // the last warning's answer.
  bool ContentConsistent(int& result);
  void SearchZavs(TObject* sender = nullptr);
  void TransportClick(TObject* sender);
  virtual void SearchStart(TObject* sender, int id);
  virtual void SearchDone(TObject* sender, int id);

 protected:
  // The dialogs; a test may answer them.
  virtual int ConfirmAsk(const AnsiString& caption, const AnsiString& question);
  virtual int DuplicateWarn(const AnsiString& text);
  // The menus that a search disables.
  virtual std::vector<TMenuItem*> SearchMenus() { return {Search1}; }
  TMenuItem* MenuAdd(TMenuItem* parent, const char* name, const char* caption, TNotifyEvent click = {});
  void GridSetEditText(TObject*, int, int, const AnsiString&) { clean_ = false; }
  bool clean_ = true;

 private:
  TCursor savedCursor_ = crDefault;
  AnsiString savedStatus_;
};

// The KOVEX map: one section of Ulon.ini at a time, one of them the active section.
class TMapperForm : public TMapForm {
 public:
  explicit TMapperForm(TComponent* owner);
  TMenuItem* File1;
  TMenuItem* Save1;
  TMenuItem* SaveAs1;
  TMenuItem* New1;
  TMenuItem* OpenSection1;
  TMenuItem* DeleteSection1;
  TMenuItem* SetActiveSection1;
  TMenuItem* Exit1;
  TMenuItem* View1;

  const AnsiString& WorkSection() const { return workSection_; }
  const AnsiString& ActiveSection() const { return activeSection_; }
  const std::vector<AnsiString>& Sections() const { return sections_; }

  // Drops a pipe on a data row: refused on the row of the other direction. The partner, when
  // there is one, goes into the other row of the device.
  bool DropAccept(int col, int row, bool inputPipe) const;
  void PipeDrop(int row, const AnsiString& pipe, const AnsiString& partner);
  // The tree's part: the selected pipe, its direction and its partner.
  void TreeDragOver(int col, int row, bool& accept);
  void TreeDragDrop(int col, int row);
  // Asks every pipe of the tree its direction (after a search).
  void PipeDirectionsGet();

  void Save1Click(TObject* sender);
  void SaveAs1Click(TObject* sender);
  void New1Click(TObject* sender);
  void OpenSection1Click(TObject* sender);
  void DeleteSection1Click(TObject* sender);
  void SetActiveSection1Click(TObject* sender);
  void Exit1Click(TObject*) { Close(); }
  void ViewItemClick(TObject* sender);
  void FormCloseQuery(TObject* sender, bool& canClose);
  // 6 yes, 7 no, 2 cancel; the duplicate warning's 1 or 2; 0 when nothing was asked.
  int SaveWorkPopupForm();
  void SearchDone(TObject* sender, int id) override;

 protected:
  // The section dialog: false when cancelled; Name in and out.
  virtual bool SectionChoose(const AnsiString& caption, bool readOnly, AnsiString& name);
  std::vector<TMenuItem*> SearchMenus() override { return {File1, Search1, View1}; }

 private:
  void ViewSectionListSet();
  void PaintWorkSection();
  // Shows another section, asking first when the grid holds unsaved changes.
  void WorkSectionSwitch(const AnsiString& name);
  void UpdateUlonIniFromGrids();
  bool SaveNewSection();
  bool SectionExists(const AnsiString& name) const;
  void TreeContextPopup(TObject* sender, TPoint mousePos, bool& handled);
  std::unique_ptr<MapMain::TUlonIniFile> ini_;
  std::vector<AnsiString> sections_;
  AnsiString activeSection_, workSection_;
  std::vector<std::pair<AnsiString, AnsiString>> beyond_;  // the work section's keys without a row
  std::map<TTreeNode*, bool> inputPipes_;
};

// The board map: Client\Mapping's values, a row per board.
class TMapperForm2 : public TMapForm {
 public:
  explicit TMapperForm2(TComponent* owner);
  TPopupMenu* GridColNameMenu;
  TMenuItem* NameDefault;
  TMenuItem* NameLocal;

  void BoardDrop(int row, const AnsiString& board);
  void TreeDragOver(int col, int row, bool& accept);
  void TreeDragDrop(int col, int row);
  // The name menu of a row label, prepared and shown at the screen point.
  void RowNameMenuShow(int row, int x, int y);
  void NameItemClick(TObject* sender);
  void GridMouseUp(TObject* sender, TMouseButton button, TShiftState shift, int x, int y);
  void FormCloseQuery(TObject* sender, bool& canClose);
  void UpdateUlonRegFromGrids();

 protected:
  virtual void NameMenuPopup(int x, int y) { GridColNameMenu->Popup(x, y); }

 private:
  std::unique_ptr<qvcl::TRegistry64> registry_;
};

// The main form's part: makes the editor, starts its search unless the form is busy, shows
// it modally and frees it. A map that cannot be read is shown as a message instead (0).
template <class Editor>
int MapEditorRun(TForm* owner, bool busy) {
  Editor* editor = MainServices::DialogMake<Editor>(owner);
  if (editor && !busy) editor->SearchZavs();
  return MainServices::ModalRunAndFree(editor);
}

}  // namespace MapForms
