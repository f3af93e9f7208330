// The query and configure channels: packets, replies and status words.
#include "sys_channel.h"

#include "com_pipe.h"
#include "identification.h"
#include "pipe_create.h"

#include <classlib/errtext.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Both counters hold the last id given out, not the next one, and change only under the server
// lock.
uint32_t g_queryId = 0;
uint32_t g_commandId = 0;

uint32_t IdNext(uint32_t& counter) {
  ServerLockEnter();
  // Ids run from 1: after 0xFFFFFFFF the counter wraps to 0 and is moved on to 1, so 0 is not
  // handed out.
  if (++counter == 0) counter = 1;
  uint32_t id = counter;
  ServerLockLeave();
  return id;
}

// One exchange: the request out, its reply in, a busy board asked once more.
DWORD QueryTransact(TChannelIo& io, uint8_t* packet, const char* text, DWORD timeoutMs) {
  for (int attempt = 0;; ++attempt) {
    // The packet is built anew on the second attempt because the reply was received into the same
    // buffer and overwrote the text.
    uint32_t bytes = RequestPacketBuild(packet, text);
    if (!io.Write(packet, bytes, timeoutMs)) return ZAV_E_QUERY_BOARD_FAILED;
    if (DWORD code = ReplyReceive(io, packet, timeoutMs)) return code;
    uint16_t status = PacketStatus(packet);
    if (status == 0) return 0;
    // A second status 1 is not retried; QueryStatusCode has no case for it and turns it into
    // ZAV_E_QUERY_BOARD_FAILED.
    if (status == 1 && attempt == 0) continue;
    return QueryStatusCode(status);
  }
}

// Must run while the packet still holds the reply that carried the status. Codes other than
// ZAV_E_FROM_SOURCE pass through and leave zavlText untouched.
DWORD StatusOf(uint8_t* packet, std::string* zavlText, DWORD code) {
  if (code == ZAV_E_FROM_SOURCE && zavlText) {
    // The text lies inside the reply; a reply without its NUL ends at its last byte.
    int32_t n = std::max(PacketDataBytes(packet), 0);
    const char* text = reinterpret_cast<const char*>(packet + 12);
    zavlText->assign(text, strnlen(text, static_cast<size_t>(n)));
  }
  return code;
}

}  // namespace

uint32_t PacketWord(const uint8_t* packet, uint32_t offset) {
  uint32_t value;
  std::memcpy(&value, packet + offset, 4);
  return value;
}

void PacketWordSet(uint8_t* packet, uint32_t offset, uint32_t value) { std::memcpy(packet + offset, &value, 4); }

// Word 0 counts the whole packet in 32-bit words, the 12-byte header included: 5 words give 20 -
// 12 = 8 data bytes. The count is capped at the buffer's size, so a wrong length in a reply cannot
// lead a reader past the packet. A count below 3 gives a negative result, which callers must treat
// as no data.
int32_t PacketDataBytes(const uint8_t* packet) {
  uint32_t words = std::min<uint32_t>(PacketWord(packet, 0), kPacketBytes / 4);
  return static_cast<int32_t>(words * 4) - 12;
}

// Writes the length, clears bytes 8 and 9 and lays the text at byte 12; the id at byte 4 and the
// two bytes at 10 stay as they were set before. The text must not lie inside the packet, since
// that area is zeroed before the copy. Text beyond kPacketTextMax is cut off without an error.
uint32_t RequestPacketBuild(uint8_t* packet, const char* text) {
  size_t length = std::min<size_t>(strnlen(text, kPacketTextMax), kPacketTextMax);
  // Rounds up so that at least one NUL follows the text: 3 characters give 19 / 4 = 4 words, a
  // 4-byte text area with one NUL; 4 characters give 5 words, an 8-byte area with four.
  uint32_t words = static_cast<uint32_t>(length + 16) / 4;
  PacketWordSet(packet, 0, words);
  packet[8] = packet[9] = 0;
  std::memset(packet + 12, 0, words * 4 - 12);
  std::memcpy(packet + 12, text, length);
  return words * 4;
}

