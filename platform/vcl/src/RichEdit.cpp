/*
 * Puts a rich edit control on top of a plain text view. Window messages reach DefWndProc, which
 * turns them into calls on RichEditView; the text object model classes and the line list work on
 * that same view and its document. All of them count in story characters, where each paragraph
 * ends in one mark, and edits by position go through Replace. While the document is frozen the
 * selection lives outside the view, so code here asks Selection() for it and must settle it before
 * using the view's own cursor. The object model classes hold the view weakly and can outlive it.
 */
#include <vcl/ComCtrls.h>
#include "qt_text.h"

#include <platform/kernel.h>

#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QSyntaxHighlighter>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QPlainTextEdit>

#include <strings.h>

#include <algorithm>
#include <optional>
#include <cstring>

namespace vcl {

namespace {

// Text given to the control: CR LF, CR or LF each make one paragraph mark.
::QString ToDocument(const AnsiString& s) {
  ::QString q = Q(s);
  // CR LF goes first: if lone CRs were turned first, each pair would become two paragraph marks.
  // "a\r\nb" ends up as three characters, "a\nb".
  q.replace("\r\n", "\n");
  q.replace('\r', '\n');
  return q;
}
// Story text: a paragraph mark reads as CR.
AnsiString FromStory(::QString q) {
  // Qt's selectedText() gives U+2029 for a paragraph break and U+2028 for a line break inside a
  // paragraph. Both become one CR, so the length in story characters does not change.
  q.replace(::QChar::ParagraphSeparator, '\r');
  q.replace(::QChar::LineSeparator, '\r');
  return A(q);
}
}  // namespace

// The window of a rich edit: a text view (laid out line by line, so long logs stay
// cheap to append to and trim) whose view reports detected links to its control.
class RichEditView : public ::QPlainTextEdit {
 public:
  RichEditView(TCustomRichEdit* control, ::QWidget* parent) : ::QPlainTextEdit(parent), control_(control) {
    setUndoRedoEnabled(true);
  }
  // Read by LinkAt and RichEditLinksGet at each call. Changing it does not redraw anything, so
  // ScanLinks or ClearLinks has to follow.
  bool autoUrl = false;
  void MarginsSet(int left, int right) { setViewportMargins(left, 0, right, 0); }
  // The view scrolls by lines; scroll positions are given in pixels.
  int LineHeight() const { return std::max(1, fontMetrics().lineSpacing()); }

  // The count includes the final paragraph mark: an empty document has length 1, and "ab" has
  // length 3 with caret positions 0 to 2.
  LONG StoryLength() const { return static_cast<LONG>(document()->characterCount()); }

  // While the document is frozen the selection is kept aside and given to the view once, when
  // it thaws: every selection the view takes costs it the layout of the lines between its top
  // and the caret, so a bulk edit that moves the selection back and forth would lay out the
  // same lines again after each step. The kept cursor follows edits as the view's own does.
  ::QTextCursor Selection() const { return held_ ? *held_ : textCursor(); }
  // Callers change a copy of the cursor and hand it back here. Calling setTextCursor directly
  // while frozen would leave an older kept selection to overwrite the new one at the thaw.
  void SelectionSet(const ::QTextCursor& c) {
    if (frozen_ > 0) held_ = c;
    else setTextCursor(c);
  }
  // Gives the view a selection kept aside, before anything that works on the view's own.
  // A selection the view has already (it followed the edits) is not given again: the view would
  // scroll to its caret, and a reader who scrolled away from the caret would be taken back.
  void SelectionSettle() {
    if (!held_) return;
    ::QTextCursor c = *held_;
    // Emptied before the view is touched, so a handler run by the cursor change sees the view's
    // own selection through Selection(), not the old kept one.
    held_.reset();
    const ::QTextCursor own = textCursor();
    if (c.position() == own.position() && c.anchor() == own.anchor()) return;
    setTextCursor(c);
  }
  // Calls nest. Only the outermost one turns painting off, and the answer is the new depth.
  int Freeze() {
    if (frozen_++ == 0) viewport()->setUpdatesEnabled(false);
    return frozen_;
  }
  int Unfreeze() {
    if (frozen_ > 0 && --frozen_ == 0) {
      // The selection is given back while painting is still off, so the scroll it may cause and
      // the edits made before it show up in one repaint. A call without a matching Freeze changes
      // nothing and answers 0.
      SelectionSettle();
      viewport()->setUpdatesEnabled(true);
      viewport()->update();
    }
    return frozen_;
  }
  // Limits a position to where a caret can stand, which is at most just before the final mark. The
  // story is never shorter than 1, so the upper bound is never below 0.
  LONG Clamp(LONG cp) const { return std::clamp<LONG>(cp, 0, StoryLength() - 1); }

  // A read-only text keeps the caret keys to its start and end: Qt's read-only view ignores them.
  void keyPressEvent(::QKeyEvent* e) override {
    // The modifiers must be Control alone; with Shift held as well the key goes on to Qt.
    if (isReadOnly() && e->modifiers() == Qt::ControlModifier && (e->key() == Qt::Key_Home || e->key() == Qt::Key_End)) {
      // moveCursor starts from the view's own cursor, so a kept selection has to be in place
      // first, or it would undo the move at the thaw.
      SelectionSettle();
      const bool end = e->key() == Qt::Key_End;
      moveCursor(end ? ::QTextCursor::End : ::QTextCursor::Start);
      // The bar is set as well, so the view goes to its end stop even when the caret is already
      // there and has no way to go.
      verticalScrollBar()->setValue(end ? verticalScrollBar()->maximum() : verticalScrollBar()->minimum());
      e->accept();
      return;
    }
    ::QPlainTextEdit::keyPressEvent(e);
  }

  // Answers the text of [a, b) with CR for each mark. Ends outside the story are cut to it, and b
  // below a gives an empty string.
  AnsiString StoryText(LONG a, LONG b) const {
    LONG len = StoryLength();
    a = std::clamp<LONG>(a, 0, len);
    b = std::clamp<LONG>(b, a, len);
    AnsiString s;
    if (std::min(b, len - 1) > a) {
      ::QTextCursor c(document());
      c.setPosition(a);
      // A cursor cannot select the final mark, so the selection stops before it and the CR is
      // added by hand below. For "ab", StoryText(0, 3) selects 0 to 2 and then appends the CR,
      // giving "ab\r".
      c.setPosition(std::min(b, len - 1), ::QTextCursor::KeepAnchor);
      s = FromStory(c.selectedText());
    }
    if (b == len && a < len) s += '\r';
    return s;
  }

