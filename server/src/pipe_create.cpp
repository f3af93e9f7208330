// Creation and deletion of communication pipes.
#include "pipe_create.h"

#include "board_dialogue.h"
#include "com_pipe.h"
#include "registry_config.h"
#include "sys_channel.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <cstdio>
#include <strings.h>

namespace {

// PipeCreateCommand and PipeDeleteCommand pass their text through Cut, so a longer command loses
// its tail, where the BLOCKING option stands. PipeObjectQuery is bounded by its own 320-byte
// buffer instead.
constexpr uint32_t kCommandMax = 255;

// The float flag counts only at widths 4 and 8. The default covers width 2, as PcPipeCheck refuses
// widths other than 1, 2, 4 and 8.
const char* ElementWord(const TComPipeDef& definition) {
  bool floating = definition.flags & PIPEDEF_FLOAT;
  switch (definition.width) {
    case 1:
      return "BYTE";
    case 4:
      return floating ? "FLOAT" : "LONG";
    case 8:
      return floating ? "DOUBLE" : "__INT64";
    default:
      return "WORD";
  }
}

std::string Cut(std::string text) {
  if (text.size() > kCommandMax) text.resize(kCommandMax);
  return text;
}

}  // namespace

// Fills whichever size is zero and leaves a given one alone. With 67108864 bytes of board memory,
// the 1/128 share is 524288: a text pipe to the PC gets 8192 on the board and 65536 on the PC, a
// text pipe to the board gets 65536 on the board and 8192 on the PC. These results keep the size
// rules PcPipeCheck enforces.
void PipeSizesFill(TComPipeDef& definition, uint32_t memoryTotal) {
  if (definition.pcSize && definition.boardSize) return;
  const bool binary = definition.flags & PIPEDEF_BINARY;
  const bool out = definition.direction == PIPEDIR_OUT;
  const uint32_t cap = binary ? 2097152 : out ? 8192 : 65536;
  const uint32_t base = binary ? (out ? 8388608 : 2097152) : (out ? 65536 : 8192);
  const uint32_t fromMemory = std::min(memoryTotal / 128, cap);
  // With both sizes missing the board's is settled first, because the PC's is then derived from
  // it.
  if (!definition.pcSize && !definition.boardSize) definition.boardSize = fromMemory;
  if (!definition.pcSize)
    definition.pcSize = out ? std::max(base, definition.boardSize) : std::min(base, definition.boardSize);
  else
    definition.boardSize = out ? std::min(definition.pcSize, fromMemory) : std::max(definition.pcSize, fromMemory);
}

// Validates the definition and also changes it: the ring is rounded up to a multiple of 16 bytes
// and pcSize becomes the element count of the rounded ring. For example, 1001 elements of width 1
// become 1008, and 3 elements of width 8 (24 bytes) become 4.
DWORD PcPipeCheck(TComPipeDef& definition) {
  const uint32_t width = definition.width;
  const bool text = !(definition.flags & PIPEDEF_BINARY);
  if ((width != 1 && width != 2 && width != 4 && width != 8) || (text && width > 1))
    return ZAV_E_PIPE_CREATE_PARAMETERS;
  // The ring in bytes is computed wide: elements times width can pass 32 bits.
  uint64_t bytes = (uint64_t{definition.pcSize} * width + 15) / 16 * 16;
  if (bytes > 0x7FFFFFFF) return ZAV_E_PIPE_CREATE_PARAMETERS;
  // The division is exact, since a multiple of 16 is divisible by each width let through above.
  definition.pcSize = static_cast<uint32_t>(bytes / width);
  // Tested after the rounding, so a text ring of 8190 counts as 8192 and still passes. The
  // receiving PC ring must be at least as large as the board's, the sending one at most as large,
  // and the smaller side may not pass 8192. Pipe 0 is exempt.
  if (text && definition.pipeNumber != 0) {
    const uint32_t pc = definition.pcSize, board = definition.boardSize;
    if (definition.direction == PIPEDIR_IN && (board < pc || pc > 8192)) return ZAV_E_PIPE_CREATE_PARAMETERS;
    if (definition.direction == PIPEDIR_OUT && (board > pc || board > 8192)) return ZAV_E_PIPE_CREATE_PARAMETERS;
  }
  return 0;
}

