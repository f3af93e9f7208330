/*
 * Checks a COFF or PE32 image held in a caller's buffer and gives access to its headers, sections
 * and directories by pointing into that buffer. Init validates the headers first and only then
 * sets the pointers; image_ being null marks an object without an image. The COFF layer supplies
 * the bounds checks, the PE layer uses them to turn image addresses into pointers, and TPeObject
 * uses that to attach the import and export directories. The section count is read from the file
 * header each time, so edits to the header show up at once in the size and lookup methods.
 */
#include "classlib/pe_image.h"

#include <strings.h>

#include <cstring>

namespace {
const char kNotPe[] = "Could not set up the object - likely the input binary is not a valid PE image";
const char kNoImage[] = "No valid COFF image is initialized";

// Computes in 64 bits so that values near 4 GB do not wrap. 0x1234 with an alignment of 0x200
// gives 0x1400; a value that is already aligned stays as it is.
uint64_t RoundUp(uint64_t value, uint32_t alignment) {
  if (alignment == 0) return value;  // undefined alignment: taken as none
  return (value + alignment - 1) / alignment * alignment;
}
}  // namespace

// ---- TSectionTable ----

int32_t TSectionTable::Count() {
  pe::FileHeader* header = owner_->FileHeaderPtr();
  return headers && header ? header->NumberOfSections : 0;
}

// The eight-byte name may lack a terminator, so it is copied into name_ and ended there. The
// buffer belongs to the table and the next call with a valid index overwrites it, so copy the text
// if it must last.
const char* TSectionTable::String(int32_t index) {
  if (!headers || index < 0 || index >= Count()) return "";
  std::memcpy(name_, headers[index].Name, 8);
  name_[8] = '\0';
  return name_;
}

pe::SectionHeader* TSectionTable::Section(int32_t index) {
  if (!CheckIndex(index)) {
    TErrBase::Current()->TestAndClear();
    return nullptr;
  }
  return headers ? &headers[index] : nullptr;
}

// Compares without regard to case and at most eight characters, the width of the field. If several
// sections share a name, the first one is returned.
pe::SectionHeader* TSectionTable::SectionByName(const char* name) {
  int32_t count = Count();
  for (int32_t i = 0; i < count; ++i)
    if (strncasecmp(headers[i].Name, name, 8) == 0) return &headers[i];
  return nullptr;
}

// A section owns the addresses up to the start of the next one, and the last up to imageSize;
// VirtualSize plays no part. With sections at 0x1000 and 0x3000, 0x2FFF belongs to the first and
// 0xFFF to none. This relies on ascending addresses.
pe::SectionHeader* TSectionTable::SectionOfRva(uint32_t rva, uint32_t imageSize) {
  int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    uint32_t start = headers[i].VirtualAddress;
    uint32_t end = i + 1 < count ? headers[i + 1].VirtualAddress : imageSize;
    if (start <= rva && rva < end) return &headers[i];
  }
  return nullptr;
}

// ---- TCoffObject ----

TCoffObject::TCoffObject(void* image, size_t size) : sections(this) { TCoffObject::Init(image, size); }

void TCoffObject::Clear() {
  fileHeader_ = nullptr;
  optionalHeader_ = nullptr;
  image_ = nullptr;
  size_ = 0;
  sections.headers = nullptr;
}

// Compares n with the bytes that are left instead of adding it to the pointer, which could
// overflow. A pointer just past the end is accepted only with n equal to 0.
bool TCoffObject::Holds(const void* p, size_t n) const {
  if (!image_ || !p) return false;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  if (b < image_ || b > image_ + size_) return false;
  return n <= size_t(image_ + size_ - b);
}

uint8_t* TCoffObject::At(uint64_t offset, size_t n) const {
  if (!image_ || offset > size_ || n > size_ - offset) return nullptr;
  return image_ + offset;
}

