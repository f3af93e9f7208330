// The board's reply stream on a command channel, through the record receive
// of the channel's PC pipe and both transactions: whatever the board sends,
// answers stay within the caller's buffer and the packet, and every wait ends.
// Input: {u8 mode, u16 capacity, u16 data bytes} then the reply stream.
// Mode bit 0: configuration command (else query); bit 1: the size option.
#include "com_pipe.h"
#include "sys_channel.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class MemoryBoard : public TZavInfo {
 public:
  MemoryBoard() { StateSet(kStateReady); }
  ~MemoryBoard() override { ComPipesDelete(*this); }
  uint64_t HostBufferAlloc(uint32_t size) override {
    return reinterpret_cast<uint64_t>(std::aligned_alloc(4096, (size + 4095) & ~4095u));
  }
  void HostBufferFree(uint64_t address) override { std::free(reinterpret_cast<void*>(address)); }
};

// The channel's PC sides; what the PC sends is taken at once.
class PipeIo : public TChannelIo {
 public:
  explicit PipeIo(TPcComPipe* out) : out_(out) {}
  bool Write(const void*, uint32_t bytes, DWORD) override { return bytes <= kPacketBytes * 64; }
  DWORD Receive(uint8_t* packet, uint32_t expectedId, DWORD timeoutMs) override {
    TTransfer transfer;
    TransferInit(&transfer, &out_->takeCursor, packet, kPacketBytes);
    transfer.flags |= kTransferSliceKeeps;
    transfer.waitSlice = timeoutMs;
    TimeoutStart(&transfer.timeout, timeoutMs, 1);
    DWORD code = RecordReceive(&transfer, expectedId);
    if (code == 0 && (transfer.done == 0 || transfer.done > kPacketBytes)) std::abort();
    return code;
  }

 private:
  TPcComPipe* out_;
};

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  char root[] = "/tmp/channelfuzzXXXXXX";
  if (mkdtemp(root)) setenv("TROVIX_ROOT", root, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size < 5) return 0;
  const uint8_t mode = data[0];
  uint32_t capacity, dataBytes;
  uint16_t word;
  std::memcpy(&word, data + 1, 2);
  capacity = word % 4097;
  std::memcpy(&word, data + 3, 2);
  dataBytes = word % 4097;
  data += 5;
  size -= 5;

  MemoryBoard board;
  if (QueryChannelCreate(board) || ConfigChannelCreate(board)) std::abort();
  const uint32_t number = (mode & 1) ? kConfigChannel : kQueryChannel;
  auto* out = static_cast<TPcComPipe*>(board.PipeGet(number, 1));
  ServerLockEnter();
  out->Put(data, std::min<size_t>(size, static_cast<size_t>(out->Room())));
  ServerLockLeave();

  PipeIo io(out);
  std::vector<uint8_t> packet(kPacketBytes, 0);
  // Guard bytes after the caller's buffer catch a copy past its end.
  std::vector<uint8_t> buffer(std::max(capacity, dataBytes) + 64, 0xA5);
  PacketWordSet(packet.data(), 4, 7);
  std::string zavlText;
  uint32_t result;
  if (mode & 1) {
    result = std::min(dataBytes, capacity);
    DWORD code = ConfigRun(io, packet.data(), "ZavlX_sys", &result, capacity, buffer.data(), 1, &zavlText);
    if (code ? result != 0 : result > capacity) std::abort();
  } else {
    result = capacity;
    uint32_t type = 1;
    DWORD code = QueryRun(io, packet.data(), "ZavlX", &result, buffer.data(), &type, mode & 2, 1, &zavlText);
    if (code ? result != 0 : result > capacity) std::abort();
  }
  for (size_t i = std::max(capacity, dataBytes); i < buffer.size(); ++i)
    if (buffer[i] != 0xA5) std::abort();
  if (zavlText.size() > kPacketBytes - 12) std::abort();
  return 0;
}
