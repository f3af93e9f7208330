// Board keys: made with an access list that lets only administrators change
// them, read and rewritten by the rules for reset and loading, board names
// given out, and the ZAVL image found through the kernel-module targets.
#include "board_pci.h"
#include "handle_query.h"
#include "registry_config.h"

#include <ZavBootWord.h>
#include <platform/identity.h>
#include <platform/registry.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using trovix::test::ScopedSystemRoot;

void SetText(const std::string& path, const char* name, const std::string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() + 1));
  RegCloseKey(key);
}

void SetNumber(const std::string& path, const char* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(key);
}

// A board key as an installation leaves it: with its "Pipes" subkey.
void KeyMake(const std::string& keyName) {
  HKEY key = nullptr;
  std::string path = std::string(kBoardDefinitionsKey) + "\\" + keyName + "\\Pipes";
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

std::string Value(const std::string& keyName, const char* name) {
  HKEY key = nullptr;
  std::string path = std::string(kBoardDefinitionsKey) + "\\" + keyName;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "(no key)";
  char data[256] = {};
  DWORD type = 0, size = sizeof data - 1;
  LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (status) return "(no value)";
  if (type == REG_DWORD) {
    DWORD number;
    std::memcpy(&number, data, 4);
    return std::to_string(number);
  }
  return data;
}

class BoardKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_ = CreateMutexA(nullptr, FALSE, "KOVEX_ClientIdMutex");
    RegNameList().items.clear();
  }
  void TearDown() override {
    ZavListAll().Lock();
    ZavListAll().Empty();
    ZavListPci().Empty();
    ZavListAll().Unlock();
    RegNameList().items.clear();
    CloseHandle(mutex_);
  }

  // A PCI board as identification leaves it, listed.
  TZavInfoPci* Board(uint32_t serial, const char* model = "ZAV3000/2") {
    auto* board = new TZavInfoPci;
    std::vector<uint8_t> block(kPciIdBlockSize, 0);
    uint32_t stored = ZavSerialEncode(serial);
    std::memcpy(block.data(), &stored, 4);
    block[4] = 1;
    block[6] = 2;
    std::memcpy(block.data() + 12, model, std::strlen(model));
    PciIdBlockApply(*board, block.data());
    board->registry = new TZavRegInfo(board);
    board->ListsAdd();
    return board;
  }

  ScopedSystemRoot root_;
  HANDLE mutex_ = nullptr;
};

TEST_F(BoardKeys, NewBoardGetsAKeyOnlyAdministratorsChange) {
  TZavInfoPci* board = Board(4711);
  BoardKeyAttach(*board, RegNameList());
  EXPECT_EQ(Value("Z4711", "Serial"), "4711");
  EXPECT_EQ(Value("Z4711", "InterfaceType"), "2");
  EXPECT_EQ(Value("Z4711", "ZavReset"), "1");
  EXPECT_TRUE(board->registry->optionFlags & kRegKeyCreated);
  ASSERT_EQ(RegNameList().items.size(), 1u);
  EXPECT_TRUE(RegNameList().items[0].present);

  trovix::platform::CallerIdentity user;
  user.uid = 65534;
  user.gid = 65534;
  trovix::platform::ImpersonateIdentity(user);
  HKEY key = nullptr;
  std::string path = std::string(kBoardDefinitionsKey) + "\\Z4711";
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_WRITE, &key), ERROR_ACCESS_DENIED);
  LSTATUS read = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  trovix::platform::RevertIdentity();
  EXPECT_EQ(read, ERROR_SUCCESS);
  if (read == ERROR_SUCCESS) RegCloseKey(key);
}

// A board seen for the first time starts with every module registered for its
// target, the operating system itself left out; a known key keeps its list.
TEST_F(BoardKeys, NewKeyGetsTheRegisteredModulesOfItsTarget) {
  const std::string modules = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Zavl\\";
  for (const char* name : {"ZCMDS3", "zavl", "ZTEST3"}) SetText(modules + "ZAVL3000\\" + name, "Dependencies", "");
  SetText(modules + "ZAVL2000\\ZAVLCMDS", "Dependencies", "");
  RegNameList().Build();
  TZavInfoPci* board = Board(4711);
  std::strcpy(board->osFamily, "ZAVL3000");
  BoardKeyAttach(*board, RegNameList());
  EXPECT_EQ(Value("Z4711", "Modules"), "(no value)");
  board->registry->NewKeyModulesRecord();
  EXPECT_EQ(Value("Z4711", "Modules"), "ZCMDS3,ZTEST3");
  EXPECT_FALSE(board->registry->optionFlags & kRegKeyCreated);

  // The mark is gone once the list is written: a list changed since stays. A ZAVL 2000
  // board gets its own target's modules.
  SetText(std::string(kBoardDefinitionsKey) + "\\Z4711", "Modules", "ZTEST3");
  TZavInfoPci* again = Board(4712);
  std::strcpy(again->osFamily, "ZAVL2000");
  BoardKeyAttach(*again, RegNameList());
  again->registry->NewKeyModulesRecord();
  EXPECT_EQ(Value("Z4712", "Modules"), "ZAVLCMDS");
  board->registry->NewKeyModulesRecord();
  EXPECT_EQ(Value("Z4711", "Modules"), "ZTEST3");
}

