// The board keys under "Software\Veltrane Laboratories\Zavs": the server's image
// of one key, the list of keys read at service start, board names, the ZAVL
// image path and the server-wide error policy.
#pragma once

#include "pipe_definition.h"

#include <platform/wintypes.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class TZavInfo;

constexpr const char* kBoardDefinitionsKey = "Software\\Veltrane Laboratories\\Zavs";
constexpr const char* kKernelModulesKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Modules\\Kernel";

enum : uint32_t {
  kRegZavReset = 0x01,
  kRegBusMasterDma = 0x04,
  kRegRamTest = 0x08,
  kRegLoadOnStart = 0x10,
  kRegKeyCreated = 0x20,
};

class TZavRegInfo {
 public:
  explicit TZavRegInfo(TZavInfo* board);
  void Read();
  void Write();
  // Takes the board's identification where it differs; true when anything changed.
  bool IdentityApply();
  void KeyCreate(const char* name);
  // The start-up list of a board seen for the first time: every registered module of
  // its target. False, logged, when the registry cannot be enumerated.
  bool ModulesFill();
  // Sets "Modules" of the board key when there is a list; 0 or the error, logged.
  uint32_t ModulesWrite();
  // A key made during this start: its mark cleared, its start-up list filled and written.
  void NewKeyModulesRecord();
  uint32_t BusKind() const { return kindWord >> 16 & 0xF; }
  // Re-reads the pipe definitions of the board key; raises on failure.
  void PipesRead();
  // The definitions under "Pipes" of an open board key; false, with the last
  // error set and logged, when the subkey does not open.
  bool PipesReadFrom(HKEY key);
  TComPipeDef& PipeDef(uint32_t pipeNumber, uint8_t direction) {
    return pipeDefs[(pipeNumber % kStandardPipeCount) * 2 + (direction == PIPEDIR_IN)];
  }

  TZavInfo* board;
  char name[24] = {};
  uint32_t kindWord = 0;
  uint32_t serial = 0;
  char series[24] = {};
  char model[24] = {};
  char revision[24] = {};
  char serialText[24] = {};
  uint32_t optionFlags = 0;
  TComPipeDef pipeDefs[kStandardPipeCount * 2];  // pipe number order, the "Out" direction first
  std::string modules;  // "," separated; empty: none
  char keyName[24] = {};
};

struct TZavRegNameInfo {
  bool present = false;
  char keyName[24] = {};
  char boardName[24] = {};
};

// Every board key, read once when the service starts; entries are appended,
// never removed. The client-id mutex serialises its users.
class TListRegNameInfo {
 public:
  TListRegNameInfo() = default;
  void Build();  // raises on failure
  TZavRegNameInfo* FindByKey(const char* keyName);
  TZavRegNameInfo* FindBySerial(const char* serialText);
  void NameRelease(const char* name);

  std::vector<TZavRegNameInfo> items;
};
TListRegNameInfo& RegNameList();

void BoardKeyAttach(TZavInfo& board, TListRegNameInfo& list);
bool BoardKeyExists(const char* keyName);
// Opens the board key; the error (also the last error) when it fails, after logging.
LSTATUS BoardKeyOpen(const char* keyName, REGSAM rights, HKEY* key);
void ZavNameWrite(const char* keyName, const char* name);
void BoardNamesAssign(TListRegNameInfo& list);
const char* DefaultBoardName(unsigned index);
// The first image file of the search that could not be opened, and why.
struct TImageOpenFailure {
  std::string path;
  DWORD error = 0;
};
int OsImagePathGet(TZavInfo& board, char* buffer, DWORD size, TImageOpenFailure* unopened = nullptr);
bool ForcedModelGet(TZavInfo& board, char* buffer, DWORD size, DWORD* needed);
void IdentityWrite(const char* keyName, TZavInfo& board);
// Writes (or, with write clear, deletes) the "Pipes" value of a definition; 1 on success.
int PipeDefinitionStore(const char* keyName, const TComPipeDef& definition, bool write);
bool QuitOnError();
void QuitOnErrorApply();
DWORD DebugLevelGet();