// Sends the board's size as MAXSIZE; the PC's ring size is not part of the command. A blocking
// value of 1 is left out of the text.
std::string PipeCreateCommand(const TComPipeDef& definition) {
  char text[320];
  char blocking[32] = "";
  if (definition.blocking != 1) std::snprintf(blocking, sizeof blocking, " BLOCKING=%d", static_cast<int>(definition.blocking));
  std::snprintf(text, sizeof text, "ZavlCPCreate_sys %s PC NUM=%d %s %s %s MAXSIZE=%d%s", definition.name,
                static_cast<int>(definition.pipeNumber), definition.direction == PIPEDIR_IN ? "INPUT" : "OUTPUT",
                (definition.flags & PIPEDEF_BINARY) ? "BINARY" : "TEXT", ElementWord(definition),
                static_cast<int>(definition.boardSize), blocking);
  return Cut(text);
}

std::string PipeDeleteCommand(const TComPipeDef& definition) {
  return Cut(std::string("ZavlCPDelete_sys ") + definition.name);
}

// Asks whether an object with this name, direction, type and size exists; ObjectAnswerOf sorts the
// reply. The direction words are seen from the host, so PIPEDIR_IN is HostToZav.
std::string PipeObjectQuery(const TComPipeDef& definition) {
  char text[320];
  std::snprintf(text, sizeof text, "ZavlObjectQuery_sys %s [objtype=cpipe] [direction=%s] [type=%s] [maxsize=%d]",
                definition.name, definition.direction == PIPEDIR_IN ? "HostToZav" : "ZavToHost",
                PipeTypeName(definition), static_cast<int>(definition.boardSize));
  return text;
}

// Compares only the beginning, ignoring case, so text after the keyword does no harm. An
// unrecognised or empty answer counts as Conflict, which makes BoardPipeEnsure give up rather than
// delete something it does not know.
TObjectAnswer ObjectAnswerOf(const char* text) {
  if (strncasecmp(text, "exact", 5) == 0) return TObjectAnswer::Exact;
  if (strncasecmp(text, "no", 2) == 0) return TObjectAnswer::Absent;
  if (strncasecmp(text, "partial", 7) == 0) return TObjectAnswer::Partial;
  return TObjectAnswer::Conflict;
}

// ---- a board's pipes ----

