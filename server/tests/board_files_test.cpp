// What boards and image files hand the server: the identification block, the
// model text, the image directory and checksum, and the PCI boot download
// against a small bridge model (registers, mailboxes and a sliding window).
#include "board_pci.h"
#include "os_image.h"

#include <ZavBootWord.h>
#include <platform/register_access.h>
#include <platform/registry.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using trovix::test::ScopedSystemRoot;

std::string Text(const TZavInfo& board, size_t offset) { return reinterpret_cast<const char*>(board.info + offset); }

TEST(ModelText, PartsComeApartInTheirOrder) {
  struct Case {
    const char* text;
    const char* series;
    const char* revision;
    const char* option;
    const char* extra;
  };
  const Case cases[] = {
      {"ZAV3000/2-OPT-X|EXT", "ZAV3000", "2", "-OPT-X", "|EXT"},
      {"ZAV3000-A", "ZAV3000", "", "-A", ""},
      {"A/B|C", "A", "B", "", "|C"},
      {"A|B-C", "A", "", "", "|B"},  // the option may not follow the extra
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCD", "ABCDEFGHIJKLMNOPQRSTUVW", "", "", ""},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    char series[24], revision[24], option[24], extra[24];
    std::memset(series, 'x', sizeof series);
    ZavModelParse(c.text, series, revision, option, extra);
    EXPECT_STREQ(series, c.series) << c.text;
    EXPECT_STREQ(revision, c.revision) << c.text;
    EXPECT_STREQ(option, c.option) << c.text;
    EXPECT_STREQ(extra, c.extra) << c.text;
  }
}

std::vector<uint8_t> IdBlock(uint32_t serial, uint8_t code, uint8_t busKind, const std::string& model) {
  std::vector<uint8_t> block(kPciIdBlockSize, 0);
  uint32_t stored = ZavSerialEncode(serial);
  std::memcpy(block.data(), &stored, 4);
  block[4] = code;
  block[6] = busKind;
  std::memcpy(block.data() + 12, model.data(), std::min<size_t>(model.size(), 28));
  return block;
}

TEST(Identification, BlockGivesSerialTypeWordAndTexts) {
  TZavInfo board;
  PciIdBlockApply(board, IdBlock(123456789, 0x13, 0x22, "ZAV3000/2-OPT|X").data());
  EXPECT_EQ(board.SerialNumber(), 123456789u);
  EXPECT_EQ(board.TypeWord(), 2u << 16 | 3u << 5);  // only the low 4 bits of code and bus kind
  EXPECT_EQ(Text(board, zavinfo::kModel), "ZAV3000/2");
  EXPECT_EQ(Text(board, zavinfo::kSeries), "ZAV3000");
  EXPECT_EQ(Text(board, zavinfo::kRevision), "2");
  EXPECT_EQ(Text(board, zavinfo::kOption), "-OPT");
  EXPECT_EQ(Text(board, zavinfo::kExtra), "|X");
  EXPECT_EQ(Text(board, zavinfo::kSerialText), "123456789");
  EXPECT_EQ(Text(board, zavinfo::kCodeText), "3");

  // A bar without a dash ends the model text; a model filling its 28 bytes stays inside them.
  PciIdBlockApply(board, IdBlock(1, 1, 2, "ZAV2000|X").data());
  EXPECT_EQ(Text(board, zavinfo::kModel), "ZAV2000");
  // The model is the record's last field: its text ends inside the record.
  static_assert(zavinfo::kModel + 24 == sizeof board.info);
  PciIdBlockApply(board, IdBlock(1, 1, 2, std::string(28, 'M')).data());
  EXPECT_EQ(Text(board, zavinfo::kModel), std::string(23, 'M'));
  EXPECT_EQ(board.info[zavinfo::kModel + 23], 0);
}

