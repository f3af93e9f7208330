// Editing of a PE32 image held in a writable buffer: rebasing, dropping
// trailing sections and laying the file out as in memory.
#include <cstdio>
#include <cstring>
#include <vector>

#include "classlib/pe_image.h"

// ---- relocation blocks ----

TRelocBlock::TRelocBlock(TPeHeader* owner, pe::BaseRelocation* block)
    : owner(owner), block(block), page(nullptr), entryCount(0) {
  // A null block leaves entryCount at zero, so Entry and Target return null for every index and
  // loops over the entries do nothing.
  if (!block) return;
  // The page may lie outside the data. page is then null and Target refuses each entry, but the
  // raw entries can still be listed through Entry.
  page = owner->RvaToPointer(block->VirtualAddress);
  uint32_t size = block->SizeOfBlock;
  // Without this test the subtraction below would wrap to a huge count. A block of 12 bytes has an
  // 8-byte header and so (12 - 8) / 2 = 2 entries.
  if (size < sizeof(pe::BaseRelocation)) return;
  uint32_t entries = (size - sizeof(pe::BaseRelocation)) / 2;
  // Only the entries that lie inside the data count.
  uint8_t* first = reinterpret_cast<uint8_t*>(block) + sizeof(pe::BaseRelocation);
  // A length of 0 accepts a block whose header ends exactly at the end of the data; room is then 0
  // and so is the entry count.
  if (!owner->Holds(first, 0)) return;
  size_t room = size_t(owner->Image() + owner->DataSize() - first) / 2;
  entryCount = entries < room ? entries : uint32_t(room);
}

uint16_t* TRelocBlock::Entry(int32_t index) {
  if (!block || index < 0 || uint32_t(index) >= entryCount) return nullptr;
  return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(block) + sizeof(pe::BaseRelocation) + 2 * size_t(index));
}

// The type is the top four bits, so 0x3123 has type 3. An index out of range also gives 0, which
// cannot be told apart from a stored type of 0.
uint32_t TRelocBlock::EntryType(int32_t index) {
  uint16_t* entry = Entry(index);
  return entry ? uint32_t(pe::Read16(entry) >> 12) : 0;
}

// Gives the address of the 32-bit value to adjust, or null if there is nothing to do. Only type 3
// entries qualify: 0x3123 points 0x123 bytes into the page. The four bytes must lie inside the
// data, because Rebase writes through this pointer without a further check.
uint8_t* TRelocBlock::Target(int32_t index) {
  uint16_t* entry = Entry(index);
  if (!entry || !page) return nullptr;
  uint16_t value = pe::Read16(entry);
  if (value == 0 || (value >> 12) != 3) return nullptr;
  uint8_t* target = page + (value & 0xFFF);
  return owner->Holds(target, 4) ? target : nullptr;
}

// Counts the blocks by walking them until the directory size is used up or Next gives up. The size
// of the first block is read before Next checks anything, so the caller must pass null or a
// pointer to a complete block header.
TRelocDirectory::TRelocDirectory(TPeHeader* owner, pe::BaseRelocation* firstBlock, uint32_t directorySize)
    : owner(owner), firstBlock(firstBlock) {
  // Signed and 64 bits wide, so a last block that claims more than is left takes it below zero and
  // ends the loop instead of wrapping.
  int64_t remaining = directorySize;
  for (pe::BaseRelocation* block = firstBlock; block && remaining > 0; block = Next(block)) {
    ++blockCount;
    remaining -= (block->SizeOfBlock + 3) & ~3u;
  }
}

// Steps to the following block, with the size rounded up to a multiple of four: a block of 0x0A
// bytes is followed by the next one at +0x0C. Returns null unless the next block's header is
// completely inside the data.
pe::BaseRelocation* TRelocDirectory::Next(pe::BaseRelocation* block) {
  if (!owner->Holds(block, sizeof *block)) return nullptr;
  uint32_t step = (block->SizeOfBlock + 3) & ~3u;
  if (step < sizeof(pe::BaseRelocation)) return nullptr;  // a block that cannot advance ends the walk
  uint8_t* next = reinterpret_cast<uint8_t*>(block) + step;
  return owner->Holds(next, sizeof(pe::BaseRelocation)) ? reinterpret_cast<pe::BaseRelocation*>(next) : nullptr;
}

// An index out of range selects the first block, and an empty directory gives a TRelocBlock
// without entries. Each call walks from the start, so loops over the blocks use Next instead.
TRelocBlock TRelocDirectory::Block(int32_t index) {
  if (index < 0 || uint32_t(index) >= blockCount) index = 0;
  pe::BaseRelocation* block = firstBlock;
  for (int32_t i = 0; i < index && block; ++i) block = Next(block);
  return TRelocBlock(owner, block);
}

