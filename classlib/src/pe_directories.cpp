#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "classlib/pe_image.h"

namespace {
const uint32_t kByOrdinal = 0x80000000u;

bool AllZero(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}
}  // namespace

// ---- TImportDirStrings ----

void TImportDirStrings::SetDirectory(pe::ImportDescriptor* descriptors) {
  descriptors_ = descriptors;
  count_ = 0;
  if (!descriptors) return;
  // Count up to the all-zero descriptor; a directory that runs out of the data
  // ends where the data ends.
  for (pe::ImportDescriptor* d = descriptors; owner_->Holds(d, sizeof *d) && !AllZero(d, sizeof *d); ++d) ++count_;
}

pe::ImportDescriptor* TImportDirStrings::Descriptor(int32_t index) {
  if (!descriptors_ || index < 0 || index >= count_) return nullptr;
  return descriptors_ + index;
}

pe::ImportDescriptor* TImportDirStrings::Terminator() {
  if (!descriptors_) return nullptr;
  pe::ImportDescriptor* end = descriptors_ + count_;
  return owner_->Holds(end, sizeof *end) ? end : nullptr;
}

const char* TImportDirStrings::String(int32_t index) {
  pe::ImportDescriptor* d = Descriptor(index);
  const char* name = d ? owner_->RvaToText(d->Name) : nullptr;
  return name ? name : "";
}

TImportStrings TImportDirStrings::Import(int32_t index) { return TImportStrings(owner_, Descriptor(index)); }

void TImportDirStrings::Print() {
  std::printf("\nImports\n");
  std::printf("========\n");
  for (int32_t i = 0; i < count_; ++i) {
    std::printf("%.20s:\n", String(i));
    Import(i).Print();
  }
}

// ---- TImportStrings ----

TImportStrings::TImportStrings(TPeHeader* owner, const pe::ImportDescriptor* descriptor)
    : owner_(owner), descriptor_(descriptor) {
  if (!descriptor) return;
  uint32_t lookupRva = descriptor->OriginalFirstThunk ? descriptor->OriginalFirstThunk : descriptor->FirstThunk;
  lookup_ = lookupRva ? owner->RvaToPointer(lookupRva, 4) : nullptr;
  address_ = descriptor->FirstThunk ? owner->RvaToPointer(descriptor->FirstThunk, 4) : nullptr;
  if (!lookup_) return;
  for (const uint8_t* p = lookup_; owner->Holds(p, 4) && pe::Read32(p) != 0; p += 4) ++count_;
}

uint32_t TImportStrings::LookupEntry(int32_t index) {
  if (index < 0 || index >= count_) return 0;
  return pe::Read32(lookup_ + size_t(index) * 4);
}

bool TImportStrings::ByName(int32_t index) { return !(LookupEntry(index) & kByOrdinal); }

const char* TImportStrings::String(int32_t index) {
  uint32_t entry = LookupEntry(index);
  if (!entry || (entry & kByOrdinal)) return "";
  uint8_t* hint = owner_->RvaToPointer(entry, 2);
  const char* name = hint ? owner_->TextAt(hint + 2) : nullptr;
  return name ? name : "";
}

uint16_t TImportStrings::Hint(int32_t index) {
  uint32_t entry = LookupEntry(index);
  if (!entry || (entry & kByOrdinal)) return 0;
  uint8_t* hint = owner_->RvaToPointer(entry, 2);
  return hint ? pe::Read16(hint) : 0;
}

uint16_t TImportStrings::Ordinal(int32_t index) {
  uint32_t entry = LookupEntry(index);
  return (entry & kByOrdinal) ? uint16_t(entry & 0xFFFF) : 0;
}

uint32_t* TImportStrings::Thunk(int32_t index) {
  if (!address_ || index < 0 || index >= count_) return nullptr;
  uint8_t* p = address_ + size_t(index) * 4;
  return owner_->Holds(p, 4) ? reinterpret_cast<uint32_t*>(p) : nullptr;
}

void TImportStrings::Print() {
  for (int32_t i = 0; i < count_; ++i) {
    if (ByName(i))
      std::printf("%28.6X %s\n", unsigned(Hint(i)), String(i));
    else
      std::printf("%28.6X Ordinal\n", unsigned(Ordinal(i)));
  }
}

// ---- TExportStrings ----

void TExportStrings::SetDirectory(const pe::ExportDirectory* directory) {
  directory_ = directory;
  names_ = functions_ = nameOrdinals_ = nullptr;
  count_ = 0;
  functionCount_ = 0;
  if (!directory) return;
  uint32_t names = directory->NumberOfNames;
  uint32_t functions = directory->NumberOfFunctions;
  // Arrays that do not fit in the data are taken as absent.
  if (names && names < 0x10000000u) {
    names_ = owner_->RvaToPointer(directory->AddressOfNames, size_t(names) * 4);
    nameOrdinals_ = owner_->RvaToPointer(directory->AddressOfNameOrdinals, size_t(names) * 2);
    if (names_ && nameOrdinals_) count_ = int32_t(names);
  }
  if (functions && functions < 0x10000000u) {
    functions_ = owner_->RvaToPointer(directory->AddressOfFunctions, size_t(functions) * 4);
    if (functions_) functionCount_ = functions;
  }
}

