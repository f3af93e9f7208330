/*
 * Implements a rich edit control and a header control on top of the VCL ones. Window messages of
 * the rich edit go first to its extension object, whose handlers call DefaultHandler, which
 * returns them to the control's WndProcFixup and so to the system window. The extension caches the
 * OLE interface, the text document and a range on first use and releases them when the window is
 * destroyed, so a new window starts with fresh ones. Paragraph access works through one shared
 * text range that nearly every call moves, so a position must be used before the next call. Calls
 * that begin an update, a change block or an undo suspension must be paired with their end.
 */
#include <qvcl/QComCtrl.h>

#include <qvcl/QMenu.h>
#include <qvcl/QRichOle.h>
#include <qvcl/Win32Sys.h>
#include <vcl/Forms.h>
#include <vcl/Resources.h>
#include <vcl/Windows.h>

#include <algorithm>
#include <cstring>

namespace qvcl {
inline namespace QComCtrl {

using namespace vcl::RichEdit;

namespace {
// The newer rich edit library, loaded by the first window and kept until the program ends.
HMODULE g_richEditLibrary = nullptr;
// Set when a library was loaded. It selects the window class in CreateParamsRichEd20, the message
// corrections in WndProcFixup and the answer of RichEditVersionGet.
bool g_richEditNewer = false;
bool g_choosingLibrary = false;
// Static destruction of this object unloads the library, which must stay loaded as long as a
// window of its class exists.
struct LibraryRelease {
  ~LibraryRelease() {
    if (g_richEditLibrary) SystemLibraryFree(g_richEditLibrary);
  }
} g_libraryRelease;

// The set of characters TrimMark may step back over. The text object model stores a paragraph end
// as a single '\r'.
const AnsiString kMarks = "\r";

// Start and End turn a failed call into an exception, so callers can use the positions directly in
// expressions.
LONG Start(ITextRange* r) {
  LONG v = 0;
  OleCheck(r->GetStart(&v));
  return v;
}
LONG End(ITextRange* r) {
  LONG v = 0;
  OleCheck(r->GetEnd(&v));
  return v;
}
}  // namespace

// ---- paint intervals ---------------------------------------------------------------------------------
TPaintInterval::TPaintInterval(TRichEditExtensionsQVCL* owner, TEPaintInterval kind, std::uint32_t ms)
    : TTimePeriod(ms, tpm_StartAuto), owner_(owner), kind_(kind) {
  // The constructor already starts the period through tpm_StartAuto, so a new interval counts from
  // its creation without a call to Start.
  Options = {tpo_AutoRestart, tpo_DynamicInterval};
}
// PaintBlocked and the extension's destructor delete intervals without clearing the pointers
// themselves; this call tells the owner which kind has gone.
TPaintInterval::~TPaintInterval() {
  if (owner_) owner_->PaintIntervalFreed(kind_);
}

// ---- the control -------------------------------------------------------------------------------------
TRichEditQVCL::TRichEditQVCL(TComponent* owner) : TRichEdit(owner) {
  // The result of new is not stored here; the extension is handed the address of extensions_
  // instead, together with ChangeInternal as its change callback.
  new TRichEditExtensionsQVCL(this, &extensions_, Method<&TRichEditQVCL::ChangeInternal>(this));
}

// The extension is unlinked first, so it still sees the messages of the window's destruction.
void TRichEditQVCL::BeforeDestruction() {
  if (extensions_ && extensions_->Owner()) extensions_->OwnerUnlink();
  TRichEdit::BeforeDestruction();
}

// The pointer is cleared before the delete, so a message that arrives while the extension is being
// destroyed finds no extension in WndProc and goes straight to WndProcFixup.
TRichEditQVCL::~TRichEditQVCL() {
  TRichEditQVCL::BeforeDestruction();
  TRichEditExtensionsQVCL* e = extensions_;
  extensions_ = nullptr;
  delete e;
}

void TRichEditQVCL::WndProc(TMessage& message) {
  if (extensions_) extensions_->WndProc(message);
  else WndProcFixup(message);
}

// Corrects two messages for the newer library and passes the rest through unchanged. The
// extension's DefaultHandler ends here as well, so handlers above see corrected results.
void TRichEditQVCL::WndProcFixup(TMessage& message) {
  if (!g_richEditNewer) {
    WndProcRichEd20(message);
    return;
  }
  // The control sends EN_LINK only when ENM_LINK is in its event mask. Adding it here keeps
  // CNNotify working even when other code sets a mask of its own.
  if (message.Msg == EM_SETEVENTMASK) message.LParam |= ENM_LINK | ENM_UPDATE;
  if (message.Msg != EM_GETLINE) {
    WndProcRichEd20(message);
    return;
  }
  auto* buffer = reinterpret_cast<char*>(message.LParam);
  // EM_GETLINE takes the buffer size from the buffer's first WORD. One byte is held back for the
  // '\n' added below: a caller's 10 becomes 9, so 9 characters ending in '\r' still fit with their
  // '\n'. A size below 3 raises, since a single character plus "\r\n" needs 3 bytes.
  WORD size;
  std::memcpy(&size, buffer, sizeof size);
  --size;
  if (size < 2) throw ECustomRichEditQVCL("DoGetLineFixup: TextMax is too small.");
  std::memcpy(buffer, &size, sizeof size);
  WndProcRichEd20(message);
  auto n = static_cast<std::size_t>(message.Result);
  // The newer control ends a line with '\r' alone, while callers of the older one expect "\r\n".
  // An empty line becomes "\r\n" with length 2, "a" becomes "a\r\n" with length 3, and "abc\r"
  // becomes "abc\r\n" with length 5. Longer text without a '\r' is returned as it is.
  if (n == 0 || (n == 1 && buffer[0] != '\r')) buffer[n++] = '\r';
  if (buffer[n - 1] == '\r') buffer[n++] = '\n';
  message.Result = static_cast<LRESULT>(n);
}

// Loads the library once for the process and names the window class. RICHED20.DLL is tried first
// and RICHEDMS.DLL second; if neither loads, the class name is left alone and the control runs
// with the inherited class.
void TRichEditQVCL::CreateParamsRichEd20() {
  if (!g_richEditLibrary) {
    g_richEditLibrary = SystemLibraryLoad("RICHED20.DLL");
    if (!g_richEditLibrary) g_richEditLibrary = SystemLibraryLoad("RICHEDMS.DLL");
    g_richEditNewer = g_richEditLibrary != nullptr;
    if (g_richEditLibrary && !g_choosingLibrary) {
      g_choosingLibrary = true;
      // The version is found by creating a trial control, which enters this function again. That
      // inner call finds g_richEditLibrary already set and skips the loading, so the recursion
      // ends there.
      TERichEditVersion version = RichEditVersionGet();
      g_choosingLibrary = false;
      // The trial form has been freed by now, so no trial window depends on the library being
      // unloaded. Below version 3 the order is reversed: RICHEDMS.DLL first, with RICHED20.DLL as
      // the fallback.
      if (version < rever_3) {
        SystemLibraryFree(g_richEditLibrary);
        g_richEditLibrary = SystemLibraryLoad("RICHEDMS.DLL");
        if (!g_richEditLibrary) g_richEditLibrary = SystemLibraryLoad("RICHED20.DLL");
        g_richEditNewer = g_richEditLibrary != nullptr;
      }
    }
  }
  if (g_richEditNewer) WindowClassName = "RichEdit20A";
}

// The library registers the window class when it loads, so it has to be loaded and the class name
// chosen before the inherited method creates the window.
void TRichEditQVCL::CreateWnd() {
  CreateParamsRichEd20();
  TRichEdit::CreateWnd();
}

// The inherited Change is not called here; the extension takes the change and holds ChangeInternal
// as the way back to the control.
void TRichEditQVCL::Change() {
  if (extensions_) extensions_->Change();
}

TPopupMenu* TRichEditQVCL::GetPopupMenu() {
  TPopupMenu* menu = TRichEdit::GetPopupMenu();
  return extensions_ ? extensions_->GetPopupMenu(menu) : menu;
}

// Returns the text between two character positions. A reversed range is reduced to an empty one at
// its start, so {7, 2} gives an empty string and {3, -1} does not mean "to the end".
AnsiString TRichEditQVCL::TextRangeGet(CHARRANGE range) {
  if (range.cpMin > range.cpMax) range.cpMax = range.cpMin;
  // Two bytes are reserved for each character, since an ANSI character can be double-byte, and two
  // more for the terminator. The range {0, 5} gets 12 bytes.
  std::vector<char> buffer(static_cast<std::size_t>(range.cpMax - range.cpMin) * 2 + 2);
  TEXTRANGEA r{range, buffer.data()};
  auto n = Perform(EM_GETTEXTRANGE, 0, reinterpret_cast<LPARAM>(&r));
  return AnsiString(buffer.data(), static_cast<std::size_t>(std::max<LRESULT>(n, 0)));
}

// Answers for the loaded library by asking a temporary control. The control is owned by the form,
// so freeing the form frees it too.
TERichEditVersion TRichEditQVCL::RichEditVersionGet() {
  auto* form = new TForm(nullptr);
  auto* edit = new TRichEditQVCL(form);
  edit->SetParent(form);
  TERichEditVersion v = edit->Extensions()->RichEditVersionGet();
  form->Free();
  return v;
}

// ---- extension: construction and settings --------------------------------------------------------------
TRichEditExtensionsQVCL::TRichEditExtensionsQVCL(TCustomRichEdit* owner, void* ownerData, TOwnerChangeEvent ownerChange)
    : TChangeDelayedExtension(owner, ownerData), owner_(owner) {
  FindShortcut = ShortCut('F', {ssCtrl});
  lines_ = new TRichEditTomStrings(this, tomParagraph);
  OwnerChange = ownerChange;
}

// TomObjectsFree still uses lines_ to release its range, so lines_ is deleted after it. The dialog
// and the popup were created without an owner and are deleted here.
TRichEditExtensionsQVCL::~TRichEditExtensionsQVCL() {
  for (auto*& p : paintIntervals_) delete p;
  delete defaultPopup_;
  delete findDialog_;
  TomObjectsFree();
  delete lines_;
}

// Goes through the setters, not the fields, so a changed mode or URL option also reaches the
// window of this control.
void TRichEditExtensionsQVCL::Assign(TPersistent* source) {
  if (auto* s = dynamic_cast<TRichEditExtensionsQVCL*>(source)) {
    OptionsSet(s->options_);
    TextModeSet(s->textMode_);
    UndoLimitSet(s->undoLimit_);
    return;
  }
  TChangeDelayedExtension::Assign(source);
}

// URL detection is switched on in WMCreate, so a change of that option needs a new window. The
// other options are read when they are used and take effect at once.
void TRichEditExtensionsQVCL::OptionsSet(TRichEditExtensionsOptions value) {
  bool urlChanged = value.Contains(reeo_AutoUrlDetect) != options_.Contains(reeo_AutoUrlDetect);
  options_ = value;
  if (urlChanged) RecreateWnd();
}
void TRichEditExtensionsQVCL::AutoUrlDetectSet(bool value) {
  TRichEditExtensionsOptions o = options_;
  if (value) o.Include(reeo_AutoUrlDetect);
  else o.Exclude(reeo_AutoUrlDetect);
  OptionsSet(o);
}

// A rich edit accepts a new text mode only while it holds no text. The window is therefore created
// again, and WMCreate sets the mode while the new one is still empty.
void TRichEditExtensionsQVCL::TextModeSet(TERichEditTextMode value) {
  if (value == textMode_) return;
  textMode_ = value;
  if (!owner_->ComponentState.Contains(csLoading)) owner_->PlainText = value == retm_PlainText;
  RecreateWnd();
}
std::uint32_t TRichEditExtensionsQVCL::RichEditTextModeFlags(TERichEditTextMode mode) {
  return mode == retm_RichText ? TM_RICHTEXT : TM_PLAINTEXT;
}
void TRichEditExtensionsQVCL::RichEditTextModeUpdate() {
  if (owner_->HandleAllocated()) owner_->Perform(EM_SETTEXTMODE, RichEditTextModeFlags(textMode_), 0);
}

// The limit kept is the one the control reports back, which can differ from the requested value.
void TRichEditExtensionsQVCL::UndoLimitSet(std::int32_t value) {
  if (value != undoLimit_) undoLimit_ = static_cast<std::int32_t>(owner_->Perform(EM_SETUNDOLIMIT, static_cast<WPARAM>(value), 0));
}
void TRichEditExtensionsQVCL::UndoClear() {
  if (owner_->HandleAllocated()) owner_->Perform(EM_EMPTYUNDOBUFFER);
}

// The width is held between 0 and 100 pixels. EM_SETRECTNP does not redraw, so the control is
// invalidated separately.
void TRichEditExtensionsQVCL::GutterWidthSet(std::int32_t value) {
  value = std::clamp(value, 0, 100);
  if (value == gutterWidth_) return;
  gutterWidth_ = value;
  GutterUpdate();
  owner_->Invalidate();
}
void TRichEditExtensionsQVCL::GutterUpdate() {
  if (!owner_->HandleAllocated()) return;
  // The gutter is taken off both sides: with a client width of 300 and a gutter of 10, text is
  // laid out from 10 to 290.
  TRect r{gutterWidth_, 0, owner_->ClientRect().Right - gutterWidth_, owner_->ClientRect().Bottom};
  owner_->Perform(EM_SETRECTNP, 0, reinterpret_cast<LPARAM>(&r));
}

void TRichEditExtensionsQVCL::RecreateWnd() { owner_->RecreateWnd(); }

// The interface is fetched once and its reference kept until TomObjectsFree. Reading the window
// handle for it may create the window.
vcl::IRichEditOle* TRichEditExtensionsQVCL::RichEditOleGet() {
  if (!ole_) {
    RichEdit_GetOleInterface(owner_->Handle(), &ole_);
    if (!ole_)
      throw ERichEditExtensionsQVCL(
          Format("Error: Could not obtain IRichEditOle interface from %s.", owner_->Name().c_str()));
  }
  return ole_;
}
ITextDocument* TRichEditExtensionsQVCL::TextDocumentGet() {
  if (!document_) OleCheck(RichEditOleGet()->QueryTextDocument(&document_));
  return document_;
}
ITextRange* TRichEditExtensionsQVCL::TextRangeTempGet() {
  if (!tempRange_) OleCheck(TextDocumentGet()->Range(0, 0, &tempRange_));
  return tempRange_;
}
// Releases the objects derived from the document before the document, and the OLE interface last.
// The pointers are set to null, so a second call does nothing and the getters fetch new objects
// for the next window.
void TRichEditExtensionsQVCL::TomObjectsFree() {
  if (lines_) lines_->RangeFree();
  for (TomUnknown** p : {reinterpret_cast<TomUnknown**>(&tempRange_), reinterpret_cast<TomUnknown**>(&document_),
                         reinterpret_cast<TomUnknown**>(&ole_)})
    if (*p) {
      (*p)->Release();
      *p = nullptr;
    }
}

// Version 3 is recognised by its support for EM_GETSCROLLPOS, which answers non-zero; version 2
// does not know the message and returns 0. The window is created first, since that loads the
// library and sets g_richEditNewer.
TERichEditVersion TRichEditExtensionsQVCL::RichEditVersionGet() {
  owner_->HandleNeeded();
  if (!g_richEditNewer) return rever_1;
  TPoint p{0, 0};
  return owner_->Perform(EM_GETSCROLLPOS, 0, reinterpret_cast<LPARAM>(&p)) != 0 ? rever_3 : rever_2;
}

// ---- text and positions -------------------------------------------------------------------------------
std::int32_t TRichEditExtensionsQVCL::TextLengthChars() {
  GETTEXTLENGTHEX g{GTL_NUMCHARS, 0};
  return static_cast<std::int32_t>(owner_->Perform(EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&g), 0));
}
CHARRANGE TRichEditExtensionsQVCL::TextLengthCharRange() {
  std::int32_t n = TextLengthChars();
  return {n, n};
}
std::int32_t TRichEditExtensionsQVCL::LineCountGet() { return static_cast<std::int32_t>(owner_->Perform(EM_GETLINECOUNT)); }
// A negative line gives -1 here without asking the control, because EM_LINEINDEX would read -1 as
// the line of the caret.
std::int32_t TRichEditExtensionsQVCL::LineStartGet(std::int32_t line) {
  return line < 0 ? -1 : static_cast<std::int32_t>(owner_->Perform(EM_LINEINDEX, static_cast<WPARAM>(line), 0));
}
// A line that does not exist gives an empty range at the end of the text. EM_LINELENGTH takes a
// character position, not a line number, so the line's start is passed to it.
CHARRANGE TRichEditExtensionsQVCL::LineCharRangeGet(std::int32_t line) {
  std::int32_t start = LineStartGet(line);
  if (start < 0) return TextLengthCharRange();
  return {start, start + static_cast<std::int32_t>(owner_->Perform(EM_LINELENGTH, static_cast<WPARAM>(start), 0))};
}
CHARRANGE TRichEditExtensionsQVCL::SelRangeGet() {
  CHARRANGE r{0, 0};
  owner_->Perform(EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&r));
  return r;
}
void TRichEditExtensionsQVCL::SelRangeSet(const CHARRANGE& range) {
  CHARRANGE r = range;
  owner_->Perform(EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&r));
}
// EM_EXGETSEL gives only the ordered bounds. Which end the caret is on comes from the selection
// flags of the text document. The interface is released before the result is checked, so an
// exception does not leak it.
TRSelActive TRichEditExtensionsQVCL::SelActiveGet() {
  CHARRANGE r = SelRangeGet();
  ITextSelection* sel = nullptr;
  OleCheck(TextDocumentGet()->GetSelection(&sel));
  LONG flags = 0;
  HRESULT hr = sel->GetFlags(&flags);
  sel->Release();
  OleCheck(hr);
  return {r.cpMin, r.cpMax, (flags & tomSelStartActive) ? sae_Start : sae_End};
}
// The bounds are set first, and then the active end is compared with the wanted one. The flags are
// written only when the two differ.
void TRichEditExtensionsQVCL::SelActiveSet(const TRSelActive& s) {
  SelRangeSet({s.cpMin, s.cpMax});
  ITextSelection* sel = nullptr;
  OleCheck(TextDocumentGet()->GetSelection(&sel));
  LONG flags = 0;
  HRESULT hr = sel->GetFlags(&flags);
  bool startActive = (flags & tomSelStartActive) != 0;
  if (hr >= 0 && startActive != (s.ActiveEnd == sae_Start))
    hr = sel->SetFlags(s.ActiveEnd == sae_Start ? (flags | tomSelStartActive) : (flags & ~tomSelStartActive));
  sel->Release();
  OleCheck(hr);
}
// With the selection 3 to 7 and its start active, the caret is 3 and the other end 7; with its end
// active they change places. The ordered bounds follow in either case.
TRSelCaret TRichEditExtensionsQVCL::SelCaretGet() {
  TRSelActive s = SelActiveGet();
  bool start = s.ActiveEnd == sae_Start;
  return {start ? s.cpMin : s.cpMax, start ? s.cpMax : s.cpMin, s.cpMin, s.cpMax};
}
// Select all in rich text also takes the final paragraph mark, which the length does not count: 10
// characters need a selection of at least 11. In plain text one is subtracted, so 10 are enough.
// Empty text counts as covered, which disables the menu item.
bool TRichEditExtensionsQVCL::SelCoversAllText() {
  std::int32_t length = TextLengthChars() - (textMode_ == retm_PlainText ? 1 : 0);
  return length <= 0 || length < owner_->SelLength();
}
// Rich edit controls take the address of a point in WParam and the character index in LParam, and
// write the answer into the point.
TPoint TRichEditExtensionsQVCL::CharSelToClientXY(std::int32_t charIndex) {
  TPoint p{0, 0};
  owner_->Perform(EM_POSFROMCHAR, reinterpret_cast<WPARAM>(&p), charIndex);
  return p;
}
// Takes a zero-based column and line. A line that does not exist gives {-1, -1}; the column is not
// checked against the line's length.
TPoint TRichEditExtensionsQVCL::CharXYToClientXY(TPoint columnLine) {
  std::int32_t start = LineStartGet(columnLine.y);
  return start < 0 ? TPoint{-1, -1} : CharSelToClientXY(start + columnLine.x);
}
TPoint TRichEditExtensionsQVCL::ParagraphXYToClientXY(TPoint columnParagraph) {
  std::int32_t start = ParagraphStartGet(columnParagraph.y);
  return start < 0 ? TPoint{-1, -1} : CharSelToClientXY(start + columnParagraph.x);
}
TPoint TRichEditExtensionsQVCL::CaretPosGet() {
  std::int32_t caret = SelCaretGet().Caret;
  auto line = static_cast<std::int32_t>(owner_->Perform(EM_EXLINEFROMCHAR, 0, caret));
  return {caret - LineStartGet(line), line};
}
void TRichEditExtensionsQVCL::CaretPosSet(TPoint columnLine) {
  std::int32_t at = LineStartGet(columnLine.y) + columnLine.x;
  SelRangeSet({at, at});
}
TPoint TRichEditExtensionsQVCL::CaretPosParagraphGet() { return ParagraphXYGet(SelCaretGet().Caret); }
TPoint TRichEditExtensionsQVCL::ScrollPosGet() {
  TPoint p{0, 0};
  owner_->Perform(EM_GETSCROLLPOS, 0, reinterpret_cast<LPARAM>(&p));
  return p;
}
void TRichEditExtensionsQVCL::ScrollPosSet(TPoint p) { owner_->Perform(EM_SETSCROLLPOS, 0, reinterpret_cast<LPARAM>(&p)); }
std::int32_t TRichEditExtensionsQVCL::FirstVisibleLineGet() {
  return static_cast<std::int32_t>(owner_->Perform(EM_GETFIRSTVISIBLELINE));
}
void TRichEditExtensionsQVCL::FirstVisibleLineSet(std::int32_t line) {
  owner_->Perform(EM_LINESCROLL, 0, line - FirstVisibleLineGet());
}
TRRichEditDisplayState TRichEditExtensionsQVCL::DisplayStateGet() {
  return {SelActiveGet(), FirstVisibleLineGet(), ScrollPosGet()};
}
void TRichEditExtensionsQVCL::DisplayStateSet(const TRRichEditDisplayState& state) {
  owner_->Lines()->BeginUpdate();
  try {
    // Setting the selection can scroll the control, so the scroll position is restored after it.
    // EM_SETSCROLLPOS needs version 3; older controls are brought back only to the same first
    // line.
    SelActiveSet(state.Selection);
    if (RichEditVersionGet() >= rever_3) ScrollPosSet(state.ScrollPos);
    else FirstVisibleLineSet(state.FirstVisibleLine);
  } catch (...) {
    owner_->Lines()->EndUpdate();
    throw;
  }
  owner_->Lines()->EndUpdate();
}
// The caller receives its own reference and must release it. The index counts from 0, while
// SetIndex counts from 1. On failure the range is released before the exception is raised.
ITextRange* TRichEditExtensionsQVCL::ParagraphTextRangeGet(int index) {
  ITextRange* r = nullptr;
  OleCheck(TextDocumentGet()->Range(0, 0, &r));
  HRESULT hr = r->SetIndex(tomParagraph, index + 1, 1);
  if (hr < 0) {
    r->Release();
    OleCheck(hr);
  }
  return r;
}