// ---- TPeHeader editing ----

bool TPeHeader::HasFileLayout() { return FileSize() != ImageSize(); }

namespace {
struct Directories {
  pe::DataDirectory* debug;
  pe::DataDirectory* resource;
  pe::DataDirectory* reloc;
};

// An entry with size zero counts as absent, so its address cannot match a section by accident.
pe::DataDirectory* NonEmpty(pe::DataDirectory* d) { return d && d->Size ? d : nullptr; }
}  // namespace

// Counts off the trailing sections exactly as Strip drops them, without
// changing anything.
uint32_t TPeHeader::StrippedImageEnd(uint32_t flags) {
  if (!CheckValid()) return 0;
  pe::DataDirectory* debug = NonEmpty(DataDirectory(pe::kDirDebug));
  pe::DataDirectory* resource = NonEmpty(DataDirectory(pe::kDirResource));
  pe::DataDirectory* reloc = NonEmpty(DataDirectory(pe::kDirReloc));
  uint32_t end = ImageSize();
  // Stops before index 0, so the first section is always kept.
  for (int32_t last = sections.Count() - 1; last >= 1; --last) {
    const pe::SectionHeader& s = sections.headers[last];
    if (debug && s.VirtualAddress == debug->VirtualAddress) {
      if (!(flags & kStripDebug)) break;
      debug = nullptr;
    } else if (resource && s.VirtualAddress == resource->VirtualAddress) {
      if (!(flags & kStripResources)) break;
      resource = nullptr;
    } else if (!(reloc && s.VirtualAddress == reloc->VirtualAddress)) {
      if (!((s.Characteristics & pe::kSectionDiscardable) && (flags & kStripDiscardable))) break;
    } else {
      if (!(flags & kStripRelocations)) break;
      reloc = nullptr;
    }
    // The image now ends where the dropped section began. With sections at 0x1000, 0x5000 and
    // 0x6000, relocations in the last one and only kStripRelocations given, the result is 0x6000,
    // provided the section at 0x5000 holds neither debug data nor resources.
    end = s.VirtualAddress;
  }
  return end;
}

// Nonzero only when the relocations start the last section, the one place from which they can be
// cut off without leaving a hole.
uint32_t TPeHeader::RelocSectionSize() {
  pe::DataDirectory* reloc = DataDirectory(pe::kDirReloc);
  int32_t count = sections.Count();
  if (!reloc || !reloc->Size || count == 0) return 0;
  if (sections.headers[count - 1].VirtualAddress != reloc->VirtualAddress) return 0;
  return VirtualPartSize(count);
}

// start is a zero-based index but the result is a one-based number, so passing the result back in
// continues with the following section. Zero means there are no more, and the output values are
// then left untouched. Both output pointers may be null.
int32_t TPeHeader::NextWritableSection(int32_t start, uint32_t* rawSize, uint32_t* rawPointer) {
  int32_t count = sections.Count();
  for (int32_t i = start < 0 ? 0 : start; i < count; ++i) {
    uint32_t c = sections.headers[i].Characteristics;
    if ((c & pe::kSectionWrite) && !(c & (pe::kSectionExecute | pe::kSectionShared))) {
      if (rawSize) *rawSize = RawPartSize(i + 1);
      if (rawPointer) *rawPointer = sections.headers[i].PointerToRawData;
      return i + 1;
    }
  }
  return 0;
}

// Derives the totals from address ranges, not raw sizes. The last range ends at SizeOfImage, so
// that field must be up to date before this call. A section counts once, with code taking
// precedence over initialized and then uninitialized data.
void TPeHeader::RecomputeSizes() {
  pe::OptionalHeader32* o = Optional();
  int32_t count = sections.Count();
  if (!o || count == 0) return;
  o->SizeOfHeaders = sections.headers[0].PointerToRawData;
  uint32_t code = 0, data = 0, bss = 0;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t c = sections.headers[i].Characteristics;
    uint32_t size = VirtualPartSize(i + 1);
    if (c & pe::kSectionCode)
      code += size;
    else if (c & pe::kSectionInitData)
      data += size;
    else if (c & pe::kSectionUninitData)
      bss += size;
  }
  o->SizeOfCode = code;
  o->SizeOfInitializedData = data;
  o->SizeOfUninitializedData = bss;
}