namespace {

const char* KeyName(TZavInfo& board) { return board.registry ? board.registry->keyName : ""; }

// Returns the registry's own entry, so what callers change in it stays. The board pointer is set
// at every lookup because PcPipeCreate refuses a definition without one. board.registry must not
// be null here.
TComPipeDef& Def(TZavInfo& board, uint32_t number, uint8_t direction) {
  TComPipeDef& definition = board.registry->PipeDef(number, direction);
  definition.board = &board;
  return definition;
}

void Store(TZavInfo& board, const TComPipeDef& definition) {
  if (!PipeDefinitionStore(KeyName(board), definition, true)) ErrorCodeThrow(GetLastError());
}

// Reports failure by its result where Store throws, so cleanup code can call it while another
// error is being handled.
bool Unstore(TZavInfo& board, const TComPipeDef& definition) {
  return PipeDefinitionStore(KeyName(board), definition, false) != 0;
}

void PcSideDestroy(TZavInfo& board, const char* name) {
  if (!board.pipeList) return;
  if (TPcComPipe* pipe = ComPipeFind(*board.pipeList, name)) delete pipe;
}

bool Responding(TZavInfo& board) { return board.flags & 0x8000; }

// Custom pipes 2 to 31, the direction to the PC first.
template <typename F>
void EachCustomPipe(TZavInfo& board, F step) {
  // Numbers 0 and 1 are left out because SystemPairCreate makes those pairs. The walk cannot be
  // stopped by the step; a caller that wants to stop early has to keep a flag and skip the
  // remaining calls, as ComPipesRecreateAll does.
  for (uint32_t number = 2; number < kStandardPipeCount; ++number)
    for (uint8_t direction : {PIPEDIR_OUT, PIPEDIR_IN}) step(Def(board, number, direction));
}

// The sizes a board reports must fit a ring the PC can make.
constexpr int32_t kBoardSizeMax = 0x1000000;

// Reads the size from a 16-byte variant whose 32-bit value lies at offset 8, so an answer shorter
// than 12 bytes cannot hold it. Failed queries and values outside 1 to kBoardSizeMax throw, so
// callers may cast the result to unsigned.
int32_t SymbolMaxSize(TZavInfo& board, const char* name) {
  uint8_t variant[16] = {};
  uint32_t size = sizeof variant, type = 0;
  std::string text = std::string("ZavlSymbol ") + name + " [property=maxsize]";
  if (DWORD code = BoardQuery(board, text.c_str(), &size, variant, &type, true)) ErrorCodeThrow(code);
  int32_t value;
  std::memcpy(&value, variant + 8, 4);
  if (size < 12 || value <= 0 || value > kBoardSizeMax) ErrorCodeThrow(ZAV_E_QUERY_BOARD_FAILED);
  return value;
}

// Makes both PC sides before the board is asked about either pipe. A failure is logged with the
// given text and thrown on to the caller.
void SystemPairCreate(TZavInfo& board, uint32_t number, const char* failure, bool ensure) {
  try {
    for (uint8_t direction : {PIPEDIR_OUT, PIPEDIR_IN}) {
      TComPipeDef& definition = Def(board, number, direction);
      // A side made early (the console of an activation) is made again with the sizes now known.
      PcSideDestroy(board, definition.name);
      if (DWORD code = PcPipeCreate(definition)) ErrorCodeThrow(code);
      // A definition that came from the registry is not written back to it.
      if (!(definition.origin & PIPEDEF_FROM_REGISTRY)) Store(board, definition);
    }
    if (ensure)
      for (uint8_t direction : {PIPEDIR_OUT, PIPEDIR_IN}) BoardPipeEnsure(board, Def(board, number, direction), true);
  } catch (const TXBase& e) {
    // The code is set as the last error first, because the log call takes no code of its own.
    SetLastError(e.Code());
    KOVEX_LastErrorLog(failure);
    throw;
  }
}

// Holds the client-id mutex for a request on a handle, as the handle's
// object allows; null when the handle holds its object alone.
HANDLE ClientIdMutexLockObject(TServerHandle* handle) {
  // The mutex is taken before the object is examined, so the open mode and open pipes are judged
  // while it is held. Each path that throws or returns null unlocks it first; a returned mutex is
  // the caller's to unlock.
  HANDLE mutex = ClientIdMutexLock(20000);
  TKovexObject* object = handle->Object();
  if (object->OpenModeGet() == 1) {
    ClientIdMutexUnlock(mutex);
    return nullptr;
  }
  if (handle->openFlags < 0x40000000 || object->OpenModeGet() == 2) {
    ClientIdMutexUnlock(mutex);
    ErrorCodeThrow(ZAV_E_HANDLE_WRONG_KIND);
  }
  if (object->HasOpenPipes()) {
    ClientIdMutexUnlock(mutex);
    uint16_t kind = handle->KindGet();
    ErrorCodeThrow(kind == kKindBoard ? ZAV_E_BOARD_RESERVED : kind == kKindServer ? 0xE200002B : ZAV_E_PIPE_RESERVED);
  }
  return mutex;
}

// Decides whether an existing pipe can stay as it is. Names compare without regard to case, and of
// the flags only binary and float count.
bool SameDefinition(const TComPipeDef& a, const TComPipeDef& b) {
  const uint32_t kinds = PIPEDEF_BINARY | PIPEDEF_FLOAT;
  return strcasecmp(a.name, b.name) == 0 && a.pcSize == b.pcSize && a.width == b.width &&
         a.boardSize == b.boardSize && (a.flags & kinds) == (b.flags & kinds);
}

}  // namespace