  // Replaces [a, b) (the final mark stays) and answers the inserted length in story characters.
  LONG Replace(LONG a, LONG b, const AnsiString& text, bool canUndo) {
    ::QTextDocument* doc = document();
    a = Clamp(a);
    b = std::clamp<LONG>(b, a, StoryLength() - 1);
    ::QString q = ToDocument(text);
    bool undo = doc->isUndoRedoEnabled();
    // Recording is off during an edit that must not be undoable. Switching it off also empties the
    // history gathered so far, and it is switched on again below only if it was on before.
    if (!canUndo && undo) doc->setUndoRedoEnabled(false);
    // A reader scrolled into the text keeps the line at the top of the window when text before
    // it changes (lines that fall off a log's top, entries that come in above): the view counts
    // its place in lines from the start, which would otherwise slide under him.
    ::QScrollBar* bar = verticalScrollBar();
    const ::QTextBlock top = firstVisibleBlock();
    // Only an edit that ends at or before the top paragraph moves the lines above the reader. At
    // the very start of the text nothing is kept, so text that comes in above becomes visible.
    const bool keep = bar->value() > 0 && top.isValid() && b <= top.position();
    ::QTextCursor topKept(doc);
    int intoTop = 0;
    if (keep) {
      // This cursor moves with the edit, and text inserted exactly at its position pushes it
      // along, so afterwards it still stands in the paragraph that was at the top.
      topKept.setPosition(top.position());
      // With word wrap the top paragraph may be partly scrolled off, so the rows already passed
      // are remembered. If it starts at row 40 and the bar is at 42, intoTop is 2; after ten rows
      // above are removed it starts at row 30 and the bar goes to 32.
      intoTop = bar->value() - top.firstLineNumber();
    }
    ::QTextCursor c(doc);
    c.setPosition(a);
    c.setPosition(b, ::QTextCursor::KeepAnchor);
    // Inserting over a selection replaces it, and an empty string just deletes it. The blank
    // format keeps the new text from taking over the format next to it.
    c.insertText(q, ::QTextCharFormat());
    if (keep) bar->setValue(topKept.block().firstLineNumber() + intoTop);
    if (!canUndo && undo) doc->setUndoRedoEnabled(true);
    // Counted after the line ends are joined, so "a\r\nb" answers 3. Callers add this to the start
    // position to find the end of the new text.
    return static_cast<LONG>(q.size());
  }

  // The range is not used: switching the highlighter on goes over the whole document, and Qt calls
  // it again for blocks that change later.
  void ScanLinks(int, int) { highlighter_->Enable(autoUrl); }
  void ClearLinks() { highlighter_->Enable(false); }

  // The run of the detected link under a view point, or false.
  bool LinkAt(::QPoint viewPoint, CHARRANGE& range) {
    // The point is in viewport coordinates, as cursorForPosition and cursorRect expect.
    if (!autoUrl) return false;
    ::QTextCursor at = cursorForPosition(viewPoint);
    ::QTextBlock block = at.block();
    // Links are matched afresh in the paragraph under the point instead of being stored, so no
    // list of positions has to follow the edits.
    auto it = LinkPattern().globalMatch(block.text());
    while (it.hasNext()) {
      auto m = it.next();
      // Matches count from the start of the paragraph, the answer from the start of the story. A
      // match at 4 to 11 in a paragraph at position 100 gives {104, 111}, the second being one
      // past the last character.
      int from = block.position() + static_cast<int>(m.capturedStart());
      int to = block.position() + static_cast<int>(m.capturedEnd());
      ::QTextCursor a(document()), b(document());
      a.setPosition(from);
      b.setPosition(to);
      ::QRect ra = cursorRect(a), rb = cursorRect(b);
      // cursorForPosition answers the nearest position even for a point in the blank space after a
      // line, so the point is checked against the drawn extent of the link.
      if (viewPoint.x() >= ra.left() && viewPoint.x() < rb.left() && viewPoint.y() >= ra.top() &&
          viewPoint.y() < ra.bottom() + 1) {
        range = {from, to};
        return true;
      }
    }
    return false;
  }

  // Drawing, hit testing and RichEditLinksGet share this one pattern, so what is underlined is
  // also what is reported. It is compiled once, at first use.
  static const ::QRegularExpression& LinkPattern() {
    // A link runs up to white space, an angle bracket or a double quote, so a full stop right
    // after an address belongs to it. Case matters in the prefixes.
    static const ::QRegularExpression url(R"(((https?|ftp|file|mailto|news):[^\s<>"]+|www\.[^\s<>"]+))");
    return url;
  }

  TCustomRichEdit* control_;

 private:
  // Depth of nested Freeze calls. Painting is off while it is above 0.
  int frozen_ = 0;
  // Has a value only while frozen, and then only once a selection has been set since the freeze or
  // the last settle.
  std::optional<::QTextCursor> held_;
  // Links are drawn as links without touching the text or its undo history.
  class LinkHighlighter : public ::QSyntaxHighlighter {
   public:
    LinkHighlighter(::QTextDocument* doc, ::QColor colour) : ::QSyntaxHighlighter(doc), colour_(colour) {}
    void Enable(bool on) {
      // Going over a long text is costly, so a call that changes nothing stops here.
      if (on == on_) return;
      on_ = on;
      rehighlight();
    }

   protected:
    void highlightBlock(const ::QString& text) override {
      // Qt drops a block's earlier highlighting before each call, so returning without setting a
      // format is what takes the links' look away after ClearLinks.
      if (!on_) return;
      ::QTextCharFormat f;
      f.setFontUnderline(true);
      f.setForeground(colour_);
      auto it = LinkPattern().globalMatch(text);
      while (it.hasNext()) {
        auto m = it.next();
        setFormat(static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength()), f);
      }
    }

   private:
    ::QColor colour_;
    bool on_ = false;
  };
  // The document is the highlighter's parent and deletes it. The link colour is read from the
  // palette once, when the view is made.
  LinkHighlighter* highlighter_ = new LinkHighlighter(document(), palette().color(::QPalette::Link));
};