bool TPeHeader::Rebase(uint32_t newBase) {
  pe::OptionalHeader32* o = image_ ? Optional() : nullptr;
  if (!o || (fileHeader_->Characteristics & pe::kFileRelocsStripped)) return false;
  if (o->ImageBase == newBase) return true;
  pe::DataDirectory* reloc = DataDirectory(pe::kDirReloc);
  if (!reloc || reloc->VirtualAddress == 0) return true;
  auto* first = reinterpret_cast<pe::BaseRelocation*>(RvaToPointer(reloc->VirtualAddress, sizeof(pe::BaseRelocation)));
  if (!first) return false;  // a directory we cannot reach: nothing may claim success
  // Unsigned wrap-around makes moves to a lower base work: from 0x400000 to 0x300000 the delta is
  // 0xFFF00000, and 0x401234 plus that gives 0x301234.
  uint32_t delta = newBase - o->ImageBase;
  TRelocDirectory directory(this, first, reloc->Size);
  pe::BaseRelocation* at = first;
  for (uint32_t b = 0; b < directory.blockCount && at; ++b, at = directory.Next(at)) {
    TRelocBlock block(this, at);
    for (uint32_t e = 0; e < block.entryCount; ++e)
      if (uint8_t* target = block.Target(int32_t(e))) pe::Write32(target, pe::Read32(target) + delta);
  }
  o->ImageBase = newBase;
  return true;
}

// Drops sections from the end until one is found that the flags do not cover. If nothing was
// dropped it returns false and the headers are unchanged.
bool TPeHeader::Strip(uint32_t flags) {
  pe::OptionalHeader32* o = image_ ? Optional() : nullptr;
  if (!o) return false;
  pe::DataDirectory* debug = NonEmpty(DataDirectory(pe::kDirDebug));
  pe::DataDirectory* resource = NonEmpty(DataDirectory(pe::kDirResource));
  pe::DataDirectory* reloc = NonEmpty(DataDirectory(pe::kDirReloc));
  int32_t oldCount = sections.Count();
  int32_t dropped = 0;
  while (sections.Count() > 1) {
    pe::SectionHeader& last = sections.headers[sections.Count() - 1];
    if (debug && last.VirtualAddress == debug->VirtualAddress) {
      if (!(flags & kStripDebug)) break;
      // The directory entry is cleared along with its section, so the headers do not refer to data
      // that is gone.
      debug->VirtualAddress = debug->Size = 0;
      SetCharacteristics(pe::kFileDebugStripped);
      debug = nullptr;
    } else if (resource && last.VirtualAddress == resource->VirtualAddress) {
      if (!(flags & kStripResources)) break;
      resource->VirtualAddress = resource->Size = 0;
      SetCharacteristics(pe::kFileResourceStripped);
      resource = nullptr;
    } else if (!(reloc && last.VirtualAddress == reloc->VirtualAddress)) {
      if (!((last.Characteristics & pe::kSectionDiscardable) && (flags & kStripDiscardable))) break;
    } else {
      if (!(flags & kStripRelocations)) break;
      reloc->VirtualAddress = reloc->Size = 0;
      SetCharacteristics(pe::kFileRelocsStripped);
      reloc = nullptr;
    }
    // Must be set before RecomputeSizes runs, because the new last section is measured up to this
    // address.
    o->SizeOfImage = last.VirtualAddress;
    DropLastSection();
    ++dropped;
  }
  if (!dropped) return false;
  RecomputeSizes();
  // The header area keeps its size: what followed the section table moves up
  // behind the shortened table and the freed bytes at its end become zero.
  size_t tableStart = size_t(reinterpret_cast<uint8_t*>(sections.headers) - image_);
  size_t oldEnd = tableStart + size_t(oldCount) * sizeof(pe::SectionHeader);
  size_t newEnd = tableStart + size_t(sections.Count()) * sizeof(pe::SectionHeader);
  // RecomputeSizes has just refreshed SizeOfHeaders from the first section, which is why it has to
  // run before this point.
  size_t headersEnd = o->SizeOfHeaders;
  if (headersEnd > size_) headersEnd = size_;
  // With the table at 0x178, going from five to three sections frees 80 bytes: 0x1C0 bytes move
  // from 0x240 to 0x1F0, and with headers ending at 0x400 the range from 0x3B0 is zeroed.
  if (headersEnd > oldEnd) {
    std::memmove(image_ + newEnd, image_ + oldEnd, headersEnd - oldEnd);
    std::memset(image_ + headersEnd - (oldEnd - newEnd), 0, oldEnd - newEnd);
  } else if (headersEnd > newEnd) {
    std::memset(image_ + newEnd, 0, headersEnd - newEnd);
  }
  return true;
}