// Fills the 12-byte header that goes ahead of raw data and returns the zero bytes the caller must
// send after it. For 5 data bytes the length is 20 / 4 = 5 words, three of header and two of data,
// and the padding is 3; for 8 bytes it is 0.
uint32_t DataBlockHeaderBuild(uint8_t* header, uint32_t dataBytes, uint32_t id) {
  // The sum is made in 64 bits because dataBytes + 15 could wrap in 32 bits.
  PacketWordSet(header, 0, static_cast<uint32_t>((uint64_t{dataBytes} + 15) / 4));
  PacketWordSet(header, 4, id);
  PacketWordSet(header, 8, 0x00030000);
  return (4 - dataBytes % 4) % 4;
}

DWORD QueryStatusCode(uint16_t status) {
  switch (status) {
    case 0:
      return 0;
    case 2:
      return ZAV_E_QUERY_KEY_UNSUPPORTED;
    case 3:
      return ZAV_E_QUERY_OPTION_INVALID;
    case 4:
      return ZAV_E_FROM_SOURCE;
    default:
      return ZAV_E_QUERY_BOARD_FAILED;
  }
}

// Unlike the query channel, statuses 2 and 3 share one code here, and status 1 is not retried but
// ends as ZAV_E_CONFIG_BOARD_FAILED.
DWORD ConfigStatusCode(uint16_t status) {
  switch (status) {
    case 0:
      return 0;
    case 2:
    case 3:
      return ZAV_E_CONFIG_KEY_UNSUPPORTED;
    case 4:
      return ZAV_E_FROM_SOURCE;
    default:
      return ZAV_E_CONFIG_BOARD_FAILED;
  }
}

bool QueryChannelReady(const TZavInfo& board) {
  return board.PipeGet(kQueryChannel, 1) && board.PipeGet(kQueryChannel, 2);
}

bool ConfigChannelReady(const TZavInfo& board) {
  return board.PipeGet(kConfigChannel, 1) && board.PipeGet(kConfigChannel, 2);
}

uint32_t QueryIdNext() { return IdNext(g_queryId); }
uint32_t CommandIdNext() { return IdNext(g_commandId); }

// Sets the last ids used, so the next ones are one higher. One hold of the lock covers both, so no
// id is drawn between the two assignments.
void TransactionCountersSet(uint32_t query, uint32_t command) {
  ServerLockEnter();
  g_queryId = query;
  g_commandId = command;
  ServerLockLeave();
}

DWORD ReplyReceive(TChannelIo& io, uint8_t* packet, DWORD timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // The expected id is read before the loop because Receive writes into the same packet.
  const uint32_t expected = PacketWord(packet, 4);
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Stale packets are dropped within a single deadline: with 1000 ms allowed and a stale packet
    // after 300 ms, the next receive gets about 700 ms. A stream of old replies therefore cannot
    // prolong the wait, and a time-out of 0 returns without receiving.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return ZAV_E_ZAVL_NOT_RESPONDING;
    DWORD code = io.Receive(packet, expected, static_cast<DWORD>(left));
    if (code != EVT_STALE_PACKET) return code;
  }
}

// On entry size is the room in result, on success the bytes received; any failure leaves it 0,
// though parts already copied stay in result. An answer may come in several parts, which are
// appended in turn. The time-out applies anew to every write and every reply, so a long answer may
// take several times that long.
DWORD QueryRun(TChannelIo& io, uint8_t* packet, const char* text, uint32_t* size, void* result, uint32_t* type,
               bool sizeOption, DWORD timeoutMs, std::string* zavlText) {
  const uint32_t capacity = *size;
  *size = 0;
  uint32_t received = 0;
  bool typed = false;
  std::string command = text;
  for (;;) {
    std::string sent = command;
    // The board is told the room still left, not the full capacity: with 4096 bytes and a first
    // part of 1000, the follow-up request says 3096.
    if (sizeOption) sent += " [_MaxBufferSize=" + std::to_string(capacity - received) + "]";
    if (DWORD code = QueryTransact(io, packet, sent.c_str(), timeoutMs)) return StatusOf(packet, zavlText, code);
    int32_t n = PacketDataBytes(packet);
    // Every part is checked against the remaining room before the copy, which also keeps capacity
    // - received from going below zero. The error carries this part's size, not the total. Parts
    // are whole words, so a 6-byte buffer takes at most 4 bytes.
    if (n > 0 && static_cast<uint32_t>(n) > capacity - received)
      return BufferSizeErrorSet(static_cast<DWORD>(n));
    if (n <= 0) break;
    std::memcpy(static_cast<uint8_t*>(result) + received, packet + 12, static_cast<size_t>(n));
    // The caller gets the type of the first part that holds data, without the 0x8000 bit; an
    // answer with no data leaves type unchanged.
    if (!typed && type) *type = PacketType(packet) & 0x7FFF;
    typed = true;
    received += static_cast<uint32_t>(n);
    // Bit 0x8000 of the type means that more parts wait; they are fetched with PendingResultGet
    // instead of repeating the query.
    if (!(PacketType(packet) & 0x8000)) break;
    command = "PendingResultGet";
  }
  *size = received;
  return 0;
}