// Sends EN_LINK for mouse messages over detected links before the control sees the message itself.
class LinkNotifier : public ::QObject {
 public:
  // The view is the parent, so the notifier goes away together with the view it points to.
  LinkNotifier(RichEditView* view, TCustomRichEdit* control) : ::QObject(view), view_(view), control_(control) {}
  bool eventFilter(::QObject*, ::QEvent* e) override {
    UINT msg = 0;
    auto* me = dynamic_cast<::QMouseEvent*>(e);
    // Other events pass through untouched; the casts and tests below need a mouse event.
    if (!me) return false;
    // button() is the button that caused this event, while buttons(), used for the key flags
    // below, holds those that are down now.
    bool left = me->button() == Qt::LeftButton;
    switch (e->type()) {
      case ::QEvent::MouseMove: msg = WM_MOUSEMOVE; break;
      case ::QEvent::MouseButtonPress: msg = left ? WM_LBUTTONDOWN : WM_RBUTTONDOWN; break;
      case ::QEvent::MouseButtonRelease: msg = left ? WM_LBUTTONUP : WM_RBUTTONUP; break;
      case ::QEvent::MouseButtonDblClick: msg = left ? WM_LBUTTONDBLCLK : WM_RBUTTONDBLCLK; break;
      default: return false;
    }
    CHARRANGE range;
    // Outside a link the event goes on to the control as usual.
    if (!view_->autoUrl || !view_->LinkAt(me->position().toPoint(), range)) return false;
    ENLINK link{};
    link.nmhdr = {control_->HandleAllocated() ? control_->Handle() : nullptr, 0, EN_LINK};
    link.msg = msg;
    WPARAM keys = 0;
    if (me->buttons() & Qt::LeftButton) keys |= MK_LBUTTON;
    if (me->buttons() & Qt::RightButton) keys |= MK_RBUTTON;
    if (me->modifiers() & Qt::ShiftModifier) keys |= MK_SHIFT;
    if (me->modifiers() & Qt::ControlModifier) keys |= MK_CONTROL;
    link.wParam = keys;
    link.lParam = PointToLParam(me->position().toPoint().x(), me->position().toPoint().y());
    link.chrg = range;
    try {
      // A nonzero answer means the notification was dealt with, and returning true keeps the mouse
      // event from going any further.
      return control_->Perform(CN_NOTIFY, 0, reinterpret_cast<LPARAM>(&link)) != 0;
    } catch (const std::exception& ex) {
      // An exception must not leave through Qt's event dispatch, so it is reported here and the
      // event counts as handled.
      HandleMessageException(ex);
      return true;
    }
  }

 private:
  RichEditView* view_;
  TCustomRichEdit* control_;
};

// ---- text object model ------------------------------------------------------------------------------
namespace {
class TomDocument;

// Serves both as a free range and as the window's selection. For the selection, Sync loads the
// ends from the view before they are used and Store writes them back after a change. For a free
// range both do nothing: its ends are plain numbers that do not follow edits made elsewhere.
class TomRange : public ITextSelection {
 public:
  TomRange(RichEditView* view, LONG start, LONG end, bool selection) : view_(view), selection_(selection) {
    // The selection object needs no start values, since Sync fills them in when they are needed.
    if (!selection) SetRange(start, end);
  }

