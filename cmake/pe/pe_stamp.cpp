// Writes a PE file's time stamp from a hash of the linked file itself, so the stamp changes
// whenever the module changes and stays the same when it is rebuilt from the same sources.
// The checksum is written again to match. Usage: pe_stamp <pe file>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pe_stamp <pe file>\n");
    return 2;
  }
  std::vector<unsigned char> content;
  {
    std::ifstream in(argv[1], std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::fstream pe(argv[1], std::ios::binary | std::ios::in | std::ios::out);
  unsigned char header[0x40];
  if (!pe.read(reinterpret_cast<char*>(header), sizeof header) || header[0] != 'M' ||
      header[1] != 'Z') {
    std::fprintf(stderr, "pe_stamp: %s is not a PE file\n", argv[1]);
    return 1;
  }
  uint32_t peOffset = header[0x3C] | header[0x3D] << 8 | header[0x3E] << 16 |
                      static_cast<uint32_t>(header[0x3F]) << 24;
  unsigned char signature[4];
  pe.seekg(peOffset);
  if (!pe.read(reinterpret_cast<char*>(signature), 4) || signature[0] != 'P' ||
      signature[1] != 'E' || signature[2] != 0 || signature[3] != 0) {
    std::fprintf(stderr, "pe_stamp: %s has no PE signature\n", argv[1]);
    return 1;
  }
  // Hash with the stamp and the checksum zeroed, so stamping again gives the same stamp.
  const size_t checksumAt = peOffset + 24 + 64;
  if (content.size() < checksumAt + 4) return 1;
  for (int i = 0; i < 4; ++i) content[peOffset + 8 + i] = content[checksumAt + i] = 0;
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char byte : content) {
    hash ^= byte;
    hash *= 16777619u;
  }
  // Keep the stamp a plausible date: 2001-01-01 plus up to about 68 years.
  uint32_t stamp = 978307200u + (hash & 0x7FFFFFFFu);
  unsigned char bytes[4] = {static_cast<unsigned char>(stamp), static_cast<unsigned char>(stamp >> 8),
                            static_cast<unsigned char>(stamp >> 16),
                            static_cast<unsigned char>(stamp >> 24)};
  for (int i = 0; i < 4; ++i) content[peOffset + 8 + i] = bytes[i];

  // The linker wrote a checksum over the file; compute it again over the new stamp.
  uint64_t sum = 0;
  for (size_t i = 0; i < content.size(); i += 2) {
    if (i >= checksumAt && i < checksumAt + 4) continue;
    uint32_t word = content[i] | (i + 1 < content.size() ? content[i + 1] << 8 : 0);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  uint32_t checksum = static_cast<uint32_t>(sum) + static_cast<uint32_t>(content.size());
  for (int i = 0; i < 4; ++i) content[checksumAt + i] = static_cast<unsigned char>(checksum >> (8 * i));

  pe.seekp(0);
  pe.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  return pe ? 0 : 1;
}