TEST_F(BoardKeys, KnownKeyIsReadAndLoadingFollowsTheResetSetting) {
  std::string path = std::string(kBoardDefinitionsKey) + "\\Z4711";
  SetNumber(path, "ZavReset", 0);
  SetNumber(path, "ZavlLoadOnStart", 1);
  SetText(path, "ZavName", "Lab");
  KeyMake("Z4711");
  RegNameList().Build();
  TZavInfoPci* board = Board(4711);
  BoardKeyAttach(*board, RegNameList());
  EXPECT_STREQ(board->Name(), "Lab");
  EXPECT_EQ(Value("Z4711", "ZavlLoadOnStart"), "0");
  EXPECT_FALSE(board->registry->optionFlags & (kRegZavReset | kRegLoadOnStart));
  // The key had no bus kind: read as 1, rewritten with the board's own.
  EXPECT_EQ(Value("Z4711", "InterfaceType"), "2");
  EXPECT_FALSE(board->registry->optionFlags & kRegKeyCreated);
}

// The model names answer whole or not at all: a buffer too small for one
// gives the room it needs (the name and two NULs), never an empty name, nor the
// composed name in place of a longer forced one.
TEST_F(BoardKeys, ModelNamesThatDoNotFitAnswerTheRoomTheyNeed) {
  TZavInfoPci* board = Board(4711, "ZAV3000/2-16M|X");
  BoardKeyAttach(*board, RegNameList());
  TServerHandle handle(board, kKindBoard, 1, 1);
  struct Case {
    uint32_t kind;
    std::string text;
  };
  auto expect = [&](const Case& c) {
    const auto needed = static_cast<int32_t>(c.text.size() + 2);
    for (int32_t room = 1; room <= needed; ++room) {
      std::string buffer(static_cast<size_t>(room), '\x7F');
      int32_t size = room, asked = -1;
      uint32_t code = QueryRequest(&handle, c.kind, reinterpret_cast<uint8_t*>(buffer.data()), &size, &asked, nullptr);
      if (room < needed) {
        EXPECT_EQ(code, ZAV_E_RESULT_BUFFER_SMALL) << c.kind << " in " << room << ": " << buffer.substr(0, size);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(asked, needed) << c.kind << " in " << room;
      } else {
        EXPECT_EQ(code, 0u) << c.kind;
        EXPECT_EQ(buffer.substr(0, static_cast<size_t>(size)), c.text + std::string(2, '\0')) << c.kind;
      }
    }
  };
  for (const Case& c : {Case{9, "ZAV3000/2"}, Case{37, "ZAV3000/2-16M"}, Case{38, "ZAV3000/2-16M|X"}}) expect(c);
  SetText(std::string(kBoardDefinitionsKey) + "\\Z4711", "ForcedModel", "Forced model");
  for (const Case& c : {Case{9, "Forced model"}, Case{37, "Forced model-16M"}, Case{38, "Forced model-16M|X"}})
    expect(c);
}