// Spreads the sections out to their memory addresses within the same buffer. bufferSize must be
// the true capacity, since size_ is raised to it. An image whose file size equals its image size
// is taken as already laid out and left alone.
bool TPeHeader::ToMemoryLayout(size_t bufferSize) {
  pe::OptionalHeader32* o = image_ ? Optional() : nullptr;
  if (!o) return false;
  if (!HasFileLayout()) return true;
  int32_t count = sections.Count();
  if (o->SizeOfImage > bufferSize || count == 0) return false;
  // Check every move before the first one, so a refused image stays as it was.
  // No section may land on the headers, which describe the moves.
  size_t tableEnd = size_t(reinterpret_cast<uint8_t*>(sections.headers + count) - image_);
  for (int32_t i = 0; i < count; ++i) {
    if (sections.headers[i].VirtualAddress < tableEnd) return false;
    const pe::SectionHeader& s = sections.headers[i];
    // The sums are 64 bits wide so that they cannot wrap. If the addresses do not ascend, the
    // extent itself has wrapped to a large value, and the check against SizeOfImage then refuses
    // the image.
    uint64_t extent = VirtualPartSize(i + 1);
    uint64_t copy = s.SizeOfRawData < extent ? s.SizeOfRawData : extent;
    if (uint64_t(s.PointerToRawData) + copy > bufferSize) return false;
    if (uint64_t(s.VirtualAddress) + extent > o->SizeOfImage) return false;
  }
  if (sections.headers[0].PointerToRawData > o->SizeOfImage) return false;
  size_ = bufferSize;
  uint32_t firstRaw = sections.headers[0].PointerToRawData;
  // Runs from the last section to the first, so that when sections move to higher offsets, one
  // does not overwrite the raw data of a later one that is still waiting to be moved.
  for (int32_t i = count - 1; i >= 0; --i) {
    pe::SectionHeader& s = sections.headers[i];
    uint32_t extent = VirtualPartSize(i + 1);
    uint32_t copy = s.SizeOfRawData < extent ? s.SizeOfRawData : extent;
    std::memmove(image_ + s.VirtualAddress, image_ + s.PointerToRawData, copy);
    std::memset(image_ + s.VirtualAddress + copy, 0, extent - copy);
    s.VirtualSize = s.SizeOfRawData = extent;
    s.PointerToRawData = s.VirtualAddress;
  }
  uint32_t firstVa = sections.headers[0].VirtualAddress;
  // Keeps the clearing below from reaching into the section table when the first raw pointer lies
  // before its end.
  if (firstRaw < tableEnd) firstRaw = uint32_t(tableEnd);
  if (firstVa > firstRaw) std::memset(image_ + firstRaw, 0, firstVa - firstRaw);
  o->FileAlignment = o->SectionAlignment;
  RecomputeSizes();
  return true;
}

// Leaves this object's own data unchanged: the file bytes are copied and a temporary TPeObject
// rearranges the copy. destination must hold size bytes, and its contents are already overwritten
// if the layout step then fails.
bool TPeHeader::LoadInto(void* destination, size_t size) {
  if (!CheckValid() || !destination) return false;
  uint32_t fileSize = FileSize();
  if (fileSize > size || fileSize > size_) return false;
  std::memcpy(destination, image_, fileSize);
  TPeObject copy(destination, fileSize);
  return copy.ToMemoryLayout(size);
}

void TPeHeader::PrintRelocations() {
  if (!ntHeaders_ || !Optional()) {
    std::printf("Unexpected error - headers not found\n");
    return;
  }
  std::printf("\nBase Relocations\n");
  std::printf("=================\n");
  pe::DataDirectory* reloc = DataDirectory(pe::kDirReloc);
  if (!reloc || reloc->VirtualAddress == 0) return;
  auto* first = reinterpret_cast<pe::BaseRelocation*>(RvaToPointer(reloc->VirtualAddress, sizeof(pe::BaseRelocation)));
  if (!first) return;
  TRelocDirectory directory(this, first, reloc->Size);
  pe::BaseRelocation* at = first;
  for (uint32_t b = 0; b < directory.blockCount && at; ++b, at = directory.Next(at)) {
    TRelocBlock block(this, at);
    std::printf("   Fixup Block #%d: ", int(b + 1));
    std::printf("Size = %X Page RVA =%X\n", unsigned(block.block->SizeOfBlock), unsigned(block.block->VirtualAddress));
    for (uint32_t e = 0; e < block.entryCount; ++e) {
      uint16_t value = pe::Read16(block.Entry(int32_t(e)));
      // Zero entries are padding that fills a block up to its aligned size.
      if (!value) continue;
      std::printf("        offset = %.4X  type = %s\n", unsigned(value & 0xFFF), (value >> 12) == 3 ? "HIGHLOW" : "not supported");
    }
  }
}