// Makes the PC side and attaches it to the board. The pipe is not returned: later code finds it by
// name in the board's pipe list. PcPipeCheck may have rounded definition.pcSize by the time this
// returns.
DWORD PcPipeCreate(TComPipeDef& definition) {
  if (!definition.board) return ZAV_E_PIPE_CREATE_PARAMETERS;
  if (DWORD code = PcPipeCheck(definition)) return code;
  auto* pipe = new (std::nothrow) TPcComPipe(definition);
  if (!pipe) return ZAV_E_OUT_OF_MEMORY;
  if (uint32_t code = PipeAttach(pipe, definition.board)) {
    // Read before the delete, since the log text below still needs the size.
    const uint32_t bytes = pipe->capacity;
    delete pipe;
    // The board may have room while the host buffer pool has none: the log says which ran out.
    if (code == ZAV_E_OUT_OF_MEMORY) {
      const std::string text = std::string("unable to allocate the host buffer of ") + definition.name + " on " +
                               definition.board->Name() + " (" + std::to_string(bytes) + " bytes)";
      SetLastError(code);
      KOVEX_LastErrorLog(text.c_str());
    }
    return code;
  }
  return 0;
}

// Returns the board's 32-bit answer, or 0 when sending failed or nothing came back, so callers
// treat 0 as failure whatever the cause.
int32_t PipeCommand(TZavInfo& board, const std::string& command) {
  uint8_t answer[4] = {};
  uint32_t size;
  DWORD code;
  // The two routes use size differently: SysCommandSend gets the buffer's length as a separate
  // argument, BoardQuery gets it in size itself.
  if (board.flags & 0x0004) {
    size = 0;
    code = SysCommandSend(board, command.c_str(), &size, sizeof answer, answer);
  } else {
    size = sizeof answer;
    uint32_t type = 0;
    code = BoardQuery(board, command.c_str(), &size, answer, &type, false);
  }
  if (code || size == 0) return 0;
  int32_t value;
  std::memcpy(&value, answer, 4);
  return value;
}

// Tries the delete, and if it fails resets the board, waits for its response and tries once more.
// Only a missing response or a second failure throws, so returning means the board acknowledged
// the delete.
void BoardPipeDelete(TZavInfo& board, const TComPipeDef& definition) {
  if (PipeCommand(board, PipeDeleteCommand(definition))) return;
  if (!SysInWrite(board, "\rRESET\r") || !ZavlResponseWait(board, TimeoutValueMsGet(), 60))
    ErrorCodeThrow(ZAV_E_BOARD_NOT_RESPONDING);
  if (!PipeCommand(board, PipeDeleteCommand(definition))) ErrorCodeThrow(ZAV_E_COMPIPE_DELETE_BOARD);
}

// Brings the board's side in line with the definition: an exact match is kept, an absent one
// created, a partial one deleted and created anew, a conflict refused. On any failure the PC side
// and the stored definition are removed too and the name is cleared, so callers must not rely on
// definition.name after an exception.
void BoardPipeEnsure(TZavInfo& board, TComPipeDef& definition, bool tolerant) {
  try {
    char answer[257] = {};
    uint32_t size = 256, type = 0;
    bool create = true;
    std::string query = PipeObjectQuery(definition);
    if (BoardQuery(board, query.c_str(), &size, answer, &type, true) != 0) {
      // When the query itself fails, a strict caller goes on to create the pipe; a tolerant one
      // does so only if the board has flag 0x0400, and otherwise leaves the board's side as it is.
      create = !tolerant || (board.flags & 0x0400);
    } else {
      // The buffer has 257 bytes and the query was offered 256, so even a full answer leaves room
      // for the terminator.
      answer[std::min<uint32_t>(size, 256)] = 0;
      switch (ObjectAnswerOf(answer)) {
        case TObjectAnswer::Exact:
          create = false;
          break;
        case TObjectAnswer::Absent:
          break;
        case TObjectAnswer::Partial:
          BoardPipeDelete(board, definition);
          break;
        case TObjectAnswer::Conflict:
          EventReport(EVT_QUERY_ERROR, board.EventName().c_str(), "object type conflict");
          ErrorCodeThrow(ZAV_E_COMPIPE_CREATE_BOARD);
      }
    }
    if (create && !PipeCommand(board, PipeCreateCommand(definition))) {
      EventReport(EVT_CUSTOM_PIPE_ZAV_FAILED, definition.name, board.EventName().c_str());
      ErrorCodeThrow(ZAV_E_COMPIPE_CREATE_BOARD);
    }
  } catch (...) {
    // The name is cleared last, because finding the PC side needs it and the stored entry is
    // removed through the same definition.
    PcSideDestroy(board, definition.name);
    Unstore(board, definition);
    definition.NameSet("");
    throw;
  }
}

