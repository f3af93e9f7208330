// The rich edit control over Qt's text document.
#pragma once

#include <vcl/ImgList.h>
#include <vcl/RichEdit.h>
#include <vcl/StdCtrls.h>

namespace vcl {
inline namespace ComCtrls {

class TCustomRichEdit;

// The control's paragraphs as a list (the platform's line list).
class TRichEditStrings : public TStrings {
 public:
  explicit TRichEditStrings(TCustomRichEdit* edit) : edit_(edit) {}
  void Clear() override;
  void Delete(int index) override;
  void Insert(int index, const AnsiString& s) override;

 protected:
  AnsiString Get(int index) override;
  int GetCount() override;
  void SetUpdateState(bool updating) override;

 private:
  TCustomRichEdit* edit_;
};

// Lines are the document's paragraphs. The control answers the EM_ messages of the
// platform's rich edit, notifies detected links as EN_LINK (CN_NOTIFY), sends WM_PAINT
// for its view (a dropped one is painted later, once a WM_PAINT passes), and gives its
// text object model through EM_GETOLEINTERFACE.
class TCustomRichEdit : public TCustomEdit {
 public:
  explicit TCustomRichEdit(TComponent* owner);
  ~TCustomRichEdit() override;
  TStrings* Lines() const { return lines_; }
  bool PlainText = false;
  bool HideSelection = true;
  bool HideScrollBars = true;
  bool WordWrap = true;
  // The caret or the selection moved.
  TNotifyEvent OnSelectionChange;
  // The window class the next window is made of ("RichEdit20A" for the newer generation).
  AnsiString WindowClassName = "RICHEDIT";

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  void CreateWnd() override;
  void DefWndProc(TMessage& message) override;
  AnsiString WidgetTextGet() override;
  void WidgetTextSet(const AnsiString& s) override;
  void PaintDropped() override;

 private:
  friend class RichEditView;
  friend class TRichEditStrings;
  TRichEditStrings* lines_;
  DWORD eventMask_ = 0;
  bool autoUrlDetect_ = false;
  int undoLimit_ = 100;
  LRESULT textMode_ = TM_RICHTEXT;
  bool paintDropped_ = false;
};

// The detected links of a rich edit's story with their rectangles in its window (the window tree reports them).
std::vector<std::pair<AnsiString, TRect>> RichEditLinksGet(TCustomRichEdit* edit);

class TRichEdit : public TCustomRichEdit {
 public:
  using TCustomRichEdit::TCustomRichEdit;
};

}  // namespace ComCtrls
}  // namespace vcl