  HRESULT GetText(AnsiString* text) override {
    if (!Alive()) return CO_E_RELEASED;
    Sync();
    *text = view_->StoryText(start_, end_);
    return S_OK;
  }
  HRESULT SetText(const AnsiString& text) override {
    if (!Alive()) return CO_E_RELEASED;
    Sync();
    LONG n = view_->Replace(start_, end_, text, true);
    start_ = view_->Clamp(start_);
    // The range covers the new text afterwards. Setting [2, 9) to "ab\r\n" inserts three
    // characters and leaves [2, 5).
    end_ = start_ + n;
    Store();
    return S_OK;
  }
  HRESULT GetChar(LONG* ch) override {
    if (!Alive()) return CO_E_RELEASED;
    Sync();
    // Just past the final mark there is no character, and the answer is 0 with success.
    if (start_ >= view_->StoryLength()) {
      *ch = 0;
      return S_OK;
    }
    ::QChar c = view_->document()->characterAt(start_);
    *ch = (c == ::QChar::ParagraphSeparator || c == ::QChar::LineSeparator) ? '\r' : c.unicode();
    return S_OK;
  }
  HRESULT GetStart(LONG* cp) override { return Get(cp, true); }
  HRESULT GetEnd(LONG* cp) override { return Get(cp, false); }
  HRESULT SetStart(LONG cp) override {
    if (!Alive()) return CO_E_RELEASED;
    Sync();
    // A range may reach past the final mark, up to StoryLength(), unlike a caret. The end is
    // pushed along when needed: SetStart(7) on [2, 5) gives [7, 7).
    start_ = std::clamp<LONG>(cp, 0, view_->StoryLength());
    end_ = std::max(end_, start_);
    Store();
    return S_OK;
  }
  HRESULT SetEnd(LONG cp) override {
    if (!Alive()) return CO_E_RELEASED;
    Sync();
    end_ = std::clamp<LONG>(cp, 0, view_->StoryLength());
    // Mirrors SetStart: an end set before the start pulls the start back with it.
    start_ = std::min(start_, end_);
    Store();
    return S_OK;
  }
  HRESULT Collapse(LONG toStart) override {
    if (!Alive()) return CO_E_RELEASED;
    Sync();
    if (toStart) end_ = start_;
    else start_ = end_;
    Store();
    return S_OK;
  }
  HRESULT Expand(LONG unit, LONG* delta) override {
    if (!Alive()) return CO_E_RELEASED;
    Sync();
    LONG oldLength = end_ - start_;
    if (unit == tomStory) {
      start_ = 0;
      end_ = view_->StoryLength();
    } else if (unit == tomParagraph) {
      ::QTextDocument* doc = view_->document();
      ::QTextBlock first = doc->findBlock(start_);
      ::QTextBlock last = doc->findBlock(end_ > start_ ? end_ - 1 : end_);
      // The last paragraph is looked up at the last character inside the range, not at its end, so
      // a range that stops right after a mark does not take in the next paragraph. With "ab" and
      // "cd" as paragraphs, [0, 3) stays [0, 3).
      start_ = first.position();
      end_ = last.position() + last.length();
    } else if (unit != tomCharacter) {
      return E_NOTIMPL;
    }
    Store();
    // Measured on the range's own ends. For "ab" with the caret at 0, tomStory answers 3 and
    // counts the final mark, which the window's selection itself cannot include.
    if (delta) *delta = end_ - start_ - oldLength;
    return S_OK;
  }
  HRESULT GetIndex(LONG unit, LONG* index) override {
    if (!Alive()) return CO_E_RELEASED;
    Sync();
    // Indexes count from 1, blocks and positions from 0.
    if (unit == tomParagraph) *index = view_->document()->findBlock(start_).blockNumber() + 1;
    else if (unit == tomCharacter) *index = start_ + 1;
    else if (unit == tomStory) *index = 1;
    else return E_NOTIMPL;
    return S_OK;
  }
  HRESULT SetIndex(LONG unit, LONG index, LONG extend) override {
    if (!Alive()) return CO_E_RELEASED;
    if (unit != tomParagraph && unit != tomCharacter) return E_NOTIMPL;
    ::QTextDocument* doc = view_->document();
    LONG count = unit == tomParagraph ? doc->blockCount() : view_->StoryLength();
    // Negative indexes count from the end: with five paragraphs, -1 becomes 5 and -5 becomes 1.
    // Index 0 stays 0 and is refused below.
    if (index < 0) index += count + 1;
    if (index < 1 || index > count) return E_INVALIDARG;
    if (unit == tomParagraph) {
      ::QTextBlock b = doc->findBlockByNumber(index - 1);
      start_ = b.position();
      // With extend the paragraph's mark is part of the range; without it the range is an
      // insertion point at the start.
      end_ = extend ? start_ + b.length() : start_;
    } else {
      start_ = index - 1;
      end_ = extend ? start_ + 1 : start_;
    }
    Store();
    return S_OK;
  }
  HRESULT SetRange(LONG active, LONG other) override {
    if (!Alive()) return CO_E_RELEASED;
    LONG last = view_->StoryLength() - 1;
    LONG a = std::clamp<LONG>(active, 0, last), b = std::clamp<LONG>(other, 0, last);
    if (active > last && other > last) a = b = last;  // an insertion point never follows the final mark
    start_ = std::min(a, b);
    end_ = std::max(a, b);
    // The first argument is the end that carries the caret: SetRange(2, 5) gives [2, 5) with the
    // caret at 2 and the anchor at 5.
    activeStart_ = active < other;
    Store();
    return S_OK;
  }
  HRESULT MoveEnd(LONG unit, LONG count, LONG* delta) override {
    if (!Alive()) return CO_E_RELEASED;
    Sync();
    LONG old = end_;
    if (unit == tomCharacter) {
      end_ = std::clamp<LONG>(end_ + count, 0, view_->StoryLength());
    } else if (unit == tomParagraph) {
      ::QTextDocument* doc = view_->document();
      // Each step goes to the end of the paragraph that holds the end position, so the first step
      // from inside a paragraph only finishes it. With "ab" and "cd", an end at 1 moves to 3, then
      // to 6, where the loop stops whatever the count.
      for (LONG i = 0; i < count; ++i) {
        ::QTextBlock b = doc->findBlock(end_ >= view_->StoryLength() ? end_ - 1 : end_);
        LONG next = b.position() + b.length();
        if (next <= end_) break;
        end_ = next;
      }
      // Going back, each step goes to the start of the paragraph that holds the character before
      // the end: 5 moves to 3, then to 0.
      for (LONG i = 0; i > count; --i) {
        ::QTextBlock b = doc->findBlock(std::max<LONG>(end_ - 1, 0));
        if (b.position() >= end_) break;
        end_ = b.position();
      }
    } else {
      return E_NOTIMPL;
    }
    // An end that moves back past the start takes the start with it.
    start_ = std::min(start_, end_);
    Store();
    if (delta) *delta = end_ - old;
    return S_OK;
  }
  HRESULT MoveEndWhile(const AnsiString& charSet, LONG count, LONG* delta) override {
    if (!Alive()) return CO_E_RELEASED;
    Sync();
    LONG old = end_;
    auto inSet = [&](LONG cp) {
      ::QChar c = view_->document()->characterAt(cp);
      // A mark is matched by a CR in the set, in line with what GetText answers.
      char ch = (c == ::QChar::ParagraphSeparator || c == ::QChar::LineSeparator) ? '\r' : c.toLatin1();
      return charSet.find(ch) != AnsiString::npos;
    };
    // A negative count shrinks the range but stops at its start; a positive one grows it up to the
    // story's end. For "ab  " as [0, 4), a set holding a space and a count of -10, the end stops
    // at 2 and delta is -2.
    if (count < 0)
      for (LONG n = 0; n > count && end_ > start_ && inSet(end_ - 1); --n) --end_;
    else
      for (LONG n = 0; n < count && end_ < view_->StoryLength() && inSet(end_); ++n) ++end_;
    Store();
    if (delta) *delta = end_ - old;
    return S_OK;
  }
  HRESULT FindText(const AnsiString& text, LONG count, LONG flags, LONG* length) override {
    if (!Alive()) return CO_E_RELEASED;
    Sync();
    ::QTextDocument::FindFlags f;
    if (flags & tomMatchCase) f |= ::QTextDocument::FindCaseSensitively;
    if (flags & tomMatchWord) f |= ::QTextDocument::FindWholeWords;
    // The sign of count gives the direction. Forward searches begin at the range's end and
    // backward ones at its start, so repeating the call steps from match to match.
    if (count < 0) f |= ::QTextDocument::FindBackward;
    ::QTextCursor found = view_->document()->find(Q(text), count < 0 ? start_ : end_, f);
    // Without a match the range stays as it was, and S_FALSE tells this apart from an error.
    if (found.isNull()) {
      if (length) *length = 0;
      return S_FALSE;
    }
    start_ = found.selectionStart();
    end_ = found.selectionEnd();
    activeStart_ = false;
    Store();
    if (length) *length = end_ - start_;
    return S_OK;
  }
  HRESULT Select() override {
    if (!Alive()) return CO_E_RELEASED;
    Sync();
    Apply();
    return S_OK;
  }
  // Makes this range the window's selection.
  void Apply() {
    ::QTextCursor c = view_->Selection();
    // The first call sets the anchor and the second the caret, so the order decides which end is
    // active. Both are clamped because a range may reach past the final mark and a cursor may not.
    c.setPosition(view_->Clamp(activeStart_ ? end_ : start_));
    c.setPosition(view_->Clamp(activeStart_ ? start_ : end_), ::QTextCursor::KeepAnchor);
    view_->SelectionSet(c);
  }
  HRESULT GetFlags(LONG* flags) override {
    if (!Alive()) return CO_E_RELEASED;
    ::QTextCursor c = view_->Selection();
    *flags = c.position() < c.anchor() ? tomSelStartActive : 0;
    return S_OK;
  }
  HRESULT SetFlags(LONG flags) override {
    if (!Alive()) return CO_E_RELEASED;
    ::QTextCursor c = view_->Selection();
    int s = c.selectionStart(), e = c.selectionEnd();
    // Only the active end changes; the selected characters stay the same.
    bool startActive = flags & tomSelStartActive;
    c.setPosition(startActive ? e : s);
    c.setPosition(startActive ? s : e, ::QTextCursor::KeepAnchor);
    view_->SelectionSet(c);
    return S_OK;
  }