// Writes to the registry only if a size had to be filled in. PipeNewCreate counts on this when it
// removes the stored entry after a failure.
void PipeSizesDefault(TZavInfo& board, TComPipeDef& definition, uint32_t memoryTotal) {
  if (definition.pcSize && definition.boardSize) return;
  PipeSizesFill(definition, memoryTotal);
  Store(board, definition);
}

// Settles the sizes of pipe 0 from what the board reports, keeping the PC's ring at least as large
// as the board's towards the PC and at most as large towards the board. Boards whose osName begins
// with ZAVL2000 get fixed sizes, pipe 1 included, with no query and no store.
void SysPipeSizesSet(TZavInfo& board) {
  TComPipeDef& out = Def(board, 0, PIPEDIR_OUT);
  TComPipeDef& in = Def(board, 0, PIPEDIR_IN);
  if (strncasecmp(board.osName, "ZAVL2000", 8) == 0) {
    out.boardSize = 1024;
    out.pcSize = std::max<uint32_t>(out.pcSize, 1024);
    in.boardSize = 8192;
    in.pcSize = std::min<uint32_t>(in.pcSize, 8192);
    Def(board, 1, PIPEDIR_OUT).boardSize = 16384;
    Def(board, 1, PIPEDIR_IN).boardSize = 1024;
    return;
  }
  const uint32_t inSize = static_cast<uint32_t>(SymbolMaxSize(board, "$SysIn"));
  const uint32_t outSize = static_cast<uint32_t>(SymbolMaxSize(board, "$SysOut"));
  // Stored only on a change. If the board reports 8192 while the entry holds 1024 and a PC ring of
  // 65536, boardSize becomes 8192 and the ring stays at 65536.
  if (out.boardSize != outSize || out.pcSize < outSize) {
    out.boardSize = outSize;
    out.pcSize = std::max(out.pcSize, outSize);
    Store(board, out);
  }
  if (in.boardSize != inSize || in.pcSize > inSize) {
    in.boardSize = inSize;
    in.pcSize = std::min(in.pcSize, inSize);
    Store(board, in);
  }
}

// Returns 0 when the total cannot be had. The board's remembered total changes only for a positive
// answer, so a failed query keeps the earlier value.
uint32_t BoardMemTotal(TZavInfo& board) {
  if (!Responding(board)) return 0;
  int32_t total = 0;
  if (BoardQueryNumber(board, "ZavlMemTotal", &total) || total < 0) return 0;
  if (total > 0) board.zavlMemoryTotal = static_cast<uint32_t>(total);
  return static_cast<uint32_t>(total);
}

void PipeSizesApply(TZavInfo& board) {
  SysPipeSizesSet(board);
  const uint32_t total = BoardMemTotal(board);
  // Starts at 1 because SysPipeSizesSet has just dealt with pipe 0.
  for (uint32_t number = 1; number < kStandardPipeCount; ++number)
    for (uint8_t direction : {PIPEDIR_OUT, PIPEDIR_IN}) {
      TComPipeDef& definition = Def(board, number, direction);
      if (definition.InUse()) PipeSizesDefault(board, definition, total);
    }
}

// A board that does not respond gives a return code, but a failed creation leaves as an exception
// from SystemPairCreate.
DWORD BoardSysPipesCreate(TZavInfo& board) {
  if (!Responding(board)) return ZAV_E_BOARD_NOT_RESPONDING;
  SystemPairCreate(board, 0, "unable to create $SysIn/$SysOut", false);
  return 0;
}

void BoardBinPipesCreate(TZavInfo& board) {
  if (!Responding(board)) return;
  SystemPairCreate(board, 1, "unable to create $BinIn/$BinOut", board.flags & 0x0004);
}

// One failing pipe does not stop the others: it is dropped from the registry, its name is cleared
// and the walk goes on. The failure is then set as a bit in problem, or thrown if problem is null.
void CustomPipesCreatePc(TZavInfo& board, std::atomic<uint16_t>* problem) {
  bool failed = false;
  EachCustomPipe(board, [&](TComPipeDef& definition) {
    if (!definition.InUse() || PcPipeCreate(definition) == 0) return;
    Unstore(board, definition);
    EventReport(EVT_CUSTOM_PIPE_PC_FAILED, definition.name, "");
    definition.NameSet("");
    failed = true;
  });
  if (!failed) return;
  if (problem) *problem |= 0x0002;
  else ErrorCodeThrow(ZAV_E_COMPIPE_CREATE_PC);
}