const char* TExportStrings::String(int32_t index) {
  if (index < 0 || index >= count_) return "";
  const char* name = owner_->RvaToText(pe::Read32(names_ + size_t(index) * 4));
  return name ? name : "";
}

const char* TExportStrings::ModuleName() {
  if (!directory_) return "";
  const char* name = owner_->RvaToText(directory_->Name);
  return name ? name : "";
}

uint32_t TExportStrings::Base() { return directory_ ? directory_->Base : 0; }

uint16_t TExportStrings::OrdinalIndex(int32_t index) {
  if (index < 0 || index >= count_) return 0;
  return pe::Read16(nameOrdinals_ + size_t(index) * 2);
}

uint16_t TExportStrings::Ordinal(int32_t index) { return uint16_t(OrdinalIndex(index) + (Base() & 0xFFFF)); }

uint32_t TExportStrings::Address(int32_t index) {
  if (index < 0 || index >= count_) return 0;
  uint16_t function = OrdinalIndex(index);
  if (function >= functionCount_) return 0;
  return owner_->ImageBase() + pe::Read32(functions_ + size_t(function) * 4);
}

int32_t TExportStrings::IndexOfName(const char* name) {
  if (!name) return -1;
  for (int32_t i = 0; i < count_; ++i)
    if (std::strcmp(String(i), name) == 0) return i;
  return -1;
}

static std::string Undecorated(const char* name) {
  if (name[0] != '_') return name;
  const char* start = name + 1;
  const char* at = std::strchr(start, '@');
  return at ? std::string(start, at) : std::string(start);
}

int32_t TExportStrings::IndexOfUndecoratedName(const char* name) {
  if (!name) return -1;
  std::string wanted = Undecorated(name);
  int32_t found = -1;
  for (int32_t i = 0; i < count_; ++i) {
    if (Undecorated(String(i)) != wanted) continue;
    if (found >= 0) return -1;  // a second match
    found = i;
  }
  return found;
}

uint32_t TExportStrings::AddressByName(const char* name) {
  int32_t index = IndexOfName(name);
  return index >= 0 ? Address(index) : 0;
}

uint32_t TExportStrings::AddressByUndecoratedName(const char* name) {
  int32_t index = IndexOfUndecoratedName(name);
  return index >= 0 ? Address(index) : 0;
}

void TExportStrings::Print() {
  std::printf("\nExports from %s\n", ModuleName());
  std::printf("============\n");
  for (int32_t i = 0; i < count_; ++i)
    std::printf("%28.8X  %.6X %s\n", unsigned(Address(i)), unsigned(Ordinal(i)), String(i));
}

// ---- version strings ----

namespace {

// A bounded view of the version data.
struct Span {
  const uint8_t* p;
  size_t n;
  bool Has(size_t offset, size_t count) const { return offset <= n && count <= n - offset; }
  uint16_t U16(size_t offset) const { return Has(offset, 2) ? pe::Read16(p + offset) : 0; }
  // The UTF-16 key at offset equals the 8-bit key, each character against one unit.
  bool KeyIs(size_t offset, const char* key) const {
    size_t i = 0;
    for (; key[i]; ++i)
      if (!Has(offset + 2 * i, 2) || U16(offset + 2 * i) != uint8_t(key[i])) return false;
    return Has(offset + 2 * i, 2) && U16(offset + 2 * i) == 0;
  }
};

size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }

const uint32_t kLanguageUsEnglish = 1033;
const uint32_t kResourceVersion = 16;
const uint32_t kSubdirectory = 0x80000000u;

struct ResourceWalk {
  TPeHeader* owner;
  const uint8_t* root;
  size_t rootRoom;  // bytes of data from the root to the end of the data
  int budget = 65536;  // entries visited at most, against cycles

  const pe::ResourceDirectory* Directory(uint32_t offset) const {
    if (offset > rootRoom || sizeof(pe::ResourceDirectory) > rootRoom - offset) return nullptr;
    return reinterpret_cast<const pe::ResourceDirectory*>(root + offset);
  }

