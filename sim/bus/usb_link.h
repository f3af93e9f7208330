// Between a USB board's model in devhost and its board process: the PC's
// transfers on the message endpoints go to the board, the board's messages
// come back for the IN endpoints. Same framing as devhost's protocol.
#pragma once

#include <cstdint>

namespace trovix::sim::usblink {

enum MessageType : uint32_t {
  // model -> board process
  kFromHost = 201,  // u32 endpoint, bytes: one OUT transfer on CtrlOut or DataOut
  kRestart = 202,   // u32 epoch: the PC starts the exchange afresh (vendor request 4)
  // board process -> model
  kToHost = 211,       // u32 epoch, u32 endpoint, bytes: for CtrlIn or DataIn
  kIdText = 212,       // text: what vendor request 7 answers from now on
  kReenumerate = 213,  // u32 return ms, bytes: the system image to run after the return
};

}  // namespace trovix::sim::usblink
