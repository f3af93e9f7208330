// The extended rich edit: delayed change events, character-range replacement that
// keeps the user's selection, scrolling, undo suspension, deferred painting, link
// clicks, a find dialog, a default edit menu, the gutter and plain-text corrections;
// and its paragraphs as a string list through the text object model.
#pragma once

#include <qvcl/QClasses.h>
#include <qvcl/QStdCtrl.h>
#include <qvcl/QTom.h>
#include <vcl/ComCtrls.h>
#include <vcl/Dialogs.h>
#include <vcl/ExtCtrls.h>
#include <vcl/Menus.h>

namespace qvcl {
inline namespace QComCtrl {

using vcl::CHARRANGE;

enum TERichEditExtensionsOption {
  reeo_AutoUrlDetect, reeo_TextRangeCanUndo, reeo_TextRangeNoChange, reeo_TextRangeNoUpdate,
  reeo_BypassRichEditWMPaint, reeo_ParagraphTextCanUndo,
};
using TRichEditExtensionsOptions = Set<TERichEditExtensionsOption, 8>;
enum TERichEditTextMode { retm_RichText, retm_PlainText };
enum TERichEditVersion { rever_Unknown, rever_1, rever_2, rever_3 };
enum TEPaintInterval { pi_Force, pi_Defer };
enum TEUndoOperation { uo_Group, uo_Suspend, uo_SuspendClear };
enum TESelActiveEnd : std::uint8_t { sae_Start, sae_End };
enum TEScrollToLocation { stl_Caret, stl_SelCaret, stl_SelStart, stl_SelEnd, stl_FirstLine, stl_LastLine, stl_Bottom };
// Which end of a log a line limit takes the oldest lines from: the start for a log that adds
// at its end, the end for one that inserts its newest lines at the start.
enum TELineLimitEnd { lle_Start, lle_End };
enum TERichEditSearchOption { reso_Reverse, reso_MatchWord, reso_MatchCase };

struct TRSelActive {
  std::int32_t cpMin, cpMax;
  TESelActiveEnd ActiveEnd;
};
struct TRSelCaret {
  std::int32_t Caret, Anchor, SelStart, SelEnd;
};
struct TRRichEditDisplayState {
  TRSelActive Selection;
  std::int32_t FirstVisibleLine;
  TPoint ScrollPos;
};
using TENLinkMouse = vcl::ENLINK;

inline CHARRANGE CharRange(std::int32_t cpMin, std::int32_t cpMax) { return {cpMin, cpMax}; }
inline std::int32_t CharRangeLength(const CHARRANGE& r) { return r.cpMax - r.cpMin; }

VCL_DECLARE_EXCEPTION(ERichEditExtensionsQVCL, Exception);
VCL_DECLARE_EXCEPTION(ECustomRichEditQVCL, Exception);

class TRichEditExtensionsQVCL;

// A paint interval of the extension; freeing it clears the extension's slot for its kind.
class TPaintInterval : public TTimePeriod {
 public:
  TPaintInterval(TRichEditExtensionsQVCL* owner, TEPaintInterval kind, std::uint32_t ms);
  ~TPaintInterval() override;

 private:
  TRichEditExtensionsQVCL* owner_;
  TEPaintInterval kind_;
};

// The paragraphs of the owner's story as a list.
class TRichEditTomStrings : public TStrings {
 public:
  TRichEditTomStrings(TRichEditExtensionsQVCL* owner, std::int32_t unit) : owner_(owner), unit_(unit) {}
  ~TRichEditTomStrings() override;
  void AddStrings(TStrings* strings) override;
  void Clear() override;
  void Delete(int index) override;
  void Insert(int index, const AnsiString& s) override;
  virtual void DeleteLines(int index, int count);

  int ParagraphStartGet(int index);
  CHARRANGE ParagraphCharRangeGet(int index);
  // (column, paragraph) of a character.
  TPoint ParagraphXYGet(std::int32_t charIndex);
  void RangeFree();

 protected:
  AnsiString Get(int index) override;
  int GetCount() override;
  AnsiString GetTextStr() override;
  void Put(int index, const AnsiString& s) override;
  void SetTextStr(const AnsiString& s) override;
  void SetUpdateState(bool updating) override;

 private:
  friend class TRichEditExtensionsQVCL;
  enum TEPositionMode { pm_WithMark, pm_WithoutMark, pm_Start, pm_End };
  ITextRange* Range();
  int CountGet(bool& lastEmpty);
  int Position(int index, TEPositionMode mode);
  void TrimMark(ITextRange* range);
  void EditBegin();
  void EditEnd();
  template <class F>
  void Edit(F&& f);

  bool undoAllowed_ = true;
  std::int32_t editCount_ = 0;
  TRichEditExtensionsQVCL* owner_;
  std::int32_t unit_;
  ITextRange* range_ = nullptr;
};

class TFindDialogRichEdit : public TFindDialog {
 public:
  using TFindDialog::TFindDialog;
};

class TRichEditExtensionsQVCL : public TChangeDelayedExtension {
 public:
  TRichEditExtensionsQVCL(TCustomRichEdit* owner, void* ownerData, TOwnerChangeEvent ownerChange);
  ~TRichEditExtensionsQVCL() override;
  void Assign(TPersistent* source) override;
  void DefaultHandler(TMessage& message) override;
  void Dispatch(TMessage& message) override;
  virtual TRichEditExtensionsQVCL* ImplGet() { return this; }
  void WndProc(TMessage& message) { WndProcBefore(message); }

  TShortCut FindShortcut;
  std::uint32_t PaintForceMs = 250;
  std::uint32_t PaintDeferMs = 50;
  TRichEditExtensionsOptions Options() const { return options_; }
  void OptionsSet(TRichEditExtensionsOptions value);
  bool AutoUrlDetectGet() const { return options_.Contains(reeo_AutoUrlDetect); }
  void AutoUrlDetectSet(bool value);
  TERichEditTextMode TextMode() const { return textMode_; }
  void TextModeSet(TERichEditTextMode value);
  std::int32_t UndoLimit() const { return undoLimit_; }
  void UndoLimitSet(std::int32_t value);
  std::int32_t GutterWidth() const { return gutterWidth_; }
  void GutterWidthSet(std::int32_t value);
  TRichEditTomStrings* ParagraphLines() const { return lines_; }
  TCustomRichEdit* OwnerGet() const { return owner_; }

  void UndoClear();
  void GutterUpdate();
  void RecreateWnd();
  vcl::IRichEditOle* RichEditOleGet();
  ITextDocument* TextDocumentGet();
  ITextRange* TextRangeTempGet();
  void TomObjectsFree();
  TERichEditVersion RichEditVersionGet();
  static std::uint32_t RichEditTextModeFlags(TERichEditTextMode mode);
  void RichEditTextModeUpdate();

  std::int32_t TextLengthChars();
  CHARRANGE TextLengthCharRange();
  std::int32_t LineCountGet();
  std::int32_t LineStartGet(std::int32_t line);
  CHARRANGE LineCharRangeGet(std::int32_t line);
  CHARRANGE SelRangeGet();
  void SelRangeSet(const CHARRANGE& range);
  TRSelActive SelActiveGet();
  void SelActiveSet(const TRSelActive& sel);
  TRSelCaret SelCaretGet();
  bool SelCoversAllText();
  TPoint CharSelToClientXY(std::int32_t charIndex);
  TPoint CharXYToClientXY(TPoint columnLine);
  TPoint ParagraphXYToClientXY(TPoint columnParagraph);
  TPoint CaretPosGet();
  void CaretPosSet(TPoint columnLine);
  TPoint CaretPosParagraphGet();
  TPoint ScrollPosGet();
  void ScrollPosSet(TPoint p);
  std::int32_t FirstVisibleLineGet();
  void FirstVisibleLineSet(std::int32_t line);
  TRRichEditDisplayState DisplayStateGet();
  void DisplayStateSet(const TRRichEditDisplayState& state);
  CHARRANGE ParagraphCharRangeGet(int index) { return lines_->ParagraphCharRangeGet(index); }
  int ParagraphStartGet(int index) { return lines_->ParagraphStartGet(index); }
  ITextRange* ParagraphTextRangeGet(int index);
  TPoint ParagraphXYGet(std::int32_t charIndex) { return lines_->ParagraphXYGet(charIndex); }
  void ParagraphTextSet(TStrings* strings) { lines_->Assign(strings); }

  AnsiString TextRangeGet(CHARRANGE range);
  void TextRangeNormalize(CHARRANGE& range);
  static void TextRangeAdjustSelection(const CHARRANGE& selection, const CHARRANGE& range, CHARRANGE& result,
                                       std::int32_t newLength);
  void TextRangeSet(CHARRANGE range, const AnsiString& text);
  void TextAdd(const AnsiString& text);
  void TextAdd(const AnsiString& text, std::int32_t lineLimit);
  void LinesAdd(const AnsiString& text);
  void LinesAdd(const AnsiString& text, std::int32_t lineLimit);
  // Keeps at most lineLimit lines (none removed below 1), taking the surplus from that end.
  void LineLimitApply(std::int32_t lineLimit, TELineLimitEnd from);
  void ScrollTo(TEScrollToLocation location);

  void Update(TEUpdate update);
  void UndoAction(TEUndoOperation operation, TEUpdate update);
  std::int32_t UpdateCount() const { return updateCount_; }

  TFindDialog* FindDialogGet();
  virtual void FindDialogEventClose(TObject* sender);
  virtual void FindDialogEventFind(TObject* sender);
  virtual void FindDialogEventShow(TObject* sender);
  virtual void LinkClick(const CHARRANGE& range);
  void LinkExecute(const AnsiString& link);
  virtual void LinkMouseDown(TMouseButton button, TShiftState shift, int x, int y, const CHARRANGE& range);
  virtual void LinkMouseMove(TShiftState shift, int x, int y, const CHARRANGE& range) {}
  virtual void LinkMouseUp(TMouseButton button, TShiftState shift, int x, int y, const CHARRANGE& range);
  virtual void UndoChange(TEUndoOperation operation, TEUpdate update);
  virtual void UpdateChange(TEUpdate update);
  TPopupMenu* GetPopupMenu(TPopupMenu* menu);
  void PaintIntervalFreed(TEPaintInterval kind) { paintIntervals_[kind] = nullptr; }

 private:
  void WMCreate(TMessage& m);
  void WMDestroy(TMessage& m);
  void WMSize(TMessage& m);
  void WMPaint(TMessage& m);
  void WMKeyDown(TMessage& m);
  void WMLButtonUp(TMessage& m);
  void WMRButtonUp(TMessage& m);
  void WMContextMenu(TMessage& m);
  void EMExLineFromChar(TMessage& m);
  void EMExSetSel(TMessage& m);
  void EMLineIndex(TMessage& m);
  void EMLineLength(TMessage& m);
  void CNNotify(TMessage& m);
  bool PaintBlocked();
  void BringIntoView(std::int32_t position, int mode);

  TCustomRichEdit* owner_;
  TFindDialogRichEdit* findDialog_ = nullptr;
  std::int32_t gutterWidth_ = 6;
  CHARRANGE linkPress_{0, 0};
  TRichEditExtensionsOptions options_{reeo_AutoUrlDetect, reeo_TextRangeCanUndo, reeo_ParagraphTextCanUndo};
  TPaintInterval* paintIntervals_[2] = {nullptr, nullptr};
  TRichEditTomStrings* lines_ = nullptr;
  TPopupMenu* defaultPopup_ = nullptr;
  vcl::IRichEditOle* ole_ = nullptr;
  CHARRANGE savedSelection_{0, 0};
  ITextDocument* document_ = nullptr;
  ITextRange* tempRange_ = nullptr;
  TERichEditTextMode textMode_ = retm_RichText;
  std::int32_t undoLimit_ = 1000;
  std::int32_t undoCounts_[3] = {0, 0, 0};
  std::int32_t updateCount_ = 0;
  std::int32_t contextMenuCount_ = 0;
};

// The rich edit whose window messages go through its extension first.
class TRichEditQVCL : public TRichEdit {
 public:
  explicit TRichEditQVCL(TComponent* owner);
  ~TRichEditQVCL() override;
  void BeforeDestruction() override;
  TRichEditExtensionsQVCL* Extensions() const { return extensions_; }
  void ExtensionsSet(TRichEditExtensionsQVCL*) {}
  void WndProc(TMessage& message) override;
  // Processing of a message after its extension: the generation corrections, then the platform's.
  void WndProcFixup(TMessage& message);
  void WndProcRichEd20(TMessage& message) { TRichEdit::WndProc(message); }
  AnsiString TextRangeGet(CHARRANGE range);
  static TERichEditVersion RichEditVersionGet();
  using TControl::DefaultHandler;

 protected:
  void CreateWnd() override;
  void Change() override;
  virtual void ChangeInternal() { TRichEdit::Change(); }
  TPopupMenu* GetPopupMenu() override;

 private:
  void CreateParamsRichEd20();
  TRichEditExtensionsQVCL* extensions_ = nullptr;
  friend class TRichEditExtensionsQVCL;
};

using TCustomRichEditQVCL = TRichEditQVCL;

class TRichEditMenuItem : public TEditMenuItem {
 public:
  using TEditMenuItem::TEditMenuItem;
  void Click() override;
  bool EnableState() override;
  // Its own enabled state, which the base constructor could not ask for yet.
  static TEditMenuItem* Create(TCustomEdit* edit, TEEditMenuOperation operation) {
    auto* item = new TRichEditMenuItem(edit, operation);
    item->OperationUpdate();
    return item;
  }
};

class TCustomRichEditAccess : public TCustomRichEdit {};

using TSectionDragBeginEvent = TEvent<void(THeaderControl* HeaderControl, THeaderSection* Section, bool& AllowDrag)>;
using TSectionDropdownMenuEvent =
    TEvent<void(THeaderControl* HeaderControl, THeaderSection* Section, TPopupMenu*& DropdownMenu)>;

// A header control with drop-down menus on its sections, section widths fitted to
// their texts or to the client width, hints for cut-off section texts, refusable
// section drags and fixed-width sections.
class THeaderControlQVCL : public THeaderControl {
 public:
  explicit THeaderControlQVCL(TComponent* owner) : THeaderControl(owner) {}
  // Pixels on either side of a section's image. Until it is set, the window's own
  // margin is taken when the window is first created.
  int BitmapMargin() const { return bitmapMargin_; }
  void BitmapMarginSet(int value);
  bool DropdownAutoWidth = false;
  TPopupMenu* DropdownMenu() const { return dropdownMenu_; }
  void DropdownMenuSet(TPopupMenu* menu);
  TSectionDragBeginEvent OnSectionDragBegin;
  TSectionDropdownMenuEvent OnSectionDropdownMenu;

  THeaderSection* SectionAtPoint(TPoint p);
  virtual bool DoSectionDragBegin(int index);
  virtual void DoSectionDropdown(THeaderSection* section);
  // The width that shows the section's text and image whole; -1 for an owner-drawn section.
  virtual int SectionWidthPreferred(THeaderSection* section);
  // The section's text as hint, below the section, when the section cuts it off.
  virtual void SectionHint(THeaderSection* section, THintInfo& hintInfo);
  void SectionWidthAutoSize(THeaderSection* section);
  void SectionsWidthAutoSize();
  void SectionsWidthFitClient();
  int AvailableWidth(int w);
  int MinWidthsMarginSum(int w);
  int MaxWidthsMarginSum(int w);
  void DropdownOnSection(TPopupMenu* menu, THeaderSection* section);
  void Notification(TComponent* component, TOperation operation) override;

 protected:
  void CreateWnd() override;
  void SectionClick(THeaderSection* section) override;
  void Dispatch(TMessage& message) override;

 private:
  int bitmapMargin_ = 0;
  bool bitmapMarginPending_ = true;
  TPopupMenu* dropdownMenu_ = nullptr;
  THeaderSection* dropdownSection_ = nullptr;
  bool dragRefused_ = false;
  bool dragEnded_ = false;
};

// A drop-down menu that knows the header control and the section it was opened on,
// for its items' handlers.
class THeaderSectionPopupMenu : public TPopupMenu {
 public:
  using TPopupMenu::TPopupMenu;
  THeaderControl* HeaderControl() const { return headerControl_; }
  THeaderSection* Section() const { return section_; }
  void DropdownOnSection(TPoint point, THeaderControl* headerControl, THeaderSection* section);
  void Notification(TComponent* component, TOperation operation) override;

 private:
  THeaderControl* headerControl_ = nullptr;
  THeaderSection* section_ = nullptr;
};

// ---- tab control and page control extensions ----------------------------------------------------------
enum TETabImageAlignment { tia_Center, tia_IconLeft, tia_TextLeft };
enum TETabHintLocation { thl_Above, thl_Below, thl_Right, thl_OverText, thl_AtCursor };
enum TETabMarkType { tmt_Side, tmt_Top, tmt_Bottom, tmt_None };
enum TETabMarkSide { tms_Left, tms_Top, tms_Right, tms_Bottom, tms_None };
enum TETabExtensionsOption { teo_TabHintsDisable, teo_TabHintsAlways };
using TTabExtensionsOptions = Set<TETabExtensionsOption, 8>;
enum TEMenuSortOption { mso_None, mso_ByCaptionAsc };

VCL_DECLARE_EXCEPTION(ECustomTabControlQVCL, Exception);

// The tab at a client point, or -1.
int TCustomTabControlItemAtPos(TCustomTabControl* tabControl, TPoint point);
// A tab's rectangle in the control; raises ECustomTabControlQVCL when the control cannot give it.
TRect TCustomTabControlTabRect(TCustomTabControl* tabControl, int index);

class TTabDragPen : public TPen {};
class TCustomTabExtensionsQVCL;

using TTabContextPopupEvent =
    TEvent<void(TCustomTabExtensionsQVCL* Sender, int Index, const TPoint& MousePos, bool& Handled)>;
using TTabDragDropEvent = TEvent<void(TCustomTabExtensionsQVCL* Sender, int OldIndex, int NewIndex)>;
using TTabDragOverEvent = TEvent<void(TCustomTabExtensionsQVCL* Sender, int DragIndex, int DropIndex, bool& Accept)>;
using TTabHintEvent =
    TEvent<void(TCustomTabExtensionsQVCL* Sender, bool TextFullyVisible, int Index, THintInfo& HintInfo)>;

// What a tab control adds through its Extensions: tabs reordered by dragging with a drop mark
// and a tab row that scrolls while the drag is near its ends, hints for cut-off captions, the
// tabs as a menu, image alignment and mouse events beside the tabs.
class TCustomTabExtensionsQVCL : public TNestedWithEvents {
 public:
  explicit TCustomTabExtensionsQVCL(TComponent* owner);
  ~TCustomTabExtensionsQVCL() override;
  void Assign(TPersistent* source) override;

  TCustomTabControl* OwnerGet() const;
  int OwnerHeightGet();
  void OwnerHeightSet(int value);
  void FitToTabs() { OwnerHeightSet(TabsHeightGet()); }
  bool SideTabs();
  int TabsHeightGet();
  TRect TabsRectGet();
  int TabsWidthGet();
  int TabsWidthVisibleGet();
  HWND TabUdHandleGet();
  TRect TabRect(int index) { return TCustomTabControlTabRect(OwnerGet(), index); }
  TRect TabRectText(int index);
  int TabWidthText(int index);
  bool TabTextFullyVisible(int index);
  int PointToTabsWidth(TPoint p);
  int TabAtPoint(TPoint p);

  int TabFirstVisibleGet();
  void TabFirstVisibleSet(int index);
  void TabsScroll(int delta);
  int ScrollDirection(TPoint p);
  void ScrollStart(int direction);
  void ScrollStop();
  bool Scrolling() const { return scrollTimer_ != nullptr; }
  void DragAutoScroll(TPoint p);

  bool DragAllowed();
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y);
  void DragOver(TObject* source, int x, int y, TDragState state, bool& accept);
  void DragDrop(TObject* source, int x, int y);
  void DoEndDrag(TObject* target, int x, int y);

  int TabMarkGet() const { return tabMark_; }
  void TabMarkSet(int index);
  void Invalidate();
  void Paint();
  TETabMarkSide MarkTypeToMarkSide(int index, TETabMarkType type);
  TRect TabMarkRect(int index, TETabMarkSide side);
  void MarkSideDraw(int index, TETabMarkSide side);
  void MarkSideInvalidate(int index, TETabMarkSide side);

  void CMHintShow(TMessage& message);
  void WMNCHitTest(TMessage& message);
  void DoContextPopup(TPoint mousePos, bool& handled);
  void TabHintPosUpdate(int index, THintInfo& hintInfo);
  void CreateParams(TCreateParams& params);

  TETabImageAlignment AlignImage() const { return alignImage_; }
  void AlignImageSet(TETabImageAlignment value);
  std::uint32_t AutoScrollInterval = 250;
  std::uint32_t AutoScrollWidth = 8;
  bool DragEnable = false;
  TETabHintLocation HintLocation = thl_Above;
  TETabMarkType MarkType() const { return markType_; }
  void MarkTypeSet(TETabMarkType value);
  bool MouseEventsOutsideTabs = false;
  TTabExtensionsOptions Options;
  TTabDragPen* Pen() const { return pen_; }
  void PenSet(TPen* pen) { pen_->Assign(pen); }
  TMenuItem* TabsMenuItem() const { return tabsMenuItem_; }
  void TabsMenuItemSet(TMenuItem* item);
  TEMenuSortOption TabsMenuSort = mso_None;
  TTabContextPopupEvent OnTabContextPopup;
  TTabDragDropEvent OnTabDragDrop;
  TTabDragOverEvent OnTabDragOver;
  TTabHintEvent OnTabHint;

  virtual void TabContextPopup(int index, const TPoint& mousePos, bool& handled);
  virtual void TabHint(int index, THintInfo& hintInfo);
  virtual void TabMenuItemAdd(TStrings* strings, int index, TMenuItem* item);
  virtual void TabMenuItemClick(TObject* sender);
  virtual void TabMove(int from, int to);
  virtual void TabSelect(int index);
  virtual bool DoTabDragOver(int dropIndex);
  virtual void DoTabDragDrop(int oldIndex, int newIndex);
  virtual void TabsToMenu(TMenuItem* item, TEMenuSortOption sort, TNotifyEvent onClick);
  void TabsMenuItemOnClick(TObject* sender);

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  bool imagesFollowTabs_ = true;

 private:
  void TabsMenuItemDisconnect();
  void PenChanged(TObject*);
  void DragTimerScroll(TObject*);
  TETabImageAlignment alignImage_ = tia_Center;
  TTimer* scrollTimer_ = nullptr;
  TETabMarkType markType_ = tmt_Side;
  int markPenWidth_ = 3;
  TTabDragPen* pen_;
  int tabMark_ = -1;
  TMenuItem* tabsMenuItem_ = nullptr;
};

class TTabExtensionsQVCL : public TCustomTabExtensionsQVCL {
 public:
  using TCustomTabExtensionsQVCL::TCustomTabExtensionsQVCL;
};

// A page control's tabs: images stay where they are, and moving a tab moves its sheet.
class TTabExtensionsPageControl : public TTabExtensionsQVCL {
 public:
  explicit TTabExtensionsPageControl(TComponent* owner) : TTabExtensionsQVCL(owner) { imagesFollowTabs_ = false; }
  void TabMove(int from, int to) override;
};

// A menu entry standing for one tab of a tab control.
class TTabMenuItem : public TMenuItem {
 public:
  explicit TTabMenuItem(TComponent* owner) : TMenuItem(owner) {}
  TCustomTabControl* TabControl() const { return tabControl_; }
  void TabControlSet(TCustomTabControl* control);

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TCustomTabControl* tabControl_ = nullptr;
};

// Feeds a tab control's messages, paints, mouse, drag and context-menu events to its tab
// extensions, before or after the control's own handling as each needs.
template <class Base>
class TTabExtensionsHost : public Base {
 public:
  using Base::Base;
  void Dispatch(TMessage& message) override {
    switch (message.Msg) {
      case CM_HINTSHOW:
        if (host_) host_->CMHintShow(message);
        Base::Dispatch(message);
        return;
      case WM_NCHITTEST:
        Base::Dispatch(message);
        if (host_) host_->WMNCHitTest(message);
        return;
      default: Base::Dispatch(message);
    }
  }