// Returns the text only if its terminator also lies inside the data, so callers can use it as an
// ordinary C string.
const char* TCoffObject::TextAt(const void* p) const {
  if (!Holds(p, 1)) return nullptr;
  const char* text = static_cast<const char*>(p);
  size_t room = size_t(reinterpret_cast<const char*>(image_ + size_) - text);
  return std::memchr(text, '\0', room) ? text : nullptr;
}

// The file header, the optional header and the section table all lie inside
// the data.
static bool HeadersFit(const uint8_t* image, size_t size, uint64_t fileHeaderOffset) {
  // The file header must fit before it is copied out, since the counts for the second check come
  // from it. The copy also avoids a misaligned read, as the offset can have any value.
  if (fileHeaderOffset + sizeof(pe::FileHeader) > size) return false;
  pe::FileHeader header;
  std::memcpy(&header, image + fileHeaderOffset, sizeof header);
  uint64_t end = fileHeaderOffset + sizeof header + header.SizeOfOptionalHeader +
                 uint64_t(header.NumberOfSections) * sizeof(pe::SectionHeader);
  return end <= size;
}

bool TCoffObject::IsValidImage(const void* image, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(image);
  return size >= 2 && pe::Read16(bytes) == pe::kMachineI386 && HeadersFit(bytes, size, 0);
}

// Clears first, so a failed call leaves an empty object rather than the previous image. Failure is
// reported only by the return value, whereas TPeHeader::Init also raises an error.
bool TCoffObject::Init(void* image, size_t size) {
  Clear();
  if (!image || !TCoffObject::IsValidImage(image, size)) return false;
  size_ = size;
  SetHeaders(image, 0);
  return true;
}

// Does no checking; both Init methods validate the image and set size_ before calling it. The
// section table is found through the declared SizeOfOptionalHeader, not the size of a structure,
// because that length can vary.
void TCoffObject::SetHeaders(void* image, size_t fileHeaderOffset) {
  uint8_t* bytes = static_cast<uint8_t*>(image);
  fileHeader_ = reinterpret_cast<pe::FileHeader*>(bytes + fileHeaderOffset);
  uint8_t* behind = bytes + fileHeaderOffset + sizeof(pe::FileHeader);
  optionalHeader_ = fileHeader_->SizeOfOptionalHeader ? behind : nullptr;
  sections.headers = fileHeader_->NumberOfSections
                         ? reinterpret_cast<pe::SectionHeader*>(behind + fileHeader_->SizeOfOptionalHeader)
                         : nullptr;
  image_ = bytes;
}

bool TCoffObject::CheckValid() {
  if (image_) return true;
  GException<TCoffObject>().RaiseMessage(kNoImage);
  return false;
}

uint16_t TCoffObject::NumberOfSections() { return CheckValid() ? fileHeader_->NumberOfSections : 0; }
uint32_t TCoffObject::TimeDateStamp() { return CheckValid() ? fileHeader_->TimeDateStamp : 0; }
uint16_t TCoffObject::Characteristics() { return CheckValid() ? fileHeader_->Characteristics : 0; }

void TCoffObject::SetCharacteristics(uint16_t bits) {
  if (CheckValid()) fileHeader_->Characteristics |= bits;
}

void TCoffObject::ClearCharacteristics(uint16_t bits) {
  if (CheckValid()) fileHeader_->Characteristics &= uint16_t(~bits);
}

// Only lowers the count. The header entry keeps its bytes until Strip closes the gap.
void TCoffObject::DropLastSection() {
  if (CheckValid() && fileHeader_->NumberOfSections > 0) --fileHeader_->NumberOfSections;
}

uint32_t TCoffObject::PartRawSize(int32_t part) {
  int32_t count = sections.Count();
  if (part < 0 || part > count || count == 0) return 0;
  return part == 0 ? sections.headers[0].PointerToRawData : sections.headers[part - 1].SizeOfRawData;
}

uint32_t TCoffObject::PartCharacteristics(int32_t part) {
  int32_t count = sections.Count();
  if (part < 1 || part > count) return 0;
  return sections.headers[part - 1].Characteristics;
}

// ---- TPeHeader ----

