// The console dialogue with ZAVL on pipe 0 and the interface checks.
#include "board_dialogue.h"

#include "com_pipe.h"
#include "sys_channel.h"

#include <classlib/errtext.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

TPcComPipe* SysOut(TZavInfo& board) { return static_cast<TPcComPipe*>(board.PipeGet(0, PIPEDIR_OUT)); }
TPcComPipe* SysIn(TZavInfo& board) { return static_cast<TPcComPipe*>(board.PipeGet(0, PIPEDIR_IN)); }

void FailureLog(DWORD code, const std::string& text) {
  SetLastError(code);
  KOVEX_LastErrorLog(text.c_str());
}

// Reads exactly count bytes of ZAVL's echo within the time-out; false when nothing came.
bool EchoRead(TZavInfo& board, char* buffer, uint32_t count, DWORD timeoutMs) {
  TPcComPipe* out = SysOut(board);
  if (!out) return false;
  uint32_t read = count;
  return PipeReadTimed(out, buffer, &read, count, timeoutMs) && read > 0;
}

class TSystemPipesReserve {
 public:
  // Opens both system pipes for the server, so no client writes into the reset.
  DWORD Open(TZavInfo& board) {
    const char* names[2] = {"\\$SysIn", "\\$SysOut"};
    const int32_t flags[2] = {0x40000000, static_cast<int32_t>(0x80000000u)};
    for (int i = 0; i < 2; ++i) {
      std::string name = std::string(board.Name()) + names[i];
      int32_t status = 0;
      KOVEX_CONTEXT_HANDLE handle = KOVEX_OpenDriver(nullptr, 0, name.data(), flags[i], &status);
      if (!handle) return status ? static_cast<DWORD>(status) : ZAV_E_PIPE_RESERVED;
      handles_.push_back(handle);
    }
    return 0;
  }
  ~TSystemPipesReserve() {
    for (KOVEX_CONTEXT_HANDLE handle : handles_) KOVEX_CloseDriver(&handle);
  }

 private:
  std::vector<KOVEX_CONTEXT_HANDLE> handles_;
};

// Reads the interlock's echo, ";*INTERLOCKED*" and its line end, which ZAVL gives once it
// reads input again. Over a slow link the echo of the sequence's first line (sent while
// ZAVL still echoed) can come after the quiet time that ended the flush; what comes before
// the echo is read past. An echo whose first character is not ';' is a driver error, as is
// other output that never leads to the echo.
DWORD InterlockEchoRead(TZavInfo& board, DWORD timeoutMs) {
  static constexpr char kMarker[] = ";*INTERLOCKED*";
  static constexpr size_t kTail = sizeof kMarker - 2;  // the marker without its first character
  static constexpr size_t kLimit = 4096;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string seen;
  uint32_t want = 16;
  for (;;) {
    char bytes[16];
    uint32_t read = want;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    TPcComPipe* out = SysOut(board);
    if (!out || left.count() <= 0 || !PipeReadTimed(out, bytes, &read, want, static_cast<DWORD>(left.count())) ||
        read == 0)
      return seen.empty() ? ZAV_E_BOARD_NOT_RESPONDING : ZAV_E_DRIVER_ERROR;
    seen.append(bytes, read);
    const size_t at = seen.find(kMarker + 1, 0, kTail);
    if (at != std::string::npos) {
      if (at == 0 || seen[at - 1] != kMarker[0]) return ZAV_E_DRIVER_ERROR;
      if (seen.size() >= at + kTail + 2) return 0;
      want = static_cast<uint32_t>(at + kTail + 2 - seen.size());
    } else {
      want = read < want ? want - read : 1;
    }
    if (seen.size() >= kLimit) return ZAV_E_DRIVER_ERROR;
  }
}

DWORD ResetSequence(TZavInfo& board, DWORD timeoutMs) {
  if (!SysInWrite(board, "\rOPT SAVE,SYSINECHO=OFF,PROMPT=OFF,ERRORQ=OFF\r") || !SysInWrite(board, "RESET\r"))
    return ZAV_E_BOARD_NOT_RESPONDING;
  uint32_t discarded = 0;
  TPcComPipe* out = SysOut(board);
  if (!out || !PipeInputFlush(out, timeoutMs, 60, &discarded)) return ZAV_E_BOARD_NOT_RESPONDING;
  if (!SysInWrite(board, "OPT SYSINECHO=ON\r") || !SysInWrite(board, ";*INTERLOCKED*") || !SysInWrite(board, "\r"))
    return ZAV_E_BOARD_NOT_RESPONDING;
  if (DWORD code = InterlockEchoRead(board, timeoutMs)) return code;
  SysInWrite(board, "OPT RESTORE\r");
  char restored[13];
  if (!EchoRead(board, restored, sizeof restored, timeoutMs)) return ZAV_E_BOARD_NOT_RESPONDING;
  return 0;
}

}  // namespace

