#include "cplmemo.h"

#include "Generation.h"
#include "MainServices.h"

#include <common/FormBuild.h>
#include <common/ZBrowser.h>
#include <common/ZavQuery.h>

#include <vcl/Dialogs.h>
#include <vcl/Windows.h>

#include <QtWidgets/QWidget>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace cplmemo {

namespace {
// A failure of the viewer as shown: after the action's prefix; the previous generation shows
// the message alone, or zavio32's last error text for a failure of another kind.
AnsiString FailureReport(const char* prefix, std::exception_ptr failure) {
  if constexpr (Generation::kPreviousGeneration) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return MainServices::ErrorTextGet("");
    }
  }
  return MainServices::FailureText(prefix, failure);
}
}  // namespace

using FormBuild::Place;
namespace zx = Zavio32x;

const char* const kSystemLog = "System";
const char* const kKernelLog = "Kernel";

namespace {
constexpr std::uint32_t kQueryOpen = 0x20000000;
constexpr int kFirstAnswerSize = 0x80000;
constexpr int kAnswerGrowth = 0x1000;

// A number of the board's answers: hexadecimal or decimal digits only, else nothing.
std::optional<std::uint64_t> NumberRead(const AnsiString& text, int base) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  const char* digits = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
  if (text.find_first_not_of(digits) != AnsiString::npos) return std::nullopt;
  errno = 0;
  std::uint64_t value = std::strtoull(text.c_str(), nullptr, base);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

}  // namespace

TEventLogAnswer EventLogAnswerParse(const std::vector<char>& answer, bool extended) {
  TStringList list;
  ZavQuery::EnumerationList(answer.data(), answer.size(), &list);
  TEventLogAnswer parsed;
  for (int i = 0; i < list.Count(); ++i) parsed.Entries.push_back(list.Strings(i));
  if (extended && parsed.Entries.size() >= 2) {
    parsed.HasTail = true;
    parsed.Number = NumberRead(parsed.Entries.back(), 10).value_or(0);
    parsed.Entries.pop_back();
    parsed.Id = NumberRead(parsed.Entries.back(), 16).value_or(0);
    parsed.Entries.pop_back();
  } else if (extended) {
    parsed.Entries.clear();
  }
  return parsed;
}

std::vector<AnsiString> EventLogEntryLines(const AnsiString& element) {
  std::vector<AnsiString> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t end = element.find('\n', start);
    AnsiString piece = element.substr(start, end == AnsiString::npos ? AnsiString::npos : end - start);
    std::size_t first = piece.find_first_not_of('\r');
    piece = first == AnsiString::npos ? AnsiString() : piece.substr(first, piece.find_last_not_of('\r') - first + 1);
    pieces.push_back(piece);
    if (end == AnsiString::npos) return pieces;
    start = end + 1;
  }
}

namespace {



// Suspends the text's display updates for the scope.
struct UpdatesSuspended {
  explicit UpdatesSuspended(TStrings* lines) : lines_(lines) { lines_->BeginUpdate(); }
  ~UpdatesSuspended() { lines_->EndUpdate(); }
  TStrings* lines_;
};

AnsiString Target(const TCplMemo* viewer) { return viewer->ViewFlags & kViewKernel ? "KnlLog" : "SysLog"; }
AnsiString Suffix(const TCplMemo* viewer) { return viewer->Extended() ? " [extended]" : ""; }
}  // namespace

bool ErrorTextIsBufferShort(const AnsiString& text) { return text.find("Error 2283") != AnsiString::npos; }