 protected:
  void Paint() override {
    Base::Paint();
    if (host_) host_->Paint();
  }
  void DoContextPopup(TPoint mousePos, bool& handled) override {
    if (host_) host_->DoContextPopup(mousePos, handled);
    Base::DoContextPopup(mousePos, handled);
  }
  void DoEndDrag(TObject* target, int x, int y) override {
    Base::DoEndDrag(target, x, y);
    if (host_) host_->DoEndDrag(target, x, y);
  }
  void DragOver(TObject* source, int x, int y, TDragState state, bool& accept) override {
    Base::DragOver(source, x, y, state, accept);
    if (host_) host_->DragOver(source, x, y, state, accept);
  }
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override {
    Base::MouseDown(button, shift, x, y);
    if (host_) host_->MouseDown(button, shift, x, y);
  }
  void DragDrop(TObject* source, int x, int y) override {
    Base::DragDrop(source, x, y);
    if (host_) host_->DragDrop(source, x, y);
  }
  // The extensions the events go to; null while the control is going.
  TCustomTabExtensionsQVCL* host_ = nullptr;
};

using TTabExtensionsClass = TCustomTabExtensionsQVCL* (*)(TComponent* owner);

class TCustomTabControlQVCL : public TTabExtensionsHost<TCustomTabControl> {
 public:
  explicit TCustomTabControlQVCL(TComponent* owner, TTabExtensionsClass extensionsClass = nullptr);
  ~TCustomTabControlQVCL() override;
  void BeforeDestruction() override;
  TCustomTabExtensionsQVCL* Extensions() const { return extensions_; }
  bool AutoSizeToTabs() const { return autoSizeToTabs_; }
  void AutoSizeToTabsSet(bool value);
  static TCustomTabExtensionsQVCL* TabExtensionsClassGet(TComponent* owner) { return new TTabExtensionsQVCL(owner); }

