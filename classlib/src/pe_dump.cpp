// Text dumps of the headers and the section table, for diagnostics.
#include <cstdio>

#include "classlib/pe_image.h"

namespace {

// Prints one line for each table row whose bit is set, in table order. A bit without a row leaves
// no trace here, which is why PrintSections also prints the raw value in hex before calling this.
// Two bits, 0x8000 and 0x20000, have two rows each, so one set bit there prints two lines.
void PrintSectionFlags(uint32_t flags) {
  static const struct {
    uint32_t bit;
    const char* text;
  } lines[] = {
    {0x8, "        No padding between sections\n"},
    {0x20, "        Contains executable code\n"},
    {0x40, "        Contain initialized data\n"},
    {0x80, "        Contains uninitialized data\n"},
    {0x200, "        Contains comments or other information\n"},
    {0x800, "        Will not be part of the image\n"},
    {0x1000, "        Contains commual data\n"},
    {0x4000, "        Reset speculative exception handling bits in TLB\n"},
    {0x8000, "        Can be accessed relative to GP\n"},
    {0x8000, "        Far data\n"},
    {0x20000, "        Purgeable\n"},
    {0x20000, "        16-bit\n"},
    {0x40000, "        Locked\n"},
    {0x80000, "        Preloaded\n"},
  };
  for (const auto& line : lines)
    if (flags & line.bit) std::fputs(line.text, stdout);
  // Bits 20 to 23 hold a number rather than separate flags, so they cannot go through a bit table.
  // The number is the power of two plus one: 0x500000 gives 5, and 1 << 4 prints 16-byte
  // alignment. Zero means no alignment was stated, and the test below also keeps the shift count
  // from becoming negative.
  uint32_t alignment = (flags >> 20) & 0xF;
  if (alignment) std::printf("        %d-byte alignment\n", 1 << (alignment - 1));
  // The upper flags have their own table so that the alignment line comes out between the two
  // groups, in bit order.
  static const struct {
    uint32_t bit;
    const char* text;
  } high[] = {
    {0x1000000, "        Contain extended relocations\n"},
    {0x2000000, "        Discardable\n"},
    {0x4000000, "        Not cachable\n"},
    {0x8000000, "        Not pagable\n"},
    {0x10000000, "        Shareable\n"},
    {0x20000000, "        Executable\n"},
    {0x40000000, "        Readable\n"},
    {0x80000000, "        Writeable\n"},
  };
  for (const auto& line : high)
    if (flags & line.bit) std::fputs(line.text, stdout);
}

}  // namespace

// Tests image_ directly instead of calling CheckValid, so a dump of an empty object prints nothing
// and raises no error. The other dumps here begin with the same kind of silent test.
void TCoffObject::PrintFileHeader() {
  if (!image_) return;
  const pe::FileHeader& h = *fileHeader_;
  std::printf("\nFile Header\n");
  std::printf("============\n");
  std::printf("    Machine                     = %s\n", h.Machine == pe::kMachineI386 ? "Intel 386" : "Invalid machine");
  std::printf("    Number of Sections          = %d\n", int(h.NumberOfSections));
  std::printf("    TimeDateStamp               = 0x%X\n", unsigned(h.TimeDateStamp));
  std::printf("    File Offset to Symbol Table = 0x%X\n", unsigned(h.PointerToSymbolTable));
  std::printf("    Number of Symbols           = %d\n", int(h.NumberOfSymbols));
  std::printf("    Optional Header Size        = %d\n", int(h.SizeOfOptionalHeader));
  std::printf("    Characteristics:\n");
  // Bit 0x40 has no row, so a header with that bit set shows no line for it.
  static const struct {
    uint16_t bit;
    const char* text;
  } lines[] = {
    {0x1, "        Relocations stripped\n"},
    {0x2, "        Executable\n"},
    {0x4, "        Line numbers stripped\n"},
    {0x8, "        Local symbols stripped\n"},
    {0x10, "        Aggressively trim working set\n"},
    {0x20, "        App can handle > 2 Gb addresses\n"},
    {0x80, "        Little endian\n"},
    {0x100, "        32-bit word\n"},
    {0x200, "        Debugging info stripped\n"},
    {0x400, "        Copy and run from swap file if on removable media\n"},
    {0x800, "        Copy and run from swap file if on net\n"},
    {0x1000, "        System file\n"},
    {0x2000, "        DLL\n"},
    {0x4000, "        Run only on a UP machine\n"},
    {0x8000, "        Big endian\n"},
  };
  for (const auto& line : lines)
    if (h.Characteristics & line.bit) std::fputs(line.text, stdout);
}