TPeHeader::TPeHeader(void* image, size_t size) : TCoffObject(nullptr, 0) {
  // A null image gives an empty object without an error, while calling Init with null raises one.
  if (image) TPeHeader::Init(image, size);
}

void TPeHeader::ClearPe() {
  Clear();
  dosHeader_ = nullptr;
  ntHeaders_ = nullptr;
}

bool TPeHeader::IsValidImage(const void* image, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(image);
  if (!bytes || size < sizeof(pe::DosHeader) || pe::Read16(bytes) != pe::kDosSignature) return false;
  int32_t lfanew = int32_t(pe::Read32(bytes + offsetof(pe::DosHeader, e_lfanew)));
  // The offset is signed in the file, so negative values are refused first. The signature and file
  // header must then fit before either is read: with an offset of 0x80 the file header starts at
  // 0x84.
  if (lfanew < 0 || uint64_t(lfanew) + 4 + sizeof(pe::FileHeader) > size) return false;
  if (pe::Read32(bytes + lfanew) != pe::kNtSignature) return false;
  if (pe::Read16(bytes + lfanew + 4) != pe::kMachineI386) return false;
  return HeadersFit(bytes, size, uint64_t(lfanew) + 4);
}

bool TPeHeader::Init(void* image, size_t size) {
  ClearPe();
  if (image && TPeHeader::IsValidImage(image, size)) {
    uint8_t* bytes = static_cast<uint8_t*>(image);
    dosHeader_ = reinterpret_cast<pe::DosHeader*>(bytes);
    int32_t lfanew = dosHeader_->e_lfanew;
    ntHeaders_ = bytes + lfanew;
    size_ = size;
    SetHeaders(image, size_t(lfanew) + 4);
    return true;
  }
  GException<TCoffObject>().RaiseMessage(kNotPe);
  return false;
}

// Null unless the declared header covers the fixed PE32 fields. The getters below depend on this
// and return 0 in that case.
pe::OptionalHeader32* TPeHeader::Optional() {
  if (!optionalHeader_ || !fileHeader_ || fileHeader_->SizeOfOptionalHeader < sizeof(pe::OptionalHeader32))
    return nullptr;
  return reinterpret_cast<pe::OptionalHeader32*>(optionalHeader_);
}

uint8_t* TPeHeader::RvaToPointer(uint32_t rva) { return RvaToPointer(rva, 1); }

// Finds the section and replaces its memory start with its file start: with a section at 0x1000
// stored at 0x400, address 0x1234 becomes offset 0x634. Addresses before the first section give
// null. The n bytes are checked against the whole data, not against the end of the section.
uint8_t* TPeHeader::RvaToPointer(uint32_t rva, size_t n) {
  if (!CheckValid()) return nullptr;
  pe::SectionHeader* section = sections.SectionOfRva(rva, ImageSize());
  if (!section) return nullptr;
  uint64_t offset = uint64_t(rva) - section->VirtualAddress + section->PointerToRawData;
  return At(offset, n);
}

const char* TPeHeader::RvaToText(uint32_t rva) {
  uint8_t* p = RvaToPointer(rva, 1);
  return p ? TextAt(p) : nullptr;
}

uint32_t TPeHeader::ImageSize() {
  pe::OptionalHeader32* o = Optional();
  return o ? o->SizeOfImage : 0;
}
uint32_t TPeHeader::ImageBase() {
  pe::OptionalHeader32* o = Optional();
  return o ? o->ImageBase : 0;
}
uint32_t TPeHeader::CheckSum() {
  pe::OptionalHeader32* o = Optional();
  return o ? o->CheckSum : 0;
}
uint32_t TPeHeader::EntryPointRva() {
  pe::OptionalHeader32* o = Optional();
  return o ? o->AddressOfEntryPoint : 0;
}
uint32_t TPeHeader::EntryPointAddress() {
  pe::OptionalHeader32* o = Optional();
  // An entry point of 0 means there is none, so 0 is returned instead of the bare image base.
  return o && o->AddressOfEntryPoint ? o->ImageBase + o->AddressOfEntryPoint : 0;
}
void TPeHeader::SetImageSize(uint32_t size) {
  if (pe::OptionalHeader32* o = Optional()) o->SizeOfImage = size;
}