 private:
  // The pointer clears itself when the view is destroyed, so a range kept longer than the window
  // answers CO_E_RELEASED instead of reaching into it.
  bool Alive() const { return !view_.isNull(); }
  HRESULT Get(LONG* cp, bool start) {
    if (!Alive()) return CO_E_RELEASED;
    Sync();
    *cp = start ? start_ : end_;
    return S_OK;
  }
  // The selection object reads and writes the window's own selection.
  void Sync() {
    if (!selection_) return;
    ::QTextCursor c = view_->Selection();
    start_ = c.selectionStart();
    end_ = c.selectionEnd();
    activeStart_ = c.position() < c.anchor();
  }
  void Store() {
    if (selection_) Apply();
  }

  ::QPointer<RichEditView> view_;
  bool selection_;
  LONG start_ = 0, end_ = 0;
  // True when the caret is at start_ and the anchor at end_.
  bool activeStart_ = false;
};

// Keeps nothing but the view, so several of these can exist at once and share the freeze depth and
// the undo history.
class TomDocument : public ITextDocument {
 public:
  explicit TomDocument(RichEditView* view) : view_(view) {}
  HRESULT GetSelection(ITextSelection** selection) override {
    if (!view_) return CO_E_RELEASED;
    *selection = new TomRange(view_, 0, 0, true);
    return S_OK;
  }
  HRESULT GetStoryCount(LONG* count) override {
    *count = 1;
    return S_OK;
  }
  HRESULT Freeze(LONG* count) override {
    if (!view_) return CO_E_RELEASED;
    int n = view_->Freeze();
    if (count) *count = n;
    return S_OK;
  }
  HRESULT Unfreeze(LONG* count) override {
    if (!view_) return CO_E_RELEASED;
    int n = view_->Unfreeze();
    if (count) *count = n;
    return S_OK;
  }
  // tomFalse stops and empties the undo history, tomTrue starts it again; Qt's document cannot
  // keep its history while not recording, so suspending empties it too.
  HRESULT Undo(LONG count, LONG* done) override {
    if (!view_) return CO_E_RELEASED;
    ::QTextDocument* doc = view_->document();
    LONG n = 0;
    // One argument serves as both command and count: the named constants are picked out first, and
    // other values are numbers of steps.
    switch (count) {
      case tomFalse:
      case tomSuspend: doc->setUndoRedoEnabled(false); break;
      case tomTrue:
      case tomResume: doc->setUndoRedoEnabled(true); break;
      default:
        // Stops early when the history runs out, and done then reports the steps really taken.
        for (; n < count && doc->isUndoAvailable(); ++n) doc->undo();
    }
    if (done) *done = n;
    return S_OK;
  }
  HRESULT Range(LONG cp1, LONG cp2, ITextRange** range) override {
    if (!view_) return CO_E_RELEASED;
    *range = new TomRange(view_, cp1, cp2, false);
    return S_OK;
  }

 private:
  ::QPointer<RichEditView> view_;
};

class RichEditOle : public IRichEditOle {
 public:
  explicit RichEditOle(RichEditView* view) : view_(view) {}
  HRESULT QueryTextDocument(ITextDocument** document) override {
    if (!view_) return CO_E_RELEASED;
    *document = new TomDocument(view_);
    return S_OK;
  }

 private:
  ::QPointer<RichEditView> view_;
};
}  // namespace

inline namespace RichEdit {
namespace {
// The two names of the rich edit library stand for this framework's own control.
HMODULE const kRichEditModule = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x7E1D0000));
}  // namespace
HMODULE SystemLibraryLoad(LPCSTR name) {
  // The names match in any case. Other names, and null, go to the system loader.
  if (name && (strcasecmp(name, "RICHED20.DLL") == 0 || strcasecmp(name, "RICHEDMS.DLL") == 0)) return kRichEditModule;
  return ::LoadLibraryA(name);
}
BOOL SystemLibraryFree(HMODULE module) { return module == kRichEditModule ? TRUE : ::FreeLibrary(module); }
}  // namespace RichEdit