namespace vcl {
inline namespace ComCtrls {

// ---- header control --------------------------------------------------------------------------------------
enum : UINT { HDM_HITTEST = 0x1206, HDM_SETBITMAPMARGIN = 0x1214, HDM_GETBITMAPMARGIN = 0x1215 };
enum : UINT { HDN_BEGINTRACK = static_cast<UINT>(-306), HDN_BEGINDRAG = static_cast<UINT>(-310),
              HDN_ENDDRAG = static_cast<UINT>(-311), NM_RELEASEDCAPTURE = static_cast<UINT>(-16) };
struct NMHEADERA {
  NMHDR hdr;
  int iItem;
  int iButton;
  void* pitem;
};
struct HDHITTESTINFO {
  TPoint pt;
  UINT flags;
  int iItem;
};

class THeaderControl;

// An owner-drawn section is painted by its owner; the control knows nothing of its contents.
enum THeaderSectionStyle { hsText, hsOwnerDraw };

// A section's width stays within its MinWidth and MaxWidth.
class THeaderSection {
 public:
  AnsiString Text;
  // Image of the control's Images shown before the text; none outside 0..count - 1.
  int ImageIndex = -1;
  THeaderSectionStyle Style = hsText;
  int MinWidth = 0;
  int MaxWidth = 10000;
  int Width() const { return width_; }
  void SetWidth(int w);
  int Left() const;
  int Right() const { return Left() + width_; }
  int Index() const;

 private:
  friend class THeaderSections;
  friend class THeaderControl;
  THeaderControl* header_ = nullptr;
  int width_ = 50;
};

class THeaderSections {
 public:
  explicit THeaderSections(THeaderControl* header) : header_(header) {}
  ~THeaderSections();
  int Count() const { return static_cast<int>(items_.size()); }
  THeaderSection* Items(int i) const { return items_.at(static_cast<std::size_t>(i)); }
  THeaderSection* Add();
  void BeginUpdate() { ++updating_; }
  // The window shows the sections as they are now.
  void EndUpdate();

 private:
  friend class THeaderControl;
  friend class THeaderSection;
  THeaderControl* header_;
  std::vector<THeaderSection*> items_;
  int updating_ = 0;
};

using TSectionNotifyEvent = TEvent<void(THeaderControl* HeaderControl, THeaderSection* Section)>;

// A row of sections over a header view. Pressing a section's sizing edge asks
// HDN_BEGINTRACK (CN_NOTIFY) first; a non-zero answer refuses the sizing. Hints of the
// sections are asked for with CM_HINTSHOW. The window keeps the margin around section
// images (HDM_SETBITMAPMARGIN / HDM_GETBITMAPMARGIN); a new window starts with the
// system's three edge widths.
class THeaderControl : public TWinControl {
 public:
  explicit THeaderControl(TComponent* owner);
  ~THeaderControl() override;
  THeaderSections* Sections() const { return sections_; }
  TCustomImageList* Images() const { return images_; }
  void SetImages(TCustomImageList* images);
  TSectionNotifyEvent OnSectionClick;
  // Applies the sections to the window.
  void SectionsUpdate();
  // The text's width in the control's font.
  int TextWidth(const AnsiString& text);
  void Notification(TComponent* component, TOperation operation) override;

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  void CreateWnd() override;
  void DefWndProc(TMessage& message) override;
  virtual void SectionClick(THeaderSection* section);

 private:
  friend class HeaderTracker;
  friend class THeaderSection;
  THeaderSections* sections_;
  TCustomImageList* images_ = nullptr;
  int windowBitmapMargin_ = 0;
};

}  // namespace ComCtrls
}  // namespace vcl

#include <platform/wintypes.h>
#include <vcl/ImgList.h>