// ---- range replacement ------------------------------------------------------------------------------
AnsiString TRichEditExtensionsQVCL::TextRangeGet(CHARRANGE range) {
  if (auto* edit = dynamic_cast<TRichEditQVCL*>(owner_)) return edit->TextRangeGet(range);
  return {};
}

// Brings a range into the text. With 10 characters, {-5, 3} becomes {0, 3}, {8, 20} becomes {8,
// 10}, {15, 20} becomes {10, 10}, and the reversed {7, 2} becomes {7, 7}.
void TRichEditExtensionsQVCL::TextRangeNormalize(CHARRANGE& range) {
  std::int32_t length = TextLengthChars();
  range.cpMin = std::max(range.cpMin, 0);
  range.cpMax = std::max(range.cpMax, range.cpMin);
  range.cpMax = std::min(range.cpMax, length);
  range.cpMin = std::min(range.cpMin, range.cpMax);
}

// Computes where selection s lies after range r was replaced by newLength characters. Take r as
// {10, 20} and 4 new characters, so delta is -6 and newEnd 14. Behind the range, {25, 30} moves to
// {19, 24}. Running out of its end, {15, 25} becomes {10, 19}. Running into it, {5, 15} becomes
// {5, 14}. Inside it, {12, 18} becomes {12, 14}. Around it, {5, 25} becomes {5, 19}.
void TRichEditExtensionsQVCL::TextRangeAdjustSelection(const CHARRANGE& s, const CHARRANGE& r, CHARRANGE& result,
                                                       std::int32_t newLength) {
  std::int32_t delta = newLength - (r.cpMax - r.cpMin);
  std::int32_t newEnd = r.cpMin + newLength;
  result = s;
  // This test comes first, so a caret exactly where text is inserted moves behind the new text: a
  // caret at 10 with 4 characters inserted at 10 ends at 14. A selection that ends at the
  // insertion point stays as it is.
  if (s.cpMin >= r.cpMax) {
    result = {s.cpMin + delta, s.cpMax + delta};
  } else if (s.cpMax <= r.cpMin) {
    // before the range: unchanged
  } else if (r.cpMin < s.cpMin && s.cpMin < r.cpMax && r.cpMax < s.cpMax) {
    result = {std::max(s.cpMin + delta, r.cpMin), s.cpMax + delta};
  } else if ((s.cpMin < r.cpMin && r.cpMin < s.cpMax && s.cpMax < r.cpMax) ||
             (r.cpMin <= s.cpMin && s.cpMax < r.cpMax) ||
             (s.cpMax == r.cpMax && s.cpMin > r.cpMin)) {
    result = {std::min(s.cpMin, newEnd), std::min(s.cpMax, newEnd)};
  } else {
    // covers the range, or ends at its end and starts at or before its start
    result.cpMax = s.cpMax + delta;
  }
  result.cpMin = std::max(result.cpMin, 0);
  result.cpMax = std::max(result.cpMax, result.cpMin);
}