TEST(Identification, ModelNamesLeaveOutRevisionZeroAndReportTheRoomTheyNeed) {
  TZavInfo board;
  PciIdBlockApply(board, IdBlock(9, 1, 2, "ZAV3000/0-OPT|X").data());
  char text[32];
  DWORD needed = 0;
  ASSERT_EQ(ZavModelText(board, text, sizeof text, &needed), 1);
  EXPECT_STREQ(text, "ZAV3000");
  ASSERT_EQ(ZavModelFullText(board, text, sizeof text, &needed), 1);
  EXPECT_STREQ(text, "ZAV3000-OPT|X");
  EXPECT_EQ(ZavModelOptionText(board, text, 8, &needed), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(needed, 12u);
}

// ---- image files ----

struct Entry {
  std::string model;
  uint16_t bits = 0;
  uint32_t bootSize = 16;
  uint32_t mainSize = 32;
  uint32_t present = 1;
};

// Header, directory blocks, then each entry's boot block and main image with a passing checksum.
std::vector<uint8_t> Image(const std::vector<Entry>& entries, const char* signature = "ZAVL Operating System Binary\r\n") {
  size_t blocks = entries.size() / 10 + 1;
  std::vector<uint8_t> file(108 + 600 * blocks, 0);
  std::memcpy(file.data(), signature, 30);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    uint8_t* at = file.data() + 108 + 60 * i;
    uint32_t offset = static_cast<uint32_t>(file.size());
    std::memcpy(at, &e.present, 4);
    std::memcpy(at + 8, &e.bits, 2);
    std::memcpy(at + 20, &offset, 4);
    std::memcpy(at + 24, &e.bootSize, 4);
    std::memcpy(at + 32, &e.mainSize, 4);
    std::memcpy(at + 40, e.model.c_str(), std::min<size_t>(e.model.size(), 19));
    std::vector<uint8_t> body(e.bootSize + e.mainSize, 0);
    for (size_t b = 0; b < body.size(); ++b) body[b] = static_cast<uint8_t>(b * 7);
    // The last main-image word makes both complement sums 0.
    if (e.mainSize >= 2) {
      uint8_t* main = body.data() + e.bootSize;
      size_t last = (e.mainSize & ~size_t{1}) - 2;
      for (int half = 0; half < 2; ++half) {
        uint8_t sum = 0;
        for (size_t b = half; b + 1 < e.mainSize; b += 2)
          if (b != last + half) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(~main[b]));
        main[last + half] = static_cast<uint8_t>(~static_cast<uint8_t>(-sum));
      }
    }
    file.insert(file.end(), body.begin(), body.end());
  }
  return file;
}

DWORD Find(const std::vector<uint8_t>& file, uint32_t typeWord, const char* model, uint8_t* entry = nullptr) {
  uint8_t scratch[kOsImageEntrySize];
  TMemoryImageReader reader(file.data(), file.size());
  return OsImageDirectoryRead(reader, typeWord, model, entry ? entry : scratch);
}

TEST(OsImage, DirectoryFindsTheBoardsEntry) {
  std::vector<Entry> eleven(10, Entry{"OTHER"});
  eleven.push_back(Entry{"zav3000/2"});
  EXPECT_EQ(Find(Image(eleven), 0x20000, "ZAV3000/2"), 0u) << "found across the block boundary, case ignored";
  EXPECT_EQ(Find(Image({Entry{"X", 0x2A03}}), 0x2B23, ""), 0u) << "model bits match, bits 5-8 ignored";
  EXPECT_EQ(Find(Image({Entry{"ZAV3000/2", 0x2A03}}), 0x2A00, "ZAV3000/2"), 10u) << "model bits differ";
  EXPECT_EQ(Find(Image({Entry{"ZAV3000/2", 0, 16, 0}}), 0, "ZAV3000/2"), 10u) << "empty main image";
  EXPECT_EQ(Find(Image({Entry{"A"}}), 0, "B"), 10u) << "the zero word ends the directory";
  EXPECT_EQ(Find(Image({Entry{"A"}}, "ZAVL operating System Binary\r\n"), 0, "A"), 3u);
  std::vector<uint8_t> shortFile = Image({Entry{"A"}});
  shortFile.resize(255);
  EXPECT_EQ(Find(shortFile, 0, "A"), 2u);
  std::vector<uint8_t> full = Image(std::vector<Entry>(10, Entry{"A"}));
  full.resize(108 + 600 + 100);  // a second block that is not there
  EXPECT_EQ(Find(full, 0, "B"), 3u);
}

TEST(OsImage, ChecksumOfComplementedBytes) {
  const uint8_t passing[] = {0xFE, 0x00, 0x00, 0xFE, 0x01};  // the odd last byte is ignored
  EXPECT_TRUE(OsImageChecksumPasses(passing, sizeof passing));
  EXPECT_TRUE(OsImageChecksumPasses(passing + 2, 1));
  const uint8_t failing[] = {0xFF, 0xFE};
  EXPECT_FALSE(OsImageChecksumPasses(failing, sizeof failing));
}

// ---- the PCI boot download ----

// A bridge that answers the boot handshake: registers, a window of `window`
// bytes over board RAM that follows the remap register, and mailbox answers.
class BridgeModel : public trovix::platform::RegisterSpace {
 public:
  BridgeModel(TZavInfoPci& board, uint32_t window) : ram(window * 16, 0), window_(window), memory_(window, 0) {
    registers_[0x00 / 4] = 0u - window;
    registers_[0x70 / 4] = 0x905410B5;
    board.memoryWindow = reinterpret_cast<uint64_t>(memory_.data());
    board.memoryWindowLength = window;
  }
  uint32_t Read(uint32_t offset, unsigned) override {
    if (offset == 0x40 && !answers.empty() && ++polls_ > 3) {
      registers_[0x40 / 4] = answers.front();
      answers.erase(answers.begin());
      polls_ = 0;
    }
    return registers_[offset / 4 % 64];
  }
  void Write(uint32_t offset, unsigned, uint32_t value) override {
    if (offset == 0x04) {  // the window now shows other RAM
      Flush();
      registers_[1] = value;
      uint64_t base = Base();
      if (base + window_ <= ram.size()) std::memcpy(memory_.data(), ram.data() + base, window_);
      return;
    }
    if (offset == 0x44 && value == 0x54) mailbox3AtStart = registers_[0x4C / 4];
    registers_[offset / 4 % 64] = value;
  }
  void Flush() {
    uint64_t base = Base();
    if (base + window_ <= ram.size()) std::memcpy(ram.data() + base, memory_.data(), window_);
  }
  uint64_t Base() const { return (registers_[1] & ~1u) % (window_ * 16); }
  void Set(uint32_t offset, uint32_t value) { registers_[offset / 4] = value; }