pe::DataDirectory* TPeHeader::DataDirectory(int32_t index) {
  pe::OptionalHeader32* o = Optional();
  if (!o || index < 0 || uint32_t(index) >= o->NumberOfRvaAndSizes) return nullptr;
  // The directory must also lie inside the declared optional header.
  size_t end = sizeof(pe::OptionalHeader32) + sizeof(pe::DataDirectory) * (size_t(index) + 1);
  if (end > fileHeader_->SizeOfOptionalHeader) return nullptr;
  return reinterpret_cast<pe::DataDirectory*>(optionalHeader_ + sizeof(pe::OptionalHeader32)) + index;
}

uint32_t TPeHeader::DirectoryRva(int32_t index) {
  pe::DataDirectory* d = DataDirectory(index);
  return d ? d->VirtualAddress : 0;
}

uint32_t TPeHeader::FileSize() {
  pe::OptionalHeader32* o = Optional();
  uint32_t alignment = o ? o->FileAlignment : 0;
  uint64_t end = 0;
  int32_t count = sections.Count();
  for (int32_t i = 0; i < count; ++i) {
    const pe::SectionHeader& s = sections.headers[i];
    // Only a section starting at or after the current end can extend it, so one with a raw pointer
    // of 0 does not pull the end back. Raw data at 0x400 of size 0x210 with alignment 0x200 ends
    // at 0x800.
    if (s.PointerToRawData >= end) end = RoundUp(uint64_t(s.PointerToRawData) + s.SizeOfRawData, alignment);
  }
  return uint32_t(end);
}

uint32_t TPeHeader::RawPartSize(int32_t part) {
  int32_t count = sections.Count();
  if (part < 0 || part > count || count == 0) return 0;
  if (part == 0) return sections.headers[0].PointerToRawData;
  pe::OptionalHeader32* o = Optional();
  return uint32_t(RoundUp(sections.headers[part - 1].SizeOfRawData, o ? o->FileAlignment : 0));
}

// Measures the distance to the next section's address, not VirtualSize, so the padding between
// sections is included. The result is meaningful only if the addresses ascend.
uint32_t TPeHeader::VirtualPartSize(int32_t part) {
  int32_t count = sections.Count();
  if (part < 0 || part > count || count == 0) return 0;
  if (part == 0) return sections.headers[0].VirtualAddress;
  uint32_t start = sections.headers[part - 1].VirtualAddress;
  uint32_t end = part < count ? sections.headers[part].VirtualAddress : ImageSize();
  return end - start;
}

// ---- TPeObject ----

TPeObject::TPeObject(void* image, size_t size) : TPeHeader(nullptr, 0), Imports(this), Exports(this) {
  if (image) TPeObject::Init(image, size);
}

bool TPeObject::Init(void* image, size_t size) {
  // Both directories are detached before anything can fail, so they do not keep pointing into an
  // earlier image.
  Imports.SetDirectory(nullptr);
  Exports.SetDirectory(nullptr);
  if (!TPeHeader::Init(image, size)) return false;
  uint32_t importRva = ImportDirectoryRva();
  uint32_t exportRva = ExportDirectoryRva();
  Imports.SetDirectory(importRva ? reinterpret_cast<pe::ImportDescriptor*>(RvaToPointer(importRva)) : nullptr);
  Exports.SetDirectory(exportRva ? reinterpret_cast<const pe::ExportDirectory*>(
                                       RvaToPointer(exportRva, sizeof(pe::ExportDirectory)))
                                 : nullptr);
  return true;
}

// The exact name is tried first; the undecorated form is used only when that lookup gives 0.
uint32_t TPeObject::ExportAddress(const char* name) {
  uint32_t address = Exports.AddressByName(name);
  return address ? address : Exports.AddressByUndecoratedName(name);
}