void EventLogQuery(HZAV handle, const AnsiString& query, std::vector<char>& answer) {
  std::size_t size = kFirstAnswerSize;
  while (true) {
    if (answer.size() < size) answer.resize(size);
    zx::TZavHandleQueryA record{};
    record.iStructSize = zx::kHandleQuerySize;
    record.pszKey = query.c_str();
    record.pvResult = answer.data();
    record.iResultSize = static_cast<std::int32_t>(size);
    record.iResultFormat = 7;
    if (zx::ZavHandleQueryA(handle, record)) return;
    char text[256] = "";
    zx::ZavLastErrorTextGetA(text, sizeof text);
    if (!ErrorTextIsBufferShort(text)) throw Exception(text);
    size += kAnswerGrowth;
    if (size > kEventLogAnswerCap) throw Exception("The event log does not fit into 64 MiB.");
  }
}

void EventLogLinesAdd(TCplMemo* viewer, const AnsiString& element, const AnsiString& prefix) {
  std::vector<AnsiString> pieces = EventLogEntryLines(element);
  for (std::size_t i = 0; i < pieces.size(); ++i) viewer->FMemo->Lines()->Add(i ? pieces[i] : prefix + pieces[i]);
}

void EventLogLinesInsert(TCplMemo* viewer, const AnsiString& element, const AnsiString& prefix) {
  std::vector<AnsiString> pieces = EventLogEntryLines(element);
  TStrings* lines = viewer->FMemo->Lines();
  // Only the empty log's line gives way; a one-line entry stays.
  if (!pieces.empty() && lines->Count() == 1 && lines->Strings(0) == kNoEntries) lines->Delete(0);
  for (std::size_t i = pieces.size(); i-- > 0;) lines->Insert(0, i ? pieces[i] : prefix + pieces[i]);
}

// ---- the window --------------------------------------------------------------------------------------
TCplMemo::TCplMemo(TComponent* owner) : TZtvMemo(owner) {
  SetName("CplMemo");
  SetBounds(0, 0, 673, 500);
  MemoPanel = Place(this, new TPanel(this), "MemoPanel", 0, 459, 673, 41);
  MemoPanel->SetAlign(alBottom);
  MemoPanel->SetCaption("");
  MemoRefresh = Place(MemoPanel, new TButton(this), "MemoRefresh", 8, 8, 75, 25);
  MemoRefresh->SetCaption("Re&fresh");
  MemoRefresh->OnClick = Method<&TCplMemo::MemoRefreshClick>(this);
  FMemo->SetAlign(alClient);
  FMemo->PlainText = true;
  FMemo->HideScrollBars = false;
}

void TCplMemo::MessageShow(const AnsiString& text) { ShowMessage(text); }

void TCplMemo::FormClose(TObject* sender, TCloseAction& action) {
  TZtvMemo::FormClose(sender, action);
  BoardPath.clear();
  LogKind = nullptr;
  LastEntryNumber = 0;
  LastEntryId = 0;
  ViewFlags = 0;
}

void TCplMemo::Open(const char* kind, const AnsiString& path) {
  ViewTitle = AnsiString(kind) + " Eventlog Viewer";
  BoardPath = path;
  SetCaption(ViewTitle + " (" + path + ")");
  LogKind = kind;
  LastEntryNumber = 0;
  LastEntryId = 0;
  ViewFlags = kind == kSystemLog ? 0 : kViewKernel;
  try {
    EventLogIdQuery();
    ViewFlags |= kViewTimed;
  } catch (...) {
    // A board that is gone has closed the window already: say why the log is not shown.
    if (BoardPath.empty()) return MessageShow(FailureReport("Unable to load eventlog - ", std::current_exception()));
    ViewFlags &= ~kViewTimed;  // shown without timed updates
  }
  if (Generation::kPreviousGeneration && BoardPath.empty()) return;  // the board is gone: closed
  FMemo->HandleNeeded();
  FMemo->Font()->SetName("Courier");
  FMemo->Font()->SetHeight(-13);
  if (Tree && Tree->Images() && Tree->Images()->Count() > 6) {
    // The window's icon is the tree's log image.
    Tree->Images()->GetIcon(6, Icon());
  }
  EventLogRead();
}