// Whatever the replacement raises, the change block and the update opened here are closed.
void TRichEditExtensionsQVCL::TextRangeSet(CHARRANGE range, const AnsiString& text) {
  TextRangeNormalize(range);
  // The selection is read before the replacement moves it. The call also fetches the text
  // document, so the update opened below has a document to freeze.
  TRSelActive saved = SelActiveGet();
  bool block = options_.Contains(reeo_TextRangeNoChange);
  bool update = !options_.Contains(reeo_TextRangeNoUpdate);
  if (block) ChangeBlockBegin(cbea_NoEvent);
  try {
    if (update) Update(u_Begin);
    try {
      SelRangeSet(range);
      owner_->Perform(EM_REPLACESEL, options_.Contains(reeo_TextRangeCanUndo) ? 1 : 0,
                      reinterpret_cast<LPARAM>(text.c_str()));
      // After EM_REPLACESEL the caret stands behind the new text, so the distance from the range's
      // start is the inserted length in the control's own positions. The string's size would not
      // do: the newer control stores "\r\n" as one character, so "a\r\nb" takes 3 positions and
      // not 4.
      std::int32_t inserted = SelRangeGet().cpMin - range.cpMin;
      CHARRANGE adjusted;
      TextRangeAdjustSelection({saved.cpMin, saved.cpMax}, range, adjusted, inserted);
      SelActiveSet({adjusted.cpMin, adjusted.cpMax, saved.ActiveEnd});
    } catch (...) {
      if (update) Update(u_End);
      throw;
    }
    if (update) Update(u_End);
  } catch (...) {
    if (block) ChangeBlockEnd();
    throw;
  }
  if (block) ChangeBlockEnd();
}

