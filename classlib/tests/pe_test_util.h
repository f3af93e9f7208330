// The built test module and small hand-made images for the image reader tests.
#ifndef CLASSLIB_TESTS_PE_TEST_UTIL_H
#define CLASSLIB_TESTS_PE_TEST_UTIL_H

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "classlib/pe_format.h"

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> TestModule() { return ReadFileBytes(CLASSLIB_TEST_MODULE); }

struct SectionSpec {
  const char* name;
  uint32_t virtualAddress;
  uint32_t rawPointer;
  uint32_t rawSize;
  uint32_t flags = 0x40000040;
};

constexpr uint32_t kLfanew = 0x40;

// A PE32 image with the given sections; the file is as long as the last raw
// data, or fileSize when that is larger.
inline std::vector<uint8_t> MakePe(const std::vector<SectionSpec>& sections, uint32_t sizeOfImage,
                                   uint32_t fileAlignment = 0x200, uint32_t directories = 16,
                                   uint16_t machine = pe::kMachineI386, size_t fileSize = 0) {
  size_t end = 0x400;
  for (const SectionSpec& s : sections) end = std::max<size_t>(end, size_t(s.rawPointer) + s.rawSize);
  std::vector<uint8_t> image(std::max(end, fileSize), 0);
  pe::DosHeader dos{};
  dos.e_magic = pe::kDosSignature;
  dos.e_lfanew = kLfanew;
  std::memcpy(image.data(), &dos, sizeof dos);
  pe::Write32(&image[kLfanew], pe::kNtSignature);
  pe::FileHeader file{};
  file.Machine = machine;
  file.NumberOfSections = uint16_t(sections.size());
  file.SizeOfOptionalHeader = uint16_t(sizeof(pe::OptionalHeader32) + 8 * directories);
  file.Characteristics = 0x2102;
  std::memcpy(&image[kLfanew + 4], &file, sizeof file);
  pe::OptionalHeader32 optional{};
  optional.Magic = 0x10B;
  optional.ImageBase = 0x10000000;
  optional.SectionAlignment = 0x1000;
  optional.FileAlignment = fileAlignment;
  optional.SizeOfImage = sizeOfImage;
  optional.SizeOfHeaders = sections.empty() ? 0x400 : sections[0].rawPointer;
  optional.NumberOfRvaAndSizes = directories;
  size_t at = kLfanew + 4 + sizeof file;
  std::memcpy(&image[at], &optional, sizeof optional);
  at += file.SizeOfOptionalHeader;
  for (const SectionSpec& s : sections) {
    pe::SectionHeader h{};
    std::memcpy(h.Name, s.name, std::min<size_t>(std::strlen(s.name), 8));
    h.VirtualAddress = s.virtualAddress;
    h.VirtualSize = s.rawSize;
    h.PointerToRawData = s.rawPointer;
    h.SizeOfRawData = s.rawSize;
    h.Characteristics = s.flags;
    std::memcpy(&image[at], &h, sizeof h);
    at += sizeof h;
  }
  return image;
}

// Where the data directory of the given index lies in a MakePe image.
inline size_t DirectoryOffset(int index) {
  return kLfanew + 4 + sizeof(pe::FileHeader) + sizeof(pe::OptionalHeader32) + 8 * size_t(index);
}

#endif