void CustomPipesCreateBoard(TZavInfo& board, std::atomic<uint16_t>* problem) {
  if (!Responding(board)) return;
  EachCustomPipe(board, [&](TComPipeDef& definition) {
    if (!definition.InUse()) return;
    // Copied because BoardPipeEnsure clears the definition's name when it fails, and the event
    // below still has to name the pipe.
    std::string name = definition.name;
    try {
      BoardPipeEnsure(board, definition, true);
    } catch (const TXBase&) {
      if (problem) *problem |= 0x0002;
      EventReport(EVT_CUSTOM_PIPE_ZAV_FAILED, name.c_str(), board.EventName().c_str());
      definition.NameSet("");
    }
  });
}

// The order matters: rings are made from the sizes, so these are settled first, and the PC side of
// a custom pipe is made before the board's side is ensured. A custom pipe that failed on the PC
// has lost its name and is not created on the board.
void BoardPipesStart(TZavInfo& board, std::atomic<uint16_t>* problem) {
  PipeSizesApply(board);
  BoardSysPipesCreate(board);
  BoardBinPipesCreate(board);
  CustomPipesCreatePc(board, problem);
  CustomPipesCreateBoard(board, problem);
}

// Deletes the board's side first and the PC's only once that worked, so after a failure the PC
// side is still there for another try. Without a PC side it returns 0 and does not ask the board.
// Clearing the name and the stored entry is left to the caller.
DWORD PipeDelete(TZavInfo& board, TComPipeDef& definition) {
  TPcComPipe* pipe = board.pipeList ? ComPipeFind(*board.pipeList, definition.name) : nullptr;
  if (!pipe) return 0;
  if (definition.direction == PIPEDIR_IN) OutputPipeEmpty(pipe);
  try {
    BoardPipeDelete(board, definition);
  } catch (const TXBase&) {
    return ZAV_E_COMPIPE_DELETE_BOARD;
  }
  delete pipe;
  return 0;
}

// The stored entry goes only after PipeDelete succeeded, so a pipe the board would not delete
// stays defined.
DWORD PipeDefDelete(TZavInfo& board, TComPipeDef& definition) {
  if (DWORD code = PipeDelete(board, definition)) return code;
  return Unstore(board, definition) ? 0 : ZAV_E_SYSTEM_ERROR;
}

DWORD PipeNewCreate(TZavInfo& board, TComPipeDef& definition) {
  // The sizes filled in were stored already; a pipe that cannot be made must
  // not come back from the registry at the next start.
  if (DWORD code = PcPipeCreate(definition)) {
    Unstore(board, definition);
    return code;
  }
  try {
    // Strict mode: a failed query does not count as success here, the create command is sent
    // regardless. On failure BoardPipeEnsure has already undone the PC side and the stored entry.
    BoardPipeEnsure(board, definition, false);
  } catch (const TXBase&) {
    return ZAV_E_COMPIPE_CREATE_BOARD;
  }
  return PipeDefinitionStore(KeyName(board), definition, true) ? 0 : ZAV_E_SYSTEM_ERROR;
}

// held is the board's own table entry, definition the request. An unused entry takes the plain
// creation path, an equal definition needs no work, and a different one is deleted and made again.
DWORD PipeCreateOrReplace(TZavInfo& board, TComPipeDef& definition) {
  TComPipeDef& held = Def(board, definition.pipeNumber, definition.direction);
  if (!held.InUse()) {
    DWORD code = PipeNewCreate(board, definition);
    if (!code) held = definition;
    return code;
  }
  if (SameDefinition(held, definition)) return 0;
  if (DWORD code = PipeDelete(board, held)) return code;
  if (!Unstore(board, definition)) return ZAV_E_SYSTEM_ERROR;
  // The entry is marked free before the new pipe is made, so a failure further down does not leave
  // it describing the deleted pipe. It is filled again only after the new definition is stored.
  held.NameSet("");
  if (PcPipeCreate(definition)) {
    Unstore(board, definition);
    return ZAV_E_COMPIPE_CREATE_PC;
  }
  // Sent without the query BoardPipeEnsure makes, since the old pipe has just been deleted.
  if (!PipeCommand(board, PipeCreateCommand(definition))) {
    PcSideDestroy(board, definition.name);
    Unstore(board, definition);
    return ZAV_E_COMPIPE_CREATE_BOARD;
  }
  if (!PipeDefinitionStore(KeyName(board), definition, true)) return ZAV_E_SYSTEM_ERROR;
  held = definition;
  return 0;
}