  // Depth first: the first data entry whose own name is the language.
  const pe::ResourceDataEntry* FindLeaf(uint32_t directoryOffset, int depth) {
    const pe::ResourceDirectory* directory = Directory(directoryOffset);
    if (!directory || depth > 8) return nullptr;
    uint32_t entries = uint32_t(directory->NumberOfNamedEntries) + directory->NumberOfIdEntries;
    uint64_t first = uint64_t(directoryOffset) + sizeof(pe::ResourceDirectory);
    for (uint32_t i = 0; i < entries && --budget > 0; ++i) {
      uint64_t at = first + uint64_t(i) * sizeof(pe::ResourceDirectoryEntry);
      if (at + sizeof(pe::ResourceDirectoryEntry) > rootRoom) return nullptr;
      pe::ResourceDirectoryEntry entry;
      std::memcpy(&entry, root + at, sizeof entry);
      if (entry.OffsetToData & kSubdirectory) {
        if (const pe::ResourceDataEntry* leaf = FindLeaf(entry.OffsetToData & ~kSubdirectory, depth + 1)) return leaf;
      } else if (entry.Name == kLanguageUsEnglish) {
        if (uint64_t(entry.OffsetToData) + sizeof(pe::ResourceDataEntry) > rootRoom) continue;
        return reinterpret_cast<const pe::ResourceDataEntry*>(root + entry.OffsetToData);
      }
    }
    return nullptr;
  }
};

// The value of the key inside one VS_VERSION_INFO block, or false.
bool VersionValue(const Span& block, const char* key, char* buffer, size_t size) {
  if (!block.KeyIs(6, "VS_VERSION_INFO")) return false;
  size_t blockEnd = std::min<size_t>(block.U16(0), block.n);
  for (size_t child = 92; child + 6 <= blockEnd;) {
    size_t childLength = block.U16(child);
    if (childLength == 0) break;
    size_t childEnd = std::min(child + childLength, blockEnd);
    if (block.KeyIs(child + 6, "StringFileInfo")) {
      for (size_t table = child + 36; table + 6 <= childEnd;) {
        size_t tableLength = block.U16(table);
        if (tableLength == 0) break;
        size_t tableEnd = std::min(table + tableLength, childEnd);
        for (size_t s = table + 24; s + 6 <= tableEnd;) {
          size_t stringLength = block.U16(s);
          if (stringLength == 0) break;
          size_t valueLength = block.U16(s + 2);
          if (block.KeyIs(s + 6, key)) {
            size_t stringEnd = std::min(s + stringLength, tableEnd);
            if (2 * valueLength > stringLength) return false;
            size_t value = s + stringLength - 2 * valueLength;
            size_t out = 0;
            for (size_t at = value; out + 1 < size && at + 2 <= stringEnd; at += 2) {
              uint16_t unit = block.U16(at);
              if (!unit) break;
              buffer[out++] = char(unit & 0xFF);
            }
            buffer[out] = '\0';
            return true;
          }
          s += Align4(stringLength);
        }
        table += Align4(tableLength);
      }
      return false;  // a StringFileInfo without the key
    }
    child += Align4(childLength);
  }
  return false;
}

}  // namespace

char* TPeObject::VersionString(const char* key, char* buffer, size_t size) {
  if (!key || !buffer || size == 0 || !CheckValid()) return nullptr;
  uint32_t resourceRva = ResourceDirectoryRva();
  if (!resourceRva) return nullptr;
  uint8_t* root = RvaToPointer(resourceRva, sizeof(pe::ResourceDirectory));
  if (!root) return nullptr;
  ResourceWalk walk{this, root, size_t(image_ + size_ - root)};
  const pe::ResourceDirectory* rootDirectory = walk.Directory(0);
  uint32_t entries = uint32_t(rootDirectory->NumberOfNamedEntries) + rootDirectory->NumberOfIdEntries;
  for (uint32_t i = 0; i < entries; ++i) {
    uint64_t at = sizeof(pe::ResourceDirectory) + uint64_t(i) * sizeof(pe::ResourceDirectoryEntry);
    if (at + sizeof(pe::ResourceDirectoryEntry) > walk.rootRoom) break;
    pe::ResourceDirectoryEntry entry;
    std::memcpy(&entry, root + at, sizeof entry);
    if ((entry.Name & kSubdirectory) || entry.Name != kResourceVersion) continue;
    const pe::ResourceDataEntry* leaf = nullptr;
    if (entry.OffsetToData & kSubdirectory)
      leaf = walk.FindLeaf(entry.OffsetToData & ~kSubdirectory, 1);
    if (!leaf) continue;
    uint8_t* data = RvaToPointer(leaf->OffsetToData, 6);
    if (!data) continue;
    size_t room = size_t(image_ + size_ - data);
    Span block{data, std::min<size_t>(leaf->Size, room)};
    if (VersionValue(block, key, buffer, size)) return buffer;
  }
  return nullptr;
}

void TPeObject::PrintImports() {
  if (image_) Imports.Print();
}

void TPeObject::PrintExports() {
  if (image_) Exports.Print();
}

void TPeObject::AppendImportDescriptors(const pe::ImportDescriptor* source) {
  pe::ImportDescriptor* destination = Imports.Terminator();
  if (!destination || !source || source <= destination) return;
  while (Holds(source, sizeof *source) && !AllZero(source, sizeof *source) &&
         Holds(destination, sizeof *destination)) {
    std::memmove(destination, source, sizeof *source);
    ++destination;
    ++source;
  }
  Imports.SetDirectory(reinterpret_cast<pe::ImportDescriptor*>(RvaToPointer(ImportDirectoryRva())));
}
