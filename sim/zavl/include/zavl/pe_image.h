// Reader of 32-bit PE files as the board loads them: headers, sections, exports, imports,
// base relocations and the string values of the version resource. Every offset is checked
// against the file, so a damaged file is refused with a reason and never read out of bounds.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zavl {

class PeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PeSection {
  std::string name;
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;
  uint32_t characteristics = 0;
  bool readable() const { return characteristics & 0x40000000u; }
  bool writable() const { return characteristics & 0x80000000u; }
  bool executable() const { return characteristics & 0x20000000u; }
};

struct PeExport {
  std::string name;  // empty for an export by ordinal only
  uint32_t ordinal = 0;
  uint32_t rva = 0;
};

struct PeImport {
  std::string library;
  std::vector<std::string> names;      // one per imported function, in table order
  std::vector<uint32_t> thunkRvas;     // where the bound address of each one goes
};

class PeImage {
 public:
  static PeImage Parse(std::vector<uint8_t> bytes);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint16_t machine() const { return machine_; }
  uint16_t characteristics() const { return characteristics_; }
  uint32_t timeDateStamp() const { return timeDateStamp_; }
  uint32_t imageBase() const { return imageBase_; }
  uint32_t imageSize() const { return imageSize_; }
  uint32_t headersSize() const { return headersSize_; }
  uint32_t entryPoint() const { return entryPoint_; }
  uint32_t sectionAlignment() const { return sectionAlignment_; }
  uint32_t checksum() const { return checksum_; }
  uint32_t symbolTableOffset() const { return symbolTableOffset_; }
  const std::vector<PeSection>& sections() const { return sections_; }
  const std::string& exportName() const { return exportName_; }
  const std::vector<PeExport>& exports() const { return exports_; }
  const std::vector<PeImport>& imports() const { return imports_; }
  // RVAs of the 32-bit words to adjust when the image moves.
  const std::vector<uint32_t>& relocations() const { return relocations_; }
  bool hasRelocationDirectory() const { return hasRelocations_; }
  // String values of the first version resource, by key; empty when there is none.
  const std::map<std::string, std::string>& versionStrings() const { return versionStrings_; }
  uint32_t fixedFileVersionMS() const { return fixedFileVersionMS_; }
  uint32_t fixedFileVersionLS() const { return fixedFileVersionLS_; }
  uint32_t fixedFileOS() const { return fixedFileOS_; }
  uint32_t fixedFileType() const { return fixedFileType_; }
  // End of the last section's raw data in the file.
  uint32_t endOfSections() const;
  // The checksum the file should carry, computed the way the linker does.
  uint32_t ComputeChecksum() const;
  // File offset of an RVA, or throws when it lies outside every section and the headers.
  uint32_t OffsetOf(uint32_t rva, uint32_t length) const;

 private:
  uint32_t Read32(uint32_t offset) const;
  uint16_t Read16(uint32_t offset) const;
  std::string ReadString(uint32_t rva, size_t maxLength = 4096) const;
  void ParseExports(uint32_t rva, uint32_t size);
  void ParseImports(uint32_t rva, uint32_t size);
  void ParseRelocations(uint32_t rva, uint32_t size);
  void ParseResources(uint32_t rva, uint32_t size);
  void ParseVersion(uint32_t offset, uint32_t size);

  std::vector<uint8_t> bytes_;
  uint32_t peOffset_ = 0;
  uint16_t machine_ = 0;
  uint16_t characteristics_ = 0;
  uint32_t timeDateStamp_ = 0;
  uint32_t imageBase_ = 0;
  uint32_t imageSize_ = 0;
  uint32_t headersSize_ = 0;
  uint32_t entryPoint_ = 0;
  uint32_t sectionAlignment_ = 0;
  uint32_t checksum_ = 0;
  uint32_t checksumOffset_ = 0;
  uint32_t symbolTableOffset_ = 0;
  std::vector<PeSection> sections_;
  std::string exportName_;
  std::vector<PeExport> exports_;
  std::vector<PeImport> imports_;
  std::vector<uint32_t> relocations_;
  bool hasRelocations_ = false;
  std::map<std::string, std::string> versionStrings_;
  uint32_t fixedFileVersionMS_ = 0, fixedFileVersionLS_ = 0, fixedFileOS_ = 0, fixedFileType_ = 0;
};

}  // namespace zavl
