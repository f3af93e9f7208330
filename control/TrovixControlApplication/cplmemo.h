// The event-log viewer: a ZAVL 3000 board's system or kernel log, read through the client
// library; the system log keeps itself up to date, newest entries at the top.
#pragma once

#include <common/Zavio32x.h>
#include <common/ZtvMemo.h>

#include <vcl/ComCtrls.h>
#include <vcl/ExtCtrls.h>
#include <vcl/StdCtrls.h>

#include <cstdint>
#include <vector>

namespace ZBrowser {
class TZavTreeView;
}

namespace cplmemo {

using namespace vcl;
using Zavio32x::HZAV;

// The two logs, told apart by identity.
extern const char* const kSystemLog;  // "System"
extern const char* const kKernelLog;  // "Kernel"

constexpr std::uint32_t kViewKernel = 0x1;
constexpr std::uint32_t kViewTimed = 0x2;
constexpr const char* kNoEntries = "No eventlog entries are present.";
// An answer that outgrows this is refused rather than asked for again.
constexpr std::size_t kEventLogAnswerCap = 64u << 20;

class TCplMemo : public ZtvMemo::TZtvMemo {
 public:
  explicit TCplMemo(TComponent* owner);
  TPanel* MemoPanel;
  TButton* MemoRefresh;

  const char* LogKind = nullptr;
  std::uint32_t ViewFlags = 0;
  AnsiString ViewTitle;
  AnsiString BoardPath;
  std::uint64_t LastEntryNumber = 0;
  std::uint64_t LastEntryId = 0;
  // The interval of timed updates: the browse frame's pipe-view update rate.
  int UpdateRate = 500;

  bool Extended() const { return !(ViewFlags & kViewKernel) && (ViewFlags & kViewTimed); }
  void Open(const char* kind, const AnsiString& path);
  void MemoRefreshClick(TObject* sender) override { Reload(); }
  void Reload() { EventLogRead(); }
  void UpdateTick(TObject* sender);
  void FormClose(TObject* sender, TCloseAction& action) override;
  // Opens the board; when it is gone, closes the window saying so and raises.
  HZAV BoardHandleOpen();
  // 0 nothing known, 1 new entries after LastEntryId, 2 the log must be read again.
  int EventLogIdQuery();
  void EventLogRead();
  // False when the read failed (its box has said why).
  bool EventLogReadFrom();

 protected:
  // The failure messages of reading and updating; a test may take them.
  virtual void MessageShow(const AnsiString& text);

 private:
  bool updating_ = false;  // a timed update runs (its message box included)
};

// Asks the query, growing the answer while the board says it is too short; raises the
// library's text, or when the answer would pass kEventLogAnswerCap.
void EventLogQuery(HZAV handle, const AnsiString& query, std::vector<char>& answer);
bool ErrorTextIsBufferShort(const AnsiString& text);
// An answer's entries, and in the extended form the identifier and number after them (0 when
// they are not numbers, or missing).
struct TEventLogAnswer {
  std::vector<AnsiString> Entries;
  bool HasTail = false;
  std::uint64_t Id = 0;
  std::uint64_t Number = 0;
};
TEventLogAnswer EventLogAnswerParse(const std::vector<char>& answer, bool extended);
// An entry's lines, without the carriage returns around each.
std::vector<AnsiString> EventLogEntryLines(const AnsiString& element);
void EventLogLinesAdd(TCplMemo* viewer, const AnsiString& element, const AnsiString& prefix);
void EventLogLinesInsert(TCplMemo* viewer, const AnsiString& element, const AnsiString& prefix);

// The main form's enumeration of a board's "Eventlogs" group: "System" and "Kernel" for a
// ZAVL 3000 board, "Not supported" otherwise.
void EventLogGroupEnumerate(const AnsiString& boardPath, TStrings* items);
// The main form's answer to a change of the browser tree's selection: a log node opens (or
// re-opens) the viewer, made on first use. MemoCreate and MemoOpen are the browse frame's events.
void EventLogViewerShow(TForm* mainForm, TCplMemo*& viewer, ZBrowser::TZavTreeView* tree, TTreeNode* node,
                        int updateRate, TEvent<void(TObject*, ZtvMemo::TZtvMemo*)> memoCreate = {},
                        TEvent<void(TObject*, ZtvMemo::TZtvMemo*)> memoOpen = {});

}  // namespace cplmemo
