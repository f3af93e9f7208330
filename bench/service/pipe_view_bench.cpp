// The browser's pipe view against the running service: one update peeks 16 KiB of text
// from the board's "$SysOut" and appends it to a view that holds 10000 lines (the view's
// limit, so the oldest lines go), beside the same peek alone (open, peek, close) in the same
// run. Goal: the update within 3x of the peek.
// The text: comment lines written to "$SysIn", which the board's console echoes to
// "$SysOut"; nobody reads them, so every peek from the same place finds the same 16 KiB.

// The control library's headers come first: the platform's defines S_OK, which they use as a name.
#include <common/ZBrowser.h>
#include <common/ZavQuery.h>
#include <common/Zavio32x.h>
#include <common/ZtvMemo.h>

#include "running_system.h"
#include "tadd_board.h"

#include <vcl/Forms.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using trovix::e2e::kTaddBoard;

constexpr int kBytes = 16384;
const std::string kPipe = std::string(kTaddBoard) + "$SysOut";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// 100-byte comment lines.
std::string Lines(int bytes) {
  std::string text;
  for (int line = 0; static_cast<int>(text.size()) < bytes; ++line) {
    char head[16];
    std::snprintf(head, sizeof head, ";%06d ", line);
    text += head + std::string(90, static_cast<char>('a' + line % 26)) + "\r\n";
  }
  return text;
}

// One open, peek and close of the pipe from `position` (the newest data when `newest`).
vcl::AnsiString Peek(ZavQuery::TZavQuery& query, std::int64_t& position, bool newest) {
  Zavio32x::HZAV handle = ZavQuery::ZavHandleOpenException(kPipe, ZavQuery::kQueryOpen);
  vcl::AnsiString text;
  query.PeekTextData(handle, text, position, newest);
  Zavio32x::ZavHandleClose(handle);
  return text;
}

struct Board {
  trovix::e2e::RunningSystem system{false};
  std::int64_t start = -1;  // where the newest 16 KiB of the pipe start

  Board() {
    if (!system.ok()) Fail("the system did not start: " + system.error());
    const std::string failed = trovix::e2e::TaddBoardStart(system);
    if (!failed.empty()) Fail(failed);
    bool ok = false;
    const std::string output = trovix::e2e::ToolRun(
        "zav_client", {"open", std::string(kTaddBoard) + "$SysIn", "0x40000000", "write", "0", Lines(kBytes + 1000)},
        &ok);
    if (!ok) Fail("$SysIn: " + output);
    Zavio32x::Zavio32Load();
    ZavQuery::TZavQuery query;
    const bool arrived = trovix::e2e::WaitUntil([&] {
      try {
        std::int64_t end = 0;
        if (static_cast<int>(Peek(query, end, true).size()) < kBytes) return false;
        start = end - kBytes;
        return true;
      } catch (const vcl::Exception&) {
        return false;
      }
    });
    if (!arrived) Fail("16 KiB of text did not arrive in " + kPipe + ": " + output);
  }
};

Board& TheBoard() {
  static Board board;
  return board;
}

void EnsureApplication() {
  if (!vcl::Application) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    vcl::Application = new vcl::TApplication(nullptr);
    vcl::Application->Initialize();
  }
}

// A pipe view of the board's pipe, shown, holding 10000 lines, caret at the end when `following`
// (as a full refresh leaves it), else at the top.
struct View {
  vcl::TForm* form;
  ZtvMemo::TViewMemo* view;
  explicit View(bool following) {
    EnsureApplication();
    form = new vcl::TForm(nullptr);
    form->SetBounds(0, 0, 600, 400);
    auto* tree = new ZBrowser::TZavTreeView(form);
    tree->SetParent(form);
    view = new ZtvMemo::TViewMemo(form);
    view->Tree = tree;
    view->ObjectName = kPipe;
    form->Show();
    view->Show();
    view->FMemo->SetCaption(Lines(10000 * 100));
    if (following) view->CursorToEnd();
  }
  ~View() { form->Free(); }
};

void BM_PipeViewUpdate(benchmark::State& state) {
  const std::int64_t start = TheBoard().start;
  View v(state.range(0) != 0);
  auto* view = v.view;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    view->Position = start;  // the same 16 KiB each time
    ZBrowser::MemoUpdateHandler(view);
    bytes += view->Position - start;
  }
  if (view->ObjectName.empty()) state.SkipWithError("the view closed itself");
  state.SetBytesProcessed(bytes);
  state.counters["lines"] = view->FMemo->Extensions()->ParagraphLines()->Count();
}
BENCHMARK(BM_PipeViewUpdate)->ArgName("following")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The view's share of an update: the same 16 KiB appended without the service.
void BM_ViewAppendAlone(benchmark::State& state) {
  View v(state.range(0) != 0);
  const vcl::AnsiString text = Lines(kBytes).substr(0, kBytes);
  auto* ext = v.view->FMemo->Extensions();
  for (auto _ : state) {
    ext->Update(qvcl::u_Begin);
    const bool atEnd = v.view->IsCursorAtEnd();
    ext->TextAdd(text, 10000);
    if (atEnd) v.view->CursorToEnd();
    ext->Update(qvcl::u_End);
    if (atEnd) ext->ScrollTo(qvcl::stl_Bottom);
  }
  state.counters["lines"] = ext->ParagraphLines()->Count();
}
BENCHMARK(BM_ViewAppendAlone)->ArgName("following")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline: what the update asks of the service, alone.
void BM_PeekAlone(benchmark::State& state) {
  const std::int64_t start = TheBoard().start;
  ZavQuery::TZavQuery query;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::int64_t position = start;
    bytes += static_cast<std::int64_t>(Peek(query, position, false).size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PeekAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