namespace vcl {
inline namespace ComCtrls {

// ---- tab control -----------------------------------------------------------------------------------------
enum : UINT { TCM_GETITEMRECT = 0x130A, TCM_HITTEST = 0x130D };
enum : UINT { TCHT_NOWHERE = 1, TCHT_ONITEMICON = 2, TCHT_ONITEMLABEL = 4, TCHT_ONITEM = 6 };
struct TCHITTESTINFO {
  TPoint pt;
  UINT flags;
};
enum : UINT { UDM_SETRANGE32 = 0x046F, UDM_GETRANGE32 = 0x0470, UDM_SETPOS32 = 0x0471, UDM_GETPOS32 = 0x0472 };
enum : WPARAM { SB_THUMBPOSITION = 4, SB_ENDSCROLL = 8 };
enum : DWORD { TCS_FORCEICONLEFT = 0x10, TCS_FORCELABELLEFT = 0x20, TCS_BUTTONS = 0x0100, TCS_MULTILINE = 0x0200 };

enum TTabPosition { tpTop, tpBottom, tpLeft, tpRight };
enum TDragKind { dkDrag, dkDock };
enum TDragState { dsDragEnter, dsDragLeave, dsDragMove };
using TTabChangingEvent = TEvent<void(TObject* Sender, bool& AllowChange)>;

// The scroll arrows of a single-line tab row that does not fit (window class "msctls_updown32"):
// a position in 0..upper that the tab control shows as its first visible tab.
class msctls_updown32 : public TCustomControl {
 public:
  explicit msctls_updown32(TComponent* owner) : TCustomControl(owner) { TabStop = false; }
  int Position() const { return pos_; }
  int Upper() const { return upper_; }

 protected:
  void DefWndProc(TMessage& message) override;
  void Paint() override;
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;

 private:
  friend class TCustomTabControl;
  int pos_ = 0, upper_ = 0;
};

// A row of tabs over a display area, drawn by the control itself. The row lies on the side
// TabPosition names; a single row that does not fit gets scroll arrows at its far end. The
// control answers TCM_GETITEMRECT and TCM_HITTEST, scrolls on WM_HSCROLL SB_THUMBPOSITION
// and selects a tab on a left press (asking CanChange first). A drag started by BeginDrag
// stays within the control: DragOver follows the mouse and DragDrop ends it over the control.
class TCustomTabControl : public TCustomControl {
 public:
  explicit TCustomTabControl(TComponent* owner);
  ~TCustomTabControl() override;
  TStrings* Tabs() const { return tabs_; }
  int TabIndex() const { return tabIndex_; }
  void SetTabIndex(int index);
  TTabPosition TabPosition() const { return tabPosition_; }
  void SetTabPosition(TTabPosition p);
  bool MultiLine = false;
  int TabWidth() const { return tabWidth_; }
  void SetTabWidth(int w);
  TCustomImageList* Images() const { return images_; }
  void SetImages(TCustomImageList* images);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool v);
  TDragKind DragKind = dkDrag;
  bool Dragging() const { return dragging_; }
  // Where the running drag is, in client coordinates.
  TPoint DragPoint() const { return dragPoint_; }
  TNotifyEvent OnChange;
  TTabChangingEvent OnChanging;
  // The window style the last CreateParams gave.
  DWORD Style() const { return style_; }
  TRect DisplayRect();
  void BeginDrag(bool immediate, int threshold = -1);
  void EndDrag(bool drop);
  virtual bool CanShowTab(int index) { return index >= 0 && index < tabs_->Count(); }
  virtual int GetImageIndex(int tabIndex) { return tabIndex; }
  // Shows the tabs' images again after their order changed.
  void UpdateTabImages() { Invalidate(); }
  virtual bool CanChange();
  virtual void Change();
  void SetBounds(int left, int top, int width, int height) override;
  // Chooses a tab as a click does (CanChange asked first); true when it is the chosen one afterwards.
  bool TabSelect(int index);
  // The tab that shows the focus mark while the control has the focus: the chosen one, unless a
  // mnemonic shared with another control moved the focus onto another tab without choosing it.
  int TabFocused() const { return focusTab_; }
  void TabFocusSet(int index);
  // Gives the focus to a control of what the chosen tab shows (a page control's page); the
  // tab control itself shows nothing, so it takes the focus.
  virtual void DisplayFocus();
  // Scrolls the tab row so that the tab shows whole.
  void TabScrollIntoView(int index);
  // The keys of the focused tab row: the arrows choose the tab beside, Space the focused one.
  void DefaultHandler(TMessage& message) override;

 protected:
  void CreateParams(TCreateParams& params) override;
  virtual bool CanAutoSize(int& newWidth, int& newHeight) { return false; }
  // Asks the parent to place the control again (after its size wish changed).
  void RequestAlign();
  void CreateWnd() override;
  void DefWndProc(TMessage& message) override;
  void Paint() override;
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;
  virtual void DragOver(TObject* source, int x, int y, TDragState state, bool& accept) {}
  virtual void DragDrop(TObject* source, int x, int y) {}
  virtual void DoEndDrag(TObject* target, int x, int y) {}
  // Thickness of the tab row across the tabs.
  int RowThickness();
  void TabsChanged(TObject*);
  void Notification(TComponent* component, TOperation operation) override;
  // Set while the arrow keys choose a tab: the focus stays on the tab row.
  bool keyChange_ = false;

 private:
  friend class TabDragTracker;
  int TabExtent(int index);
  TRect TabRectAt(int index);
  int RowLength();  // visible length along the tabs, without the arrows
  void ArrowsUpdate();
  void DragMove(TPoint p, bool release);
  TStringList* tabs_;
  int tabIndex_ = -1;
  int focusTab_ = -1;
  TTabPosition tabPosition_ = tpTop;
  int tabWidth_ = 0;
  TCustomImageList* images_ = nullptr;
  bool autoSize_ = false;
  DWORD style_ = 0;
  int firstVisible_ = 0;
  msctls_updown32* arrows_ = nullptr;
  bool dragPending_ = false, dragging_ = false, dragInside_ = false, dragAccept_ = false;
  TPoint dragStart_, dragPoint_;
  int dragThreshold_ = 5;
};

class TTabControl : public TCustomTabControl {
 public:
  using TCustomTabControl::TCustomTabControl;
};

}  // namespace ComCtrls
}  // namespace vcl