// Appends at the end of the last line, without starting a new one.
void TRichEditExtensionsQVCL::TextAdd(const AnsiString& text) {
  CHARRANGE last = LineCharRangeGet(LineCountGet() - 1);
  TextRangeSet({last.cpMax, last.cpMax}, text);
}

namespace {
// Runs an addition and the trimming after it as one update, so the untrimmed state need not be
// painted. A limit below 1 means no limit. With a limit of 100 and 103 lines, lle_Start deletes
// the 3 lines from index 0, and otherwise the 3 from index 100 go. Lines here are paragraphs, as
// lines_ counts them.
template <class F>
void WithLineLimit(TRichEditTomStrings* lines, std::int32_t lineLimit, TELineLimitEnd from, F&& add) {
  lines->BeginUpdate();
  try {
    add();
    int count = lines->Count();
    if (lineLimit >= 1 && count > lineLimit) lines->DeleteLines(from == lle_Start ? 0 : lineLimit, count - lineLimit);
  } catch (...) {
    lines->EndUpdate();
    throw;
  }
  lines->EndUpdate();
}
}  // namespace

void TRichEditExtensionsQVCL::TextAdd(const AnsiString& text, std::int32_t lineLimit) {
  WithLineLimit(lines_, lineLimit, lle_Start, [&] { TextAdd(text); });
}

void TRichEditExtensionsQVCL::LineLimitApply(std::int32_t lineLimit, TELineLimitEnd from) {
  WithLineLimit(lines_, lineLimit, from, [] {});
}

// Leaves the text ending in a line break, so the next addition finds an empty last line. Adding
// "b" to "a" gives "a", "b" and an empty line; adding "c" then fills that empty line and opens
// another.
void TRichEditExtensionsQVCL::LinesAdd(const AnsiString& text) {
  CHARRANGE last = LineCharRangeGet(LineCountGet() - 1);
  if (last.cpMax > last.cpMin) TextRangeSet({last.cpMax, last.cpMax}, "\r\n" + text + "\r\n");
  else TextRangeSet({last.cpMin, last.cpMin}, text + "\r\n");
}
void TRichEditExtensionsQVCL::LinesAdd(const AnsiString& text, std::int32_t lineLimit) {
  WithLineLimit(lines_, lineLimit, lle_Start, [&] { LinesAdd(text); });
}

// ---- scrolling -----------------------------------------------------------------------------------------
namespace {
enum { kModeTop, kModeBottom, kModeCentre, kModeCentreAlways };
}

// Scrolls so that a character position becomes visible. A position already inside the client area
// is left alone, except in kModeCentreAlways. Take a client height of 400, a scroll position of 0
// and a point at y 900: kModeTop scrolls to 900, and kModeBottom to 525, which leaves the point 25
// pixels above the bottom edge.
void TRichEditExtensionsQVCL::BringIntoView(std::int32_t position, int mode) {
  TPoint point = CharSelToClientXY(position);
  TRect r = owner_->ClientRect();
  if (mode != kModeCentreAlways && point.x >= r.Left && point.x < r.Right && point.y >= r.Top && point.y < r.Bottom)
    return;
  TPoint scroll = ScrollPosGet();
  switch (mode) {
    case kModeBottom: scroll.y += point.y - (r.Bottom - 25); break;
    case kModeTop: scroll.y += point.y - r.Top; break;
    default: {
      // Centring is used only if at least a client height of text follows the point. With a height
      // of 400 and a point at 900, an end at 2000 gives 900 - 200 = 700. An end at 1000 is too
      // near, so the end itself is placed 25 pixels above the bottom, at 625.
      TPoint end = CharSelToClientXY(TextLengthChars());
      if (point.y + r.Bottom <= end.y) scroll.y += point.y - (r.Top + r.Bottom) / 2;
      else scroll.y += end.y - (r.Bottom - 25);
    }
  }
  ScrollPosSet(scroll);
}

void TRichEditExtensionsQVCL::ScrollTo(TEScrollToLocation location) {
  switch (location) {
    case stl_Caret: owner_->Perform(EM_SCROLLCARET); break;
    case stl_FirstLine: FirstVisibleLineSet(0); break;
    case stl_Bottom: owner_->Perform(EM_SCROLL, SB_BOTTOM, 0); break;
    case stl_SelCaret: BringIntoView(SelCaretGet().Caret, kModeCentreAlways); break;
    case stl_SelStart: BringIntoView(SelRangeGet().cpMin, kModeTop); break;
    case stl_SelEnd: BringIntoView(SelRangeGet().cpMax, kModeBottom); break;
    case stl_LastLine: BringIntoView(TextLengthChars(), kModeBottom); break;
  }
}

// ---- updates and undo ---------------------------------------------------------------------------------
void TRichEditExtensionsQVCL::Update(TEUpdate update) {
  if (update == u_Begin) {
    if (updateCount_++ == 0) UpdateChange(u_Begin);
    return;
  }
  if (updateCount_ < 1) throw ERichEditExtensionsQVCL("Error: Mismatched calls to TRichEditExtensionsQVCL.Update");
  if (--updateCount_ == 0) UpdateChange(u_End);
}

void TRichEditExtensionsQVCL::UpdateChange(TEUpdate update) {
  LONG count = 0;
  if (update == u_Begin) {
    if (document_) OleCheck(document_->Freeze(&count));
    return;
  }
  // The deferral starts before the document is unfrozen, so a paint caused by Unfreeze already
  // meets a running interval and is dropped. A quick series of updates is thereby drawn less
  // often.
  if (paintIntervals_[pi_Defer]) {
    paintIntervals_[pi_Defer]->Start();
  } else {
    paintIntervals_[pi_Defer] = new TPaintInterval(this, pi_Defer, PaintDeferMs);
  }
  if (document_) OleCheck(document_->Unfreeze(&count));
}

// Each operation has its own nesting counter, and an end without a begin raises.
void TRichEditExtensionsQVCL::UndoAction(TEUndoOperation operation, TEUpdate update) {
  std::int32_t& count = undoCounts_[operation];
  if (update == u_Begin) {
    if (count++ == 0) UndoChange(operation, u_Begin);
    return;
  }
  if (count < 1) throw ERichEditExtensionsQVCL("Error: Mismatched calls to TRichEditExtensionsQVCL.UndoAction");
  --count;
  // The two suspensions share the document's one undo state, so undo is switched on again only
  // when both counters are 0. If uo_Suspend ends while uo_SuspendClear is still open, nothing
  // happens until the latter ends. uo_Group is its own partner.
  TEUndoOperation partner = operation == uo_Suspend ? uo_SuspendClear : operation == uo_SuspendClear ? uo_Suspend : uo_Group;
  if (count == 0 && undoCounts_[partner] == 0) UndoChange(operation, u_End);
}

