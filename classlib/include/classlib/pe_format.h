// Records of the PE/COFF file format, byte-packed so they may be read at any
// offset of an image held in memory.
#ifndef CLASSLIB_PE_FORMAT_H
#define CLASSLIB_PE_FORMAT_H

#include <cstdint>
#include <cstring>

namespace pe {

// Packing removes padding and lowers the alignment to 1, so members can be read at odd addresses.
// A plain pointer to a member loses that guarantee.
#define PE_PACKED __attribute__((packed))

struct PE_PACKED DosHeader {
  uint16_t e_magic;
  uint16_t e_cblp, e_cp, e_crlc, e_cparhdr, e_minalloc, e_maxalloc, e_ss, e_sp, e_csum, e_ip, e_cs, e_lfarlc, e_ovno;
  uint16_t e_res[4];
  uint16_t e_oemid, e_oeminfo;
  uint16_t e_res2[10];
  // Lies at offset 60 and gives the file offset of the NT signature. It is signed, so a negative
  // value must be refused before it is added to an address.
  int32_t e_lfanew;
};

struct PE_PACKED FileHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  // The section table starts this many bytes behind the file header, so its place must not be
  // derived from sizeof(OptionalHeader32). With 16 directories the value is 96 + 16 * 8 = 224.
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};

struct PE_PACKED DataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};

// The fixed part of the 32-bit optional header; the data directories follow.
struct PE_PACKED OptionalHeader32 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion, MinorLinkerVersion;
  uint32_t SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint, BaseOfCode, BaseOfData;
  uint32_t ImageBase, SectionAlignment, FileAlignment;
  uint16_t MajorOperatingSystemVersion, MinorOperatingSystemVersion;
  uint16_t MajorImageVersion, MinorImageVersion;
  uint16_t MajorSubsystemVersion, MinorSubsystemVersion;
  uint32_t Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
  uint16_t Subsystem, DllCharacteristics;
  uint32_t SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
  uint32_t LoaderFlags, NumberOfRvaAndSizes;
};
// The directories start right at this offset: number 5 lies at 96 + 5 * 8 = 136.
static_assert(sizeof(OptionalHeader32) == 96);

struct PE_PACKED SectionHeader {
  // A name of exactly eight characters has no terminating NUL, so a text copy needs nine bytes.
  char Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(SectionHeader) == 40);

struct PE_PACKED ImportDescriptor {
  uint32_t OriginalFirstThunk, TimeDateStamp, ForwarderChain, Name, FirstThunk;
};
static_assert(sizeof(ImportDescriptor) == 20);

struct PE_PACKED ExportDirectory {
  uint32_t Characteristics, TimeDateStamp;
  uint16_t MajorVersion, MinorVersion;
  uint32_t Name, Base, NumberOfFunctions, NumberOfNames;
  uint32_t AddressOfFunctions, AddressOfNames, AddressOfNameOrdinals;
};
static_assert(sizeof(ExportDirectory) == 40);

struct PE_PACKED BaseRelocation {
  uint32_t VirtualAddress;
  // Counts the 8 header bytes too: a size of 24 leaves (24 - 8) / 2 = 8 entries of 16 bits. A size
  // below 8 would wrap in that subtraction.
  uint32_t SizeOfBlock;
};

struct PE_PACKED ResourceDirectory {
  uint32_t Characteristics, TimeDateStamp;
  uint16_t MajorVersion, MinorVersion;
  uint16_t NumberOfNamedEntries, NumberOfIdEntries;
};

struct PE_PACKED ResourceDirectoryEntry {
  uint32_t Name;
  // A set top bit means a subdirectory: 0x80000018 leads to one 0x18 bytes from the start of the
  // resource data.
  uint32_t OffsetToData;
};

struct PE_PACKED ResourceDataEntry {
  uint32_t OffsetToData, Size, CodePage, Reserved;
};

#undef PE_PACKED

constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kDosSignature = 0x5A4D;
constexpr uint32_t kNtSignature = 0x4550;
constexpr uint32_t kSectionCode = 0x20, kSectionInitData = 0x40, kSectionUninitData = 0x80;
constexpr uint32_t kSectionDiscardable = 0x02000000, kSectionShared = 0x10000000;
constexpr uint32_t kSectionExecute = 0x20000000, kSectionWrite = 0x80000000;
constexpr uint16_t kFileRelocsStripped = 0x1, kFileDebugStripped = 0x200;
constexpr uint16_t kFileResourceStripped = 0x10;  // reused bit that marks dropped resources
// The values are positions in the directory array, so the gap at 4 must stay.
enum : int { kDirExport = 0, kDirImport = 1, kDirResource = 2, kDirException = 3, kDirReloc = 5, kDirDebug = 6 };

// Copying bytes avoids alignment and aliasing trouble at any address. The caller must make sure
// that two bytes are there.
inline uint16_t Read16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
// Takes the machine's byte order: on little-endian x86 the bytes 50 45 00 00 give 0x4550, which is
// kNtSignature.
inline uint32_t Read32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Write32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace pe

#endif