namespace vcl {
inline namespace ComCtrls {

// ---- page control ----------------------------------------------------------------------------------------
class TPageControl;

// One page of a page control; its caption is its tab's text. It is shown while it is the active page.
class TTabSheet : public TWinControl {
 public:
  explicit TTabSheet(TComponent* owner);
  ~TTabSheet() override;
  void BeforeDestruction() override;
  TPageControl* PageControl() const { return pageControl_; }
  void SetPageControl(TPageControl* control);
  int PageIndex() const;
  void SetPageIndex(int index);
  // The sheet's tab in the tab row, counted among the visible tabs; -1 while its tab is hidden.
  int TabIndex() const;
  // Whether the sheet has a tab; a sheet without one is only shown when made active in code.
  bool TabVisible() const { return tabVisible_; }
  void SetTabVisible(bool value);
  TNotifyEvent OnShow;
  TNotifyEvent OnHide;

 protected:
  virtual void DoShow();
  virtual void DoHide();
  void SetText(const AnsiString& s) override;

 private:
  friend class TPageControl;
  TPageControl* pageControl_ = nullptr;
  bool tabVisible_ = true;
};

// A tab control whose tabs stand for its sheets; choosing a tab shows its sheet in the display area.
class TPageControl : public TCustomTabControl {
 public:
  explicit TPageControl(TComponent* owner);
  ~TPageControl() override;
  int PageCount() const { return static_cast<int>(pages_.size()); }
  TTabSheet* Pages(int index) const { return pages_.at(static_cast<std::size_t>(index)); }
  TTabSheet* ActivePage() const { return activePage_; }
  void SetActivePage(TTabSheet* page);
  int ActivePageIndex() const { return activePage_ ? activePage_->PageIndex() : -1; }
  void SetBounds(int left, int top, int width, int height) override;
  // Chooses the next (or previous) page with a tab, round the row: Ctrl+Tab and Ctrl+PageDown.
  void SelectNextPage(bool goForward);
  // The first control of the active page in tab order takes the focus; a page without one
  // leaves it to the tab row.
  void DisplayFocus() override;

 protected:
  void Change() override;
  void CreateWnd() override;

 private:
  friend class TTabSheet;
  void InsertPage(TTabSheet* page);
  void RemovePage(TTabSheet* page);
  void MovePage(TTabSheet* page, int index);
  void TabsUpdate();
  void PagesPlace();
  std::vector<TTabSheet*> pages_;
  TTabSheet* activePage_ = nullptr;
  bool updatingTabs_ = false;
};

}  // namespace ComCtrls
}  // namespace vcl