void TRichEditExtensionsQVCL::UndoChange(TEUndoOperation operation, TEUpdate update) {
  LONG done = 0;
  switch (operation) {
    // tomSuspend and tomResume pause the recording and keep the undo history, whereas tomFalse
    // stops it and empties the history until tomTrue starts it again. uo_Group is only counted.
    case uo_Suspend: OleCheck(TextDocumentGet()->Undo(update == u_Begin ? tomSuspend : tomResume, &done)); break;
    case uo_SuspendClear: OleCheck(TextDocumentGet()->Undo(update == u_Begin ? tomFalse : tomTrue, &done)); break;
    case uo_Group: break;
  }
}

// ---- find, links, menus ------------------------------------------------------------------------------
TFindDialog* TRichEditExtensionsQVCL::FindDialogGet() {
  if (!findDialog_) {
    findDialog_ = new TFindDialogRichEdit(nullptr);
    findDialog_->OnClose = Method<&TRichEditExtensionsQVCL::FindDialogEventClose>(this);
    findDialog_->OnFind = Method<&TRichEditExtensionsQVCL::FindDialogEventFind>(this);
    findDialog_->OnShow = Method<&TRichEditExtensionsQVCL::FindDialogEventShow>(this);
    // Places the dialog above the control, with neither coordinate below 0: a control whose client
    // area starts at screen y 100 would give -54, so the dialog goes to 0.
    TPoint p = owner_->ClientToScreen({0, -154});
    findDialog_->Left = std::max(p.x, 0);
    findDialog_->Top = std::max(p.y, 0);
  }
  return findDialog_;
}

// The focus is in the dialog while it is open, and a control with HideSelection would then not
// show the match. The selection is made visible for that time and hidden again on close.
void TRichEditExtensionsQVCL::FindDialogEventShow(TObject*) {
  if (owner_->HideSelection) owner_->Perform(EM_HIDESELECTION, 0, 0);
}
void TRichEditExtensionsQVCL::FindDialogEventClose(TObject*) {
  if (owner_->HideSelection) owner_->Perform(EM_HIDESELECTION, 1, 0);
}

// Searches from the current selection, and FindText itself selects a match. The sign of the count
// gives the direction. A length of 0 means nothing was found, and the dialog is closed before the
// message appears.
void TRichEditExtensionsQVCL::FindDialogEventFind(TObject* sender) {
  auto* dialog = static_cast<TFindDialog*>(sender);
  LONG count = dialog->Options.Contains(frDown) ? tomForward : -tomForward;
  LONG flags = (dialog->Options.Contains(frWholeWord) ? tomMatchWord : 0) |
               (dialog->Options.Contains(frMatchCase) ? tomMatchCase : 0);
  ITextSelection* sel = nullptr;
  OleCheck(TextDocumentGet()->GetSelection(&sel));
  LONG length = 0;
  HRESULT hr = sel->FindText(dialog->FindText, count, flags, &length);
  sel->Release();
  OleCheck(hr);
  if (length == 0) {
    dialog->CloseDialog();
    if (vcl::Application)
      vcl::Application->MessageBox(Format("Text '%s' not found", dialog->FindText.c_str()), "Find", MB_ICONINFORMATION);
  }
}

void TRichEditExtensionsQVCL::LinkExecute(const AnsiString& link) {
  ShellExecuteNoWait(static_cast<HWND>(nullptr), link, "", "", SW_SHOWNORMAL, "");
}
void TRichEditExtensionsQVCL::LinkClick(const CHARRANGE& range) { LinkExecute(TextRangeGet(range)); }

// Remembers the pressed link only for a plain left press. A double click arrives with ssDouble in
// the shift state and is not remembered.
void TRichEditExtensionsQVCL::LinkMouseDown(TMouseButton button, TShiftState shift, int, int, const CHARRANGE& range) {
  if (button == mbLeft && shift == TShiftState{ssLeft}) linkPress_ = range;
}
// A click needs press and release on the same link range, no keys or other buttons held and no
// selection, so dragging over a link to select text does not open it.
void TRichEditExtensionsQVCL::LinkMouseUp(TMouseButton button, TShiftState shift, int, int, const CHARRANGE& range) {
  if (button == mbLeft && shift.Empty() && owner_->SelLength() == 0 && range == linkPress_) LinkClick(range);
}

// A menu assigned to the control takes precedence. The default popup is created once and kept,
// while EditMenuCreate runs on each call.
TPopupMenu* TRichEditExtensionsQVCL::GetPopupMenu(TPopupMenu* menu) {
  if (menu) return menu;
  if (!defaultPopup_) defaultPopup_ = new TPopupMenu(nullptr);
  defaultPopup_->SetName("RichEditPopup");
  TEditMenuItem::EditMenuCreate(&TRichEditMenuItem::Create, owner_, defaultPopup_->Items(),
                                TEditMenuOperations::Range(emo_Cut, emo_Break));
  return defaultPopup_;
}

// ---- messages -------------------------------------------------------------------------------------------
void TRichEditExtensionsQVCL::DefaultHandler(TMessage& message) {
  if (auto* edit = dynamic_cast<TRichEditQVCL*>(owner_)) edit->WndProcFixup(message);
}

void TRichEditExtensionsQVCL::Dispatch(TMessage& m) {
  switch (m.Msg) {
    case WM_CREATE: WMCreate(m); return;
    case WM_DESTROY: WMDestroy(m); return;
    case WM_SIZE: WMSize(m); return;
    case WM_PAINT: WMPaint(m); return;
    case WM_KEYDOWN: WMKeyDown(m); return;
    case WM_LBUTTONUP: WMLButtonUp(m); return;
    case WM_RBUTTONUP: WMRButtonUp(m); return;
    case WM_CONTEXTMENU: WMContextMenu(m); return;
    case EM_EXLINEFROMCHAR: EMExLineFromChar(m); return;
    case EM_EXSETSEL: EMExSetSel(m); return;
    case EM_LINEINDEX: EMLineIndex(m); return;
    case EM_LINELENGTH: EMLineLength(m); return;
    case CN_NOTIFY: CNNotify(m); return;
    default: TChangeDelayedExtension::Dispatch(m);
  }
}

namespace {
// Posted after a window is created: the selection it had before is restored.
constexpr LPARAM kRestoreSelectionTag = 0x5EC;
}

// Applies the settings kept in the extension to the new window, after the default handler has
// dealt with the creation.
void TRichEditExtensionsQVCL::WMCreate(TMessage& m) {
  DefaultHandler(m);
  owner_->Perform(EM_AUTOURLDETECT, options_.Contains(reeo_AutoUrlDetect) ? 1 : 0, 0);
  // The option is set to what the control reports, so it reads as off where detection is not
  // available.
  if (owner_->Perform(EM_GETAUTOURLDETECT)) options_.Include(reeo_AutoUrlDetect);
  else options_.Exclude(reeo_AutoUrlDetect);
  RichEditTextModeUpdate();
  // A new window starts with the selection {0, 0}, so only another one needs restoring. The
  // message is posted, not sent, and is therefore handled after the creation has finished.
  if (!(savedSelection_ == CHARRANGE{0, 0})) {
    CHARRANGE* saved = &savedSelection_;
    PostMessageA(owner_->Handle(), EM_EXSETSEL, kRestoreSelectionTag, reinterpret_cast<LPARAM>(saved));
  }
  undoLimit_ = static_cast<std::int32_t>(owner_->Perform(EM_SETUNDOLIMIT, static_cast<WPARAM>(undoLimit_), 0));
}

// Both the tag and the address must match for the message to be taken as the posted one; other
// EM_EXSETSEL messages pass through. The saved range is copied and cleared first, so it is applied
// once, and WParam is set to the 0 the control expects.
void TRichEditExtensionsQVCL::EMExSetSel(TMessage& m) {
  if (m.WParam == kRestoreSelectionTag && m.LParam == reinterpret_cast<LPARAM>(&savedSelection_)) {
    CHARRANGE r = savedSelection_;
    savedSelection_ = {0, 0};
    m.WParam = 0;
    m.LParam = reinterpret_cast<LPARAM>(&r);
    DefaultHandler(m);
    return;
  }
  DefaultHandler(m);
}

// The selection is read while the window can still answer, for WMCreate of the next window. The
// interfaces are released before the window goes, and again afterwards in case a getter fetched
// them during the destruction.
void TRichEditExtensionsQVCL::WMDestroy(TMessage& m) {
  savedSelection_ = SelRangeGet();
  TomObjectsFree();
  ChangeDelayedForceOpt({co_CancelOnDestroy});
  DefaultHandler(m);
  TomObjectsFree();
}

void TRichEditExtensionsQVCL::WMSize(TMessage& m) {
  GutterUpdate();
  owner_->Invalidate();
  DefaultHandler(m);
}

