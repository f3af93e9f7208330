#include "zavl/pe_image.h"

#include <algorithm>

namespace zavl {

namespace {
constexpr uint16_t kMachineI386 = 0x14C;
constexpr size_t kMaxEntries = 1u << 16;  // refuses tables that could only come from damage
}  // namespace

uint32_t PeImage::Read32(uint32_t offset) const {
  if (offset > bytes_.size() || bytes_.size() - offset < 4) throw PeError("file is truncated");
  return bytes_[offset] | bytes_[offset + 1] << 8 | bytes_[offset + 2] << 16 |
         static_cast<uint32_t>(bytes_[offset + 3]) << 24;
}

uint16_t PeImage::Read16(uint32_t offset) const {
  if (offset > bytes_.size() || bytes_.size() - offset < 2) throw PeError("file is truncated");
  return static_cast<uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
}

uint32_t PeImage::OffsetOf(uint32_t rva, uint32_t length) const {
  if (rva < headersSize_ && length <= headersSize_ - rva) return rva;
  for (const PeSection& s : sections_) {
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.rawSize &&
        length <= s.rawSize - (rva - s.virtualAddress)) {
      return s.rawOffset + (rva - s.virtualAddress);
    }
  }
  throw PeError("address outside the file's sections");
}

std::string PeImage::ReadString(uint32_t rva, size_t maxLength) const {
  uint32_t offset = OffsetOf(rva, 1);
  std::string text;
  while (offset < bytes_.size() && bytes_[offset] != 0) {
    if (text.size() >= maxLength) throw PeError("name too long");
    text.push_back(static_cast<char>(bytes_[offset++]));
  }
  if (offset >= bytes_.size()) throw PeError("unterminated name");
  return text;
}

PeImage PeImage::Parse(std::vector<uint8_t> bytes) {
  PeImage pe;
  pe.bytes_ = std::move(bytes);
  if (pe.bytes_.size() < 0x40 || pe.bytes_[0] != 'M' || pe.bytes_[1] != 'Z')
    throw PeError("not an MZ file");
  pe.peOffset_ = pe.Read32(0x3C);
  if (pe.Read32(pe.peOffset_) != 0x00004550u) throw PeError("no PE signature");
  uint32_t coff = pe.peOffset_ + 4;
  pe.machine_ = pe.Read16(coff);
  if (pe.machine_ != kMachineI386) throw PeError("not a 32-bit x86 image");
  uint16_t sectionCount = pe.Read16(coff + 2);
  pe.timeDateStamp_ = pe.Read32(coff + 4);
  pe.symbolTableOffset_ = pe.Read32(coff + 8);
  uint16_t optionalSize = pe.Read16(coff + 16);
  pe.characteristics_ = pe.Read16(coff + 18);
  uint32_t opt = coff + 20;
  if (pe.Read16(opt) != 0x10B) throw PeError("not a PE32 optional header");
  if (optionalSize < 96) throw PeError("optional header too small");
  pe.entryPoint_ = pe.Read32(opt + 16);
  pe.imageBase_ = pe.Read32(opt + 28);
  pe.sectionAlignment_ = pe.Read32(opt + 32);
  pe.imageSize_ = pe.Read32(opt + 56);
  pe.headersSize_ = pe.Read32(opt + 60);
  pe.checksumOffset_ = opt + 64;
  pe.checksum_ = pe.Read32(opt + 64);
  uint32_t directoryCount = pe.Read32(opt + 92);
  if (pe.imageSize_ == 0 || pe.imageSize_ > 0x10000000u) throw PeError("bad image size");
  if (pe.sectionAlignment_ != 0x1000) throw PeError("sections are not page aligned");
  if (pe.headersSize_ > pe.bytes_.size() || pe.headersSize_ > pe.imageSize_)
    throw PeError("bad header size");
  if (uint64_t(pe.imageBase_) + pe.imageSize_ > 0x100000000ull || (pe.imageBase_ & 0xFFFF))
    throw PeError("bad image base");

  uint32_t sectionTable = opt + optionalSize;
  for (uint16_t i = 0; i < sectionCount; ++i) {
    uint32_t at = sectionTable + 40u * i;
    if (at + 40 > pe.bytes_.size()) throw PeError("section table is truncated");
    PeSection s;
    for (int c = 0; c < 8 && pe.bytes_[at + c]; ++c) s.name.push_back(static_cast<char>(pe.bytes_[at + c]));
    s.virtualSize = pe.Read32(at + 8);
    s.virtualAddress = pe.Read32(at + 12);
    s.rawSize = pe.Read32(at + 16);
    s.rawOffset = pe.Read32(at + 20);
    s.characteristics = pe.Read32(at + 36);
    if (s.rawSize && (s.rawOffset > pe.bytes_.size() || pe.bytes_.size() - s.rawOffset < s.rawSize))
      throw PeError("section " + s.name + " lies beyond the end of the file");
    uint32_t span = std::max(s.virtualSize, s.rawSize);
    if (s.virtualAddress < pe.headersSize_ || s.virtualAddress > pe.imageSize_ ||
        span > pe.imageSize_ - s.virtualAddress || (s.virtualAddress & 0xFFF))
      throw PeError("section " + s.name + " lies outside the image");
    pe.sections_.push_back(s);
  }
  for (size_t i = 1; i < pe.sections_.size(); ++i) {
    const PeSection& a = pe.sections_[i - 1];
    uint32_t end = a.virtualAddress + ((std::max(a.virtualSize, a.rawSize) + 0xFFF) & ~0xFFFu);
    if (pe.sections_[i].virtualAddress < end) throw PeError("sections overlap");
  }

  auto directory = [&](uint32_t index, uint32_t& rva, uint32_t& size) {
    rva = size = 0;
    if (index >= directoryCount || 96 + 8 * (index + 1) > optionalSize) return;
    rva = pe.Read32(opt + 96 + 8 * index);
    size = pe.Read32(opt + 100 + 8 * index);
  };
  uint32_t rva, size;
  directory(0, rva, size);
  if (rva) pe.ParseExports(rva, size);
  directory(1, rva, size);
  if (rva) pe.ParseImports(rva, size);
  directory(2, rva, size);
  if (rva) pe.ParseResources(rva, size);
  directory(5, rva, size);
  if (rva) pe.ParseRelocations(rva, size);
  return pe;
}

