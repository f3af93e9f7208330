/*
 * Checks the reading side of the PE classes: headers, sections, RVA mapping, sizes, imports,
 * exports, version strings and printed dumps. TestModule supplies a built module with real tables,
 * while MakePe makes small images with chosen numbers. A TPeObject laid over a vector's bytes
 * reads them through its own methods and its sections, Imports and Exports members. Errors take
 * one of two paths: without a handler they arrive as an exception, and while a RecordingHandler
 * exists the call returns zero, null or false and the handler notes the error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/pe_image.h"
#include "pe_test_util.h"
#include "recording_handler.h"

namespace {

// Lets a null answer be compared as text, since std::string must not be built from a null pointer.
std::string Or(const char* s) { return s ? s : "(null)"; }

TEST(PeImage, ReadsTheBuiltModule) {
  std::vector<uint8_t> file = TestModule();
  ASSERT_GT(file.size(), 1024u);
  TPeObject object(file.data(), file.size());
  EXPECT_EQ(object.ImageBase(), 0x10000000u);
  EXPECT_EQ(object.FileSize(), file.size());
  EXPECT_TRUE(object.Characteristics() & 0x2000);  // DLL
  EXPECT_GE(object.NumberOfSections(), 5);
  // The section is stored as .text; the upper-case query shows that the lookup ignores case.
  EXPECT_NE(object.sections.SectionByName(".TEXT"), nullptr);
  EXPECT_EQ(object.sections.SectionByName(".nothere"), nullptr);
  EXPECT_EQ(object.sections.IndexOf(".text"), 0);
  EXPECT_NE(object.EntryPointRva(), 0u);
  EXPECT_EQ(object.EntryPointAddress(), 0x10000000u + object.EntryPointRva());
  EXPECT_NE(object.RelocDirectoryRva(), 0u);
  // RVAs inside the headers map to nothing.
  EXPECT_EQ(object.RvaToPointer(0), nullptr);
}

TEST(PeImage, ExportDirectoryRvaMapsThroughItsSection) {
  std::vector<uint8_t> file = TestModule();
  TPeObject object(file.data(), file.size());
  uint32_t rva = object.ExportDirectoryRva();
  pe::SectionHeader* section = object.sections.SectionOfRva(rva, object.ImageSize());
  ASSERT_NE(section, nullptr);
  // With the exports outside the first section, the mapping below holds only if the right section
  // is found, not with the first one's numbers.
  EXPECT_NE(section, object.sections.Section(0));
  EXPECT_EQ(object.RvaToPointer(rva), file.data() + rva - section->VirtualAddress + section->PointerToRawData);
}

TEST(PeImage, RefusesWhatIsNotAnX86PeImage) {
  std::vector<uint8_t> module = TestModule();
  uint32_t lfanew = pe::Read32(&module[60]);
  auto withMachine = [&](uint16_t machine) {
    std::vector<uint8_t> copy = module;
    std::memcpy(&copy[lfanew + 4], &machine, 2);
    return copy;
  };
  // Overwrites four bytes at once. The section count is a 16-bit field at lfanew + 6, so its case
  // carries over the byte at lfanew + 8; 65535 headers of 40 bytes then reach far past the file.
  auto patched = [&](size_t offset, uint32_t value) {
    std::vector<uint8_t> copy = module;
    pe::Write32(&copy[offset], value);
    return copy;
  };
  std::string text = "This is a text file, not a module.\nSecond line.\n";
  // The cut at lfanew + 30 keeps the signature and the 20-byte file header but only 6 bytes of the
  // optional header. 0x4551 differs from the signature's 0x4550 in one byte.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
    {"x64 image", withMachine(0x8664)},
    {"x64 image made by hand", MakePe({{".text", 0x1000, 0x400, 0x200}}, 0x2000, 0x200, 16, 0x8664)},
    {"text file", std::vector<uint8_t>(text.begin(), text.end())},
    {"one byte", {'M'}},
    {"headers cut off", std::vector<uint8_t>(module.begin(), module.begin() + lfanew + 30)},
    {"e_lfanew outside", patched(60, 0x7FFFFFF0)},
    {"e_lfanew negative", patched(60, 0xFFFFFFF0)},
    {"no PE signature", patched(lfanew, 0x4551)},
    {"section table outside", patched(lfanew + 4 + 2, 0xFFFF | (uint32_t(module[lfanew + 8]) << 16))},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      TPeObject object(c.bytes.data(), c.bytes.size());
      ADD_FAILURE() << "accepted";
    } catch (const GException<TCoffObject>& x) {
      EXPECT_STREQ(x.Message(), "Could not set up the object - likely the input binary is not a valid PE image");
      EXPECT_EQ(x.Code(), 0u);
    }
    // The handler exists only from here to the end of the iteration, so the constructor above
    // throws in each case, while Init reports its failure by returning false.
    RecordingHandler handler;
    TPeObject object(nullptr, 0);
    EXPECT_FALSE(object.Init(c.bytes.data(), c.bytes.size()));
    EXPECT_TRUE(handler.TestAndClear());
    EXPECT_EQ(object.Image(), nullptr);
  }
}

// The same call behaves in two ways: NumberOfSections throws while no handler exists and returns 0
// once one does. Constructing from null raises nothing by itself.
TEST(PeImage, ReadingWithoutAnImageRaises) {
  TPeObject object(nullptr, 0);
  try {
    object.NumberOfSections();
    ADD_FAILURE();
  } catch (const GException<TCoffObject>& x) {
    EXPECT_STREQ(x.Message(), "No valid COFF image is initialized");
  }
  RecordingHandler handler;
  EXPECT_EQ(object.NumberOfSections(), 0);
  EXPECT_EQ(object.RvaToPointer(0x1000), nullptr);
  EXPECT_TRUE(handler.TestAndClear());
  EXPECT_EQ(object.ImageBase(), 0u);
  EXPECT_EQ(object.sections.Count(), 0);
}

// The size is the furthest end of raw data, rounded up to the file alignment: 0x1600 + 0x10 =
// 0x1610 becomes 0x1800. Table order doesn't decide it: in the second case b ends at 0x500 but a
// at 0xC00. Alignment 0 leaves 0x413 as it is.
TEST(PeImage, FileSizeFollowsTheSectionTable) {
  struct Case {
    const char* name;
    std::vector<SectionSpec> sections;
    uint32_t fileAlignment;
    uint32_t fileSize;
  } cases[] = {
    {"three sections", {{"a", 0x1000, 0x400, 0x1000}, {"b", 0x2000, 0x1400, 0x200}, {"c", 0x3000, 0x1600, 0x10}},
     0x200, 0x1800},
    {"section before the end is skipped", {{"a", 0x1000, 0x800, 0x400}, {"b", 0x2000, 0x400, 0x100}}, 0x200, 0xC00},
    {"alignment 0 rounds nothing", {{"a", 0x1000, 0x400, 0x13}}, 0, 0x413},
  };
  for (Case& c : cases) {
    std::vector<uint8_t> image = MakePe(c.sections, 0x4000, c.fileAlignment);
    TPeHeader header(image.data(), image.size());
    EXPECT_EQ(header.FileSize(), c.fileSize) << c.name;
  }
}

// Part 0 is the headers and part n is section n - 1; numbers outside that range give 0. A raw size
// of 0x210 rounds to 0x400 at alignment 0x200. Virtual sizes run to the next section, 0x3000 -
// 0x1000 = 0x2000 for a, or to the image end, 0x5000 - 0x3000 = 0x2000 for b.
TEST(PeImage, PartSizes) {
  std::vector<uint8_t> image =
      MakePe({{"a", 0x1000, 0x400, 0x1000}, {"b", 0x3000, 0x1400, 0x210}}, 0x5000, 0x200);
  TPeHeader header(image.data(), image.size());
  struct Case {
    int32_t part;
    uint32_t raw, rawAligned, virtualSize;
  } cases[] = {
    {0, 0x400, 0x400, 0x1000}, {1, 0x1000, 0x1000, 0x2000}, {2, 0x210, 0x400, 0x2000}, {3, 0, 0, 0}, {-1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(header.PartRawSize(c.part), c.raw) << c.part;
    EXPECT_EQ(header.RawPartSize(c.part), c.rawAligned) << c.part;
    EXPECT_EQ(header.VirtualPartSize(c.part), c.virtualSize) << c.part;
  }
}

// With 5 directories the valid indexes are 0 to 4. Relocations use index 5, so the lookup must
// answer null or 0 and not take the bytes behind the last entry for a directory.
TEST(PeImage, FewDataDirectoriesMeanNoRelocations) {
  std::vector<uint8_t> image = MakePe({{".text", 0x1000, 0x400, 0x200}}, 0x2000, 0x200, 5);
  pe::Write32(&image[DirectoryOffset(0)], 0x1000);
  TPeHeader header(image.data(), image.size());
  EXPECT_EQ(header.ExportDirectoryRva(), 0x1000u);
  EXPECT_EQ(header.RelocDirectoryRva(), 0u);
  EXPECT_EQ(header.DataDirectory(5), nullptr);
}

TEST(PeImports, ListsBothModulesAndTheirImports) {
  std::vector<uint8_t> file = TestModule();
  TPeObject object(file.data(), file.size());
  ASSERT_EQ(object.Imports.Count(), 2);
  std::vector<std::string> modules = {object.Imports.String(0), object.Imports.String(1)};
  // Sorted so that the check doesn't depend on the order of the import table.
  std::sort(modules.begin(), modules.end());
  EXPECT_EQ(modules, (std::vector<std::string>{"ordmod.dll", "zavlsvc.dll"}));
  for (int32_t m = 0; m < 2; ++m) {
    TImportStrings imports = object.Imports.Import(m);
    ASSERT_EQ(imports.Count(), 1);
    ASSERT_NE(imports.Thunk(0), nullptr);
    EXPECT_EQ(imports.Thunk(1), nullptr);
    // An import by ordinal has no name or hint, so those answer empty and 0; an import by name
    // answers 0 for the ordinal. ByName tells the two apart.
    if (std::string(object.Imports.String(m)) == "ordmod.dll") {
      EXPECT_FALSE(imports.ByName(0));
      EXPECT_STREQ(imports.String(0), "");
      EXPECT_EQ(imports.Ordinal(0), 5);
      EXPECT_EQ(imports.Hint(0), 0);
    } else {
      EXPECT_TRUE(imports.ByName(0));
      EXPECT_STREQ(imports.String(0), "pipe_open@8");
      EXPECT_EQ(imports.Ordinal(0), 0);
    }
  }
  EXPECT_STREQ(object.Imports.String(2), "");
  EXPECT_STREQ(object.Imports.Names()[0], object.Imports.String(0));
  TImportStrings first = object.Imports.Import(0);
  EXPECT_EQ(first.Ordinals()[0], first.Ordinal(0));
  EXPECT_EQ(first.ByNames()[0], first.ByName(0));
  EXPECT_EQ(first.Thunks()[0], first.Thunk(0));
}

TEST(PeExports, NamesOrdinalsAndAddresses) {
  std::vector<uint8_t> file = TestModule();
  TPeObject object(file.data(), file.size());
  EXPECT_EQ(object.Exports.Count(), 4);  // five functions, four with names
  EXPECT_STREQ(object.Exports.ModuleName(), "ZTEST@0104@0152.zlm");
  EXPECT_EQ(object.Exports.Base(), 5u);
  int32_t install = object.Exports.IndexOfName("ModuleInstall");
  ASSERT_GE(install, 0);
  uint32_t address = object.Exports.Address(install);
  EXPECT_GT(address, 0x10000000u);
  EXPECT_EQ(object.Exports.Ordinal(install), 5);
  EXPECT_EQ(object.Exports.Ordinals()[install], 5);
  EXPECT_STREQ(object.Exports.Names()[install], "ModuleInstall");
  EXPECT_EQ(object.Exports.Addresses()[install], address);
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
    {"_ModuleInstall@4", true},  // undecorates to ModuleInstall
    {"ModuleInstall", true},
    {"_ModuleVersion@4", true},
    {"ModuleVersion", true},
    {"Init", false},  // _Init@4 and _Init@8: two matches
    {"_Init@4", true},
    {"Hidden", false},
    {"Module", false},
  };
  // Decoration is ignored on either side: the stored ModuleInstall answers to _ModuleInstall@4,
  // and Init would fit both _Init@4 and _Init@8, which makes it ambiguous and so not found. A
  // function exported only by ordinal and a mere prefix find nothing either.
  for (const Case& c : cases) EXPECT_EQ(object.ExportAddress(c.name) != 0, c.found) << c.name;
  EXPECT_EQ(object.ExportAddress("_ModuleInstall@4"), address);
  EXPECT_EQ(object.Exports.IndexOfUndecoratedName("Init"), -1);
  EXPECT_EQ(object.Exports.Address(9), 0u);
  EXPECT_STREQ(object.Exports.String(-1), "");
}

TEST(PeVersion, ReadsTheStringTable) {
  std::vector<uint8_t> file = TestModule();
  TPeObject object(file.data(), file.size());
  // The module's resource root holds a named type ahead of the version.
  auto* root = reinterpret_cast<pe::ResourceDirectory*>(object.RvaToPointer(object.ResourceDirectoryRva()));
  ASSERT_NE(root, nullptr);
  // Makes sure that the version lookup has named entries to step over before it reaches the
  // numbered ones.
  EXPECT_GT(root->NumberOfNamedEntries, 0);
  struct Case {
    const char* key;
    size_t size;
    const char* value;
  } cases[] = {
    {"BuildVersion", 64, "0152"},
    {"InterfaceVersion", 64, "0104"},
    {"FileDescription", 64, "Test command module"},
    {"LegalCopyright", 64, "Copyright (C) test"},
    {"FileDescription", 5, "Test"},  // cut to size - 1
    {"buildversion", 64, nullptr},  // keys match with case
    {"ProductName", 64, nullptr},
  };
  // The size counts the terminator: 5 leaves room for the 4 characters of Test. A missing key
  // gives null.
  for (const Case& c : cases) {
    char buffer[64];
    EXPECT_EQ(Or(object.VersionString(c.key, buffer, c.size)), Or(c.value)) << c.key << " " << c.size;
  }
}

// Renames every language entry 1033 of the resource tree to 1031.
void MakeGerman(std::vector<uint8_t>& file) {
  TPeObject object(file.data(), file.size());
  uint8_t* root = object.RvaToPointer(object.ResourceDirectoryRva());
  // Directories still to visit, as offsets from the resource root, which itself is at 0.
  std::vector<uint32_t> pending = {0};
  while (!pending.empty()) {
    uint32_t offset = pending.back();
    pending.pop_back();
    auto* directory = reinterpret_cast<pe::ResourceDirectory*>(root + offset);
    auto* entries = reinterpret_cast<pe::ResourceDirectoryEntry*>(directory + 1);
    for (int i = 0; i < directory->NumberOfNamedEntries + directory->NumberOfIdEntries; ++i) {
      // The high bit marks a subdirectory, whose offset is in the low 31 bits. Only entries
      // without it, the languages at the bottom, are renamed, so a type or name numbered 1033
      // stays.
      if (entries[i].OffsetToData & 0x80000000u)
        pending.push_back(entries[i].OffsetToData & 0x7FFFFFFFu);
      else if (entries[i].Name == 1033)
        entries[i].Name = 1031;
    }
  }
}

// The strings are still in the file, but under 1031 alone. The lookup accepts US English, 1033,
// and must not fall back to another language.
TEST(PeVersion, OnlyUsEnglishCounts) {
  std::vector<uint8_t> file = TestModule();
  MakeGerman(file);
  TPeObject object(file.data(), file.size());
  char buffer[64];
  EXPECT_EQ(object.VersionString("BuildVersion", buffer, sizeof buffer), nullptr);
  EXPECT_EQ(object.VersionString("FileDescription", buffer, sizeof buffer), nullptr);
}

// Absent directories read as empty and not as errors: with no handler set, a raised error would
// fail the test.
TEST(PeVersion, NoResourcesNoVersion) {
  std::vector<uint8_t> image = MakePe({{".text", 0x1000, 0x400, 0x200}}, 0x2000);
  TPeObject object(image.data(), image.size());
  char buffer[16];
  EXPECT_EQ(object.VersionString("BuildVersion", buffer, sizeof buffer), nullptr);
  EXPECT_EQ(object.Imports.Count(), 0);
  EXPECT_EQ(object.Exports.Count(), 0);
  EXPECT_STREQ(object.Exports.ModuleName(), "");
}

TEST(PeDump, HeadersSectionsImportsAndExports) {
  std::vector<uint8_t> file = TestModule();
  TPeObject object(file.data(), file.size());
  testing::internal::CaptureStdout();
  object.PrintFileHeader();
  object.PrintSections();
  object.PrintOptionalHeaderExtension();
  object.PrintFileLayout();
  object.PrintVirtualLayout();
  object.PrintPartSizes();
  object.PrintImports();
  object.PrintExports();
  std::string out = testing::internal::GetCapturedStdout();
  const char* expected[] = {
    "\nFile Header\n============\n    Machine                     = Intel 386\n",
    "        DLL\n",
    "\nSection #1 - .text\n===================\n",
    "        Contains executable code\n",
    "        Writeable\n",
    "\nStandard Optional Header\n==========================\n    Magic                       = PE\n",
    "    Image base address          = 10000000\n",
    "    This image runs             = in Windows character subsystem\n",
    "    Number of Data Directories  = 16\n",
    "Image size = 40960(A000)\n",
    "\nHeaders : size = 1024(400)\n",
    "\nImports\n========\nordmod.dll:\n                      000005 Ordinal\n",
    "zavlsvc.dll:\n                      000001 pipe_open@8\n",
    "\nExports from ZTEST@0104@0152.zlm\n============\n",
    "  000005 ModuleInstall\n",
  };
  // Each text is searched for separately, so the list fixes wording and columns but not the order
  // of the dumps. Sizes appear in decimal with hexadecimal in brackets, as in 40960(A000).
  for (const char* text : expected) EXPECT_NE(out.find(text), std::string::npos) << text;

  // Without an image these dumps print nothing and raise nothing, although NumberOfSections would
  // throw here.
  TPeObject empty(nullptr, 0);
  testing::internal::CaptureStdout();
  empty.PrintFileHeader();
  empty.PrintSections();
  empty.PrintOptionalHeaderExtension();
  empty.PrintImports();
  empty.PrintExports();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