bool SysInWrite(TZavInfo& board, const char* text) {
  TPcComPipe* in = SysIn(board);
  if (!in) return false;
  return PipeWriteAll(in, text, static_cast<uint32_t>(std::strlen(text)), TimeoutValueMsGet());
}

bool ZavlResponseWait(TZavInfo& board, DWORD timeoutMs, DWORD quietMs) {
  TPcComPipe* out = SysOut(board);
  if (!out) return false;
  uint32_t discarded = 0;
  if (!PipeInputFlush(out, timeoutMs, quietMs, &discarded)) return false;
  if (!SysInWrite(board, "\rD ENUM\r")) return false;
  TTimeout timeout;
  TimeoutStart(&timeout, timeoutMs, 1);
  auto probe = [](void* pipe, void*) -> DWORD {
    ServerLockEnter();
    DWORD available = static_cast<TPcComPipe*>(pipe)->Available() > 0;
    ServerLockLeave();
    return available;
  };
  if (PollUntil(&timeout, probe, 1, out, nullptr, 60)) return true;
  SetLastError(1460);
  return false;
}

void QueryInterfaceCheck(TZavInfo& board) {
  if (!(board.flags & ZAVL_STATE_RESPONDING)) return;
  int32_t answer = 0;
  DWORD code = BoardQueryNumber(board, "ZavlIfCheck_sys 2.00", &answer);
  if (!code && answer) {
    board.flags |= ZAVL_STATE_QUERY_IF2;
    int32_t automap = 0;
    if (BoardQueryNumber(board, "ZavlAutoMap_sys", &automap) == 0 && automap == 0)
      board.flags |= ZAVL_STATE_NO_AUTOMAP;
    else
      board.flags &= ~ZAVL_STATE_NO_AUTOMAP;
    return;
  }
  if (code == ZAV_E_ZAVL_NOT_RESPONDING) {
    board.problemWord |= 0x0800;
    board.flags &= static_cast<uint16_t>(~ZAVL_STATE_RESPONDING);
    EventReport(EVT_ZAVL_NOT_RESPONDING, board.EventName().c_str(), "");
    return;
  }
  if (code) {
    board.problemWord |= 0x1000;
  } else {
    board.problemWord |= 0x0004;
    code = ZAV_E_QUERY_NOT_IN_ZAVL;
  }
  FailureLog(code, "unable to establish query communication to " + board.EventName());
}

void ConfigInterfaceCheck(TZavInfo& board) {
  if (!(board.flags & ZAVL_STATE_RESPONDING)) return;
  int32_t answer = 0;
  DWORD code = BoardQueryNumber(board, "ZavlConfIfCheck_sys 1.00", &answer);
  if (!code && answer) {
    int32_t second = 0;
    if (BoardQueryNumber(board, "ZavlConfIfCheck_sys 2.00", &second) == 0 && second)
      board.flags |= ZAVL_STATE_CONF_IF2;
    else
      board.flags &= ~ZAVL_STATE_CONF_IF2;
    return;
  }
  if (code == ZAV_E_ZAVL_NOT_RESPONDING) {
    board.problemWord |= 0x0800;
    EventReport(EVT_ZAVL_NOT_RESPONDING, board.EventName().c_str(), "");
    return;
  }
  if (code) {
    board.problemWord |= 0x1000;
  } else {
    board.problemWord |= 0x0020;
    code = ZAV_E_CONFIG_NOT_IN_ZAVL;
  }
  FailureLog(code, "unable to establish configure communication to " + board.EventName());
}

void ConfigChannelOpen(TZavInfo& board, std::atomic<uint16_t>* problem) {
  if (strncasecmp(board.osName, "ZAVL3000", 8) != 0 && static_cast<int32_t>(board.zavlVersion) < 200) return;
  try {
    if (board.flags & ZAVL_STATE_RESPONDING) ConfigInterfaceCheck(board);
    std::string message;
    DWORD code = ConfigChannelCreate(board);
    if (code) {
      message = "unable to establish configure communication to " + board.EventName() +
                ". Mostly likely, the configure interface is not compatible with this version of the Service";
    } else if (HostDescriptionSend(board)) {
      return;
    } else {
      // The error's own text is the event's second insert already.
      code = GetLastError();
      message = "unable to send the host description to " + board.EventName();
    }
    SetLastError(code);
    KOVEX_LastErrorLog(message.c_str());
    ErrorCodeThrow(code);
  } catch (...) {
    if (problem) *problem |= 0x0020;
    throw;
  }
}

DWORD SysPipesReset(TServerHandle* handle) {
  auto* board = static_cast<TZavInfo*>(handle->Object());
  const DWORD timeoutMs = TimeoutValueMsGet();
  TSystemPipesReserve reserve;
  if (!handle->CanControl())
    if (DWORD code = reserve.Open(*board)) return code;
  return ResetSequence(*board, timeoutMs);
}

