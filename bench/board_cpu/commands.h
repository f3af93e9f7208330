// The two commands both board-CPU candidates run, and their inputs: TADD over int16
// samples and MIXRFFT 1024 (Hann window, one-sided power) into a double pipe. The samples
// are the PCI data bench's. Shared by the 64-bit bench and the i386 host it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace trovix::bench {

enum class BoardCommand { Tadd, Mixrfft };

constexpr size_t kTaddSamples = size_t(1) << 22;  // 8 MiB
constexpr size_t kMixrfftPoints = 1024;
constexpr size_t kMixrfftSamples = 64 * kMixrfftPoints;

inline std::vector<int16_t> CommandSamples(BoardCommand command) {
  std::vector<int16_t> samples(command == BoardCommand::Tadd ? kTaddSamples : kMixrfftSamples);
  uint32_t seed = 12345;
  for (int16_t& sample : samples) {
    seed = seed * 1103515245u + 12345u;
    sample = static_cast<int16_t>(static_cast<int>((seed >> 16) % 2001) - 1000);
  }
  return samples;
}

inline const char* CommandModule(BoardCommand command) {
  return command == BoardCommand::Tadd ? "ZTEST3@0104@0100.zlm" : "ZCMDS3@0104@0152.zlm";
}

inline size_t OutputValueSize(BoardCommand command) { return command == BoardCommand::Tadd ? 2 : 8; }

}  // namespace trovix::bench