// During an update the first paint starts the force interval and is dropped, and later ones are
// dropped until it expires, so a long update still shows progress. After the update the defer
// interval must expire too. Then both intervals are deleted and painting is unrestricted.
bool TRichEditExtensionsQVCL::PaintBlocked() {
  if (updateCount_ > 0) {
    if (!paintIntervals_[pi_Force]) {
      paintIntervals_[pi_Force] = new TPaintInterval(this, pi_Force, PaintForceMs);
      return true;
    }
    return !paintIntervals_[pi_Force]->ExpiredGet();
  }
  if (paintIntervals_[pi_Defer] && !paintIntervals_[pi_Defer]->ExpiredGet()) return true;
  for (auto*& p : paintIntervals_) delete p;
  return false;
}

// A dropped paint leaves the window to be painted when painting is allowed again.
void TRichEditExtensionsQVCL::WMPaint(TMessage& m) {
  if (PaintBlocked()) return;
  DefaultHandler(m);
}

void TRichEditExtensionsQVCL::WMKeyDown(TMessage& m) {
  DefaultHandler(m);
  if (ShortcutMatch(FindShortcut, m)) FindDialogGet()->Execute();
}

// The link notification for the release arrives while the default handler runs, and LinkMouseUp
// compares it with linkPress_. Clearing the range earlier would lose the click.
void TRichEditExtensionsQVCL::WMLButtonUp(TMessage& m) {
  DefaultHandler(m);
  linkPress_ = {0, 0};
}

void TRichEditExtensionsQVCL::WMRButtonUp(TMessage& m) {
  contextMenuCount_ = 0;
  DefaultHandler(m);
  contextMenuCount_ = 0;
}

// One right click opens one menu, although the newer control asks twice.
void TRichEditExtensionsQVCL::WMContextMenu(TMessage& m) {
  if (contextMenuCount_ != 0 && g_richEditNewer) {
    ++contextMenuCount_;
    return;
  }
  ++contextMenuCount_;
  DefaultHandler(m);
}

void TRichEditExtensionsQVCL::EMExLineFromChar(TMessage& m) {
  DefaultHandler(m);
  if (textMode_ == retm_PlainText && static_cast<std::int32_t>(m.LParam) == TextLengthChars()) m.Result = LineCountGet() - 1;
}

// The line index -1 asks for the caret's line. If the selection reaches the end of a plain text,
// the last line is asked for by number instead, and WParam is put back afterwards so the sender
// finds its message unchanged.
void TRichEditExtensionsQVCL::EMLineIndex(TMessage& m) {
  if (textMode_ == retm_PlainText && static_cast<LONG>(m.WParam) == -1 && LineCountGet() >= 1 &&
      SelRangeGet().cpMax >= TextLengthChars()) {
    m.WParam = static_cast<WPARAM>(LineCountGet() - 1);
    DefaultHandler(m);
    m.WParam = static_cast<WPARAM>(-1);
    return;
  }
  DefaultHandler(m);
}

// At the end of a plain text, a non-zero length is corrected to 0 if the last line is in fact
// empty. LineCharRangeGet, and through it LinesAdd, depends on this to recognise an empty last
// line.
void TRichEditExtensionsQVCL::EMLineLength(TMessage& m) {
  DefaultHandler(m);
  if (textMode_ != retm_PlainText || static_cast<std::int32_t>(m.WParam) != TextLengthChars()) return;
  std::int32_t last = LineCountGet() - 1;
  if (m.Result != 0 && last > 0 && owner_->Lines()->Count() > last && owner_->Lines()->Strings(last).empty())
    m.Result = 0;
}

// Turns the mouse message inside an EN_LINK notification into the link methods, with the range of
// the link. These notifications are not passed on to the default handler; others are.
void TRichEditExtensionsQVCL::CNNotify(TMessage& m) {
  auto* link = reinterpret_cast<vcl::ENLINK*>(m.LParam);
  if (!link || link->nmhdr.code != EN_LINK) {
    DefaultHandler(m);
    return;
  }
  int x = LParamX(link->lParam), y = LParamY(link->lParam);
  TShiftState shift = MouseShiftState(link->wParam);
  switch (link->msg) {
    case WM_MOUSEMOVE: LinkMouseMove(shift, x, y, link->chrg); break;
    case WM_LBUTTONDOWN: LinkMouseDown(mbLeft, shift, x, y, link->chrg); break;
    case WM_LBUTTONUP: LinkMouseUp(mbLeft, shift, x, y, link->chrg); break;
    case WM_LBUTTONDBLCLK: LinkMouseDown(mbLeft, shift + TShiftState{ssDouble}, x, y, link->chrg); break;
    case WM_RBUTTONDOWN: LinkMouseDown(mbRight, shift, x, y, link->chrg); break;
    case WM_RBUTTONUP: LinkMouseUp(mbRight, shift, x, y, link->chrg); break;
    case WM_RBUTTONDBLCLK: LinkMouseDown(mbRight, shift + TShiftState{ssDouble}, x, y, link->chrg); break;
    default: break;
  }
}

// ---- menu items ------------------------------------------------------------------------------------------
void TRichEditMenuItem::Click() {
  if (Operation() == emo_Redo && Edit()) {
    TMenuItemRetainPopup::Click();
    Edit()->Perform(EM_REDO);
    return;
  }
  TEditMenuItem::Click();
}

// The inherited state stands for other kinds of edit control and for other operations. Paste and
// redo ask the control itself and also require that it is not read-only.
bool TRichEditMenuItem::EnableState() {
  bool state = TEditMenuItem::EnableState();
  auto* rich = dynamic_cast<TRichEditQVCL*>(Edit());
  if (!rich || !rich->Extensions()) return state;
  switch (Operation()) {
    case emo_Paste: return Edit()->Perform(EM_CANPASTE) != 0 && !Edit()->ReadOnly();
    case emo_Redo: return Edit()->Perform(EM_CANREDO) != 0 && !Edit()->ReadOnly();
    case emo_SelectAll: return !rich->Extensions()->SelCoversAllText();
    default: return state;
  }
}

// ---- paragraph lines -----------------------------------------------------------------------------------
namespace {
// The largest LONG. The text object model limits positions to the story, so this means its end
// without asking for the length.
constexpr LONG kStoryEnd = 2147483647;
}

TRichEditTomStrings::~TRichEditTomStrings() { RangeFree(); }

// Returns the one range that the methods here share. Any call that uses it, even reading the
// count, moves it, so a caller must position it after such calls and not before.
ITextRange* TRichEditTomStrings::Range() {
  if (!range_) OleCheck(owner_->TextDocumentGet()->Range(0, 0, &range_));
  return range_;
}
void TRichEditTomStrings::RangeFree() {
  if (range_) range_->Release();
  range_ = nullptr;
}

// The option is read only at the outermost level. Nested edits and the matching EditEnd calls then
// use the same answer even if the option changes in between, which keeps the undo counters paired.
void TRichEditTomStrings::EditBegin() {
  if (editCount_ == 0) undoAllowed_ = owner_->Options().Contains(reeo_ParagraphTextCanUndo);
  ++editCount_;
  if (!undoAllowed_) owner_->UndoAction(uo_SuspendClear, u_Begin);
}
void TRichEditTomStrings::EditEnd() {
  --editCount_;
  if (!undoAllowed_) owner_->UndoAction(uo_SuspendClear, u_End);
}
template <class F>
void TRichEditTomStrings::Edit(F&& f) {
  EditBegin();
  try {
    f();
  } catch (...) {
    EditEnd();
    throw;
  }
  EditEnd();
}

// Moves the end back over at most one '\r', so "abc\r" becomes "abc", while text without a mark
// stays whole.
void TRichEditTomStrings::TrimMark(ITextRange* r) { OleCheck(r->MoveEndWhile(kMarks, -1, nullptr)); }

// Takes the index of the last paragraph as the count, less one if that paragraph is empty. "a\rb"
// and "a\rb\r" both count 2, the second with lastEmpty set, and empty text counts 0. Adding text
// uses lastEmpty to decide whether a mark must come first.
int TRichEditTomStrings::CountGet(bool& lastEmpty) {
  ITextRange* r = Range();
  OleCheck(r->SetRange(kStoryEnd, kStoryEnd));
  OleCheck(r->Expand(unit_, nullptr));
  LONG count = 0;
  OleCheck(r->GetIndex(unit_, &count));
  lastEmpty = false;
  if (Start(r) + 1 >= End(r)) {
    LONG ch = 0;
    OleCheck(r->GetChar(&ch));
    if (ch == '\r' || (ch == 0 && Start(r) == End(r))) {
      --count;
      lastEmpty = true;
    }
  }
  return count;
}

int TRichEditTomStrings::GetCount() {
  bool lastEmpty;
  return CountGet(lastEmpty);
}

