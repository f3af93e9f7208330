// Board pipe ends for tests of the board's USB messages: output pipes hold
// what the board offers, input pipes take up to their capacity.
#pragma once

#include <usb_message_board.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace zavusb::test {

struct FakePipeEnds : zavsim::BoardPipeEnds {
  std::vector<int> Outputs() const override {
    std::vector<int> numbers;
    for (auto& [n, bytes] : out) numbers.push_back(n);
    return numbers;
  }
  bool InputExists(int number) const override { return capacity.count(number) != 0; }
  uint32_t Width(int number, bool) const override { return widths.count(number) ? widths.at(number) : 1; }
  size_t OutputAvailable(int number) const override { return out.count(number) ? out.at(number).size() : 0; }
  size_t OutputPeek(int number, uint8_t* to, size_t bytes) const override {
    bytes = std::min(bytes, OutputAvailable(number));
    if (bytes) std::memcpy(to, out.at(number).data(), bytes);
    return bytes;
  }
  void OutputConsume(int number, size_t bytes) override {
    auto& b = out[number];
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(bytes, b.size())));
  }
  size_t InputRoom(int number) const override {
    if (!InputExists(number)) return 0;
    size_t held = in.count(number) ? in.at(number).size() : 0;
    return capacity.at(number) - held;
  }
  size_t InputPut(int number, const uint8_t* data, size_t bytes) override {
    bytes = std::min(bytes, InputRoom(number));
    in[number].insert(in[number].end(), data, data + bytes);
    return bytes;
  }
  std::map<int, std::vector<uint8_t>> out, in;
  std::map<int, size_t> capacity;
  std::map<int, uint32_t> widths;
};

}  // namespace zavusb::test