HZAV TCplMemo::BoardHandleOpen() {
  if constexpr (Generation::kPreviousGeneration) {
    HZAV board = zx::ZavHandleOpen(BoardPath.c_str(), kQueryOpen);
    if (!board) ErrorClose(BoardPath + " no longer exists. The view window is to close.");
    return board;
  }
  try {
    return zx::ZavHandleOpenX(BoardPath.c_str(), kQueryOpen);
  } catch (const Exception&) {
    ErrorClose(BoardPath + " no longer exists. The view window is to close.");
    throw;
  }
}

int TCplMemo::EventLogIdQuery() {
  char answer[64] = "";
  {
    MainServices::ZavHandleHolder board;
    board.handle = BoardHandleOpen();
    AnsiString key = "ZavlEventLog [target=SysLog] [query=" + std::to_string(LastEntryNumber) + "]";
    if constexpr (Generation::kPreviousGeneration) {
      if (!board.handle) return 0;
      if (!MainServices::HandleQueryTextList(board.handle, key.c_str(), answer, sizeof answer))
        throw Exception(MainServices::ErrorTextGet(""));
    } else {
      zx::TZavHandleQueryA record{};
      record.iStructSize = zx::kHandleQuerySize;
      record.pszKey = key.c_str();
      record.pvResult = answer;
      record.iResultSize = sizeof answer;
      record.iResultFormat = 7;
      zx::ZavHandleQueryX(board.handle, record);
    }
  }
  answer[sizeof answer - 1] = '\0';
  std::optional<std::uint64_t> id = NumberRead(answer, 16);
  if (!id || *id == ~std::uint64_t{0}) return 0;  // nothing known
  if (*id != 0) {
    int result = LastEntryId < *id ? 1 : 2;
    LastEntryId = *id - 1;
    return result;
  }
  if (LastEntryId == 0) return 0;
  LastEntryId = 0;
  return 2;
}

void TCplMemo::EventLogRead() {
  AnsiString query = "ZavlEventLog [target=" + Target(this) + "]" + Suffix(this);
  Timer->SetEnabled(false);
  try {
    MainServices::ZavHandleHolder board;
    board.handle = BoardHandleOpen();
    if (Generation::kPreviousGeneration && !board.handle) return;
    std::vector<char> answer;
    EventLogQuery(board.handle, query, answer);
    bool extended = Extended();
    TEventLogAnswer parsed = EventLogAnswerParse(answer, extended);
    FMemo->Lines()->Clear();
    UpdatesSuspended suspended(FMemo->Lines());
    if (parsed.Entries.empty()) EventLogLinesAdd(this, kNoEntries, "");
    AnsiString prefix = ViewFlags & kViewKernel ? "" : "Event ";
    // Newest first, as far as the window keeps lines: older entries would only be dropped again.
    for (std::size_t k = parsed.Entries.size(); k >= 1 && FMemo->Lines()->Count() < ZtvMemo::kViewLineLimit; --k)
      EventLogLinesAdd(this, parsed.Entries[k - 1], prefix);
    FMemo->Extensions()->LineLimitApply(ZtvMemo::kViewLineLimit, qvcl::lle_End);
    if (parsed.HasTail) {
      Timer->SetInterval(UpdateRate);
      Timer->SetOnTimer(Method<&TCplMemo::UpdateTick>(this));
      Timer->SetEnabled(true);
      LastEntryId = parsed.Id;
      LastEntryNumber = parsed.Number;
    }
  } catch (...) {
    Timer->SetEnabled(false);
    if (!BoardPath.empty()) MessageShow(FailureReport("Unable to load eventlog - ", std::current_exception()));
  }
}