// Lists the section headers as stored, without rounding. The aligned sizes come from
// PrintFileLayout and the address ranges from PrintVirtualLayout.
void TCoffObject::PrintSections() {
  if (!image_) return;
  int32_t count = sections.Count();
  for (int32_t i = 0; i < count; ++i) {
    const pe::SectionHeader& s = sections.headers[i];
    // The name field is eight bytes and has no terminator when the name fills it, so the precision
    // in %.8s is what stops the read. Sections are numbered from 1 in the output, matching the
    // part numbers used by the size methods.
    std::printf("\nSection #%d - %.8s\n", int(i + 1), s.Name);
    std::printf("===================\n");
    std::printf("    Virtual size                 = %X (%d)\n", unsigned(s.VirtualSize), int(s.VirtualSize));
    std::printf("    Virtual address              = %X\n", unsigned(s.VirtualAddress));
    std::printf("    Raw data size                = %X (%d)\n", unsigned(s.SizeOfRawData), int(s.SizeOfRawData));
    std::printf("    File pointer to raw data     = %X\n", unsigned(s.PointerToRawData));
    std::printf("    File pointer to relocations  = %X\n", unsigned(s.PointerToRelocations));
    std::printf("    File pointer to line numbers = %X\n", unsigned(s.PointerToLinenumbers));
    std::printf("    Number of relocations        = %d\n", int(s.NumberOfRelocations));
    std::printf("    Number of line numbers       = %d\n", int(s.NumberOfLinenumbers));
    std::printf("    Section characteristics      = %X\n", unsigned(s.Characteristics));
    PrintSectionFlags(s.Characteristics);
  }
}

// Works on parts rather than table indexes: part 0 is the header area and part n is the section at
// index n - 1. The sizes are the plain SizeOfRawData values, while PrintFileLayout rounds them up
// to the file alignment.
void TCoffObject::PrintPartSizes() {
  if (!image_) return;
  uint32_t size = PartRawSize(0);
  // The decimal figure goes through int32_t and is signed, the hex figure is not: a size of
  // 0xFFFFFFFF prints as -1(FFFFFFFF).
  std::printf("\nHeaders : size = %ld(%lX)\n", long(int32_t(size)), (unsigned long)size);
  int32_t count = sections.Count();
  for (int32_t part = 1; part <= count; ++part) {
    size = PartRawSize(part);
    std::printf("\nSection #%d : size = %ld(%lX)\n", int(part), long(int32_t(size)), (unsigned long)size);
    PrintSectionFlags(PartCharacteristics(part));
  }
}

void TPeHeader::PrintOptionalHeader() {
  // Optional() returns null when the declared optional header is shorter than the fixed PE32
  // fields, so this one test covers both an empty object and a header too small to read.
  pe::OptionalHeader32* o = image_ ? Optional() : nullptr;
  if (!o) return;
  const char* magic = o->Magic == 0x10B ? "PE" : o->Magic == 0x20B ? "PE64" : "Invalid machine";
  std::printf("\nStandard Optional Header\n");
  std::printf("==========================\n");
  std::printf("    Magic                       = %s\n", magic);
  std::printf("    Linker version              = %d.%d\n", int(o->MajorLinkerVersion), int(o->MinorLinkerVersion));
  std::printf("    Size of code                = %X (%d)\n", unsigned(o->SizeOfCode), int(o->SizeOfCode));
  std::printf("    Size of initialized data    = %X (%d)\n", unsigned(o->SizeOfInitializedData),
              int(o->SizeOfInitializedData));
  std::printf("    Size of uninitialized data  = %X (%d)\n", unsigned(o->SizeOfUninitializedData),
              int(o->SizeOfUninitializedData));
  std::printf("    Entry point address (RVA)   = %X\n", unsigned(o->AddressOfEntryPoint));
  std::printf("    Code base address   (RVA)   = %X\n", unsigned(o->BaseOfCode));
  std::printf("    Data base address   (RVA)   = %X\n", unsigned(o->BaseOfData));
}