void PeImage::ParseExports(uint32_t rva, uint32_t size) {
  uint32_t at = OffsetOf(rva, 40);
  exportName_ = ReadString(Read32(at + 12));
  uint32_t base = Read32(at + 16);
  uint32_t functionCount = Read32(at + 20);
  uint32_t nameCount = Read32(at + 24);
  if (functionCount > kMaxEntries || nameCount > kMaxEntries) throw PeError("export table too large");
  uint32_t functions = OffsetOf(Read32(at + 28), functionCount * 4);
  uint32_t names = nameCount ? OffsetOf(Read32(at + 32), nameCount * 4) : 0;
  uint32_t ordinals = nameCount ? OffsetOf(Read32(at + 36), nameCount * 2) : 0;
  std::vector<std::string> byIndex(functionCount);
  for (uint32_t i = 0; i < nameCount; ++i) {
    uint16_t index = Read16(ordinals + 2 * i);
    if (index >= functionCount) throw PeError("export name points past the address table");
    byIndex[index] = ReadString(Read32(names + 4 * i));
  }
  for (uint32_t i = 0; i < functionCount; ++i) {
    uint32_t target = Read32(functions + 4 * i);
    if (target == 0) continue;
    if (target >= rva && target < rva + size) throw PeError("forwarded exports are not supported");
    if (target >= imageSize_) throw PeError("export outside the image");
    exports_.push_back({byIndex[i], base + i, target});
  }
}

void PeImage::ParseImports(uint32_t rva, uint32_t) {
  for (uint32_t d = 0;; ++d) {
    if (d > 256) throw PeError("import directory too long");
    uint32_t at = OffsetOf(rva + 20 * d, 20);
    uint32_t lookup = Read32(at), nameRva = Read32(at + 12), thunks = Read32(at + 16);
    if (nameRva == 0 && thunks == 0) break;
    PeImport import;
    import.library = ReadString(nameRva);
    uint32_t table = lookup ? lookup : thunks;
    for (uint32_t i = 0;; ++i) {
      if (i > kMaxEntries) throw PeError("import list too long");
      uint32_t entry = Read32(OffsetOf(table + 4 * i, 4));
      if (entry == 0) break;
      if (entry & 0x80000000u) throw PeError("imports by ordinal are not supported");
      import.names.push_back(ReadString(entry + 2));
      uint32_t thunk = thunks + 4 * i;
      if (thunk >= imageSize_ || imageSize_ - thunk < 4) throw PeError("import thunk outside the image");
      import.thunkRvas.push_back(thunk);
    }
    imports_.push_back(std::move(import));
  }
}

void PeImage::ParseRelocations(uint32_t rva, uint32_t size) {
  hasRelocations_ = true;
  uint32_t done = 0;
  while (done + 8 <= size) {
    uint32_t at = OffsetOf(rva + done, 8);
    uint32_t page = Read32(at), blockSize = Read32(at + 4);
    if (blockSize < 8 || blockSize > size - done) throw PeError("bad relocation block");
    for (uint32_t i = 8; i + 2 <= blockSize; i += 2) {
      uint16_t entry = Read16(OffsetOf(rva + done + i, 2));
      uint32_t type = entry >> 12;
      if (type == 0) continue;
      if (type != 3) throw PeError("unsupported relocation type");
      uint32_t target = page + (entry & 0xFFF);
      if (target >= imageSize_ || imageSize_ - target < 4) throw PeError("relocation outside the image");
      relocations_.push_back(target);
    }
    done += blockSize;
  }
}