void TBoardFailures::Add(TZavInfo& board, DWORD code) {
  SetLastError(code);
  char text[260];
  LastErrorTextGet(text, sizeof text);
  if (!names_.empty()) names_ += ", ";
  names_ += board.Name();
  texts_ += text;
}

DWORD TBoardFailures::Result(DWORD code) const {
  if (names_.empty()) return 0;
  ErrorInsertsSet(2, names_.c_str(), texts_.c_str());
  return code;
}

DWORD ZavResetRequest(TServerHandle* handle) {
  TBoardFailures failures;
  if (handle->KindGet() == kKindBoard) {
    auto* board = static_cast<TZavInfo*>(handle->Object());
    if (DWORD code = SysPipesReset(handle)) failures.Add(*board, code);
    return failures.Result(ZAV_E_ZAVL_RESET);
  }
  // The resets open the system pipes, which takes the client-id mutex: the
  // board list is held only while the boards are picked up.
  std::vector<TZavInfo*> boards;
  HANDLE mutex = ClientIdMutexLock(20000);
  ZavListAll().Lock();
  for (TZavInfo* board : ZavListAll().items) {
    ++board->referenceCount;
    boards.push_back(board);
  }
  ZavListAll().Unlock();
  ClientIdMutexUnlock(mutex);
  for (TZavInfo* board : boards) {
    TServerHandle temporary(board, (handle->openFlags & 0xFFFF0000u) | kKindBoard, 0, 1);
    DWORD code;
    try {
      code = SysPipesReset(&temporary);
    } catch (const TXBase& e) {
      code = e.Code();
    }
    if (code) failures.Add(*board, code);
  }
  mutex = ClientIdMutexLock(20000);
  for (TZavInfo* board : boards) --board->referenceCount;
  ClientIdMutexUnlock(mutex);
  return failures.Result(ZAV_E_ZAVL_RESET);
}

void ZavBoardsStop() {
  // The stops wait for the boards; the list is not held meanwhile.
  ZavListAll().Lock();
  std::vector<TZavInfo*> boards = ZavListAll().items;
  ZavListAll().Unlock();
  for (TZavInfo* board : boards) {
    board->StopAndWake();
    board->BoardStart();
  }
}

void ZavlVersionGet(TZavInfo& board) {
  if (!(board.flags & ZAVL_STATE_RESPONDING)) return;
  int32_t version = 0;
  DWORD code = BoardQueryNumber(board, "ZavlVersion", &version);
  if (!code) {
    board.zavlVersion = static_cast<uint32_t>(version);
    return;
  }
  board.problemWord |= 0x0100;
  EventReport(EVT_ZAVL_NOT_RESPONDING, board.EventName().c_str(), "could not get ZAVL version");
  if (code == ZAV_E_ZAVL_NOT_RESPONDING) ErrorCodeThrow(code);
}

void ZavlNameGet(TZavInfo& board) {
  board.zavlMemoryTotal = 0;  // a ZAVL that has just started is asked anew
  if (!(board.flags & ZAVL_STATE_RESPONDING)) return;
  char name[25] = {};
  uint32_t size = 24, type = 0;
  DWORD code = BoardQuery(board, "ZavlName", &size, name, &type, true);
  if (code == ZAV_E_ZAVL_NOT_RESPONDING) ErrorCodeThrow(code);
  if (code) std::strcpy(name, "ZAVL2000");
  name[std::min<uint32_t>(size, 23)] = 0;
  if (!code && size == 0) std::strcpy(name, "ZAVL2000");
  std::snprintf(board.osName, sizeof board.osName, "%s", name);
  std::snprintf(board.osFamily, sizeof board.osFamily, "%.*s", static_cast<int>(std::strcspn(name, "-")), name);
}

void ZavlCapabilityGet(TZavInfo& board) {
  if (!(board.flags & ZAVL_STATE_RESPONDING)) return;
  int32_t capability = 0;
  DWORD code = BoardQueryNumber(board, "ZavlCapability_sys", &capability);
  if (!code) {
    board.zavlCapability = static_cast<uint32_t>(capability);
    return;
  }
  if (code != ZAV_E_ZAVL_NOT_RESPONDING) return;
  board.problemWord |= 0x0100;
  EventReport(EVT_ZAVL_NOT_RESPONDING, board.EventName().c_str(), "could not get ZAVL capabilities");
  ErrorCodeThrow(code);
}

bool ZavlAnswers(TZavInfo& board) {
  int32_t version = 0;
  return (board.flags & ZAVL_STATE_RESPONDING) && BoardQueryNumber(board, "ZavlVersion", &version) == 0;
}