TEST_F(BoardKeys, PipeDefinitionsAreReadStoredAndBadValuesDeleted) {
  std::string pipes = std::string(kBoardDefinitionsKey) + "\\Z4711\\Pipes";
  SetText(pipes, "cp31in", "[type=float maxsize=100 | maxsize=4096 blocking=4]");
  SetText(pipes, "$SysOut", "[maxsize=1024]");
  SetText(pipes, "Cp40Out", "[maxsize=1]");
  SetText(pipes, "Cp2Out", "[maxsize=-1]");
  SetText(pipes, "Cp3Out", "[width=2 type=word]");
  SetText(pipes, "Cp4Out", "[maxsize=5]");
  RegNameList().Build();
  TZavInfoPci* board = Board(4711);
  ServerObject().problemWord = 0;
  BoardKeyAttach(*board, RegNameList());
  TZavRegInfo& registry = *board->registry;

  const TComPipeDef& in31 = registry.PipeDef(31, PIPEDIR_IN);
  EXPECT_STREQ(in31.name, "Cp31In");
  EXPECT_EQ(in31.origin, PIPEDEF_FROM_REGISTRY);
  EXPECT_EQ(in31.board, board);
  EXPECT_EQ(in31.width, 4);
  EXPECT_EQ(in31.flags, PIPEDEF_BINARY | PIPEDEF_FLOAT);
  EXPECT_EQ(in31.pcSize, 100u);
  EXPECT_EQ(in31.boardSize, 4096u);
  EXPECT_EQ(in31.blocking, 4u);
  EXPECT_EQ(registry.PipeDef(0, PIPEDIR_OUT).pcSize, 1024u);
  EXPECT_EQ(registry.PipeDef(4, PIPEDIR_OUT).pcSize, 5u);
  // The defaults of the other system pipes stay.
  EXPECT_EQ(registry.PipeDef(0, PIPEDIR_IN).pcSize, 8192u);
  EXPECT_EQ(registry.PipeDef(1, PIPEDIR_OUT).pcSize, 8388608u);
  EXPECT_EQ(registry.PipeDef(1, PIPEDIR_IN).width, 2);
  EXPECT_FALSE(registry.PipeDef(2, PIPEDIR_OUT).InUse());
  // Bad names and bad data are reported once: deleted, and the problem marked.
  // The values behind a deleted one are still read.
  for (const char* bad : {"Cp40Out", "Cp2Out", "Cp3Out"}) EXPECT_EQ(Value("Z4711\\Pipes", bad), "(no value)") << bad;
  EXPECT_TRUE(ServerObject().problemWord & 0x100);

  // Writing the key stores every definition in use; one store deletes.
  registry.Write();
  EXPECT_EQ(Value("Z4711\\Pipes", "$BinIn"), "[type=word maxsize=2097152 | maxsize=0]");
  EXPECT_EQ(Value("Z4711\\Pipes", "Cp31In"), "[type=float maxsize=100 | maxsize=4096 blocking=4]");
  EXPECT_EQ(PipeDefinitionStore("Z4711", in31, false), 1);
  EXPECT_EQ(Value("Z4711\\Pipes", "Cp31In"), "(no value)");
  TComPipeDef sysIn = registry.PipeDef(0, PIPEDIR_IN);
  sysIn.blocking = 3;
  EXPECT_EQ(PipeDefinitionStore("Z4711", sysIn, true), 1);
  EXPECT_EQ(Value("Z4711\\Pipes", "$SysIn"), "[type=text maxsize=8192 | maxsize=0]");
  EXPECT_EQ(PipeDefinitionStore("Z9999", sysIn, true), 0);
  // A re-read takes what the registry holds now.
  SetText(pipes, "Cp4Out", "[maxsize=6]");
  registry.PipesRead();
  EXPECT_EQ(registry.PipeDef(4, PIPEDIR_OUT).pcSize, 6u);
}

TEST_F(BoardKeys, NamesGoToBoardsWithoutOneAndAbsentBoardsGiveTheirsUp) {
  SetText(std::string(kBoardDefinitionsKey) + "\\Z1", "ZavName", "Zav0");  // a board not present
  SetText(std::string(kBoardDefinitionsKey) + "\\Z2", "ZavName", "Zav1");
  KeyMake("Z2");
  RegNameList().Build();
  TZavInfoPci* present = Board(2);
  BoardKeyAttach(*present, RegNameList());
  TZavInfoPci* first = Board(10);
  TZavInfoPci* second = Board(11);
  BoardKeyAttach(*first, RegNameList());
  BoardKeyAttach(*second, RegNameList());
  BoardNamesAssign(RegNameList());
  EXPECT_STREQ(present->Name(), "Zav1");
  EXPECT_STREQ(first->Name(), "Zav0");
  EXPECT_STREQ(second->Name(), "Zav2");
  EXPECT_EQ(Value("Z1", "ZavName"), "");
  EXPECT_EQ(Value("Z10", "ZavName"), "Zav0");
  EXPECT_EQ(Value("Z11", "ZavName"), "Zav2");
}