// Carries out one request under a board handle and, where needed, the client-id mutex. Without
// mayChange a client can only create a single pipe: deleting, or anything on all custom pipes, is
// refused before the board is touched.
DWORD ComPipeCreateDelete(TZavInfo& board, TComPipeDef& definition, uint32_t clientId, bool create,
                          bool mayChange) {
  const bool all = definition.pipeNumber == kAllCustomPipes;
  if (!mayChange && (!create || all)) return ZAV_E_SERVER_CONTROL_PRIVILEGE;
  int32_t version = 0;
  // The version is not used; the query only shows that the board still answers.
  if (!Responding(board) || BoardQueryNumber(board, "ZavlVersion", &version)) return ZAV_E_BOARD_NOT_RESPONDING;
  try {
    if (create && !all && (!definition.pcSize || !definition.boardSize))
      PipeSizesDefault(board, definition, BoardMemTotal(board));
  } catch (const TXBase& e) {
    return e.Code();
  }
  // From here on errors are collected in result instead of returned, so that the mutex and the
  // handle are given back at the end.
  TServerHandle* handle = board.Open(nullptr, clientId, 0x40000000);
  if (!handle) return ZAV_E_BOARD_RESERVED;
  DWORD result = 0;
  HANDLE mutex = nullptr;
  try {
    mutex = ClientIdMutexLockObject(handle);
    if (!SysInWrite(board, "\rOPT SAVE,SYSINECHO=OFF,PROMPT=OFF,ERRORQ=ON\r")) {
      result = ZAV_E_BOARD_NOT_RESPONDING;
    } else {
      if (create && !all) {
        const TComPipeDef& held = Def(board, definition.pipeNumber, definition.direction);
        // Without the privilege an existing pipe may not be replaced. Asking for one that already
        // matches still succeeds, as PipeCreateOrReplace then returns 0 unchanged.
        if (!mayChange && held.InUse() && !SameDefinition(held, definition))
          result = ZAV_E_SERVER_CONTROL_PRIVILEGE;
        else
          result = PipeCreateOrReplace(board, definition);
      } else if (!all) {
        TComPipeDef& held = Def(board, definition.pipeNumber, definition.direction);
        // Deleting a pipe that is not in use, or whose entry has another name, does nothing and
        // reports success.
        if (held.InUse() && strcasecmp(held.name, definition.name) == 0) {
          result = PipeDefDelete(board, held);
          if (!result) held.NameSet("");
        }
      } else if (create) {
        result = ComPipesReload(board);
      } else {
        // A pipe that cannot be deleted keeps its name and stored entry while the walk goes on
        // with the rest. If several fail, the last code is returned.
        EachCustomPipe(board, [&](TComPipeDef& held) {
          if (!held.InUse()) return;
          if (DWORD code = PipeDelete(board, held)) {
            result = code;
            return;
          }
          if (!Unstore(board, held)) result = ZAV_E_SYSTEM_ERROR;
          held.NameSet("");
        });
      }
      SysInWrite(board, "\rOPT RESTORE\r");
    }
  } catch (const TXBase& e) {
    result = e.Code();
  }
  // Null when the handle holds its object alone or when taking the mutex threw.
  if (mutex) ClientIdMutexUnlock(mutex);
  board.Close(handle);
  ServerHandles().Release(handle);
  return result;
}