// Prints the standard fields first through PrintOptionalHeader, so one call gives both groups. Its
// own test comes before that call, so either both groups appear or neither does.
void TPeHeader::PrintOptionalHeaderExtension() {
  pe::OptionalHeader32* o = image_ ? Optional() : nullptr;
  if (!o) return;
  PrintOptionalHeader();
  const char* runs;
  // The subsystem is turned into the tail of the sentence "This image runs ...". The values 7, 10,
  // 11 and 12 are recognised but reported as non-supported; a value with no case is reported as
  // unknown.
  switch (o->Subsystem) {
    case 1: runs = "as a native device driver"; break;
    case 2: runs = "in Windows GUI subsystem"; break;
    case 3: runs = "in Windows character subsystem"; break;
    case 9: runs = "on Windows CE"; break;
    case 7: case 10: case 11: case 12: runs = "in non-supported subsystem"; break;
    default: runs = "in unknown subsystem"; break;
  }
  std::printf("\nPE Optional Header Extension\n");
  std::printf("=============================\n");
  std::printf("    Image base address          = %X\n", unsigned(o->ImageBase));
  std::printf("    Section Alignment           = %X\n", unsigned(o->SectionAlignment));
  std::printf("    File Alignment              = %X\n", unsigned(o->FileAlignment));
  std::printf("    Operating system version    = %d.%d\n", int(o->MajorOperatingSystemVersion),
              int(o->MinorOperatingSystemVersion));
  std::printf("    Image version               = %d.%d\n", int(o->MajorImageVersion), int(o->MinorImageVersion));
  std::printf("    Subsystem version           = %d.%d\n", int(o->MajorSubsystemVersion),
              int(o->MinorSubsystemVersion));
  std::printf("    Win32 version               = %d\n", int(o->Win32VersionValue));
  std::printf("    Image size                  = %X (%d)\n", unsigned(o->SizeOfImage), int(o->SizeOfImage));
  std::printf("    headers size                = %X (%d)\n", unsigned(o->SizeOfHeaders), int(o->SizeOfHeaders));
  std::printf("    Checksum                    = %X\n", unsigned(o->CheckSum));
  std::printf("    This image runs             = %s\n", runs);
  std::printf("    DLL characteristics         = %X\n", unsigned(o->DllCharacteristics));
  // Only these three bits get a line of text. The others can be read from the hex value printed
  // just above.
  if (o->DllCharacteristics & 0x800) std::printf("        Do not bind\n");
  if (o->DllCharacteristics & 0x2000) std::printf("        A WDM driver\n");
  if (o->DllCharacteristics & 0x8000) std::printf("        Terminal server aware\n");
  std::printf("    Size of stack to reserve    = %X (%d)\n", unsigned(o->SizeOfStackReserve), int(o->SizeOfStackReserve));
  std::printf("    Size of stack to commit     = %X (%d)\n", unsigned(o->SizeOfStackCommit), int(o->SizeOfStackCommit));
  std::printf("    Size of heap to reserve     = %X (%d)\n", unsigned(o->SizeOfHeapReserve), int(o->SizeOfHeapReserve));
  std::printf("    Size of heap to commit      = %X (%d)\n", unsigned(o->SizeOfHeapCommit), int(o->SizeOfHeapCommit));
  std::printf("    Number of Data Directories  = %d\n", int(o->NumberOfRvaAndSizes));
}

namespace {
// Shared by the two layout dumps, which differ only in how a part is measured. The callable must
// accept 0 for the headers and 1 up to the section count for the sections, the numbering used by
// VirtualPartSize and RawPartSize.
template <class F>
void PrintParts(TCoffObject& object, F partSize) {
  int32_t count = object.sections.Count();
  uint32_t size = partSize(0);
  std::printf("\nHeaders : size = %ld(%lX)\n", long(int32_t(size)), (unsigned long)size);
  for (int32_t part = 1; part <= count; ++part) {
    size = partSize(part);
    std::printf("\nSection #%d : size = %ld(%lX)\n", int(part), long(int32_t(size)), (unsigned long)size);
  }
}
}  // namespace

// Each part reaches from its own start address to the start of the next one, and the last part
// ends at the image size. With sections at 0x1000 and 0x3000 and an image size of 0x4000, the
// parts are 0x1000, 0x2000 and 0x1000, which add up to the whole.
void TPeHeader::PrintVirtualLayout() {
  if (!image_) return;
  uint32_t size = ImageSize();
  std::printf("Image size = %ld(%lX)\n", long(int32_t(size)), (unsigned long)size);
  PrintParts(*this, [this](int32_t part) { return VirtualPartSize(part); });
}

// Section sizes are rounded up to the file alignment here. The total comes from FileSize, which
// looks at where the sections end in the file, so gaps between sections can make it larger than
// the sum of the parts.
void TPeHeader::PrintFileLayout() {
  if (!image_) return;
  uint32_t size = FileSize();
  std::printf("File size = %ld(%lX)\n", long(int32_t(size)), (unsigned long)size);
  PrintParts(*this, [this](int32_t part) { return RawPartSize(part); });
}