void PeImage::ParseResources(uint32_t rva, uint32_t size) {
  // Type 16 (version), first name, first language.
  auto entries = [&](uint32_t dirOffset, std::vector<std::pair<uint32_t, uint32_t>>& out) {
    uint32_t at = OffsetOf(rva + dirOffset, 16);
    uint32_t count = uint32_t(Read16(at + 12)) + Read16(at + 14);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t e = OffsetOf(rva + dirOffset + 16 + 8 * i, 8);
      out.emplace_back(Read32(e), Read32(e + 4));
    }
  };
  std::vector<std::pair<uint32_t, uint32_t>> types;
  entries(0, types);
  for (auto [id, target] : types) {
    if (id != 16 || !(target & 0x80000000u)) continue;
    std::vector<std::pair<uint32_t, uint32_t>> names, languages;
    entries(target & 0x7FFFFFFFu, names);
    if (names.empty() || !(names[0].second & 0x80000000u)) return;
    entries(names[0].second & 0x7FFFFFFFu, languages);
    if (languages.empty() || (languages[0].second & 0x80000000u)) return;
    uint32_t dataEntry = OffsetOf(rva + languages[0].second, 16);
    uint32_t dataRva = Read32(dataEntry), dataSize = Read32(dataEntry + 4);
    ParseVersion(OffsetOf(dataRva, dataSize), dataSize);
    return;
  }
}

void PeImage::ParseVersion(uint32_t offset, uint32_t size) {
  // Nodes: length, value length, type, UTF-16 key, padding to 4, value, children.
  auto key = [&](uint32_t at, uint32_t end, uint32_t& after) {
    std::string text;
    uint32_t p = at + 6;
    while (true) {
      if (p + 2 > end) throw PeError("bad version resource");
      uint16_t c = Read16(p);
      p += 2;
      if (c == 0) break;
      text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    after = (p + 3) & ~3u;
    return text;
  };
  uint32_t end = offset + size;
  uint32_t p;
  if (key(offset, end, p) != "VS_VERSION_INFO") throw PeError("bad version resource");
  uint16_t fixedLength = Read16(offset + 2);
  if (fixedLength >= 52 && Read32(p) == 0xFEEF04BDu) {
    fixedFileVersionMS_ = Read32(p + 8);
    fixedFileVersionLS_ = Read32(p + 12);
    fixedFileOS_ = Read32(p + 32);
    fixedFileType_ = Read32(p + 36);
  }
  p = (p + fixedLength + 3) & ~3u;
  uint32_t rootEnd = std::min<uint32_t>(end, offset + Read16(offset));
  while (p + 6 <= rootEnd) {
    uint16_t length = Read16(p);
    if (length < 6 || p + length > rootEnd) break;
    uint32_t childStart;
    std::string name = key(p, p + length, childStart);
    if (name == "StringFileInfo") {
      uint32_t tableAt = childStart;
      uint16_t tableLength = Read16(tableAt);
      uint32_t tableEnd = std::min<uint32_t>(p + length, tableAt + tableLength);
      uint32_t q;
      key(tableAt, tableEnd, q);
      while (q + 6 <= tableEnd) {
        uint16_t stringLength = Read16(q), valueLength = Read16(q + 2);
        if (stringLength < 6 || q + stringLength > tableEnd) break;
        uint32_t valueAt;
        std::string k = key(q, q + stringLength, valueAt);
        std::string value;
        for (uint32_t i = 0; i < valueLength && valueAt + 2 * i + 2 <= q + stringLength; ++i) {
          uint16_t c = Read16(valueAt + 2 * i);
          value.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
        versionStrings_[k] = value;  // value length counts the terminating NUL
        q = (q + stringLength + 3) & ~3u;
      }
    }
    p = (p + length + 3) & ~3u;
  }
}

uint32_t PeImage::endOfSections() const {
  uint32_t end = 0;
  for (const PeSection& s : sections_)
    if (s.rawSize) end = std::max(end, s.rawOffset + s.rawSize);
  return end;
}

uint32_t PeImage::ComputeChecksum() const {
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes_.size(); i += 2) {
    if (i >= checksumOffset_ && i < checksumOffset_ + 4) continue;
    uint32_t word = bytes_[i] | (i + 1 < bytes_.size() ? bytes_[i + 1] << 8 : 0);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum) + static_cast<uint32_t>(bytes_.size());
}

}  // namespace zavl