// On entry size is the number of data bytes to send from buffer, on success the number of reply
// bytes placed in that same buffer. The text goes first, and the data follow only once the board
// has accepted it with status 0; a second reply then gives the final result.
DWORD ConfigRun(TChannelIo& io, uint8_t* packet, const char* text, uint32_t* size, uint32_t capacity, void* buffer,
                DWORD timeoutMs, std::string* zavlText) {
  const uint32_t dataBytes = *size;
  *size = 0;
  // The data must lie in the buffer the caller gave.
  if (dataBytes > capacity) return BufferSizeErrorSet(dataBytes);
  if ((dataBytes || capacity) && !buffer) return ZAV_E_INPUT_BUFFER_NULL;
  // The top bit announces that a data block will follow. RequestPacketBuild keeps this half of the
  // word, so it can be set beforehand.
  PacketWordSet(packet, 8, dataBytes ? 0x80010000u : 0x00010000u);
  uint32_t bytes = RequestPacketBuild(packet, text);
  if (!io.Write(packet, bytes, timeoutMs)) return ZAV_E_CONFIG_BOARD_FAILED;
  if (DWORD code = ReplyReceive(io, packet, timeoutMs)) return code;
  if (DWORD code = ConfigStatusCode(PacketStatus(packet))) return StatusOf(packet, zavlText, code);
  if (dataBytes) {
    uint8_t header[12];
    static const uint8_t kZeros[4] = {};
    uint32_t padding = DataBlockHeaderBuild(header, dataBytes, PacketWord(packet, 4));
    // Header, data and padding together make up the word count in the header: 5 data bytes go out
    // as 12 + 5 + 3 = 20 bytes.
    if (!io.Write(header, sizeof header, timeoutMs) || !io.Write(buffer, dataBytes, timeoutMs) ||
        (padding && !io.Write(kZeros, padding, timeoutMs)))
      return ZAV_E_CONFIG_BOARD_FAILED;
    if (DWORD code = ReplyReceive(io, packet, timeoutMs)) return code;
    if (DWORD code = ConfigStatusCode(PacketStatus(packet))) return StatusOf(packet, zavlText, code);
  }
  int32_t n = PacketDataBytes(packet);
  if (n > 0 && static_cast<uint32_t>(n) > capacity) return BufferSizeErrorSet(static_cast<DWORD>(n));
  if (n > 0) std::memcpy(buffer, packet + 12, static_cast<size_t>(n));
  *size = n > 0 ? static_cast<uint32_t>(n) : 0;
  return 0;
}

// ---- a board's channels ----

namespace {

// The channel's PC sides; every write and receive is one transfer whose wait
// slices do not end it before its time-out.
class TPipeChannelIo : public TChannelIo {
 public:
  // Directions are named from the board's side: Receive takes from the out pipe and Write puts
  // into the in pipe. Either pointer may be null, which both methods test.
  TPipeChannelIo(TZavInfo& board, uint32_t number)
      : out_(static_cast<TPcComPipe*>(board.PipeGet(number, PIPEDIR_OUT))),
        in_(static_cast<TPcComPipe*>(board.PipeGet(number, PIPEDIR_IN))) {}

  bool Write(const void* data, uint32_t bytes, DWORD timeoutMs) override {
    if (!in_) return false;
    TTransfer transfer;
    TransferInit(&transfer, &in_->putCursor, const_cast<void*>(data), bytes);
    // Here done counts what is still to go: it starts at the full size, and the write succeeded
    // only if it reached 0. A partial transfer counts as a failure.
    transfer.done = bytes;
    transfer.flags |= kTransferSliceKeeps;
    transfer.waitSlice = timeoutMs;
    TimeoutStart(&transfer.timeout, timeoutMs, 1);
    TransferSend(&transfer);
    return transfer.done == 0;
  }

