/*
 * Exercises the calls that change a 32-bit PE image in place: rebasing, stripping trailing
 * sections, moving from file to memory layout, recomputing header sizes and appending import
 * descriptors. The images come from TestModule or, where chosen numbers matter, from MakePe. A
 * TPeObject works directly on the bytes of a vector, so that vector must not be resized while the
 * object is in use. Where an edit must leave bytes alone, the result is compared with a copy taken
 * before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "classlib/pe_image.h"
#include "pe_test_util.h"

namespace {

// Offsets in the file of every word the relocation directory names.
std::set<size_t> RelocatedOffsets(std::vector<uint8_t>& file, size_t* typeZeroEntries = nullptr) {
  TPeObject object(file.data(), file.size());
  pe::DataDirectory* reloc = object.DataDirectory(pe::kDirReloc);
  auto* first = reinterpret_cast<pe::BaseRelocation*>(object.RvaToPointer(reloc->VirtualAddress));
  TRelocDirectory directory(&object, first, reloc->Size);
  std::set<size_t> offsets;
  for (uint32_t b = 0; b < directory.blockCount; ++b) {
    TRelocBlock block = directory.Block(int32_t(b));
    for (uint32_t e = 0; e < block.entryCount; ++e) {
      // Target gives null for an entry with no word to patch. Of those only type 0 is counted, the
      // padding that rounds a block to a multiple of four bytes.
      if (uint8_t* target = block.Target(int32_t(e)))
        offsets.insert(size_t(target - file.data()));
      else if (typeZeroEntries && block.EntryType(int32_t(e)) == 0)
        ++*typeZeroEntries;
    }
  }
  return offsets;
}

// Offset 60 holds the position of the PE signature; behind its 4 bytes come the file header and
// the optional header. With 20 and 28 for the two struct terms, the field lies 52 bytes past the
// signature's start.
size_t ImageBaseOffset(const std::vector<uint8_t>& file) {
  return pe::Read32(&file[60]) + 4 + sizeof(pe::FileHeader) + offsetof(pe::OptionalHeader32, ImageBase);
}

TEST(PeRebase, MovesEveryRelocatedWordAndNothingElse) {
  std::vector<uint8_t> original = TestModule();
  size_t typeZero = 0;
  std::set<size_t> relocated = RelocatedOffsets(original, &typeZero);
  ASSERT_GE(relocated.size(), 4u);
  std::vector<uint8_t> file = original;
  TPeObject object(file.data(), file.size());
  ASSERT_TRUE(object.Rebase(0x20000000));
  EXPECT_EQ(object.ImageBase(), 0x20000000u);
  size_t base = ImageBaseOffset(file);
  // The step varies: a relocated word or the base field takes 4 bytes at once, other bytes are
  // compared singly. Relocated words must rise by 0x20000000 - 0x10000000 = 0x10000000.
  for (size_t i = 0; i < file.size();) {
    if (relocated.count(i)) {
      EXPECT_EQ(pe::Read32(&file[i]), pe::Read32(&original[i]) + 0x10000000u) << std::hex << i;
      i += 4;
    } else if (i == base) {
      i += 4;
    } else {
      ASSERT_EQ(file[i], original[i]) << "byte " << std::hex << i;
      ++i;
    }
  }
  // Back again restores the file exactly.
  ASSERT_TRUE(object.Rebase(0x10000000));
  EXPECT_EQ(file, original);
}

TEST(PeRebase, Cases) {
  std::vector<uint8_t> original = TestModule();
  struct Case {
    const char* name;
    uint16_t setFlags;
    uint32_t newBase;
    bool result;
    bool changed;
  } cases[] = {
    {"same base", 0, 0x10000000, true, false},
    {"relocations stripped", pe::kFileRelocsStripped, 0x20000000, false, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> file = original;
    TPeObject object(file.data(), file.size());
    object.SetCharacteristics(c.setFlags);
    // Taken after SetCharacteristics, so that call's edit of the header doesn't count as a change
    // made by Rebase.
    std::vector<uint8_t> before = file;
    EXPECT_EQ(object.Rebase(c.newBase), c.result) << c.name;
    EXPECT_EQ(file != before, c.changed) << c.name;
  }
  // Without a relocation directory Rebase answers true but leaves even the base in the header as
  // it was, so true doesn't prove that the image moved.
  std::vector<uint8_t> image = MakePe({{".text", 0x1000, 0x400, 0x200}}, 0x2000);
  TPeObject plain(image.data(), image.size());
  std::vector<uint8_t> before = image;
  EXPECT_TRUE(plain.Rebase(0x30000000));  // no relocation directory: nothing changes
  EXPECT_EQ(image, before);
  TPeObject none(nullptr, 0);
  EXPECT_FALSE(none.Rebase(0x30000000));
}

// Strip cuts from the end of the section table and stops at a section whose kind isn't asked for.
// The module ends in .rsrc, .reloc, so resources can't go while .reloc stays behind them. The new
// image size is the address of the first dropped section.
TEST(PeStrip, DropsTrailingSectionsByFlag) {
  std::vector<uint8_t> original = TestModule();
  TPeObject reader(original.data(), original.size());
  int32_t count = reader.sections.Count();
  ASSERT_EQ(std::string(reader.sections.String(count - 1)), ".reloc");
  ASSERT_EQ(std::string(reader.sections.String(count - 2)), ".rsrc");
  uint32_t rsrcVa = reader.sections.Section(count - 2)->VirtualAddress;
  uint32_t relocVa = reader.sections.Section(count - 1)->VirtualAddress;
  struct Case {
    uint32_t flags;
    bool result;
    int32_t dropped;
    uint32_t imageEnd;
    uint16_t fileFlags;
  } cases[] = {
    {TPeHeader::kStripRelocations | TPeHeader::kStripResources, true, 2, rsrcVa, 0x11},
    {TPeHeader::kStripRelocations, true, 1, relocVa, 0x01},
    {TPeHeader::kStripResources, false, 0, reader.ImageSize(), 0},
    {TPeHeader::kStripDebug, false, 0, reader.ImageSize(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    std::vector<uint8_t> file = original;
    TPeObject object(file.data(), file.size());
    uint16_t flagsBefore = object.Characteristics();
    EXPECT_EQ(object.StrippedImageEnd(c.flags), c.imageEnd);
    EXPECT_EQ(object.Strip(c.flags), c.result);
    EXPECT_EQ(object.sections.Count(), count - c.dropped);
    EXPECT_EQ(object.ImageSize(), c.imageEnd);
    EXPECT_EQ(object.Characteristics(), flagsBefore | c.fileFlags);
    if (c.flags & TPeHeader::kStripRelocations) {
      EXPECT_EQ(object.RelocDirectoryRva(), 0u);
    }
    if (c.dropped == 2) {
      EXPECT_EQ(object.ResourceDirectoryRva(), 0u);
    }
    if (c.dropped) {
      // The dropped headers' bytes are gone from the header area.
      size_t tableEnd = size_t(reinterpret_cast<uint8_t*>(object.sections.headers + object.sections.Count()) - file.data());
      // A section header takes 40 bytes, so two dropped sections leave 80 zero bytes behind the
      // shortened table.
      for (size_t i = tableEnd; i < tableEnd + 40 * size_t(c.dropped); ++i) ASSERT_EQ(file[i], 0) << i;
      // The image still reads, with its exports.
      TPeObject again(file.data(), file.size());
      EXPECT_NE(again.ExportAddress("ModuleInstall"), 0u);
    }
  }
}

// 0x42000040 carries the discardable bit 0x02000000, so .a and .b both go and the image ends at
// 0x2000, the address of .a. With .text alone left, a further Strip returns false and keeps it.
TEST(PeStrip, DiscardableSectionsAndTheFirstSectionStays) {
  std::vector<uint8_t> image =
      MakePe({{".text", 0x1000, 0x400, 0x200, 0x60000020}, {".a", 0x2000, 0x600, 0x200, 0x42000040},
              {".b", 0x3000, 0x800, 0x200, 0x42000040}},
             0x4000);
  TPeObject object(image.data(), image.size());
  EXPECT_EQ(object.StrippedImageEnd(TPeHeader::kStripDiscardable), 0x2000u);
  EXPECT_TRUE(object.Strip(TPeHeader::kStripDiscardable));
  EXPECT_EQ(object.sections.Count(), 1);
  EXPECT_EQ(object.ImageSize(), 0x2000u);
  EXPECT_FALSE(object.Strip(0xF));
  EXPECT_EQ(object.sections.Count(), 1);
}

TEST(PeLayout, ToMemoryLayoutPutsSectionsAtTheirAddresses) {
  std::vector<uint8_t> original = TestModule();
  TPeObject reader(original.data(), original.size());
  ASSERT_TRUE(reader.HasFileLayout());
  // The buffer has the full image size, and the 0xCC filling shows up any gap that ToMemoryLayout
  // fails to clear.
  std::vector<uint8_t> memory(reader.ImageSize(), 0xCC);
  std::memcpy(memory.data(), original.data(), original.size());
  TPeObject object(memory.data(), original.size());
  ASSERT_TRUE(object.ToMemoryLayout(memory.size()));
  EXPECT_FALSE(object.HasFileLayout());
  for (int32_t i = 0; i < reader.sections.Count(); ++i) {
    const pe::SectionHeader* s = reader.sections.Section(i);
    // Part 0 is the headers, so section i is part i + 1. Its extent runs to the next section's
    // address or the image end; what the raw data doesn't fill must be zero.
    uint32_t extent = reader.VirtualPartSize(i + 1);
    uint32_t copied = std::min(s->SizeOfRawData, extent);
    EXPECT_EQ(0, std::memcmp(&memory[s->VirtualAddress], &original[s->PointerToRawData], copied)) << i;
    for (uint32_t k = copied; k < extent; ++k) ASSERT_EQ(memory[s->VirtualAddress + k], 0) << i;
    // File offsets now equal RVAs, which lets the same section table read the laid-out image.
    EXPECT_EQ(object.sections.Section(i)->PointerToRawData, s->VirtualAddress);
  }
  // Laid out already: nothing changes.
  std::vector<uint8_t> before = memory;
  EXPECT_TRUE(object.ToMemoryLayout(memory.size()));
  EXPECT_EQ(memory, before);
  // The laid-out image still reads through its own table.
  TPeObject laidOut(memory.data(), memory.size());
  EXPECT_EQ(laidOut.ExportAddress("ModuleInstall"), reader.ExportAddress("ModuleInstall"));
}

// A refusal must come before any byte is moved, as the whole image is compared. An address of
// 0x100 lands on the headers, 0x3000 bytes don't fit into 0x2000, and 0x200 bytes of raw data from
// 0x2F00 end at 0x3100, past the buffer's 0x3000.
TEST(PeLayout, RefusesMovesOntoTheHeadersOrPastTheBuffer) {
  struct Case {
    const char* name;
    std::vector<SectionSpec> sections;
    uint32_t sizeOfImage;
    size_t bufferSize;
  } cases[] = {
    {"section over the section table", {{".text", 0x100, 0x400, 0x200}}, 0x1000, 0x1000},
    {"image larger than the buffer", {{".text", 0x1000, 0x400, 0x200}}, 0x3000, 0x2000},
    {"raw data outside the buffer", {{".text", 0x1000, 0x400, 0x200}, {".data", 0x2000, 0x2F00, 0x200}}, 0x3000,
     0x3000},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = MakePe(c.sections, c.sizeOfImage);
    image.resize(std::max(image.size(), c.bufferSize));
    std::vector<uint8_t> before = image;
    TPeObject object(image.data(), image.size());
    EXPECT_FALSE(object.ToMemoryLayout(c.bufferSize)) << c.name;
    EXPECT_EQ(image, before) << c.name;
  }
}

// LoadInto copies the file and then lays out the copy. With 16 spare bytes the copy succeeds and
// only the layout fails; one byte short of the file, even the copy has no room.
TEST(PeLayout, LoadInto) {
  std::vector<uint8_t> file = TestModule();
  TPeObject object(file.data(), file.size());
  std::vector<uint8_t> small(file.size() + 16, 0);
  EXPECT_FALSE(object.LoadInto(small.data(), small.size()));
  EXPECT_EQ(0, std::memcmp(small.data(), file.data(), file.size()));  // copy left in file layout
  std::vector<uint8_t> tooSmall(file.size() - 1, 0);
  EXPECT_FALSE(object.LoadInto(tooSmall.data(), tooSmall.size()));
  std::vector<uint8_t> full(object.ImageSize(), 0);
  std::vector<uint8_t> source = file;
  EXPECT_TRUE(object.LoadInto(full.data(), full.size()));
  EXPECT_EQ(file, source);  // the source stays unchanged
  TPeObject loaded(full.data(), full.size());
  EXPECT_FALSE(loaded.HasFileLayout());
}

TEST(PeEdit, SectionQueries) {
  std::vector<uint8_t> file = TestModule();
  TPeObject object(file.data(), file.size());
  EXPECT_EQ(object.RelocSectionSize(), object.ImageSize() - object.RelocDirectoryRva());
  uint32_t rawSize = 0, rawPointer = 0;
  // Sections count as parts from 1, behind the headers as part 0, so part - 1 is the section
  // index.
  int32_t part = object.NextWritableSection(0, &rawSize, &rawPointer);
  ASSERT_GT(part, 0);
  EXPECT_EQ(std::string(object.sections.String(part - 1)), ".data");
  EXPECT_EQ(rawPointer, object.sections.Section(part - 1)->PointerToRawData);
  EXPECT_EQ(rawSize, object.RawPartSize(part));
  std::vector<uint8_t> stripped = file;
  TPeObject strippedObject(stripped.data(), stripped.size());
  strippedObject.Strip(TPeHeader::kStripRelocations);
  EXPECT_EQ(strippedObject.RelocSectionSize(), 0u);
}

// The sizes come from address spans, not raw sizes: code is 0x3000 - 0x1000 = 0x2000, initialized
// data 0x4000 - 0x3000 = 0x1000, and .bss, with no raw data, spans 0x4000 to the image end at
// 0x6000. The header size is the first section's raw offset, 0x400.
TEST(PeEdit, RecomputeSizesAddsSectionsByKind) {
  std::vector<uint8_t> image =
      MakePe({{".text", 0x1000, 0x400, 0x200, 0x60000020}, {".data", 0x3000, 0x600, 0x200, 0xC0000040},
              {".bss", 0x4000, 0, 0, 0xC0000080}},
             0x6000);
  TPeHeader header(image.data(), image.size());
  header.RecomputeSizes();
  pe::OptionalHeader32* o = header.Optional();
  EXPECT_EQ(o->SizeOfHeaders, 0x400u);
  EXPECT_EQ(o->SizeOfCode, 0x2000u);
  EXPECT_EQ(o->SizeOfInitializedData, 0x1000u);
  EXPECT_EQ(o->SizeOfUninitializedData, 0x2000u);
}

TEST(PeEdit, AppendImportDescriptors) {
  std::vector<uint8_t> image = MakePe({{".idata", 0x1000, 0x400, 0x200}}, 0x2000);
  // With the section at RVA 0x1000 and file offset 0x400, an RVA less 0xC00 is the offset: the
  // name at 0x1180 lies at 0x580.
  pe::Write32(&image[DirectoryOffset(pe::kDirImport)], 0x1000);
  auto descriptor = [&](size_t offset, uint32_t name) {
    pe::ImportDescriptor d{};
    d.Name = name;
    d.FirstThunk = 0x1100;
    std::memcpy(&image[offset], &d, sizeof d);
  };
  descriptor(0x400, 0x1180);  // the image's own, then its terminator at 0x414
  descriptor(0x500, 0x1190);  // two more behind it, ended by zeros
  descriptor(0x514, 0x11A0);
  std::memcpy(&image[0x580], "first.dll", 10);
  std::memcpy(&image[0x590], "second.dll", 11);
  std::memcpy(&image[0x5A0], "third.dll", 10);
  TPeObject object(image.data(), image.size());
  ASSERT_EQ(object.Imports.Count(), 1);
  // Two new descriptors and a terminator, 20 bytes each, need 60 of the 236 bytes between 0x414
  // and 0x500, so the list has room to grow without reaching its source.
  object.AppendImportDescriptors(reinterpret_cast<pe::ImportDescriptor*>(&image[0x500]));
  ASSERT_EQ(object.Imports.Count(), 3);
  EXPECT_STREQ(object.Imports.String(1), "second.dll");
  EXPECT_STREQ(object.Imports.String(2), "third.dll");
}

TEST(PeDump, Relocations) {
  std::vector<uint8_t> file = TestModule();
  TPeObject object(file.data(), file.size());
  testing::internal::CaptureStdout();
  object.PrintRelocations();
  std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(out.rfind("\nBase Relocations\n=================\n   Fixup Block #1: Size = ", 0), 0u) << out;
  EXPECT_NE(out.find("  type = HIGHLOW\n"), std::string::npos);
  TPeObject empty(nullptr, 0);
  testing::internal::CaptureStdout();
  empty.PrintRelocations();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unexpected error - headers not found\n");
}

}  // namespace
