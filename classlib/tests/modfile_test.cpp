/*
 * Checks that a module file is opened, its path split into folder, name and extension, and its
 * bytes loaded unchanged. The fixture writes the files under a scoped system root, so tests use
 * ordinary drive paths. A file that is refused throws by default, while under a RecordingHandler
 * the constructor returns and leaves an object without data.
 */
#include <gtest/gtest.h>
#include <platform/kernel.h>
#include <platform/root.h>
#include <testsupport/system_root.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "classlib/modfile.h"
#include "classlib/pe_image.h"
#include "pe_test_util.h"
#include "recording_handler.h"

namespace {

class ModuleFile : public ::testing::Test {
 protected:
  // Writes the bytes as C:\modules\<name> and answers that path.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    // The bytes go to the host folder that stands for drive C, while the answer is the path as the
    // platform calls see it.
    std::filesystem::path folder = trovix::platform::DriveFolder('C') / "modules";
    std::filesystem::create_directories(folder);
    // The stream is closed on return, so the content is complete before a test opens the file.
    std::ofstream out(folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return "C:\\modules\\" + name;
  }

  trovix::test::ScopedSystemRoot root_;
  std::vector<uint8_t> module_ = TestModule();
};

TEST_F(ModuleFile, ReadsAWholeModule) {
  TModuleFile file(Write("ZTEST@0104@0152.zlm", module_).c_str());
  EXPECT_STREQ(file.folder, "C:\\modules");
  EXPECT_STREQ(file.name, "ZTEST@0104@0152");
  EXPECT_STREQ(file.extension, "zlm");
  ASSERT_EQ(file.size, module_.size());
  EXPECT_EQ(0, std::memcmp(file.data, module_.data(), module_.size()));
  TPeObject image(file.data, file.size);
  EXPECT_STREQ(image.Exports.ModuleName(), "ZTEST@0104@0152.zlm");
}

// "mod.a.b" splits into "mod" and "a.b", not "mod.a" and "b". Without a dot the extension is null
// rather than an empty string.
TEST_F(ModuleFile, ExtensionStartsAtTheFirstDot) {
  TModuleFile file(Write("mod.a.b", module_).c_str());
  EXPECT_STREQ(file.name, "mod");
  EXPECT_STREQ(file.extension, "a.b");
  TModuleFile plain(Write("plain", module_).c_str());
  EXPECT_EQ(plain.extension, nullptr);
}

TEST_F(ModuleFile, Refusals) {
  std::vector<uint8_t> appended = module_;
  // A single byte behind the last section is enough for a refusal.
  appended.push_back(0);
  std::string text = "not a module\n";
  struct Case {
    const char* name;
    std::string path;
    uint32_t code;
    const char* message;
  } cases[] = {
    {"data behind the last section", Write("appended.zlm", appended), 0xE2000146, nullptr},
    {"text file", Write("text.zlm", std::vector<uint8_t>(text.begin(), text.end())), 0,
     "Could not set up the object - likely the input binary is not a valid PE image"},
    {"empty file", Write("empty.zlm", {}), 0,
     "Could not set up the object - likely the input binary is not a valid PE image"},
    {"missing file", "C:\\modules\\missing.zlm", ERROR_FILE_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      TModuleFile file(c.path.c_str());
      ADD_FAILURE() << "accepted";
    } catch (const TXBase& x) {
      EXPECT_EQ(x.Code(), c.code);
      // Rows without a message are checked by their code alone.
      if (c.message) {
        EXPECT_STREQ(x.Message(), c.message);
      }
    }
    RecordingHandler handler;
    // The failed object still gets destroyed at the end of the loop body, so its destructor has to
    // cope with an invalid handle and null data.
    TModuleFile file(c.path.c_str());
    EXPECT_TRUE(handler.TestAndClear());
    EXPECT_EQ(handler.code, c.code);
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(file.file, INVALID_HANDLE_VALUE);
  }
}

TEST_F(ModuleFile, ClosingKeepsTheLastError) {
  std::string path = Write("keep.zlm", module_);
  {
    TModuleFile file(path.c_str());
    // Set while the file is open; the destructor at the closing brace must not replace it, or a
    // caller would lose the reason for an earlier failure.
    SetLastError(0xE2000101);
  }
  EXPECT_EQ(GetLastError(), 0xE2000101u);
}

}  // namespace
