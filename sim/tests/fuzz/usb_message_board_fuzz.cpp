// The PC's transfers on CtrlOut and DataOut come from the input: the board's
// side must keep its pipes within their capacity, give away only what it
// held, and send only well-formed control and data messages.
#include "../fake_pipe_ends.h"
#include "../usb_messages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace zavusb;
using namespace zavusb::test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakePipeEnds pipes;
  pipes.out = {{0, Bytes(300, 1)}, {5, Bytes(70000, 2)}, {9, Bytes(13, 3)}};
  pipes.widths = {{5, 4}, {9, 8}};
  pipes.capacity = {{0, 100}, {2, 5000}, {126, 2048}};
  pipes.widths[126] = 4;
  size_t offered = 300 + 70000 + 13;
  bool pendingData = false;
  auto check = [&](uint8_t endpoint, const uint8_t* p, size_t length) {
    Bytes bytes(p, p + length);
    if (endpoint == kEndpointCtrlIn) {
      if (bytes.size() > kCtrlInReadSize || !ParseControl(bytes).valid) std::abort();
      pendingData = (bytes[kCtrlFlags] & kCtrlFlagDataFollows) != 0;
    } else if (endpoint == kEndpointDataIn) {
      std::vector<DataEntry> entries;
      if (!pendingData || bytes.size() > kDataBufferSize || !ParseDataIn(bytes, &entries)) std::abort();
      pendingData = false;
    } else {
      std::abort();
    }
  };
  zavsim::UsbMessageBoard board(pipes, check, nullptr);
  // Each transfer: endpoint bit, 16-bit length, the bytes.
  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t endpoint = data[at] & 1 ? kEndpointDataOut : kEndpointCtrlOut;
    if (data[at] & 2) board.Reset();
    size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    board.FromHost(endpoint, data + at + 3, length);
    at += 3 + length;
    board.Pump();
    for (auto& [number, held] : pipes.in)
      if (held.size() > pipes.capacity[number]) std::abort();
  }
  size_t left = 0;
  for (auto& [number, held] : pipes.out) left += held.size();
  if (left > offered) std::abort();
  return 0;
}