// Deletes the custom pipes on the board, rebuilds the system pipes and the query channel, then
// makes the custom pipes again from their definitions. A custom pipe that fails here is noted and
// does not stop the others, so the returned code is that of the last failure.
DWORD ComPipesRecreateAll(TZavInfo& board) {
  if (!SysInWrite(board, "\rRESET\r") || !ZavlResponseWait(board, TimeoutValueMsGet(), 60))
    return ZAV_E_BOARD_NOT_RESPONDING;
  DWORD noted = 0;
  try {
    // Turns false at the first refused delete; the remaining steps then do nothing and the
    // function returns before ComPipesDelete runs.
    bool deleted = true;
    EachCustomPipe(board, [&](TComPipeDef& definition) {
      if (!deleted || !definition.InUse() || !board.pipeList) return;
      TPcComPipe* pipe = ComPipeFind(*board.pipeList, definition.name);
      if (!pipe) return;
      if (definition.direction == PIPEDIR_IN) OutputPipeEmpty(pipe);
      deleted = PipeCommand(board, PipeDeleteCommand(definition)) != 0;
    });
    if (!deleted) return ZAV_E_COMPIPE_DELETE_BOARD;
    ComPipesDelete(board);
    board.SystemPipesCreate();
    int32_t version = 0;
    if (BoardQueryNumber(board, "ZavlVersion", &version)) return ZAV_E_BOARD_NOT_RESPONDING;
    QueryInterfaceCheck(board);
    ConfigChannelOpen(board, nullptr);
    PipeSizesApply(board);
    BoardSysPipesCreate(board);
    BoardBinPipesCreate(board);
    EachCustomPipe(board, [&](TComPipeDef& definition) {
      if (!definition.InUse()) return;
      if (PcPipeCreate(definition)) {
        Unstore(board, definition);
        noted = ZAV_E_COMPIPE_CREATE_PC;
      }
      if (!PipeCommand(board, PipeCreateCommand(definition))) {
        PcSideDestroy(board, definition.name);
        Unstore(board, definition);
        noted = ZAV_E_COMPIPE_CREATE_BOARD;
      }
    });
  } catch (const TXBase& e) {
    return e.Code();
  }
  return noted;
}

// If the definitions cannot be read, the function returns before any pipe is touched.
DWORD ComPipesReload(TZavInfo& board) {
  try {
    board.registry->PipesRead();
  } catch (const TXBase&) {
    return ZAV_E_SYSTEM_ERROR;
  }
  return ComPipesRecreateAll(board);
}

// Takes "board\pipe specification" with either slash. For "b1/p1 abc" the blank is at 5 and the
// separator at 2, which gives b1, p1 and abc. The separator is looked for only in the first word,
// so slashes in the specification do no harm.
DWORD ComPipeSysCall(const char* text, uint32_t clientId, bool create, bool mayChange) {
  std::string whole(text);
  size_t blank = whole.find(' ');
  std::string name = whole.substr(0, blank);
  const char* specification = blank == std::string::npos ? "" : text + blank + 1;
  size_t separator = name.find_first_of("\\/");
  if (separator == std::string::npos) return ZAV_E_PIPE_UNDEFINED;
  std::string boardName = name.substr(0, separator), pipeName = name.substr(separator + 1);
  TZavInfo* board = ZavFindByName(boardName.c_str());
  if (!board) return ZAV_E_BOARD_UNDEFINED;
  if (board->StateGet() != kStateReady) return ZAV_E_TRY_LATER;
  if (!Responding(*board) || !board->registry) return ZAV_E_BOARD_NOT_RESPONDING;
  TComPipeDef definition;
  definition.board = board;
  if (pipeName == "*") {
    definition.pipeNumber = kAllCustomPipes;
  } else {
    if (!SysPipeNameFind(pipeName.c_str(), &definition.pipeNumber, &definition.direction))
      return ZAV_E_PIPE_UNDEFINED;
    // The name is rebuilt from the number and direction found, so later comparisons use the
    // table's spelling rather than the client's.
    definition.NameSet(SysPipeName(definition.pipeNumber, definition.direction));
    if (create) {
      definition.origin |= PIPEDEF_CLIENT;
      // Parsed only for a creation; a delete ignores any text after the name.
      if (!CpSpecParse(specification, definition)) return ZAV_E_PIPE_CREATE_PARAMETERS;
    }
  }
  return ComPipeCreateDelete(*board, definition, clientId, create, mayChange);
}