// Places the shared range on a paragraph; negative indexes count from the end, -1 being the last.
// It returns 0 or 1 for a paragraph found by a positive or negative index, and 4 for one before
// the start. Past the end it returns 2 if the last paragraph is empty and 3 if it holds text; the
// range is then at the end of the story, ready for appending.
int TRichEditTomStrings::Position(int index, TEPositionMode mode) {
  bool lastEmpty;
  int count = CountGet(lastEmpty);
  int offset = index >= 0 ? 1 : 0;
  int code = index >= 0 ? 3 : 4;
  if (lastEmpty) {
    // The uncounted empty paragraph is still the last one for SetIndex, so a negative index steps
    // over it. For "a\rb\r" the index -1 becomes -2 and finds "b".
    if (index >= 0) code = 2;
    else offset = -1;
  }
  ITextRange* r = Range();
  if (index < -count || index >= count) {
    if (index >= 0) OleCheck(r->SetRange(kStoryEnd, kStoryEnd));
    else OleCheck(r->SetRange(0, 0));
    return code;
  }
  code = index >= 0 ? 0 : 1;
  OleCheck(r->SetIndex(unit_, index + offset, mode == pm_Start ? 0 : 1));
  if (mode == pm_WithoutMark) TrimMark(r);
  if (mode == pm_End) OleCheck(r->Collapse(0));
  return code;
}

AnsiString TRichEditTomStrings::Get(int index) {
  ITextRange* r = Range();
  AnsiString text;
  if (owner_->TextMode() == retm_RichText) {
    OleCheck(r->SetIndex(unit_, index + 1, 1));
    TrimMark(r);
  } else {
    int code = Position(index, pm_WithoutMark);
    if (code != 0 && (index < 0 || index > Count())) Error(SListIndexError, index);
  }
  OleCheck(r->GetText(&text));
  return text;
}

AnsiString TRichEditTomStrings::GetTextStr() {
  ITextRange* r = Range();
  AnsiString text;
  if (owner_->TextMode() == retm_RichText) {
    OleCheck(r->SetRange(0, 0));
    OleCheck(r->Expand(tomStory, nullptr));
    TrimMark(r);
  } else {
    bool lastEmpty;
    int count = CountGet(lastEmpty);
    if (!lastEmpty) {
      OleCheck(r->SetRange(0, 0));
      OleCheck(r->Expand(tomStory, nullptr));
      TrimMark(r);
    } else if (count >= 1) {
      // The range runs from 0 to the end of the last counted paragraph, so its mark is included
      // and "a\rb\r" keeps its trailing break.
      Position(count - 1, pm_End);
      OleCheck(r->SetStart(0));
    } else {
      OleCheck(r->SetRange(0, 0));
      OleCheck(r->Expand(tomStory, nullptr));
      OleCheck(r->MoveEnd(tomCharacter, -1, nullptr));
    }
  }
  OleCheck(r->GetText(&text));
  return text;
}

// The item's text is replaced and its paragraph mark kept, so the lines stay as many.
void TRichEditTomStrings::Put(int index, const AnsiString& s) {
  Edit([&] {
    ITextRange* r = Range();
    OleCheck(r->SetIndex(unit_, index + 1, 1));
    TrimMark(r);
    OleCheck(r->SetText(s));
  });
}

// The replacement runs inside Edit, so unless reeo_ParagraphTextCanUndo is set the undo history is
// emptied along with it.
void TRichEditTomStrings::SetTextStr(const AnsiString& s) {
  Edit([&] {
    ITextRange* r = Range();
    OleCheck(r->SetRange(0, 0));
    OleCheck(r->Expand(tomStory, nullptr));
    OleCheck(r->SetText(s));
  });
}

void TRichEditTomStrings::Clear() { SetTextStr(""); }

// The range includes the paragraph mark, so the line itself disappears and not only its text.
void TRichEditTomStrings::Delete(int index) {
  Edit([&] {
    ITextRange* r = Range();
    OleCheck(r->SetIndex(unit_, index + 1, 1));
    OleCheck(r->SetText(""));
  });
}

void TRichEditTomStrings::Insert(int index, const AnsiString& s) {
  Edit([&] {
    // The check comes before Position because Count moves the shared range. An index equal to the
    // count is allowed and appends.
    if (index < 0 || index > Count()) Error(SListIndexError, index);
    int code = Position(index, pm_Start);
    // Code 3 means the last paragraph holds text without a counted break after it, so a mark is
    // put in front: appending "c" to "a\rb" inserts "\rc\r". In the other cases the text goes in
    // as "c\r".
    AnsiString text = (code == 3 ? "\r" : "") + s + "\r";
    OleCheck(Range()->SetText(text));
  });
}

void TRichEditTomStrings::AddStrings(TStrings* strings) {
  Edit([&] {
    // The source is read before the shared range is positioned, so reading it cannot disturb the
    // place of insertion. An empty source leaves the text alone; the return leaves only the
    // lambda, and Edit still closes.
    AnsiString text = TStringsAccess::GetTextStr(strings);
    if (text.empty()) return;
    bool lastEmpty;
    CountGet(lastEmpty);
    ITextRange* r = Range();
    OleCheck(r->SetRange(kStoryEnd, kStoryEnd));
    OleCheck(r->SetText((lastEmpty ? "" : "\r") + text));
  });
}

void TRichEditTomStrings::DeleteLines(int index, int count) {
  if (count <= 0) return;
  Edit([&] {
    ITextRange* r = Range();
    OleCheck(r->SetIndex(unit_, index + 1, 1));
    // SetIndex already covers one paragraph, so the end moves by one less than the count: index 2
    // with count 3 covers the third to fifth paragraphs. The deletion goes through TextRangeSet,
    // which also adjusts the user's selection.
    if (count > 1) OleCheck(r->MoveEnd(unit_, count - 1, nullptr));
    owner_->TextRangeSet({Start(r), End(r)}, "");
  });
}

void TRichEditTomStrings::SetUpdateState(bool updating) {
  owner_->TextDocumentGet();  // so the update freezes the document
  owner_->Update(updating ? u_Begin : u_End);
}

// Returns -1 for a paragraph that does not exist. Empty text counts 0 paragraphs, yet index 0
// gives position 0 there, so a caret position can still be computed.
int TRichEditTomStrings::ParagraphStartGet(int index) {
  int code = Position(index, pm_WithMark);
  if (code == 0 || code == 1) return Start(Range());
  if (index == 0 && owner_->TextLengthChars() == 0) return 0;
  return -1;
}

// An index outside the paragraphs raises nothing: past the end it gives an empty range at the end
// of the text, and before the start {0, 0}.
CHARRANGE TRichEditTomStrings::ParagraphCharRangeGet(int index) {
  Position(index, pm_WithMark);
  return {Start(Range()), End(Range())};
}

// Returns column and paragraph, both from 0; GetIndex counts from 1. Negative positions are
// treated as 0.
TPoint TRichEditTomStrings::ParagraphXYGet(std::int32_t charIndex) {
  charIndex = std::max(charIndex, 0);
  ITextRange* r = Range();
  OleCheck(r->SetRange(charIndex, charIndex));
  OleCheck(r->Expand(unit_, nullptr));
  LONG item = 0;
  OleCheck(r->GetIndex(unit_, &item));
  return {charIndex - Start(r), item - 1};
}

// ---- header control -------------------------------------------------------------------------------------
void THeaderControlQVCL::CreateWnd() {
  THeaderControl::CreateWnd();
  if (bitmapMarginPending_) {
    bitmapMargin_ = static_cast<int>(Perform(HDM_GETBITMAPMARGIN, 0, 0));
    if (bitmapMargin_ < 1) bitmapMargin_ = 3 * GetSystemMetrics(SM_CXEDGE);
    bitmapMarginPending_ = false;
  }
  Perform(HDM_SETBITMAPMARGIN, static_cast<WPARAM>(bitmapMargin_), 0);
}

void THeaderControlQVCL::BitmapMarginSet(int value) {
  if (value == bitmapMargin_) return;
  bitmapMarginPending_ = false;
  bitmapMargin_ = value;
  RecreateWnd();
}

// The notification request lets Notification clear the pointer when the menu is freed before this
// control.
void THeaderControlQVCL::DropdownMenuSet(TPopupMenu* menu) {
  dropdownMenu_ = menu;
  if (menu) menu->FreeNotification(this);
}
void THeaderControlQVCL::Notification(TComponent* component, TOperation operation) {
  THeaderControl::Notification(component, operation);
  if (operation == opRemove && component == dropdownMenu_) dropdownMenu_ = nullptr;
}

// Returns null for a point that is on no section, since the hit test then answers with a negative
// index.
THeaderSection* THeaderControlQVCL::SectionAtPoint(TPoint p) {
  HDHITTESTINFO info{p, 0, -1};
  auto i = static_cast<int>(Perform(HDM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)));
  return i >= 0 && i < Sections()->Count() ? Sections()->Items(i) : nullptr;
}

void THeaderControlQVCL::SectionClick(THeaderSection* section) {
  THeaderControl::SectionClick(section);
  DoSectionDropdown(section);
}