namespace vcl {
inline namespace ComCtrls {

// ---- tree view, list view and date-time picker -----------------------------------------------------------
enum : UINT { TVN_BEGINLABELEDITA = static_cast<UINT>(-410), TVN_ENDLABELEDITA = static_cast<UINT>(-411),
              DTN_DATETIMECHANGE = static_cast<UINT>(-759) };
enum : DWORD { GDT_ERROR = static_cast<DWORD>(-1), GDT_VALID = 0, GDT_NONE = 1 };
enum : UINT { DTM_SETSYSTEMTIME = 0x1002 };

class TTreeNode;
struct NMTVDISPINFOA {
  NMHDR hdr;
  TTreeNode* item;
  const char* pszText;  // the new label at the end of an edit; null when it was cancelled
};
using SYSTEMTIME = ::SYSTEMTIME;
struct NMDATETIMECHANGE {
  NMHDR hdr;
  DWORD dwFlags;
  SYSTEMTIME st;
};
using TDateTime = double;  // days since 1899-12-30, the time as the fraction
SYSTEMTIME DateTimeToSystemTime(TDateTime value);
TDateTime SystemTimeToDateTime(const SYSTEMTIME& st);

class TTreeView;
// A node of a tree view. A view makes its nodes through CreateNode, so a view may keep a
// node class of its own.
class TTreeNode {
 public:
  explicit TTreeNode(TTreeView* view) : view_(view) {}
  virtual ~TTreeNode() = default;
  AnsiString Text() const;
  void SetText(const AnsiString& s);
  TTreeNode* Parent() const { return parent_; }
  TTreeView* TreeView() const { return view_; }
  // Starts editing the label (the view asks TVN_BEGINLABELEDIT first).
  bool EditText();
  // 0 for a node at the top.
  int Level() const;
  int Count() const { return static_cast<int>(children_.size()); }
  TTreeNode* Item(int index) const { return children_.at(static_cast<std::size_t>(index)); }
  TTreeNode* GetFirstChild() const { return children_.empty() ? nullptr : children_.front(); }
  int Index() const;
  // Whether the node shows an expand button: set by hand or by having children.
  bool HasChildren() const { return hasChildren_ || !children_.empty(); }
  void SetHasChildren(bool v);
  bool Expanded() const;
  // Expands through the view's CanExpand and Expand.
  void Expand(bool recurse);
  void Collapse(bool recurse);
  bool Selected() const;
  // Where the view shows the node, in the view's client coordinates; empty when it does not.
  TRect DisplayRect() const;
  int ImageIndex() const { return imageIndex_; }
  void SetImageIndex(int v);
  int SelectedIndex() const { return selectedIndex_; }
  void SetSelectedIndex(int v) { selectedIndex_ = v; }
  // Removes the node and everything below it; the node is freed.
  void Delete();
  void DeleteChildren();
  // Sorts the children through the view's compare (recursively when asked).
  void AlphaSort(bool recurse);
  void* Data = nullptr;

 private:
  friend class TTreeView;
  TTreeView* view_ = nullptr;
  TTreeNode* parent_ = nullptr;
  std::vector<TTreeNode*> children_;
  AnsiString text_;       // the label while no window holds it
  void* item_ = nullptr;  // the view's item
  bool hasChildren_ = false;
  int imageIndex_ = -1;
  int selectedIndex_ = -1;
};

using TTVExpandingEvent = TEvent<void(TObject*, TTreeNode*, bool&)>;
using TTVExpandedEvent = TEvent<void(TObject*, TTreeNode*)>;
using TTVChangedEvent = TEvent<void(TObject*, TTreeNode*)>;
using TTVCompareEvent = TEvent<void(TObject*, TTreeNode*, TTreeNode*, int, int&)>;

// A tree of nodes over a tree widget. Editing a label asks TVN_BEGINLABELEDIT (CN_NOTIFY; a
// non-zero answer refuses) and ends with TVN_ENDLABELEDIT. Expanding asks CanExpand first,
// also when the user opens a node that has no children yet but shows the button.
class TTreeView : public TWinControl {
 public:
  explicit TTreeView(TComponent* owner);
  ~TTreeView() override;
  // Adds a node as the last child of Parent (at the top without one).
  TTreeNode* ItemsAdd(TTreeNode* parent, const AnsiString& text);
  // Adds a node after Sibling under the same parent.
  TTreeNode* ItemsAddSibling(TTreeNode* sibling, const AnsiString& text);
  // Every node, in the order they were added.
  int ItemsCount() const { return static_cast<int>(nodes_.size()); }
  TTreeNode* Items(int index) const { return nodes_.at(static_cast<std::size_t>(index)); }
  int TopCount() const { return static_cast<int>(top_.size()); }
  TTreeNode* Top(int index) const { return top_.at(static_cast<std::size_t>(index)); }
  void ItemsClear();
  bool ReadOnly = false;
  bool IsEditing() const { return editing_ != nullptr; }
  TTreeNode* Selected() const;
  void SetSelected(TTreeNode* node);
  // Sorts the top nodes (and all below them when asked) through OnCompare, else by text.
  void AlphaSort(bool recurse);
  ImgList::TCustomImageList* Images() const { return images_; }
  void SetImages(ImgList::TCustomImageList* images);
  // Whether the node is still in the view.
  bool Contains(const TTreeNode* node) const;

  TTVExpandingEvent OnExpanding;
  TTVExpandedEvent OnExpanded;
  TTVChangedEvent OnChange;
  TTVCompareEvent OnCompare;

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  void CreateWnd() override;
  void DestroyWnd() override;
  virtual TTreeNode* CreateNode();
  virtual bool CanExpand(TTreeNode* node);
  virtual void Expand(TTreeNode* node);
  virtual void Change(TTreeNode* node);
  // A node is about to be freed (each node of a removed subtree, children first).
  virtual void Delete(TTreeNode* node);

 private:
  friend class TTreeNode;
  bool EditStart(TTreeNode* node);
  void EditEnd(bool accepted);
  TTreeNode* NodeOf(void* item) const;
  TTreeNode* Insert(TTreeNode* parent, std::size_t position, const AnsiString& text);
  void ItemMake(TTreeNode* node, std::size_t position);
  void IconSet(TTreeNode* node);
  void Remove(TTreeNode* node);
  void RemoveSubtree(TTreeNode* node);
  void SortChildren(std::vector<TTreeNode*>& nodes, bool recurse);
  void OrderItems(TTreeNode* parent);
  void UserExpanded(void* item);
  void CurrentChanged();
  std::vector<TTreeNode*> nodes_;
  std::vector<TTreeNode*> top_;
  TTreeNode* editing_ = nullptr;
  TTreeNode* selected_ = nullptr;
  ImgList::TCustomImageList* images_ = nullptr;
  int quiet_ = 0;  // widget signals that come from our own changes
  int removing_ = 0;  // nested removals under way
  bool selectionRemoved_ = false;  // the selected node went with a removal under way
  bool changeQueued_ = false;      // a change of the user's waits to be answered
};

// A horizontal progress bar from Min to Max.
class TProgressBar : public TWinControl {
 public:
  explicit TProgressBar(TComponent* owner);
  ~TProgressBar() override;
  int Min() const { return min_; }
  int Max() const { return max_; }
  int Position() const { return position_; }
  void SetRange(int min, int max);
  void SetPosition(int v);
  void StepBy(int delta) { SetPosition(position_ + delta); }

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  void CreateWnd() override;

 private:
  void WidgetSet();
  int min_ = 0, max_ = 100, position_ = 0;
};

// A list of captioned items in report style.
class TListView : public TWinControl {
 public:
  explicit TListView(TComponent* owner);
  ~TListView() override;
  TStrings* Items() const { return items_; }

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  void CreateWnd() override;

 private:
  void ItemsChanged(TObject*);
  TStringList* items_;
};

// A date and time field. A change in the window is notified as DTN_DATETIMECHANGE (CN_NOTIFY);
// with a custom Format the platform's default handling puts the value it holds back into the
// window (it does not take the notified time).
class TDateTimePicker : public TWinControl {
 public:
  explicit TDateTimePicker(TComponent* owner);
  ~TDateTimePicker() override;
  TDateTime DateTime() const { return dateTime_; }
  void SetDateTime(TDateTime value);
  AnsiString Format() const { return format_; }
  void SetFormat(const AnsiString& format);
  bool DroppedDown() const;
  TNotifyEvent OnChange;

 protected:
  ::QWidget* CreateWidget(::QWidget* parentWidget) override;
  void CreateWnd() override;
  void DefWndProc(TMessage& message) override;
  // Sends the time to the window; true on success.
  virtual bool MsgSetDateTime(const SYSTEMTIME& value);
  virtual void Change();

 private:
  void WidgetSet(const SYSTEMTIME& st);
  TDateTime dateTime_ = 0;
  AnsiString format_;
  bool settingWidget_ = false;
};

}  // namespace ComCtrls
}  // namespace vcl