inline namespace ComCtrls {

// ---- the control ------------------------------------------------------------------------------------
TCustomRichEdit::TCustomRichEdit(TComponent* owner) : TCustomEdit(owner), lines_(new TRichEditStrings(this)) {
  width_ = 185;
  height_ = 89;
}
// The control owns its line list.
TCustomRichEdit::~TCustomRichEdit() { delete lines_; }

::QWidget* TCustomRichEdit::CreateWidget(::QWidget* parentWidget) { return new RichEditView(this, parentWidget); }

void TCustomRichEdit::CreateWnd() {
  // The base class has to run first, since widget_ is used from here on.
  TWinControl::CreateWnd();
  auto* view = static_cast<RichEditView*>(widget_);
  view->setReadOnly(ReadOnly());
  view->setLineWrapMode(WordWrap ? ::QPlainTextEdit::WidgetWidth : ::QPlainTextEdit::NoWrap);
  BridgeWatch(view->viewport(), true);
  // Mouse events of a scrolling view arrive at its viewport, so the filter goes there and not on
  // the view. Qt runs the filter installed last first, which puts the notifier ahead of those
  // already there.
  view->viewport()->installEventFilter(new LinkNotifier(view, this));
  ::QObject::connect(view, &::QPlainTextEdit::textChanged, view, [this] {
    // The notification code travels in the high word of WParam. The signal can also come when
    // there is no window handle to notify.
    if (HandleAllocated()) Perform(CN_COMMAND, static_cast<WPARAM>(EN_CHANGE) << 16, 0);
  });
  ::QObject::connect(view, &::QPlainTextEdit::cursorPositionChanged, view, [this] {
    if (OnSelectionChange) OnSelectionChange(this);
  });
}

AnsiString TCustomRichEdit::WidgetTextGet() {
  auto* view = static_cast<RichEditView*>(widget_);
  // toPlainText() gives line feeds; they are turned back into paragraph separators so that
  // FromStory can treat them like story text.
  AnsiString s = FromStory(view->document()->toPlainText().replace('\n', ::QChar::ParagraphSeparator));
  AnsiString out;
  for (char c : s) {
    // Text read as a whole uses CR LF, unlike the story's single CR, so its length differs from
    // story positions.
    if (c == '\r') out += "\r\n";
    else out += c;
  }
  return out;
}

void TCustomRichEdit::WidgetTextSet(const AnsiString& s) {
  auto* view = static_cast<RichEditView*>(widget_);
  view->SelectionSettle();  // the new text places the caret itself
  view->setPlainText(ToDocument(s));
  if (view->autoUrl) view->ScanLinks(0, view->StoryLength());
}

void TCustomRichEdit::DefWndProc(TMessage& message) {
  auto* view = static_cast<RichEditView*>(widget_);
  // Without a widget there is no document to work on, so the base class gets the message.
  if (!view) {
    TWinControl::DefWndProc(message);
    return;
  }
  ::QTextDocument* doc = view->document();
  auto setSelection = [&](LONG a, LONG b) {
    // The last caret position, just before the final mark.
    LONG len = view->StoryLength() - 1;
    if (a < 0) {  // no selection: the caret stays where the selection ends
      ::QTextCursor c = view->Selection();
      c.clearSelection();
      view->SelectionSet(c);
      return;
    }
    // A negative or too large end means the end of the text: in a text of 10 characters, (3, -1)
    // selects 3 to 10. The first argument becomes the anchor and the second the caret.
    if (b < 0 || b > len) b = len;
    ::QTextCursor c = view->Selection();
    c.setPosition(std::min(a, len));
    c.setPosition(b, ::QTextCursor::KeepAnchor);
    view->SelectionSet(c);
  };
  switch (message.Msg) {
    // These work on a selection kept aside while the document is frozen.
    case EM_EXGETSEL:
    case EM_EXSETSEL:
    case EM_SETSEL:
    case EM_GETSEL:
    case EM_REPLACESEL:
    case EM_GETTEXTLENGTHEX:
    case EM_GETLINECOUNT:
    case EM_LINEINDEX:
    case EM_LINELENGTH:
    case EM_EXLINEFROMCHAR:
    case EM_LINEFROMCHAR:
    case EM_GETTEXTRANGE:
    case EM_GETLINE:
    case EM_POSFROMCHAR:
    case EM_GETOLEINTERFACE: break;
    // Messages outside the list may use the view's own cursor or scroll position, so a kept
    // selection is handed over first. A new message that reads the selection only through
    // Selection() can join the list; one that calls cut, paste or textCursor() must not.
    default: view->SelectionSettle();
  }
  switch (message.Msg) {
    case EM_EXGETSEL: {
      auto* r = reinterpret_cast<CHARRANGE*>(message.LParam);
      ::QTextCursor c = view->Selection();
      if (r) *r = {c.selectionStart(), c.selectionEnd()};
      break;
    }
    case EM_EXSETSEL: {
      auto* r = reinterpret_cast<CHARRANGE*>(message.LParam);
      if (r) setSelection(r->cpMin, r->cpMin == 0 && r->cpMax == -1 ? -1 : r->cpMax);
      // Read back after clamping, so a request for {3, 50} in a text of 10 characters answers 10.
      message.Result = view->Selection().selectionEnd();
      break;
    }
    case EM_SETSEL:
      setSelection(static_cast<LONG>(message.WParam), static_cast<LONG>(message.LParam));
      break;
    case EM_GETSEL: {
      ::QTextCursor c = view->Selection();
      if (message.WParam) *reinterpret_cast<DWORD*>(message.WParam) = static_cast<DWORD>(c.selectionStart());
      if (message.LParam) *reinterpret_cast<DWORD*>(message.LParam) = static_cast<DWORD>(c.selectionEnd());
      // The packed answer has 16 bits for each end; the two pointers carry the full values.
      message.Result = static_cast<LRESULT>(MAKELONG(c.selectionStart(), c.selectionEnd()));
      break;
    }
    case EM_REPLACESEL: {
      ::QTextCursor c = view->Selection();
      LONG start = c.selectionStart(), end = c.selectionEnd();  // a cursor would follow the edit
      auto text = message.LParam ? reinterpret_cast<const char*>(message.LParam) : "";
      LONG n = view->Replace(start, end, text, message.WParam != 0);
      ::QTextCursor after = view->Selection();
      // The caret goes after the new text: replacing [2, 9) with three characters leaves it at 5.
      // The selection is fetched again above because the edit has moved it.
      after.setPosition(view->Clamp(start + n));
      view->SelectionSet(after);
      break;
    }
    // This length counts one character for each paragraph mark, the next message two. For "a" and
    // "b" on two lines they answer 3 and 4.
    case EM_GETTEXTLENGTHEX: message.Result = view->StoryLength() - 1; break;
    case WM_GETTEXTLENGTH: message.Result = static_cast<LRESULT>(WidgetTextGet().size()); break;
    case EM_GETLINECOUNT: message.Result = doc->blockCount(); break;
    case EM_LINEINDEX: {
      auto line = static_cast<LONG>(message.WParam);
      // Line -1 means the caret's line. Lines in these messages are paragraphs, so word wrap does
      // not change their numbers.
      if (line == -1) line = view->Selection().blockNumber();
      ::QTextBlock b = doc->findBlockByNumber(line);
      message.Result = b.isValid() ? b.position() : -1;
      break;
    }
    case EM_LINELENGTH: {
      // The message takes a character position, not a line number, and the answer leaves out the
      // paragraph mark.
      auto cp = static_cast<LONG>(message.WParam);
      ::QTextBlock b = doc->findBlock(std::clamp<LONG>(cp, 0, view->StoryLength() - 1));
      message.Result = b.isValid() ? b.length() - 1 : 0;
      break;
    }
    case EM_EXLINEFROMCHAR:
    case EM_LINEFROMCHAR: {
      auto cp = static_cast<LONG>(message.Msg == EM_EXLINEFROMCHAR ? message.LParam : message.WParam);
      // A negative position asks for the line where the selection starts.
      if (cp < 0) cp = view->Selection().selectionStart();
      message.Result = doc->findBlock(std::clamp<LONG>(cp, 0, view->StoryLength() - 1)).blockNumber();
      break;
    }
    case EM_GETTEXTRANGE: {
      auto* r = reinterpret_cast<TEXTRANGEA*>(message.LParam);
      if (!r || !r->lpstrText) break;
      // A negative end stands for the end of the text without its final mark.
      LONG b = r->chrg.cpMax < 0 ? view->StoryLength() - 1 : r->chrg.cpMax;
      AnsiString s = r->chrg.cpMin >= b ? AnsiString() : view->StoryText(r->chrg.cpMin, b);
      // The closing zero is copied too, so the buffer must have room for one character more than
      // the text. An empty range still writes that zero and answers 0.
      std::memcpy(r->lpstrText, s.c_str(), s.size() + 1);
      message.Result = static_cast<LRESULT>(s.size());
      break;
    }
    case EM_GETLINE: {
      auto* buffer = reinterpret_cast<char*>(message.LParam);
      ::QTextBlock b = doc->findBlockByNumber(static_cast<int>(message.WParam));
      if (!buffer || !b.isValid()) break;
      WORD size;
      // The caller passes the buffer's size in its first WORD, so it has to be read before the
      // text overwrites it. memcpy is used because a char buffer need not be aligned for a WORD.
      std::memcpy(&size, buffer, sizeof size);
      AnsiString s = A(b.text());
      // The last paragraph has no CR, which tells it from the others. No closing zero is written;
      // the answer gives the number of characters copied.
      if (b.next().isValid()) s += '\r';
      std::size_t n = std::min<std::size_t>(s.size(), size);
      std::memcpy(buffer, s.data(), n);
      message.Result = static_cast<LRESULT>(n);
      break;
    }
    case EM_POSFROMCHAR: {
      auto* p = reinterpret_cast<TPoint*>(message.WParam);
      ::QTextCursor c(doc);
      c.setPosition(view->Clamp(static_cast<LONG>(message.LParam)));
      ::QRect r = view->cursorRect(c);
      if (p) *p = {r.left(), r.top()};
      break;
    }
    case EM_GETSCROLLPOS: {
      auto* p = reinterpret_cast<TPoint*>(message.LParam);
      if (p) *p = {view->horizontalScrollBar()->value(), view->verticalScrollBar()->value() * view->LineHeight()};
      message.Result = 1;
      break;
    }
    case EM_SETSCROLLPOS: {
      auto* p = reinterpret_cast<TPoint*>(message.LParam);
      if (p) {
        view->horizontalScrollBar()->setValue(p->x);
        view->verticalScrollBar()->setValue(p->y / view->LineHeight());
      }
      message.Result = 1;
      break;
    }
    case EM_GETFIRSTVISIBLELINE: message.Result = view->cursorForPosition({0, 0}).blockNumber(); break;
    case EM_LINESCROLL: {
      auto lines = static_cast<LONG>(message.LParam);
      // The bar cuts the sum to its own range, so scrolling too far stops at either end.
      view->verticalScrollBar()->setValue(view->verticalScrollBar()->value() + lines);
      message.Result = 1;
      break;
    }
    case EM_SCROLL: {
      ::QScrollBar* bar = view->verticalScrollBar();
      switch (message.WParam) {
        case SB_TOP: bar->setValue(bar->minimum()); break;
        case SB_BOTTOM: bar->setValue(bar->maximum()); break;
        case SB_LINEUP: bar->triggerAction(::QAbstractSlider::SliderSingleStepSub); break;
        case SB_LINEDOWN: bar->triggerAction(::QAbstractSlider::SliderSingleStepAdd); break;
        case SB_PAGEUP: bar->triggerAction(::QAbstractSlider::SliderPageStepSub); break;
        case SB_PAGEDOWN: bar->triggerAction(::QAbstractSlider::SliderPageStepAdd); break;
        default: break;
      }
      message.Result = 1;
      break;
    }
    case EM_SCROLLCARET: view->ensureCursorVisible(); break;
    case EM_SETUNDOLIMIT:
      // The document is only told whether to record at all; the number is kept and answered. A
      // limit of 0 also empties the history.
      undoLimit_ = std::max<int>(0, static_cast<int>(message.WParam));
      doc->setUndoRedoEnabled(undoLimit_ > 0);
      message.Result = undoLimit_;
      break;
    case EM_EMPTYUNDOBUFFER: doc->clearUndoRedoStacks(); break;
    case EM_CANUNDO: message.Result = doc->isUndoAvailable() ? 1 : 0; break;
    case EM_CANREDO: message.Result = doc->isRedoAvailable() ? 1 : 0; break;
    case WM_UNDO: view->undo(); message.Result = 1; break;
    case EM_REDO: view->redo(); message.Result = 1; break;
    case EM_CANPASTE: message.Result = ::QGuiApplication::clipboard()->text().isEmpty() ? 0 : 1; break;
    case WM_CUT: view->cut(); break;
    case WM_COPY: view->copy(); break;
    case WM_PASTE: view->paste(); break;
    case WM_CLEAR: {
      ::QTextCursor c = view->textCursor();
      c.removeSelectedText();
      break;
    }
    case EM_AUTOURLDETECT:
      // The flag is set before the highlighter runs, so hit testing and drawing change together.
      view->autoUrl = message.WParam != 0;
      if (view->autoUrl) view->ScanLinks(0, view->StoryLength());
      else view->ClearLinks();
      break;
    case EM_GETAUTOURLDETECT: message.Result = view->autoUrl ? 1 : 0; break;
    case EM_SETTEXTMODE: textMode_ = static_cast<LRESULT>(message.WParam); break;
    case EM_GETTEXTMODE: message.Result = textMode_; break;
    case EM_SETEVENTMASK:
      // The old mask is the answer, so it is read before the new one is stored.
      message.Result = eventMask_;
      eventMask_ = static_cast<DWORD>(message.LParam);
      break;
    case EM_GETEVENTMASK: message.Result = eventMask_; break;
    case EM_HIDESELECTION: break;
    case EM_SETRECTNP: {
      auto* r = reinterpret_cast<const TRect*>(message.LParam);
      // The rectangle is turned into side margins: in a view 400 wide, a right edge at 390 leaves
      // a margin of 10. An edge beyond the view gives 0, not a negative margin.
      if (r) view->MarginsSet(r->Left, std::max(0, view->width() - r->Right));
      break;
    }
    case EM_GETOLEINTERFACE: {
      auto** ole = reinterpret_cast<IRichEditOle**>(message.LParam);
      if (ole) *ole = new RichEditOle(view);
      message.Result = ole ? 1 : 0;
      break;
    }
    case EM_SETREADONLY:
      SetReadOnly(message.WParam != 0);
      view->setReadOnly(message.WParam != 0);
      message.Result = 1;
      break;
    default: TWinControl::DefWndProc(message);
  }
}

// ---- paragraphs as lines -----------------------------------------------------------------------------
namespace {
RichEditView* ViewOf(TCustomRichEdit* edit) { return static_cast<RichEditView*>(edit->Widget()); }
}  // namespace

AnsiString TRichEditStrings::Get(int index) {
  // For an index of 0 or more the check calls GetCount, which creates the window if needed. That
  // has to come before ViewOf is used, here and in Delete and Insert.
  if (index < 0 || index >= GetCount()) Error(SListIndexError, index);
  return A(ViewOf(edit_)->document()->findBlockByNumber(index).text());
}
int TRichEditStrings::GetCount() {
  edit_->HandleNeeded();
  ::QTextDocument* doc = ViewOf(edit_)->document();
  int n = doc->blockCount();
  // An empty last paragraph is not a line but the place after the last line's mark. "a\r\nb\r\n"
  // has three blocks and two lines, and an empty text has one block and no lines.
  return doc->lastBlock().length() <= 1 ? n - 1 : n;
}
void TRichEditStrings::Clear() { edit_->SetTextProp(""); }
void TRichEditStrings::Delete(int index) {
  if (index < 0 || index >= GetCount()) Error(SListIndexError, index);
  ::QTextBlock b = ViewOf(edit_)->document()->findBlockByNumber(index);
  // The line goes together with its mark. For the last paragraph Replace leaves the final mark:
  // deleting "cd" after "ab" cuts [3, 6) to [3, 5), and one line remains.
  ViewOf(edit_)->Replace(b.position(), b.position() + b.length(), "", true);
}
void TRichEditStrings::Insert(int index, const AnsiString& s) {
  if (index < 0 || index > GetCount()) Error(SListIndexError, index);
  RichEditView* view = ViewOf(edit_);
  ::QTextDocument* doc = view->document();
  // The first branch puts a line before an existing one. Adding at the end takes the other branch,
  // also when an empty last paragraph stands there, since that is not a line.
  if (index < doc->blockCount() && !(index == GetCount() && doc->lastBlock().length() <= 1)) {
    LONG at = doc->findBlockByNumber(index).position();
    view->Replace(at, at, s + "\r", true);
  } else {
    LONG at = view->StoryLength() - 1;
    // A last line without a mark of its own gets one first. Adding "cd" to "ab" inserts "\rcd\r";
    // adding "ef" after that inserts just "ef\r", because the text now ends in an empty paragraph.
    view->Replace(at, at, (GetCount() > 0 && doc->lastBlock().length() > 1 ? "\r" : "") + s + "\r", true);
  }
}
void TRichEditStrings::SetUpdateState(bool updating) {
  // Only painting stops; edits still change the document at once and still send their change
  // notifications. Before the window exists there is nothing to hold back.
  if (edit_->Widget()) ViewOf(edit_)->viewport()->setUpdatesEnabled(!updating);
}

std::vector<std::pair<AnsiString, TRect>> RichEditLinksGet(TCustomRichEdit* edit) {
  std::vector<std::pair<AnsiString, TRect>> links;
  auto* view = static_cast<RichEditView*>(edit->Widget());
  // No window or no link detection gives an empty list.
  if (!view || !view->autoUrl) return links;
  for (::QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) {
    auto it = RichEditView::LinkPattern().globalMatch(b.text());
    while (it.hasNext()) {
      auto m = it.next();
      ::QTextCursor from(view->document()), to(view->document());
      from.setPosition(b.position() + static_cast<int>(m.capturedStart()));
      to.setPosition(b.position() + static_cast<int>(m.capturedEnd()));
      ::QRect a = view->cursorRect(from), z = view->cursorRect(to);
      ::QPoint topLeft = view->viewport()->mapTo(view, a.topLeft());
      // cursorRect answers in viewport coordinates, and mapping to the view adds the margins and
      // frame. The width is the distance between the two carets, so it needs no mapping.
      links.push_back({A(m.captured()), {topLeft.x(), topLeft.y(), topLeft.x() + z.left() - a.left(), topLeft.y() + a.height()}});
    }
  }
  return links;
}

void TCustomRichEdit::PaintDropped() {
  // Calls that come while a repaint is already waiting are covered by it, so a burst within 15 ms
  // costs one repaint.
  if (paintDropped_ || !widget_) return;
  paintDropped_ = true;
  ::QPointer<::QWidget> view = static_cast<RichEditView*>(widget_)->viewport();
  ::QTimer::singleShot(15, view, [this, view] {
    // Cleared before the repaint is asked for, so a later call can schedule the next one.
    paintDropped_ = false;
    if (view) view->update();
  });
}

}  // namespace ComCtrls
}  // namespace vcl
