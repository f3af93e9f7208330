// Post-link checks of the built module files: what the server and the board rely on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "board_fixture.h"
#include "zavl/pe_image.h"

namespace zavl::test {
namespace {

// A path that cannot be opened gives an empty vector rather than an error, so a caller that needs
// a clear failure has to check for emptiness before parsing, as the first post-link test does.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Import names the guest library of ZAVL 3000 offers to command modules.
std::set<std::string> AllowedImports() {
  std::set<std::string> names;
// Each entry of the included list expands to one conditional insert. Entries numbered 100 and up,
// or whose gens text lacks a '3', are left out. Convention S gets the stdcall decoration:
// pipe_open with pop 8 becomes _pipe_open@8. Every other convention keeps the name exactly as the
// list spells it.
#define ZAVL_SERVICE(number, name, conv, pop, gens)                                   \
  if (number < 100 && std::string(#gens).find('3') != std::string::npos)              \
    names.insert(std::string(#conv) == "S" ? "_" + std::string(#name) + "@" + std::to_string(pop) \
                                           : std::string(#name));
#include "zavl/service_list.h"
#undef ZAVL_SERVICE
  return names;
}

// The result is empty if the pipe cannot be opened, and the exit status of objdump is dropped, so
// callers must look for expected text before drawing conclusions from something being absent.
std::string Disassembly(const std::string& path) {
  std::string text;
  FILE* pipe = popen((std::string(MINGW_OBJDUMP) + " -d '" + path + "'").c_str(), "r");
  if (!pipe) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text;
}

struct ModuleFile {
  std::string path;
  std::string exportName;
  std::vector<std::string> exports;
};

// GoogleTest finds this by argument-dependent lookup and prints the export name for a parameter
// instead of its raw bytes.
void PrintTo(const ModuleFile& m, std::ostream* os) { *os << m.exportName; }

class PostLink : public ::testing::TestWithParam<ModuleFile> {};

TEST_P(PostLink, FileIsWhatTheBoardAndServerExpect) {
  const ModuleFile& m = GetParam();
  std::vector<uint8_t> bytes = ReadFile(m.path);
  ASSERT_FALSE(bytes.empty()) << m.path;
  PeImage pe = PeImage::Parse(bytes);

  EXPECT_EQ(pe.exportName(), m.exportName);
  std::vector<std::string> exports;
  for (const PeExport& e : pe.exports()) exports.push_back(e.name);
  // Vectors compare in order, so the names given at instantiation must follow the order in which
  // exports() returns them.
  EXPECT_EQ(exports, m.exports);

  // Fatal on a mismatch, because the lines below index the first import.
  ASSERT_EQ(pe.imports().size(), 1u);
  EXPECT_EQ(pe.imports()[0].library, "zavl@0300@0100.zlm");
  std::set<std::string> allowed = AllowedImports();
  for (const std::string& name : pe.imports()[0].names) EXPECT_TRUE(allowed.count(name)) << name;

  // No symbol table or other trailing data: the server refuses such files.
  EXPECT_EQ(bytes.size(), pe.endOfSections());
  EXPECT_EQ(pe.symbolTableOffset(), 0u);
  EXPECT_EQ(pe.checksum(), pe.ComputeChecksum());
  EXPECT_NE(pe.timeDateStamp(), 0u);
  EXPECT_TRUE(pe.hasRelocationDirectory());

  // The board gives each task its own FS; module code must not depend on it.
  std::string code = Disassembly(m.path);
  // Without this check an empty disassembly would pass the search for %fs below.
  ASSERT_NE(code.find("<.text>"), std::string::npos) << "objdump produced no disassembly";
  EXPECT_EQ(code.find("%fs"), std::string::npos);
}

TEST_P(PostLink, TimeStampFollowsTheContent) {
  std::vector<uint8_t> bytes = ReadFile(GetParam().path);
  // The process id keeps test processes running side by side from overwriting each other's copy.
  std::string copy = (std::filesystem::temp_directory_path() / ("stamp-" + std::to_string(getpid()) + ".zlm")).string();
  // Writes the content to the scratch file, lets pe_stamp rewrite it in place and parses the
  // result. The temporary stream is destroyed at the end of its statement, which flushes and
  // closes the file before the tool opens it.
  auto stamp = [&](std::vector<uint8_t> content) {
    std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
    EXPECT_EQ(std::system((kBin + "/pe_stamp '" + copy + "'").c_str()), 0);
    return PeImage::Parse(ReadFile(copy));
  };
  PeImage original = PeImage::Parse(bytes);
  // Stamping the same content again gives the same stamp: builds are reproducible.
  EXPECT_EQ(stamp(bytes).timeDateStamp(), original.timeDateStamp());
  // Any change of the code gives another stamp, and a valid checksum.
  const PeSection& text = original.sections().front();
  // XOR with 1 flips the lowest bit, so the byte differs whatever it held. This must follow the
  // unchanged-content check above, which stamps the same vector.
  bytes[text.rawOffset + 7] ^= 0x01;
  PeImage changed = stamp(bytes);
  EXPECT_NE(changed.timeDateStamp(), original.timeDateStamp());
  EXPECT_EQ(changed.checksum(), changed.ComputeChecksum());
  std::filesystem::remove(copy);
}

// The name generator knows two entries: index 0 is ZCMDS3 and any other is ZTEST3. A third module
// needs its own name here, since GoogleTest rejects duplicates.
INSTANTIATE_TEST_SUITE_P(
    Modules, PostLink,
    ::testing::Values(
        ModuleFile{kZcmds3, "ZCMDS3@0104@0152.zlm",
                   {"_ModuleCompatibilityCheck@12", "_ModuleInstall@4", "_ModuleVersion@4"}},
        ModuleFile{kTestModule, "ZTEST3@0104@0100.zlm",
                   {"_KernelScaleOffset@24", "_ModuleCompatibilityCheck@12", "_ModuleInstall@4",
                    "_ModuleVersion@4"}}),
    [](const auto& info) { return info.index == 0 ? std::string("ZCMDS3") : std::string("ZTEST3"); });

TEST(PostLink, VersionBlockOfZcmds3) {
  PeImage pe = PeImage::Parse(ReadFile(kZcmds3));
  const std::map<std::string, std::string> expected = {
      {"CompanyName", "Veltrane Laboratories, Inc."},
      {"FileDescription", "ZAVL 3000 processing commands"},
      {"ProductName", "ZAVL 3000 processing commands"},
      {"FileVersion", "1.03"},
      {"ProductVersion", "1.03"},
      {"InternalName", "zcmds3"},
      {"OriginalFilename", "ZCMDS3.ZLM"},
      {"BuildVersion", "1.52"},
      {"InterfaceVersion", "1.04"},
  };
  auto strings = pe.versionStrings();
  for (const auto& [key, value] : expected) {
    // Checked before the lookup, because operator[] on a map would insert an empty string for a
    // missing key.
    ASSERT_TRUE(strings.count(key)) << key;
    // The value's length counts its terminating NUL, and nothing more.
    EXPECT_EQ(strings[key], value + std::string(1, '\0')) << key;
  }
  ASSERT_TRUE(strings.count("LegalCopyright"));
  EXPECT_FALSE(strings["LegalCopyright"].empty());
  // The high word is 2 and the low word 0, so the binary version reads 2.0, independent of the
  // "1.03" in the version strings.
  EXPECT_EQ(pe.fixedFileVersionMS(), 0x00020000u);
  EXPECT_EQ(pe.fixedFileVersionLS(), 0u);
  EXPECT_EQ(pe.fixedFileOS(), 4u);
  EXPECT_EQ(pe.fixedFileType(), 2u);
}

TEST(PostLink, GuestLibrariesExportEveryService) {
  for (const char* name : {"zavl@0300@0100.zlm", "zavl@0200@0100.zlm"}) {
    PeImage pe = PeImage::Parse(ReadFile(kBin + "/" + name));
    EXPECT_EQ(pe.exportName(), name);
    std::set<std::string> exports;
    for (const PeExport& e : pe.exports()) exports.insert(e.name);
    EXPECT_TRUE(exports.count("_pipe_open@8"));
    EXPECT_TRUE(exports.count("_CommandInstall@16"));
    // Picks the expectations by file name: printf and the cookie check must be exported by the
    // 0300 library and absent from the 0200 one, while the names checked without a condition must
    // be in both.
    bool three = std::string(name).find("0300") != std::string::npos;
    EXPECT_EQ(exports.count("printf"), three ? 1u : 0u);
    EXPECT_EQ(exports.count("@__security_check_cookie@4"), three ? 1u : 0u);
    EXPECT_EQ(exports.count("_rfree@4"), 1u);
    const std::set<std::string> allowed = AllowedImports();
    if (three) {
      // std::includes needs sorted ranges, which std::set provides. It tests for a subset, so
      // further exports are fine. With the import check on each module, this ties every permitted
      // import to a real export.
      EXPECT_TRUE(std::includes(exports.begin(), exports.end(), allowed.begin(), allowed.end()));
    }
  }
}

}  // namespace
}  // namespace zavl::test