void THeaderControlQVCL::DoSectionDropdown(THeaderSection* section) {
  TPopupMenu* menu = dropdownMenu_;
  if (OnSectionDropdownMenu) OnSectionDropdownMenu(this, section, menu);
  if (!menu) return;
  int oldWidth = section->Width();
  // A section of width 40 that prefers 90 is shown at 90 while the menu is open and then goes back
  // to 40; Popup returns only once the menu has closed. An owner-drawn section prefers -1 and is
  // therefore not widened.
  bool widened = DropdownAutoWidth && SectionWidthPreferred(section) > oldWidth;
  if (widened) SectionWidthAutoSize(section);
  DropdownOnSection(menu, section);
  if (widened) section->SetWidth(oldWidth);
}

void THeaderControlQVCL::DropdownOnSection(TPopupMenu* menu, THeaderSection* section) {
  dropdownSection_ = section;
  TPoint at = ClientToScreen({section->Left(), Height()});
  if (auto* sectionMenu = dynamic_cast<THeaderSectionPopupMenu*>(menu)) sectionMenu->DropdownOnSection(at, this, section);
  else menu->Popup(at.x, at.y);
}

void THeaderSectionPopupMenu::DropdownOnSection(TPoint point, THeaderControl* headerControl, THeaderSection* section) {
  // When the menu moves to another header control, the notification from the former one is
  // cancelled, as it is no longer referred to.
  if (headerControl_ && headerControl_ != headerControl) headerControl_->RemoveFreeNotification(this);
  headerControl_ = headerControl;
  section_ = section;
  // The sections die with their control; neither is kept past it.
  if (headerControl_) headerControl_->FreeNotification(this);
  Popup(point.x, point.y);
}

void THeaderSectionPopupMenu::Notification(TComponent* component, TOperation operation) {
  TPopupMenu::Notification(component, operation);
  if (operation == opRemove && component == headerControl_) {
    headerControl_ = nullptr;
    section_ = nullptr;
  }
}

bool THeaderControlQVCL::DoSectionDragBegin(int index) {
  bool allow = true;
  if (index >= 0 && OnSectionDragBegin) OnSectionDragBegin(this, Sections()->Items(index), allow);
  return allow;
}

// The text is measured with "xx" added as padding, and an image adds its width and a margin on
// each side. Padded text of 62 pixels, an image of 16 and a margin of 6 give 90. Owner-drawn
// sections return -1, because their content cannot be measured here.
int THeaderControlQVCL::SectionWidthPreferred(THeaderSection* section) {
  if (section->Style == hsOwnerDraw) return -1;
  int width = section->Text.empty() ? 0 : TextWidth(section->Text + "xx");
  TCustomImageList* images = Images();
  if (images && section->ImageIndex >= 0 && section->ImageIndex < images->Count())
    width += images->Width() + 2 * bitmapMargin_;
  return width;
}

// Offers the text as a hint only if it is cut off, either by the section's width or by the right
// edge of the control.
void THeaderControlQVCL::SectionHint(THeaderSection* section, THintInfo& hintInfo) {
  if (section->Text.empty()) return;
  int preferred = SectionWidthPreferred(section);
  if (preferred <= section->Width() && section->Left() + preferred <= ClientRect().Right) return;
  hintInfo.HintStr = section->Text;
  hintInfo.HintPos = ClientToScreen({section->Left(), Height()});
  hintInfo.ReshowTimeout = 1000;
}
void THeaderControlQVCL::SectionWidthAutoSize(THeaderSection* section) {
  int w = SectionWidthPreferred(section);
  if (w >= 0) section->SetWidth(w);
}
void THeaderControlQVCL::SectionsWidthAutoSize() {
  Sections()->BeginUpdate();
  for (int i = 0; i < Sections()->Count(); ++i) SectionWidthAutoSize(Sections()->Items(i));
  Sections()->EndUpdate();
}

// Adds up what the minimum widths need beyond a common width w: for w 50 and minimums of 30, 70
// and 60 it is 20 + 10 = 30. MaxWidthsMarginSum does the reverse for maximums below w.
int THeaderControlQVCL::MinWidthsMarginSum(int w) {
  int sum = 0;
  for (int i = 0; i < Sections()->Count(); ++i)
    if (Sections()->Items(i)->MinWidth > w) sum += Sections()->Items(i)->MinWidth - w;
  return sum;
}
int THeaderControlQVCL::MaxWidthsMarginSum(int w) {
  int sum = 0;
  for (int i = 0; i < Sections()->Count(); ++i)
    if (Sections()->Items(i)->MaxWidth < w) sum += w - Sections()->Items(i)->MaxWidth;
  return sum;
}
// Gives the width to be shared out if sections are limited to w. What narrower sections leave
// unused is added, and what minimum widths take beyond w is subtracted. For a client width of 300,
// section widths of 200, 150 and 40 and w 100, the third leaves 60, so the result is 360.
int THeaderControlQVCL::AvailableWidth(int w) {
  int available = ClientRect().Right;
  for (int i = 0; i < Sections()->Count(); ++i) {
    THeaderSection* s = Sections()->Items(i);
    if (w < s->MinWidth) available -= s->MinWidth - w;
    if (s->Width() < w) available += w - s->Width();
    if (s->Width() >= w && w > s->MaxWidth) available += w - s->MaxWidth;
  }
  return available;
}

// The common width is refined until it holds still; it also stops when a value comes
// round again or falls below 1, which happens when the minimum widths together do
// not fit (the width would fall by the same amount for ever). No section goes below
// its MinWidth.
void THeaderControlQVCL::SectionsWidthFitClient() {
  int count = Sections()->Count();
  if (count < 1) return;
  Sections()->BeginUpdate();
  SectionsWidthAutoSize();
  int client = ClientRect().Right;
  if (Sections()->Items(count - 1)->Right() > client) {
    // With a client width of 300 and sections of 200, 150 and 40, the common width goes 100, 120,
    // 126, 128, 129 and holds at 129. The first two sections are cut to 129, the third keeps 40,
    // and the total of 298 fits.
    int w = client / count;
    std::vector<int> seen{w};
    for (;;) {
      int next = AvailableWidth(w) / count;
      if (next == w || next < 1 || std::find(seen.begin(), seen.end(), next) != seen.end()) break;
      seen.push_back(next);
      w = next;
    }
    w = std::max(w, 1);
    for (int i = 0; i < count; ++i)
      if (Sections()->Items(i)->Width() > w) Sections()->Items(i)->SetWidth(w);
  }
  Sections()->EndUpdate();
}

void THeaderControlQVCL::Dispatch(TMessage& message) {
  if (message.Msg == CM_HINTSHOW) {
    auto* info = reinterpret_cast<THintInfo*>(message.LParam);
    // The hint data is filled in before the inherited dispatch, so that handling already sees the
    // section's text and position.
    if (THeaderSection* section = info ? SectionAtPoint(info->CursorPos) : nullptr) SectionHint(section, *info);
    THeaderControl::Dispatch(message);
    return;
  }
  auto* n = message.Msg == CN_NOTIFY ? reinterpret_cast<NMHEADERA*>(message.LParam) : nullptr;
  if (n) {
    switch (n->hdr.code) {
      case HDN_BEGINDRAG:
        // A result of 1 refuses the drag. The refusal is remembered until the mouse capture is
        // released, so the event handler is not asked again during the same mouse action.
        if (dragRefused_ || !DoSectionDragBegin(n->iItem)) {
          dragRefused_ = true;
          message.Result = 1;
          return;
        }
        break;
      case HDN_BEGINTRACK:
        if (n->iItem >= 0 && n->iItem < Sections()->Count()) {
          THeaderSection* s = Sections()->Items(n->iItem);
          // Equal minimum and maximum widths mean a fixed section, so dragging its divider is
          // refused.
          if (s->MinWidth == s->MaxWidth) {
            message.Result = 1;
            return;
          }
        }
        break;
      default: break;
    }
  }
  THeaderControl::Dispatch(message);
  if (!n) return;
  // HDN_ENDDRAG arrives before the control has put the section in its new place. The sections are
  // therefore refreshed later, by the empty update pair when the capture is released.
  if (n->hdr.code == HDN_ENDDRAG) dragEnded_ = true;
  if (n->hdr.code == NM_RELEASEDCAPTURE) {
    dragRefused_ = false;
    if (dragEnded_) {
      dragEnded_ = false;
      Sections()->BeginUpdate();
      Sections()->EndUpdate();
    }
  }
}

void RegisterOnPage(const AnsiString& page) {
  vcl::RegisterComponents(page, {"TTabControlQVCL", "THeaderControlQVCL", "THeaderSectionPopupMenu", "TTreeViewQVCL",
                                 "TPageControlQVCL", "TRichEditQVCL", "TDateTimePickerQVCL"});
}

}  // namespace QComCtrl
}  // namespace qvcl