  std::vector<uint32_t> answers;  // values mailbox 0 takes, one per wait
  std::vector<uint8_t> ram;
  uint32_t mailbox3AtStart = 0;

 private:
  uint32_t window_;
  std::vector<uint8_t> memory_;
  uint32_t registers_[64] = {};
  int polls_ = 0;
};

class PciDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Veltrane Laboratories\\Trovix\\Server", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD ms = 300;
    RegSetValueExA(key, "TimeoutValueMs", 0, REG_DWORD, reinterpret_cast<BYTE*>(&ms), 4);
    RegCloseKey(key);
    registers_.resize(256);
    board_.registerWindow = reinterpret_cast<uint64_t>(registers_.data());
    uint32_t serial = 4711;
    std::memcpy(board_.info + zavinfo::kSerial, &serial, 4);
  }
  void TearDown() override { trovix::platform::RegisterWindowRemove(board_.registerWindow); }

  std::shared_ptr<BridgeModel> Bridge(uint32_t window) {
    auto bridge = std::make_shared<BridgeModel>(board_, window);
    trovix::platform::RegisterWindowAdd(board_.registerWindow, 256, bridge);
    return bridge;
  }

  DWORD Load(const std::vector<uint8_t>& file) {
    TMemoryImageReader reader(file.data(), file.size());
    return PciZavlLoad(reader, board_);
  }

  ScopedSystemRoot root_;
  TZavInfoPci board_;
  std::vector<uint8_t> registers_;  // reserved addresses the model serves
};

TEST_F(PciDownload, MainImageSlidesThroughTheWindowFromTheMailboxOffset) {
  auto bridge = Bridge(1024);
  bridge->Set(0x48, 512);
  bridge->answers = {0x53, 0x53};
  // A boot block whose size is no multiple of 4, a main image of several windows.
  std::vector<uint8_t> file = Image({Entry{"ZAV3000/2", 0, 13, 3000}});
  std::memcpy(board_.info + zavinfo::kModel, "ZAV3000/2", 10);
  ASSERT_EQ(Load(file), 0u);
  bridge->Flush();
  uint32_t offset;
  std::memcpy(&offset, file.data() + 108 + 20, 4);
  const uint8_t* main = file.data() + offset + 13;
  // The boot block left the window at local 0: the image runs on from the offset, window after window.
  EXPECT_EQ(std::memcmp(bridge->ram.data() + 512, main, 3000), 0);
  EXPECT_EQ(bridge->mailbox3AtStart, ZavSerialEncode(4711));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(board_.info + zavinfo::kSeries)), "ZAV3000");
}

TEST_F(PciDownload, BadAnswersAndBadFilesGiveTheirCodes) {
  struct Case {
    const char* what;
    uint32_t window;
    uint32_t mailbox2;
    std::vector<uint32_t> answers;
    Entry entry;
    DWORD code;
  };
  const Case cases[] = {
      {"no boot answer", 1024, 0, {}, Entry{"Z"}, 0x10004},
      {"wrong boot answer", 1024, 0, {0x52}, Entry{"Z"}, 0x10005},
      {"image not acknowledged", 1024, 0, {0x53}, Entry{"Z"}, 12},
      {"mailbox 2 outside the window", 1024, 1024, {0x53, 0x53}, Entry{"Z"}, 5},
      {"mailbox 2 not aligned", 1024, 6, {0x53, 0x53}, Entry{"Z"}, 5},
      {"window larger than mapped", 1024, 0, {0x53, 0x53}, Entry{"Z"}, 5},
      {"boot block of 1024 bytes", 2048, 0, {0x53, 0x53}, Entry{"Z", 0, 1024}, 3},
      {"boot block of 1023 bytes", 2048, 0, {0x53, 0x53}, Entry{"Z", 0, 1023}, 0},
  };
  for (const Case& c : cases) {
    auto bridge = Bridge(c.window);
    if (std::string(c.what) == "window larger than mapped") board_.memoryWindowLength = c.window / 2;
    bridge->Set(0x48, c.mailbox2);
    bridge->answers = c.answers;
    std::memcpy(board_.info + zavinfo::kModel, "Z", 2);
    EXPECT_EQ(Load(Image({c.entry})), c.code) << c.what;
    trovix::platform::RegisterWindowRemove(board_.registerWindow);
  }
  // Sizes that reach past the file's end are refused before anything is allocated.
  auto bridge = Bridge(1024);
  std::vector<uint8_t> file = Image({Entry{"Z", 0, 16, 64}});
  file.resize(file.size() - 1);
  EXPECT_EQ(Load(file), 3u);
}

}  // namespace
