// The USB board's message protocol, PC side: control messages on CtrlOut and
// CtrlIn (receive permits, receive and send confirmations, ready notices, the
// stop exchange) and data messages on DataOut and DataIn carrying pipe data in
// up to three entries each. The engine works on the pipe rings and leaves the
// pipe I/O, the lock and the log to its TUsbMessageIo, so the board's I/O
// thread and the tests drive the same code.
//
// Everything the board sends is checked before use: a malformed message is
// logged (EVT_USB_ERROR) and raises TUsbFailure, which ends the board's thread.
#pragma once

#include "pci_transfer.h"

#include <ZavUsbMessages.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// The end of the board's I/O thread, with the reason.
struct TUsbFailure {
  std::string text;
};

class TUsbMessageIo {
 public:
  virtual ~TUsbMessageIo() = default;
  // The server lock, around queue, ring and confirmation work.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // EVT_USB_ERROR with the text.
  virtual void Report(const std::string& text) = 0;
  // A line of the server's error log with the thread's last error.
  virtual void Log(const char* text) = 0;
  // Whole writes that end within the write time-out; false on failure.
  virtual bool CtrlOutWrite(const uint8_t* data, uint32_t length) = 0;
  virtual bool DataOutWrite(const uint8_t* data, uint32_t length) = 0;
  // Starts a DataIn read; raises TUsbFailure when it cannot start.
  virtual void DataInStart(uint8_t* buffer, uint32_t length) = 0;
  // The started read's byte count; raises TUsbFailure on failure or time-out.
  virtual uint32_t DataInWait() = 0;
  // A data message was taken in: the next one may be read into the buffer
  // from now on, before its announcement. The I/O may start that read here,
  // and the announced DataInStart then finds it under way.
  virtual void DataInAhead(uint8_t* /*buffer*/, uint32_t /*length*/) {}
  // One more CtrlIn message within a second; false when none came.
  virtual bool CtrlInDrainRead(uint8_t* buffer, uint32_t length, uint32_t* got) = 0;
};

class TUsbMessageEngine {
 public:
  static constexpr uint32_t kDataBufferSize = zavusb::kDataBufferSize;
  static constexpr uint32_t kCtrlBufferSize = zavusb::kCtrlOutBufferSize;
  static constexpr uint32_t kCtrlReadSize = zavusb::kCtrlInReadSize;
  static constexpr uint32_t kDataOutShare = zavusb::kDataShare;
  static constexpr uint8_t kSignature = zavusb::kSignature;
  // A board that keeps sending after a bad message is drained this far, no further.
  static constexpr int kDrainLimit = 64;

  enum StateBit : uint32_t {
    kCtrlInArrived = 1u << 0,
    kCtrlOutItems = 1u << 1,
    kDataInAnnounced = 1u << 2,
    kDataOutPending = 1u << 4,
    kStopAsked = 1u << 5,
  };

  // The I/O is needed only by the cycle: a board's engine exists before its
  // I/O control, which sets itself here.
  explicit TUsbMessageEngine(TUsbMessageIo* io = nullptr);
  void IoSet(TUsbMessageIo* io) { io_ = io; }

  // The pipe table; pipe numbers 0 to 127.
  void PipeSet(TPipeRing* pipe);
  void PipeRemove(TPipeRing* pipe);
  TPipeRing* InputPipe(uint32_t number) const;
  TPipeRing* OutputPipe(uint32_t number) const;

  // Queue operations, with the lock held. The two pipe hooks return true when
  // their queue became non-empty (the thread is to be woken).
  bool OutputPipeQueue(TPipeRing& pipe);
  bool InputPipeQueue(TPipeRing& pipe);
  // Puts a pipe in its queue whatever it holds (pipe activation).
  void PipeActivate(TPipeRing& pipe);
  bool QueuesEmpty() const { return sendQueue_.empty() && receiveQueue_.empty(); }
  // Nothing for the thread to do until a queue or CtrlIn changes.
  bool Idle() const;
  // Forgets queues, pending counts and the outstanding DataOut (a reset board).
  void Reset();
  const std::deque<TPipeRing*>& SendQueue() const { return sendQueue_; }
  const std::deque<TPipeRing*>& ReceiveQueue() const { return receiveQueue_; }

  // One control cycle; ctrlInBytes: the finished CtrlIn read's count when the
  // arrived bit is set. False: the board asked to stop and was answered.
  bool ControlLoop(uint32_t ctrlInBytes);
  // The pipe's byte count in the last DataOut message, kept as its pending
  // count (an abandoned send), or 0. Lock held.
  uint32_t SendPendingRecord(TPipeRing& pipe);

  // Steps of the cycle, public for the tests; the parse and process take the lock.
  void ControlMessageParse(uint32_t bytes);
  void DataOutSend();
  void DataInMessageProcess(uint32_t bytes);

  uint8_t* CtrlInBuffer() { return ctrlIn_.data(); }
  const uint8_t* CtrlOutBuffer() const { return ctrlOut_.data(); }
  uint32_t CtrlOutLength() const;
  const uint8_t* DataOutBuffer() const { return dataOut_.data(); }
  uint8_t* DataInBuffer() { return dataIn_.data(); }

  uint32_t state = 0;

  // Per pipe: what the board asked for its next DataOut entry, its word, and
  // the count of an abandoned send.
  struct TPipeExtra {
    uint32_t headSize = 0;
    uint32_t confirmationWord = 0;
    uint32_t pending = 0;
    bool pendingHeld = false;
    uint32_t blockSize = 0;  // of the last DataIn entry
  };
  const TPipeExtra& Extra(const TPipeRing& pipe) const { return extra_[Slot(pipe)]; }

 private:
  static size_t Slot(const TPipeRing& pipe) { return (pipe.pipeNumber & 127) * 2 + (pipe.direction == 2 ? 1 : 0); }
  [[noreturn]] void Fail(const std::string& report, const char* failure);
  void Drain();
  void CtrlOutStart();
  void CtrlOutAppend(const void* data, uint32_t length);
  void Confirmations(const uint8_t* item, uint32_t entrySize, uint32_t count);
  void Notices(const uint8_t* item, uint32_t entrySize, uint32_t count);
  uint32_t LastDataOutCount(uint32_t pipeNumber, bool* found) const;
  void DataInRead();
  static void QueueRemove(std::deque<TPipeRing*>& queue, TPipeRing* pipe);
  static bool Queued(const std::deque<TPipeRing*>& queue, TPipeRing* pipe);

  TUsbMessageIo* io_;
  std::vector<TPipeRing*> pipes_;
  std::vector<TPipeExtra> extra_;
  std::deque<TPipeRing*> sendQueue_, receiveQueue_;
  std::vector<uint8_t> dataOut_, dataIn_, ctrlOut_, ctrlIn_;
  uint32_t ctrlOutPosition_ = 4;
  uint32_t dataOutEntries_ = 0;  // entries of the outstanding (or last) DataOut message
};
