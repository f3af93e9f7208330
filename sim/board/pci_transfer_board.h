// The board's side of the PCI transfer areas: its output pipes offer whole
// blocks to the PC through the receive area, sends the PC posts in the send
// area go into its input pipes, and the rings carry the notices when a side
// must wait for room. Nothing is dropped: a pipe that the other side cannot
// take from keeps its data and waits for a notice.
//
// PIO: one entry per direction, its data in the area itself. DMA (the PC sets
// bit 1 of an area's flags): receive entries, up to four, each describe their
// data with one descriptor of board memory the PC's DMA reads; send entries
// carry the PC's descriptors, which the board completes with board addresses
// and next pointers and runs on DMA channel 1.
#pragma once

#include <zavl/byte_fifo.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace zavsim {

// The bridge as the board sees it.
class BoardDoorbells {
 public:
  virtual ~BoardDoorbells() = default;
  virtual uint32_t PcTake() = 0;            // reads and clears the PC-to-board bits
  virtual void Ring(uint32_t bits) = 0;     // sets board-to-PC bits
  // Runs DMA channel 1 over the descriptor chain at this board address; true
  // when it finished. A board without DMA answers false.
  virtual bool SendDma(uint32_t descriptorAddress) {
    (void)descriptorAddress;
    return false;
  }
};

// Board memory for DMA: the areas' own board address, and a stretch of board
// RAM the data waits in (first half received data, second half sent data).
struct BoardDmaMemory {
  uint32_t areasAddress = 0;    // board address of the window's first byte
  uint8_t* staging = nullptr;
  uint32_t stagingAddress = 0;
  uint32_t stagingSize = 0;     // 0: no DMA
};

// Faults a test can ask of the board's areas.
struct AreaFaults {
  bool oversized = false;   // entries claim more than the area holds, or 600 descriptors
  bool endlessDma = false;  // a DMA send never finishes
};

class TransferAreaBoard {
 public:
  // window: the board memory the PC's window shows, both areas long.
  TransferAreaBoard(volatile uint8_t* window, BoardDoorbells& doorbells, BoardDmaMemory dma = {},
                    AreaFaults faults = {});

  // Board pipes by number: capacity and block size in bytes.
  void OutputPipeAdd(uint16_t number, size_t capacity, uint32_t block);
  void InputPipeAdd(uint16_t number, size_t capacity, uint32_t block);
  void OutputPipeRemove(uint16_t number);
  void InputPipeRemove(uint16_t number);
  bool HasOutputPipe(uint16_t number) const { return outputs_.count(number) != 0; }
  bool HasInputPipe(uint16_t number) const { return inputs_.count(number) != 0; }
  // A task's side of its pipes; both return the bytes moved (back-pressure).
  size_t OutputWrite(uint16_t number, const void* data, size_t bytes);
  size_t OutputRoom(uint16_t number) const;
  size_t InputRead(uint16_t number, void* data, size_t bytes);
  size_t InputFill(uint16_t number) const;

  // Handles the PC's doorbell bits, then offers data and room notices.
  void Service();
  // The PC asked to stop and has not rung since. The board offers again when
  // the PC rings, or after the pause, so that a restarted engine that only
  // waits finds an offer.
  bool StopRequested() const { return stopped_; }
  void SetStopPause(std::chrono::milliseconds pause) { stopPause_ = pause; }
  AreaFaults& faults() { return faults_; }

 private:
  struct Pipe {
    zavl::ByteFifo data;
    size_t capacity = 0;
    uint32_t block = 1;
    bool waiting = false;  // output: for the PC's ring notice; input: for room to tell the PC of
    bool noticed = false;  // output: the PC's ring notice came before its answer to our offer
  };
  struct Offered {
    uint16_t pipe;
    uint32_t bytes;
  };
  void SendsTake();
  bool DmaSendTake(uint32_t entry, Pipe& pipe, uint32_t* used);
  void Accept(uint32_t entry, Pipe& pipe, const uint8_t* from, uint32_t offered);
  void ReceiveAnswered();
  void ReceiveRingWalk();
  void Offer();
  void OfferDma();
  void RoomNotices();

  volatile uint8_t* send_;
  volatile uint8_t* receive_;
  BoardDoorbells& doorbells_;
  BoardDmaMemory dma_;
  AreaFaults faults_;
  std::map<uint16_t, Pipe> outputs_, inputs_;
  std::vector<Offered> offered_;  // receive entries the PC has not answered yet
  uint32_t receiveReadIndex_ = 0, sendWriteIndex_ = 0;
  uint16_t nextOffer_ = 0;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point stoppedAt_;
  std::chrono::milliseconds stopPause_{100};
  bool stuck_ = false;  // a DMA send that never ends
};

}  // namespace zavsim