bool TCplMemo::EventLogReadFrom() {
  char id[32];
  std::snprintf(id, sizeof id, "%llX", static_cast<unsigned long long>(LastEntryId + 1));
  AnsiString query = "ZavlEventLog [target=" + Target(this) + "]" + Suffix(this) + " [id=" + id + "]";
  try {
    MainServices::ZavHandleHolder board;
    board.handle = BoardHandleOpen();
    if (Generation::kPreviousGeneration && !board.handle) return false;
    std::vector<char> answer;
    EventLogQuery(board.handle, query, answer);
    TEventLogAnswer parsed = EventLogAnswerParse(answer, true);
    if (!parsed.HasTail) throw Exception("The board's answer has no entry identifier.");
    UpdatesSuspended suspended(FMemo->Lines());
    for (const AnsiString& entry : parsed.Entries) EventLogLinesInsert(this, entry, "Event ");
    // The oldest entries leave at the bottom; a reader scrolled back above them keeps his place.
    FMemo->Extensions()->LineLimitApply(ZtvMemo::kViewLineLimit, qvcl::lle_End);
    LastEntryId = parsed.Id;
    LastEntryNumber = parsed.Number;
  } catch (...) {
    if (!BoardPath.empty()) MessageShow(FailureReport("Unable to update eventlog - ", std::current_exception()));
    return false;
  }
  return true;
}

void TCplMemo::UpdateTick(TObject*) {
  // A tick while the last one still shows its message waits for it.
  if (updating_) return;
  updating_ = true;
  Timer->SetEnabled(false);
  // A full read arms the timer itself, when its answer allows further updates.
  bool again = true;
  try {
    switch (EventLogIdQuery()) {
      case 1: again = EventLogReadFrom(); break;
      case 2:
        EventLogRead();
        again = false;
        break;
      default: break;
    }
  } catch (...) {
    again = false;
    // A board found gone has closed the window with its own box already.
    if (!BoardPath.empty()) MessageShow(FailureReport("Unable to update eventlog - ", std::current_exception()));
  }
  updating_ = false;
  // A closed window, or a failed read, stays without updates: one box says why, once.
  if (again && !BoardPath.empty() && Extended() && !Timer->Enabled()) Timer->SetEnabled(true);
}

// ---- the main form's part -----------------------------------------------------------------------------
void EventLogGroupEnumerate(const AnsiString& boardPath, TStrings* items) {
  AnsiString name;
  try {
    ZavQuery::TZavQuery query;
    name = query.ZavOpenQueryStr(boardPath, "ZavlName");
  } catch (const Exception&) {
  }
  if (name.compare(0, 8, "ZAVL3000") == 0) {
    items->Add(kSystemLog);
    items->Add(kKernelLog);
  } else {
    items->Add("Not supported");
  }
}

void EventLogViewerShow(TForm* mainForm, TCplMemo*& viewer, ZBrowser::TZavTreeView* tree, TTreeNode* node,
                        int updateRate, TEvent<void(TObject*, ZtvMemo::TZtvMemo*)> memoCreate,
                        TEvent<void(TObject*, ZtvMemo::TZtvMemo*)> memoOpen) {
  if (!node || !node->Parent() || node->Level() != 4 || tree->NodeObjectIDGet(node->Parent()) != ZBrowser::doEventLogs)
    return;
  const char* kind = node->Text() == "System" ? kSystemLog : kKernelLog;
  if (!viewer) {
    viewer = new TCplMemo(mainForm);
    viewer->Tree = tree;
    if (memoCreate) memoCreate(mainForm, viewer);
  }
  viewer->UpdateRate = updateRate;
  AnsiString path = tree->CookedNodePathGet(node);
  if (viewer->LogKind != kind || viewer->BoardPath != path) {
    if (!viewer->Visible() && memoOpen) memoOpen(mainForm, viewer);
    viewer->Open(kind, path);
    if (!viewer->Visible()) viewer->Show();
  }
  viewer->BringToFront();
  // Opened by a click of a double click, the viewer is still behind the main window the second
  // click activated: it takes the foreground each time it is opened.
  if (viewer->Visible()) SetForegroundWindow(viewer->Handle());
}

}  // namespace cplmemo