 protected:
  bool CanAutoSize(int& newWidth, int& newHeight) override;
  void CreateParams(TCreateParams& params) override;
  void CreateWnd() override;

 private:
  bool autoSizeToTabs_ = false;
  TCustomTabExtensionsQVCL* extensions_ = nullptr;
};

class TTabControlQVCL : public TCustomTabControlQVCL {
 public:
  using TCustomTabControlQVCL::TCustomTabControlQVCL;
};

class TCustomTabControlMark : public TCustomTabControl {
 public:
  using TCustomTabControl::TCustomTabControl;
};

enum TETabNotify { tn_Hide, tn_Show };

// What a control on a tab sheet implements to learn when its sheet is shown or hidden
// ({834DC540-4CD7-11D6-8790-00A0D21A256B}).
class ITabNotify {
 public:
  virtual void TabHidden(TTabSheet* sheet) = 0;
  virtual void TabShown(TTabSheet* sheet) = 0;

 protected:
  ~ITabNotify() = default;
};

// A sheet that tells its child controls when it is shown or hidden, and stores the
// non-visual components it owns with itself.
class TTabSheetQVCL : public TTabSheet {
 public:
  explicit TTabSheetQVCL(TComponent* owner) : TTabSheet(owner) {}
  virtual void ControlsNotify(TETabNotify notify);
  void GetChildren(TGetChildProc proc, TComponent* root) override;
  bool LocationStored() const { return Align != alClient; }