// Boards are keyed by their serial: a board that claims the serial of a listed
// board is refused instead of sharing its key and its name.
TEST_F(BoardKeys, SecondBoardOfOneSerialIsRefusedAndGetsNoName) {
  TZavInfoPci* first = Board(22222);
  BoardKeyAttach(*first, RegNameList());
  BoardNamesAssign(RegNameList());
  TZavInfoPci* second = Board(22222);
  DWORD code = 0;
  try {
    BoardKeyAttach(*second, RegNameList());
  } catch (const TXBase& e) {
    code = e.Code();
  }
  EXPECT_EQ(code, static_cast<DWORD>(ZAV_E_TEXT));
  BoardNamesAssign(RegNameList());
  EXPECT_STREQ(first->Name(), "Zav0");
  EXPECT_STREQ(second->Name(), "");
  EXPECT_EQ(RegNameList().items.size(), 1u);
  // The board itself is no rival: attached again (a board back after a download) it keeps its key.
  second->ListsDelete();
  BoardKeyAttach(*first, RegNameList());
  EXPECT_STREQ(first->Name(), "Zav0");
}

// A board's reload reads its key on its download thread while discovery names
// the boards: the two threads share the board's registry image.
TEST_F(BoardKeys, ReloadReadsTheKeyWhileDiscoveryNamesTheBoards) {
  KeyMake("Z20");
  RegNameList().Build();
  TZavInfoPci* board = Board(20);
  BoardKeyAttach(*board, RegNameList());
  TZavRegNameInfo* entry = RegNameList().FindByKey("Z20");
  ASSERT_NE(entry, nullptr);
  std::atomic<bool> done{false}, failed{false};
  std::thread reload([&] {
    while (!done) {
      try {
        board->registry->Read();
      } catch (...) {
        failed = true;
      }
    }
  });
  for (int round = 0; round < 300; ++round) {
    board->NameSet("");
    entry->boardName[0] = 0;
    BoardNamesAssign(RegNameList());
    EXPECT_STREQ(board->Name(), "Zav0");
  }
  done = true;
  reload.join();
  EXPECT_FALSE(failed);
  EXPECT_STREQ(board->registry->name, "Zav0");
  EXPECT_EQ(Value("Z20", "ZavName"), "Zav0");
}

TEST_F(BoardKeys, ImageIsFoundThroughTheTargetsInOrder) {
  TZavInfoPci* board = Board(4711);
  BoardKeyAttach(*board, RegNameList());
  auto folder = [&](const char* name) {
    std::filesystem::path path = root_.path() / "drive_c" / name;
    std::filesystem::create_directories(path);
    return path;
  };
  // An image with the board's entry only in the ZAVL2000 folder; ZAVL3000 holds another file.
  std::vector<uint8_t> image(108 + 600 + 64, 0);
  std::memcpy(image.data(), "ZAVL Operating System Binary\r\n", 30);
  uint32_t one = 1, offset = 708, boot = 16, main = 2;
  std::memcpy(image.data() + 108, &one, 4);
  std::memcpy(image.data() + 128, &offset, 4);
  std::memcpy(image.data() + 132, &boot, 4);
  std::memcpy(image.data() + 140, &main, 4);
  std::memcpy(image.data() + 148, "ZAV3000/2", 9);
  std::ofstream(folder("Z2") / "Z.BIN", std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  std::ofstream(folder("Z3") / "OTHER.BIN") << "not an image";
  SetText(std::string(kKernelModulesKey) + "\\ZAVL3000", "DefaultPath", "C:\\Z3");
  SetText(std::string(kKernelModulesKey) + "\\ZAVL2000", "DefaultPath", "C:\\Z2");
  char path[MAX_PATH];
  SetText(kKernelModulesKey, "DefaultPath", " ZAVL3000;ZAVL2000");
  ASSERT_EQ(OsImagePathGet(*board, path, sizeof path), 1);
  EXPECT_STREQ(path, "C:\\Z2\\Z.BIN");
  SetText(kKernelModulesKey, "DefaultPath", "ZAVL3000;;ZAVL2000");
  EXPECT_EQ(OsImagePathGet(*board, path, sizeof path), 0);
  EXPECT_STREQ(path, "");
  // The board's own path comes first and is not tested.
  SetText(std::string(kBoardDefinitionsKey) + "\\Z4711", "ZavlBinPath", "C:\\Own.bin");
  ASSERT_EQ(OsImagePathGet(*board, path, sizeof path), 1);
  EXPECT_STREQ(path, "C:\\Own.bin");
}

}  // namespace