  DWORD Receive(uint8_t* packet, uint32_t expectedId, DWORD timeoutMs) override {
    if (!out_) return ZAV_E_ZAVL_NOT_RESPONDING;
    TTransfer transfer;
    TransferInit(&transfer, &out_->takeCursor, packet, kPacketBytes);
    transfer.flags |= kTransferSliceKeeps;
    transfer.waitSlice = timeoutMs;
    TimeoutStart(&transfer.timeout, timeoutMs, 1);
    return RecordReceive(&transfer, expectedId);
  }

 private:
  TPcComPipe* out_;
  TPcComPipe* in_;
};

DWORD ChannelCreate(TZavInfo& board, uint32_t number, const char* outName, const char* inName) {
  for (uint8_t direction : {PIPEDIR_OUT, PIPEDIR_IN}) {
    // A pipe that exists is kept, so a call after a partial failure creates just the missing one.
    if (board.PipeGet(number, direction)) continue;
    TComPipeDef definition;
    definition.NameSet(direction == PIPEDIR_OUT ? outName : inName);
    definition.board = &board;
    definition.pipeNumber = number;
    definition.direction = direction;
    definition.width = 4;
    definition.flags = PIPEDEF_BINARY | PIPEDEF_HIDDEN;
    definition.pcSize = 512;
    definition.boardSize = 0;
    definition.blocking = 0;
    if (DWORD code = PcPipeCreate(definition)) return code;
  }
  return 0;
}

bool MutexTake(HANDLE mutex, DWORD timeoutMs) {
  DWORD wait = WaitForSingleObject(mutex, timeoutMs);
  // An abandoned mutex is owned by the waiter too, so it counts as taken and must be released like
  // any other.
  return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

// A board that is not named yet (its first start) is named by its device.
DWORD InsertsFor(DWORD code, TZavInfo& board, const std::string& zavlText) {
  if (code == ZAV_E_FROM_SOURCE) ErrorInsertsSet(2, zavlText.c_str(), board.EventName().c_str());
  if (code == ZAV_E_ZAVL_NOT_RESPONDING) ErrorInsertsSet(1, board.EventName().c_str());
  return code;
}

}  // namespace

DWORD QueryChannelCreate(TZavInfo& board) { return ChannelCreate(board, kQueryChannel, "SysInfoOut", "SysInfoIn"); }
DWORD ConfigChannelCreate(TZavInfo& board) {
  return ChannelCreate(board, kConfigChannel, "SysConfOut", "SysConfIn");
}

// The board mutex is held from the first request to the last part, since a PendingResultGet from
// another caller in between could take this query's remaining data. After the mutex is taken, the
// failures set code instead of returning, so that they reach ReleaseMutex.
DWORD BoardQuery(TZavInfo& board, const char* text, uint32_t* size, void* result, uint32_t* type, bool sizeOption) {
  const uint32_t capacity = *size;
  *size = 0;
  if (!(board.flags & 0x8000) || !board.AnswerCheck()) return InsertsFor(ZAV_E_ZAVL_NOT_RESPONDING, board, {});
  const DWORD timeoutMs = InfoTimeoutValueMsGet();
  if (!board.boardMutex || !MutexTake(board.boardMutex, timeoutMs)) return ZAV_W_TIMEOUT;
  DWORD code;
  std::string zavlText;
  std::unique_ptr<uint8_t[]> packet(new (std::nothrow) uint8_t[kPacketBytes]());
  if (!QueryChannelReady(board)) {
    code = ZAV_E_QUERY_NOT_IN_ZAVL;
  } else if (!packet) {
    code = ZAV_E_OUT_OF_MEMORY;
  } else {
    PacketWordSet(packet.get(), 4, QueryIdNext());
    // The wanted type travels in the upper half of the word: type 2 becomes 0x00020000, and a null
    // pointer asks for type 0.
    PacketWordSet(packet.get(), 8, (type ? *type & 0xFFFF : 0) << 16);
    TPipeChannelIo io(board, kQueryChannel);
    uint32_t received = capacity;
    code = QueryRun(io, packet.get(), text, &received, result, type, sizeOption, timeoutMs, &zavlText);
    if (!code) *size = received;
  }
  ReleaseMutex(board.boardMutex);
  // A board that stopped answering during the exchange is reported as such in place of the error
  // it led to. This comes before InsertsFor so that the inserts fit the final code.
  if (code && !board.AnswerCheck()) code = ZAV_E_ZAVL_NOT_RESPONDING;
  return InsertsFor(code, board, zavlText);
}

// An empty answer counts as success and gives 0, because the four bytes start out zeroed.
DWORD BoardQueryNumber(TZavInfo& board, const char* text, int32_t* value) {
  uint8_t answer[4] = {};
  uint32_t size = sizeof answer, type = 0;
  *value = 0;
  DWORD code = BoardQuery(board, text, &size, answer, &type, true);
  if (!code) std::memcpy(value, answer, 4);
  return code;
}

// Size and buffer serve both ways, as in ConfigRun. The packet is allocated before the mutex is
// taken, so running out of memory needs no release.
DWORD SysCommandSend(TZavInfo& board, const char* text, uint32_t* size, uint32_t capacity, void* buffer) {
  const uint32_t dataBytes = *size;
  *size = 0;
  if (!ConfigChannelReady(board)) return ZAV_E_CONFIG_NOT_IN_ZAVL;
  if (!(board.flags & 0x8000) || !board.AnswerCheck()) return InsertsFor(ZAV_E_ZAVL_NOT_RESPONDING, board, {});
  std::unique_ptr<uint8_t[]> packet(new (std::nothrow) uint8_t[kPacketBytes]());
  if (!packet) return ZAV_E_OUT_OF_MEMORY;
  const DWORD timeoutMs = InfoTimeoutValueMsGet();
  if (!board.configMutex || !MutexTake(board.configMutex, timeoutMs)) return ZAV_W_TIMEOUT;
  PacketWordSet(packet.get(), 4, CommandIdNext());
  TPipeChannelIo io(board, kConfigChannel);
  std::string zavlText;
  uint32_t moved = dataBytes;
  DWORD code = ConfigRun(io, packet.get(), text, &moved, capacity, buffer, timeoutMs, &zavlText);
  if (!code) *size = moved;
  ReleaseMutex(board.configMutex);
  if (code && !board.AnswerCheck()) code = ZAV_E_ZAVL_NOT_RESPONDING;
  return InsertsFor(code, board, zavlText);
}

// The handle's object must be a TZavInfo, as the cast does not check it. Argument errors set size
// to 0, except a null size itself, and leave typeSize untouched.
DWORD BoardQueryRequest(TServerHandle* handle, const char* text, uint32_t* size, void* buffer, uint32_t* typeSize,
                        uint32_t* type) {
  if (!size) return ZAV_E_SIZE_POINTER_NULL;
  if (!text) {
    *size = 0;
    return ZAV_E_QUERY_KEY_UNSUPPORTED;
  }
  if (!buffer) {
    *size = 0;
    return ZAV_E_RESULT_BUFFER_NULL;
  }
  if (typeSize) *typeSize = 4;
  uint32_t ignored = 0;
  return BoardQuery(*static_cast<TZavInfo*>(handle->Object()), text, size, buffer, type ? type : &ignored, true);
}

DWORD SysCommandRequest(TServerHandle* handle, const char* text, const void* record, uint32_t* size,
                        uint32_t capacity, void* buffer) {
  if (!size) return ZAV_E_SIZE_POINTER_NULL;
  DWORD code = 0;
  if (!text) code = ZAV_E_CONFIG_KEY_UNSUPPORTED;
  else if (!record) code = ZAV_E_INPUT_BUFFER_NULL;
  else if (!buffer && capacity >= 1) code = ZAV_E_RESULT_BUFFER_NULL;
  else code = SysCommandSend(*static_cast<TZavInfo*>(handle->Object()), text, size, capacity, buffer);
  // Covers the argument errors as well, which return without reaching SysCommandSend and would
  // otherwise leave the input size standing.
  if (code) *size = 0;
  return code;
}

// Sends neither data nor room for any, so a reply that carries data fails with the buffer size
// error. The reason for a false result is left in the last error.
bool HostDescriptionSend(TZavInfo& board) {
  char hardware[24] = {};
  DWORD needed = 0;
  ZavModelOptionText(board, hardware, sizeof hardware, &needed);
  std::string text = std::string("ZavlZavVersionSet_sys [hardware=") + hardware + "]";
  uint32_t size = 0;
  DWORD code = SysCommandSend(board, text.c_str(), &size, 0, nullptr);
  if (code) SetLastError(code);
  return code == 0;
}
