// The board's side of a USB board's message exchange with the PC. The PC
// sends control messages on CtrlOut (receive permits for the pipes it can
// take data into, confirmations of what it took, the stop acknowledgement)
// and data messages on DataOut; the board answers on CtrlIn (confirmations of
// what it took from DataOut, ready notices, the announcement of a DataIn
// message) and sends its pipes' data on DataIn.
//
// Choices of this board where the PC side leaves them open:
// - a receive permit of 0 means 65536 bytes (the 16-bit room field cannot
//   carry 65536; a pipe without room is never permitted);
// - a confirmation's room replaces the pipe's permit; state 5 clears it until
//   the PC permits the pipe again;
// - a permit below one element still lets one element go: the PC refuses
//   what does not fit and marks the pipe full, so it permits it again later;
// - one DataIn message is outstanding at a time; the board keeps its bytes
//   until the PC confirms them, and unconfirmed bytes go again;
// - a restart cuts the outstanding DataIn message short, but the PC may have
//   taken it and confirm it after the restart: that confirmation still counts
//   (its bytes would otherwise go twice) until the next DataIn message goes;
// - a DataIn entry carries as head the alignment hint's bytes, so its body
//   lands on a 4-byte boundary of the PC's ring; all DataIn bodies are padded;
// - the board asks for a ready notice when it took less than an entry carried
//   or has less than one element of room left, and sends the notice once the
//   pipe (created later, for a pipe it does not know yet) has that room;
// - a malformed message is logged and dropped; a malformed DataOut message is
//   still confirmed, with no entries, so the PC sends the data again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zavsim {

// The board's pipe ends the messages move data between.
class BoardPipeEnds {
 public:
  virtual ~BoardPipeEnds() = default;
  virtual std::vector<int> Outputs() const = 0;  // board-to-PC pipe numbers
  virtual bool InputExists(int number) const = 0;
  virtual uint32_t Width(int number, bool output) const = 0;
  virtual size_t OutputAvailable(int number) const = 0;
  virtual size_t OutputPeek(int number, uint8_t* out, size_t bytes) const = 0;
  virtual void OutputConsume(int number, size_t bytes) = 0;
  virtual size_t InputRoom(int number) const = 0;
  virtual size_t InputPut(int number, const uint8_t* data, size_t bytes) = 0;
};

struct UsbMessageOptions {
  uint32_t dataInPiece = 0;  // bytes per DataIn transfer (0: the whole message in one)
};

class UsbMessageBoard {
 public:
  using Send = std::function<void(uint8_t endpoint, const uint8_t* bytes, size_t length)>;
  using Log = std::function<void(const std::string& text)>;

  UsbMessageBoard(BoardPipeEnds& pipes, Send send, Log log, UsbMessageOptions options = {});

  // One OUT transfer of the PC on CtrlOut or DataOut.
  void FromHost(uint8_t endpoint, const uint8_t* bytes, size_t length);
  // Sends what is due: confirmations, notices, a DataIn message. True when
  // anything was sent.
  bool Pump();
  // The PC starts the exchange afresh: permits and half-received messages
  // are forgotten; pipe data stays, and the outstanding DataIn message is
  // kept only for a late confirmation of it.
  void Reset();
  // Asks the PC to stop (a stop request with the next control message).
  void RequestStop();

  bool StopAcknowledged() const { return stopAcknowledged_; }
  // Nothing of the board's is on its way or owed to the PC.
  bool Idle() const;
  uint32_t Malformed() const { return malformed_; }
  uint32_t Permit(int pipe) const;

 private:
  struct Outstanding {
    int pipe;
    uint32_t count;
  };
  void CtrlOut(const uint8_t* bytes, size_t length);
  void DataOut(const uint8_t* bytes, size_t length);
  void Confirmations(const uint8_t* item, size_t length);
  void Permits(const uint8_t* item, size_t length);
  bool DataIn();
  void Complain(const std::string& text);

  BoardPipeEnds& pipes_;
  Send send_;
  Log log_;
  UsbMessageOptions options_;
  std::vector<uint8_t> ctrlOut_;  // a control message still arriving
  std::vector<uint8_t> dataOut_;  // a data message still arriving
  std::map<int, uint32_t> permits_;
  std::map<int, uint8_t> hints_;
  std::map<int, uint64_t> inputPut_;  // bytes put into each input pipe, for its alignment
  std::vector<Outstanding> outstanding_;
  std::vector<Outstanding> cutShort_;  // outstanding at the last restart
  std::vector<uint8_t> dataIn_;  // the DataIn message being sent (kept for its capacity)
  std::vector<uint8_t> peek_;
  bool confirmDue_ = false;
  std::vector<uint8_t> confirmations_;  // 12-byte entries for the next control message
  std::set<int> owedNotice_;
  int nextOutput_ = 0;  // round robin over the output pipes
  bool stopDue_ = false;
  bool stopSent_ = false;
  bool stopAcknowledged_ = false;
  uint32_t malformed_ = 0;
};

}  // namespace zavsim
