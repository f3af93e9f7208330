/*
 * Runs two mapping editors on a common base window: one assigns pipes to rows and stores them by
 * section through an ini file, the other assigns boards to rows and stores them in the registry.
 * The base supplies the search tree, the grid, the transport menu and the duplicate test. A drag
 * passes from the tree through a Qt event filter to the editor's TreeDragOver and TreeDragDrop,
 * which judge the selected node and fill the cells. Drops clear clean_, which decides whether
 * closing or changing sections first asks about saving; a save sets it again.
 */
#include <QtCore/QEvent>
#include <QtGui/QDropEvent>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QTableWidget>

#include "MapForms.h"

#include "ExitSav2.h"
#include "ExitSave.h"
#include "MainServices.h"
#include "Openfm.h"

#include <common/FormBuild.h>
#include <common/Zavio32x.h>

#include <vcl/Dialogs.h>


#include <strings.h>

namespace MapForms {

using FormBuild::Place;
using namespace MapMain;

namespace {
AnsiString Trimmed(const AnsiString& text) {
  // Text of blanks only ends here as an empty string, so the search for the last character below
  // always finds one.
  std::size_t first = text.find_first_not_of(" \t");
  if (first == AnsiString::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}
bool SameText(const AnsiString& a, const AnsiString& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

template <class T>
std::unique_ptr<T, void (*)(T*)> Owned(T* form) {
  // VCL forms are released through Free, and the holder does it on each way out of the caller,
  // early returns included.
  return {form, [](T* f) { f->Free(); }};
}

// Drags from the tree onto the grid: the tree starts them, the grid's cells take them as the
// editor says.
class DropFilter : public QObject {
 public:
  DropFilter(QObject* parent, QWidget* tree, std::function<bool(int, int)> over, std::function<void(int, int)> drop)
      : QObject(parent), tree_(tree), over_(std::move(over)), drop_(std::move(drop)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto type = event->type();
    // Returning false leaves an event to the table's own handling, returning true ends it here.
    // Only these three drag events are of interest.
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) return false;
    // Qt derives the enter and move events from QDropEvent, so one cast serves all three.
    auto* drag = static_cast<QDropEvent*>(event);
    auto* viewport = static_cast<QWidget*>(watched);
    // The filter sits on the viewport, whose parent is the table; indexAt expects the viewport
    // coordinates that the event carries.
    auto* table = static_cast<QTableWidget*>(viewport->parentWidget());
    if (drag->source() != tree_) return false;
    QModelIndex index = table->indexAt(drag->position().toPoint());
    bool accept = index.isValid() && over_(index.column(), index.row());
    // Entry is accepted even over a cell that refuses, because Qt sends no moves to a widget that
    // turned the enter event down, and a later cell might accept.
    if (type == QEvent::DragEnter) {
      drag->acceptProposedAction();  // moves are judged cell by cell
      return true;
    }
    if (!accept) {
      drag->ignore();
      return true;
    }
    drag->acceptProposedAction();
    // The cell was tested again for this very event, so drop_ runs only where over_ has just
    // agreed.
    if (type == QEvent::Drop) drop_(index.column(), index.row());
    return true;
  }

 private:
  QWidget* tree_;
  std::function<bool(int, int)> over_;
  std::function<void(int, int)> drop_;
};

void DragWire(TStringGrid* grid, TZavTreeView* tree, std::function<bool(int, int)> over,
              std::function<void(int, int)> drop) {
  // The Qt widgets exist only once the handles do, so both are forced before Widget() is cast.
  grid->HandleNeeded();
  tree->HandleNeeded();
  auto* table = static_cast<QTableWidget*>(grid->Widget());
  auto* view = static_cast<QAbstractItemView*>(tree->Widget());
  view->setDragEnabled(true);
  view->setDragDropMode(QAbstractItemView::DragOnly);
  table->viewport()->setAcceptDrops(true);
  // Item views receive drag events on their viewport, not on themselves. The table is the filter's
  // parent and deletes it.
  table->viewport()->installEventFilter(new DropFilter(table, view, std::move(over), std::move(drop)));
}
}  // namespace

// ---- common ------------------------------------------------------------------------------------
TMapForm::TMapForm(TComponent* owner, int gridRows, ZBrowser::TSearchLevel level) : TForm(owner) {
  Position = poOwnerFormCenter;
  SetBounds(0, 0, 640, 480);
  Panel1 = Place(this, new TPanel(this), "Panel1", 0, 0, 220, 440);
  Panel1->SetAlign(alLeft);
  Panel1->SetCaption("");
  ParentSizeBar1 = Place(Panel1, new qvcl::TParentSizeBar(this), "ParentSizeBar1", 214, 0, 6, 440);
  ParentSizeBar1->AlignSet(alRight);
  ZavTreeView1 = Place(Panel1, new TZavTreeView(this), "ZavTreeView1", 0, 0, 214, 440);
  ZavTreeView1->SetAlign(alClient);
  ZavTreeView1->SearchMethod = ZBrowser::smLocal;
  ZavTreeView1->AutoSearch = false;
  ZavTreeView1->SearchLevel = level;
  // The preset groups go first, leaving Commpipes as the one object group; PipeDirectionsGet looks
  // for its doCompipes id.
  ZavTreeView1->ZavGroups()->Clear();
  ZavTreeView1->ZavGroups()->AddItem("Commpipes", ZBrowser::doCompipes, true, 2);
  ZavTreeView1->OnSearchStart = Method<&TMapForm::SearchStart>(this);
  ZavTreeView1->OnSearchDone = Method<&TMapForm::SearchDone>(this);
  StatusBar = Place(this, new TStatusBar(this), "StatusBar", 0, 440, 640, 19);
  StatusBar->SetAlign(alBottom);
  MapperGrid = Place(this, new TStringGrid(this), "MapperGrid", 220, 0, 420, 440);
  MapperGrid->SetAlign(alClient);
  MapperGrid->SetColCount(2);
  // Row 0 holds the headings, so the data rows run from 1 to gridRows.
  MapperGrid->SetRowCount(gridRows + 1);
  MapperGrid->Editing = true;
  MapperGrid->SetColWidth(0, 130);
  MapperGrid->SetColWidth(1, 260);
  MapperGrid->OnSetEditText = Method<&TMapForm::GridSetEditText>(this);

  MainMenu1 = new TMainMenu(this);
  MainMenu1->SetName("MainMenu1");
  RefreshMenu = new TPopupMenu(this);
  RefreshMenu->SetName("RefreshMenu");
  Refresh1 = MenuAdd(RefreshMenu->Items(), "Refresh1", "Refresh", Method<&TMapForm::SearchZavs>(this));
  Search1 = new TMenuItem(this);  // placed by the editor
  Search1->SetName("Search1");
  Search1->Caption = "&Search";
  Refresh2 = MenuAdd(Search1, "Refresh2", "Refresh", Method<&TMapForm::SearchZavs>(this));
  Transport = MenuAdd(Search1, "Transport", "Transport");
  // The table holds the addresses of the menu fields, so one loop can create each item and store
  // it in its field.
  const struct {
    TMenuItem** item;
    const char* name;
    const char* caption;
  } transports[] = {{&Locally, "Locally", "Local"},           {&NetworkAll, "NetworkAll", "All"},
                    {&NetworkNetBEUI, "NetworkNetBEUI", "NetBEUI"}, {&NetworkSPXIPX, "NetworkSPXIPX", "SPX/IPX"},
                    {&NetworkTCPIP, "NetworkTCPIP", "TCP/IP"},  {&NetworkNamedPipe, "NetworkNamedPipe", "Named Pipe"}};
  for (const auto& t : transports) {
    *t.item = MenuAdd(Transport, t.name, t.caption, Method<&TMapForm::TransportClick>(this));
    (*t.item)->RadioItem = true;
    (*t.item)->GroupIndex = 1;
  }
  // Matches the smLocal search method set on the tree above; the mark and the method must agree
  // from the start.
  Locally->Checked = true;
}

void TMapForm::BeforeDestruction() {
  // A running search reports to handlers that use the panel, grid and status bar, so it is stopped
  // while these still exist.
  ZavTreeView1->ZavSearchAbort();
  TForm::BeforeDestruction();
}

TMenuItem* TMapForm::MenuAdd(TMenuItem* parent, const char* name, const char* caption, TNotifyEvent click) {
  // The form owns the item, whichever menu it is added to.
  auto* item = new TMenuItem(this);
  item->SetName(name);
  item->Caption = caption;
  item->OnClick = click;
  parent->Add(item);
  return item;
}

int TMapForm::ConfirmAsk(const AnsiString& caption, const AnsiString& question) {
  auto confirm = Owned(new ExitSave::TConfirm(this));
  confirm->SetCaption(caption);
  confirm->SetLabel(question);
  return confirm->ShowModal();
}

int TMapForm::DuplicateWarn(const AnsiString& text) {
  auto warn = Owned(new ExitSav2::TConfirm2(this));
  warn->SetLabel(text);
  return warn->ShowModal();
}

std::map<int, AnsiString> TMapForm::RowValues() const {
  std::map<int, AnsiString> rows;
  // Keys are grid row numbers from 1, past the headings. Empty cells are included, so a cleared
  // row reaches the writer as an empty value.
  for (int row = 1; row < MapperGrid->RowCount(); ++row) rows[row] = MapperGrid->Cells(1, row);
  return rows;
}

// Warns once for each duplicate found, and result keeps the last answer: with two duplicates the
// second answer counts. Without duplicates result is 0 and the method returns true.
bool TMapForm::ContentConsistent(int& result) {
  result = 0;
  auto duplicates = DuplicatesFind(RowValues());
  for (std::size_t i = 0; i < duplicates.size(); ++i) result = DuplicateWarn("Duplicated address found. Changes not saved.");
  return duplicates.empty();
}

void TMapForm::SearchZavs(TObject*) { ZavTreeView1->ZavSearch(); }

void TMapForm::TransportClick(TObject* sender) {
  const std::pair<TMenuItem*, ZBrowser::TSearchMethod> methods[] = {
      {Locally, ZBrowser::smLocal},      {NetworkNamedPipe, ZBrowser::smNamedPipe}, {NetworkTCPIP, ZBrowser::smTcpIp},
      {NetworkNetBEUI, ZBrowser::smNetBeui}, {NetworkSPXIPX, ZBrowser::smSpxIpx},      {NetworkAll, ZBrowser::smAll}};
  // Moves the check mark to the clicked item and takes its method. This comes before the new
  // search, which would otherwise run over the old transport.
  for (const auto& [item, method] : methods) {
    item->Checked = item == sender;
    if (item == sender) ZavTreeView1->SearchMethod = method;
  }
  SearchZavs();
}

void TMapForm::SearchStart(TObject*, int) {
  // One cursor and one text are kept, so each start must be followed by its SearchDone before the
  // next start; otherwise the hourglass and the waiting text would be saved as the normal state.
  savedCursor_ = Panel1->Cursor();
  savedStatus_ = StatusBar->SimpleText();
  Panel1->SetCursor(crHourGlass);
  StatusBar->SetSimpleText(" Searching for ZAVs. Please wait...");
  // Neither cells nor the search menu items can be used until SearchDone enables them again.
  MapperGrid->SetEnabled(false);
  for (TMenuItem* item : SearchMenus()) item->Enabled = false;
  // The bar shows its items' state as it was last drawn.
  if (HandleAllocated()) DrawMenuBar(Handle());
}

void TMapForm::SearchDone(TObject*, int) {
  Panel1->SetCursor(savedCursor_);
  StatusBar->SetSimpleText(savedStatus_);
  MapperGrid->SetEnabled(true);
  for (TMenuItem* item : SearchMenus()) item->Enabled = true;
  if (HandleAllocated()) DrawMenuBar(Handle());
}

// ---- KOVEX map ----------------------------------------------------------------------------------
TMapperForm::TMapperForm(TComponent* owner) : TMapForm(owner, kKovexRows, ZBrowser::slZavObjects) {
  SetName("MapperForm");
  SetCaption("KOVEX Map");
  MapperGrid->RangeSelect = true;
  File1 = MenuAdd(MainMenu1->Items(), "File1", "&File");
  Save1 = MenuAdd(File1, "Save1", "&Save", Method<&TMapperForm::Save1Click>(this));
  SaveAs1 = MenuAdd(File1, "SaveAs1", "Save &As ...", Method<&TMapperForm::SaveAs1Click>(this));
  New1 = MenuAdd(File1, "New1", "&New Section", Method<&TMapperForm::New1Click>(this));
  OpenSection1 = MenuAdd(File1, "OpenSection1", "&Open Section", Method<&TMapperForm::OpenSection1Click>(this));
  DeleteSection1 = MenuAdd(File1, "DeleteSection1", "&Delete Section", Method<&TMapperForm::DeleteSection1Click>(this));
  SetActiveSection1 =
      MenuAdd(File1, "SetActiveSection1", "Set A&ctive Section", Method<&TMapperForm::SetActiveSection1Click>(this));
  MenuAdd(File1, "N1", "-");
  Exit1 = MenuAdd(File1, "Exit1", "E&xit", Method<&TMapperForm::Exit1Click>(this));
  MainMenu1->Items()->Add(Search1);
  View1 = MenuAdd(MainMenu1->Items(), "View1", "&View");
  SetMenu(MainMenu1);
  OnCloseQuery = Method<&TMapperForm::FormCloseQuery>(this);
  ZavTreeView1->OnContextPopup = Method<&TMapperForm::TreeContextPopup>(this);

  MapperGrid->SetCells(0, 0, " KOVEX Devices");
  MapperGrid->SetCells(1, 0, " Mapped UNC Names");
  for (int row = 1; row <= kKovexRows; ++row) MapperGrid->SetCells(0, row, KovexRowLabel(row));
  ini_ = std::make_unique<TUlonIniFile>();
  sections_ = MapSectionsRead(*ini_);
  activeSection_ = ini_->ReadString(kKovexSection, "Configuration", "");
  // The active section is preferred, then the first one stored, and with no sections at all a new
  // name is used that exists only in memory until it is saved.
  workSection_ = !activeSection_.empty() ? activeSection_ : !sections_.empty() ? sections_.front()
                                                                              : NewSectionNameGet(sections_);
  ViewSectionListSet();
  PaintWorkSection();
  // The filter wants a yes or no, while TreeDragOver answers through its reference parameter; the
  // lambda translates.
  DragWire(MapperGrid, ZavTreeView1, [this](int col, int row) {
    bool accept = false;
    TreeDragOver(col, row, accept);
    return accept;
  }, [this](int col, int row) { TreeDragDrop(col, row); });
}

bool TMapperForm::SectionExists(const AnsiString& name) const {
  for (const AnsiString& s : sections_)
    if (SameText(s, name)) return true;
  return false;
}

void TMapperForm::ViewSectionListSet() {
  View1->Clear();
  std::vector<AnsiString> names = sections_;
  // A section not yet saved, or an active one that was not found in the file, is still shown in
  // the menu without being added to sections_.
  if (!SectionExists(workSection_)) names.push_back(workSection_);
  for (const AnsiString& name : names) {
    auto* item = new TMenuItem(this);
    // ViewItemClick recovers the name from between these brackets, so both must change together.
    item->Caption = "[" + name + "]";
    item->RadioItem = true;
    item->GroupIndex = 2;
    item->Checked = name == workSection_;
    item->OnClick = Method<&TMapperForm::ViewItemClick>(this);
    View1->Add(item);
  }
}

void TMapperForm::PaintWorkSection() {
  StatusBar->SetSimpleText("  Working on section [" + workSection_ + "]");
  // The section supplies only the rows it has, so values of the previous section would remain
  // without this clearing.
  for (int row = 1; row <= kKovexRows; ++row) MapperGrid->SetCells(1, row, "");
  beyond_.clear();
  TKovexSection section = KovexSectionRead(*ini_, workSection_);
  for (const auto& [row, value] : section.Rows) MapperGrid->SetCells(1, row, value);
  // Kept aside because the grid does not show it; UpdateUlonIniFromGrids hands it back with the
  // rows so that a save passes on the whole section.
  beyond_ = section.Beyond;
}

void TMapperForm::UpdateUlonIniFromGrids() {
  TKovexSection section;
  section.Rows = RowValues();
  section.Beyond = beyond_;
  KovexSectionWrite(*ini_, workSection_, section);
  clean_ = true;
}

// Returns the answer that callers test for mrCancel, which makes them stay where they are. With
// duplicates that is the answer to the warning, and nothing is written. After any other answer
// callers mark the work clean and go on.
int TMapperForm::SaveWorkPopupForm() {
  int result = 0;
  if (!ContentConsistent(result)) return result;
  result = ConfirmAsk("KOVEX Mapping", "Save data to Ulon.ini ?");
  if (result == mrYes) {
    // A stored section is written at once, while a new one first has its name chosen.
    if (SectionExists(workSection_)) UpdateUlonIniFromGrids();
    else SaveNewSection();
  }
  return result;
}

// Offers the current name and returns false, with nothing changed, when the choice is cancelled,
// the name is empty or overwriting is declined.
bool TMapperForm::SaveNewSection() {
  AnsiString name = workSection_;
  if (!SectionChoose("Saving as section ...", false, name) || name.empty()) return false;
  if (SectionExists(name)) {
    if (ConfirmAsk("KOVEX Mapping", "Overwrite existing section [" + name + "] ?") != mrYes) return false;
  } else {
    sections_.push_back(name);
  }
  // Must precede the write, which goes to whatever workSection_ names. The repaint afterwards
  // shows the new name in the status bar and the section as read back.
  workSection_ = name;
  ViewSectionListSet();
  UpdateUlonIniFromGrids();
  PaintWorkSection();
  return true;
}

// The name goes in as the proposal and comes out as the choice; it is untouched unless the dialog
// ends with mrYes. With readOnly the edit takes no typing, as only saving may introduce a new
// name.
bool TMapperForm::SectionChoose(const AnsiString& caption, bool readOnly, AnsiString& name) {
  auto chooser = Owned(new Openfm::TOpenForm(this));
  chooser->SetCaption(caption);
  for (const AnsiString& s : sections_) chooser->AddToSectionList(s);
  chooser->AddToSectionEdit(name);
  chooser->SectionEdit->SetReadOnly(readOnly);
  if (chooser->ShowModal() != mrYes) return false;
  name = chooser->SectionName();
  return true;
}

void TMapperForm::Save1Click(TObject*) {
  int result;
  // Saving does nothing when there are no changes, and duplicates stop it after their warning; the
  // answer in result is not needed here.
  if (clean_ || !ContentConsistent(result)) return;
  if (!SectionExists(workSection_)) {
    // A new section joins the list under its current name without a question, then the menu is
    // rebuilt from that list.
    sections_.push_back(workSection_);
    ViewSectionListSet();
  }
  UpdateUlonIniFromGrids();
}

void TMapperForm::SaveAs1Click(TObject*) {
  int result;
  // Unlike Save, this also runs without changes, so an unchanged section can be copied under
  // another name.
  if (ContentConsistent(result)) SaveNewSection();
}

void TMapperForm::New1Click(TObject*) {
  if (!clean_ && SaveWorkPopupForm() == mrCancel) return;
  // Reached after saving or after declining to, so edits that were not saved are dropped here. The
  // new section is written only by a later save.
  clean_ = true;
  workSection_ = NewSectionNameGet(sections_);
  ViewSectionListSet();
  PaintWorkSection();
}

void TMapperForm::ViewItemClick(TObject* sender) {
  AnsiString caption = static_cast<TMenuItem*>(sender)->Caption;
  // The search from the end keeps a bracket inside the name: "[a]b]" has open 0 and close 4, and
  // the three characters from position 1 give "a]b".
  std::size_t open = caption.find('['), close = caption.rfind(']');
  if (open == AnsiString::npos || close == AnsiString::npos || close < open) return;
  AnsiString name = caption.substr(open + 1, close - open - 1);
  if (name != workSection_) WorkSectionSwitch(name);
}

void TMapperForm::WorkSectionSwitch(const AnsiString& name) {
  // The question comes before workSection_ changes, because a save inside it must still go to the
  // old section.
  if (!clean_ && SaveWorkPopupForm() == mrCancel) return;
  clean_ = true;
  workSection_ = name;
  ViewSectionListSet();
  PaintWorkSection();
}

// Unsaved changes are asked about before another section replaces them.
void TMapperForm::OpenSection1Click(TObject*) {
  AnsiString name = workSection_;
  if (SectionChoose("Opening section ...", true, name) && !name.empty() && name != workSection_)
    WorkSectionSwitch(name);
}

void TMapperForm::DeleteSection1Click(TObject*) {
  AnsiString name = workSection_;
  if (!SectionChoose("Deleting section ...", true, name) || !SectionExists(name)) return;
  ini_->EraseSection(name);
  std::erase_if(sections_, [&](const AnsiString& s) { return SameText(s, name); });
  // Cleared before the choice below, so that the deleted section cannot be picked again. With
  // Alpha active and open and Beta beside it, deleting Alpha opens Beta.
  if (SameText(activeSection_, name)) activeSection_.clear();
  if (SameText(workSection_, name)) {
    workSection_ = !activeSection_.empty() ? activeSection_ : !sections_.empty() ? sections_.front()
                                                                                : NewSectionNameGet(sections_);
    clean_ = true;
  }
  ViewSectionListSet();
  PaintWorkSection();
}

void TMapperForm::SetActiveSection1Click(TObject*) {
  if (sections_.empty()) return;
  AnsiString name = activeSection_;
  // A single section needs no choice and is taken directly.
  if (sections_.size() == 1) {
    name = sections_.front();
  } else if (!SectionChoose("Setting active section ...", true, name) || !SectionExists(name)) {
    return;
  }
  if (name != activeSection_) {
    activeSection_ = name;
    ini_->WriteString(kKovexSection, "Configuration", activeSection_);
  }
  // The active section is already stored here, so cancelling the question about unsaved changes
  // keeps the old working section but not the old active one.
  if (name != workSection_) WorkSectionSwitch(name);
}

void TMapperForm::FormCloseQuery(TObject*, bool& canClose) {
  if (!clean_ && SaveWorkPopupForm() == mrCancel) {
    canClose = false;
    return;
  }
  clean_ = true;  // answered: the active section below is shown without asking again
  // Gives a file without an active section the chance to get one; declining the choice does not
  // keep the window open.
  if (activeSection_.empty()) SetActiveSection1Click(nullptr);
  StatusBar->SetSimpleText(" Closing .... Please wait.");
  canClose = true;
}

bool TMapperForm::DropAccept(int col, int row, bool inputPipe) const {
  if (col != 1 || row < 1 || row > kKovexRows) return false;
  // Even rows take input pipes and odd rows the others: an input pipe is accepted in row 4 and
  // refused in row 3.
  return (row % 2 == 0) == inputPipe;
}

void TMapperForm::PipeDrop(int row, const AnsiString& pipe, const AnsiString& partner) {
  MapperGrid->SetCells(1, row, pipe);
  // The second pipe of a pair fills its partner row, replacing what stood there; without a partner
  // that row is left alone.
  if (!partner.empty()) MapperGrid->SetCells(1, KovexPartnerRow(row), partner);
  clean_ = false;
}

void TMapperForm::TreeDragOver(int col, int row, bool& accept) {
  TTreeNode* node = ZavTreeView1->Selected();
  // Counting from the root at level 0, servers, boards and groups come first and pipes stand at
  // level 4. A pipe with no recorded direction counts as not input, and the count test keeps the
  // lookup from adding an entry for it.
  accept = node && node->Level() == 4 && DropAccept(col, row, inputPipes_.count(node) && inputPipes_[node]);
}

void TMapperForm::TreeDragDrop(int col, int row) {
  TTreeNode* node = ZavTreeView1->Selected();
  bool accept = false;
  // Tested again here, because what follows relies on a selected pipe node that has a parent.
  TreeDragOver(col, row, accept);
  if (!accept) return;
  AnsiString partner;
  TTreeNode* parent = node->Parent();
  int index = node->Index();
  // Looks for the partner beside the pipe, the previous neighbour first: for index 2 these are 1
  // and then 3. The first whose name begins with the same three letters, in either case, is taken,
  // so LinRx would pair with LinTx.
  for (int other : {index - 1, index + 1}) {
    if (other < 0 || other >= parent->Count()) continue;
    TTreeNode* sibling = parent->Item(other);
    // The length tests matter because two equal names of under three letters would also compare as
    // equal.
    if (strncasecmp(sibling->Text().c_str(), node->Text().c_str(), 3) == 0 && sibling->Text().size() >= 3 &&
        node->Text().size() >= 3) {
      partner = ZavTreeView1->NodePathGet(sibling);
      break;
    }
  }
  PipeDrop(row, ZavTreeView1->NodePathGet(node), partner);
}

// Walks from the root through servers, boards and groups to each pipe and records whether it is an
// input. The keys are tree nodes, so entries from an earlier search are thrown away first.
void TMapperForm::PipeDirectionsGet() {
  inputPipes_.clear();
  TTreeNode* root = ZavTreeView1->RootNode();
  for (int s = 0; root && s < root->Count(); ++s)
    for (int b = 0; b < root->Item(s)->Count(); ++b) {
      TTreeNode* board = root->Item(s)->Item(b);
      for (int g = 0; g < board->Count(); ++g) {
        TTreeNode* group = board->Item(g);
        if (ZavTreeView1->NodeObjectIDGet(group) != ZBrowser::doCompipes) continue;
        for (int p = 0; p < group->Count(); ++p) {
          TTreeNode* pipe = group->Item(p);
          AnsiString name = ZavTreeView1->NodePathGet(pipe);
          // Declared inside the loop, so each handle is closed before the next pipe is opened, and
          // also when the error is raised.
          MainServices::ZavHandleHolder holder;
          holder.handle = Zavio32x::ZavHandleOpenA(name.c_str(), 0x20000000);
          // Zeroed so that pvResult starts as null and can be read as the answer afterwards.
          Zavio32x::TZavHandleQueryA query{};
          query.iStructSize = Zavio32x::kHandleQuerySize;
          query.pszKey = "PipeDirection";
          // One failing pipe ends the whole walk; pipes recorded before it keep their direction.
          if (!holder.handle || !Zavio32x::ZavHandleQueryA(holder.handle, query))
            throw TMapError("KOVEX Mapper Error: failure in getting direction attribute of " + name);
          inputPipes_[pipe] = query.pvResult != nullptr;  // the answer stands in the pointer field
        }
      }
    }
}

void TMapperForm::SearchDone(TObject* sender, int id) {
  // Runs first, so the cursor, grid and menus are back even when reading the directions fails.
  TMapForm::SearchDone(sender, id);
  try {
    PipeDirectionsGet();
  } catch (const Exception& e) {
    Application->MessageBox(e.Message, Caption(), 0);
  }
}

void TMapperForm::TreeContextPopup(TObject*, TPoint mousePos, bool& handled) {
  TTreeNode* node = ZavTreeView1->Selected();  // a right click selects the node under it
  // Root, servers and boards, or no selection at all, get the Refresh menu; handled then
  // suppresses the tree's own. Popup needs screen coordinates, while the event gives those of the
  // tree.
  if (node && node->Level() > 2) return;        // the tree's own menu
  TPoint screen = ZavTreeView1->ClientToScreen(mousePos);
  RefreshMenu->Popup(screen.x, screen.y);
  handled = true;
}

// ---- board map ------------------------------------------------------------------------------------
TMapperForm2::TMapperForm2(TComponent* owner) : TMapForm(owner, kZavRows, ZBrowser::slZavs) {
  SetName("MapperForm2");
  SetCaption("Zav Processor Map");
  MainMenu1->Items()->Add(Search1);
  SetMenu(MainMenu1);
  GridColNameMenu = new TPopupMenu(this);
  GridColNameMenu->SetName("GridColNameMenu");
  // The menu makes sense only for a name cell whose row has been prepared, so GridMouseUp opens it
  // rather than the control.
  GridColNameMenu->AutoPopup = false;
  // Automatic hotkeys would put an ampersand into the captions, which NameItemClick compares with
  // the cell and copies into it.
  GridColNameMenu->Items()->AutoHotkeys = maManual;
  NameDefault = MenuAdd(GridColNameMenu->Items(), "NameDefault", "", Method<&TMapperForm2::NameItemClick>(this));
  NameLocal = MenuAdd(GridColNameMenu->Items(), "NameLocal", "", Method<&TMapperForm2::NameItemClick>(this));
  for (TMenuItem* item : {NameDefault, NameLocal}) {
    item->RadioItem = true;
    item->AutoHotkeys = maManual;
  }
  OnCloseQuery = Method<&TMapperForm2::FormCloseQuery>(this);
  MapperGrid->OnMouseUp = Method<&TMapperForm2::GridMouseUp>(this);

  MapperGrid->SetCells(0, 0, " ZAV Names");
  MapperGrid->SetCells(1, 0, " Mapped UNC Names");
  for (int row = 1; row <= kZavRows; ++row) MapperGrid->SetCells(0, row, ZavRowLabel(row));
  registry_ = MainServices::Registry64Create();
  // Stored entries replace the default labels set above; rows without an entry keep theirs.
  for (const auto& [row, entry] : ZavMapRead(*registry_)) {
    MapperGrid->SetCells(0, row, entry.Label);
    MapperGrid->SetCells(1, row, entry.Value);
  }
  DragWire(MapperGrid, ZavTreeView1, [this](int col, int row) {
    bool accept = false;
    TreeDragOver(col, row, accept);
    return accept;
  }, [this](int col, int row) { TreeDragDrop(col, row); });
}

void TMapperForm2::BoardDrop(int row, const AnsiString& board) {
  // Callers may pass a row directly, so the headings and rows past the end are refused here too.
  if (row < 1 || row > kZavRows) return;
  MapperGrid->SetCells(1, row, board);
  clean_ = false;
}

void TMapperForm2::TreeDragOver(int col, int row, bool& accept) {
  TTreeNode* node = ZavTreeView1->Selected();
  // Boards stand at level 2, below the root and the server. Each data row takes any board, with no
  // rule about even and odd rows.
  accept = node && node->Level() == 2 && col == 1 && row >= 1 && row <= kZavRows;
}

void TMapperForm2::TreeDragDrop(int col, int row) {
  bool accept = false;
  TreeDragOver(col, row, accept);
  if (accept) BoardDrop(row, ZavTreeView1->NodePathGet(ZavTreeView1->Selected()));
}

void TMapperForm2::RowNameMenuShow(int row, int x, int y) {
  if (row < 1 || row > kZavRows) return;
  AnsiString label = Trimmed(MapperGrid->Cells(0, row));
  // Tells whether the name has the four-character local prefix. A cell "  \\.\zav0" is trimmed,
  // loses the prefix and leaves "zav0"; the menu then offers "  zav0" and "  \\.\zav0" with the
  // second one checked.
  bool local = label.compare(0, 4, "\\\\.\\") == 0;
  AnsiString bare = local ? label.substr(4) : label;
  NameDefault->Caption = "  " + bare;
  NameLocal->Caption = "  \\\\.\\" + bare;
  NameDefault->Checked = !local;
  NameLocal->Checked = local;
  // The tag carries the row to NameItemClick, which gets only the clicked item.
  GridColNameMenu->Tag = row;
  NameMenuPopup(x, y);
}

void TMapperForm2::NameItemClick(TObject* sender) {
  auto row = static_cast<int>(GridColNameMenu->Tag);
  AnsiString caption = static_cast<TMenuItem*>(sender)->Caption;
  // Both sides are trimmed because the captions begin with blanks; choosing the name already in
  // use must not count as a change.
  if (Trimmed(caption) == Trimmed(MapperGrid->Cells(0, row))) return;
  MapperGrid->SetCells(0, row, caption);
  clean_ = false;
}

void TMapperForm2::GridMouseUp(TObject*, TMouseButton button, TShiftState, int x, int y) {
  int col, row;
  MapperGrid->MouseToCell(x, y, col, row);
  // Only a right click on a name below the heading opens the menu.
  if (button != mbRight || col != 0 || row < 1) return;
  TPoint screen = MapperGrid->ClientToScreen(TPoint{x, y});
  RowNameMenuShow(row, screen.x, screen.y);
}

void TMapperForm2::UpdateUlonRegFromGrids() {
  std::map<int, TZavMapRow> rows;
  // Both columns are written, since the name menu changes the labels as well as drops changing the
  // values.
  for (int row = 1; row <= kZavRows; ++row) rows[row] = {MapperGrid->Cells(0, row), MapperGrid->Cells(1, row)};
  ZavMapWrite(*registry_, rows);
  clean_ = true;
}

void TMapperForm2::FormCloseQuery(TObject*, bool& canClose) {
  int result;
  // Unchanged data closes without a question. Cancel keeps the window open, and of the other
  // answers only mrYes writes to the registry.
  if (!clean_ && ContentConsistent(result)) {
    int answer = ConfirmAsk("ZAV Mapping", "Write data to the Registry ?");
    if (answer == mrCancel) {
      canClose = false;
      return;
    }
    if (answer == mrYes) UpdateUlonRegFromGrids();
  }
  StatusBar->SetSimpleText(" Closing .... Please wait. ");
  canClose = true;
}

}  // namespace MapForms