 protected:
  void DoHide() override;
  void DoShow() override;
};

// A page control with button-style tabs, page creation helpers and the tab extensions.
class TPageControlQVCL : public TTabExtensionsHost<TPageControl> {
 public:
  explicit TPageControlQVCL(TComponent* owner);
  ~TPageControlQVCL() override;
  void BeforeDestruction() override;
  bool ButtonTabs() const { return buttonTabs_; }
  void ButtonTabsSet(bool value);
  TTabExtensionsPageControl* Extensions() const { return extensions_; }
  virtual TTabSheet* TabSheetClass(TComponent* owner) { return new TTabSheetQVCL(owner); }
  virtual TTabSheet* PageAdd(TComponent* owner);
  virtual TTabSheet* PageInsert(TComponent* owner, int index);

 protected:
  void AlignControls() override { TWinControl::AlignControls(); }
  void CreateParams(TCreateParams& params) override;

 private:
  bool buttonTabs_ = false;
  TTabExtensionsPageControl* extensions_;
};

// A tree view that keeps the mouse while a node label is edited.
class TTreeViewQVCL : public TTreeView {
 public:
  using TTreeView::TTreeView;
  void Dispatch(TMessage& message) override;
};

class TListViewQVCL : public TListView {
 public:
  using TListView::TListView;
};

// A date-time picker whose custom-format edits keep the time the user entered.
class TDateTimePickerQVCL : public TDateTimePicker {
 public:
  using TDateTimePicker::TDateTimePicker;
  void Dispatch(TMessage& message) override;

 protected:
  bool MsgSetDateTime(const SYSTEMTIME& value) override;

 private:
  bool inChangeNotification_ = false;
};

void RegisterOnPage(const AnsiString& page);

}  // namespace QComCtrl
}  // namespace qvcl
