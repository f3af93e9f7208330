// Pipe creation: size defaults, the PC side's limits and the ZAVL command texts.
#include "pipe_create.h"

#include <gtest/gtest.h>

namespace {

TComPipeDef Definition(const char* name, uint32_t number, uint8_t direction, uint8_t width, bool binary,
                       uint32_t pc, uint32_t board) {
  TComPipeDef d;
  d.NameSet(name);
  d.pipeNumber = number;
  d.direction = direction;
  d.width = width;
  d.flags = binary ? static_cast<decltype(d.flags)>(PIPEDEF_BINARY) : 0;
  d.pcSize = pc;
  d.boardSize = board;
  return d;
}

TEST(PipeSizes, DefaultsFromTheMemoryTotal) {
  struct Case {
    uint8_t direction;
    bool binary;
    uint32_t pc, board, memory;
    uint32_t pcOut, boardOut;
  } cases[] = {
      // Both missing.
      {PIPEDIR_IN, true, 0, 0, 1u << 30, 2097152, 2097152},
      {PIPEDIR_IN, true, 0, 0, 1u << 20, 8192, 8192},
      {PIPEDIR_OUT, true, 0, 0, 1u << 20, 8388608, 8192},
      {PIPEDIR_OUT, false, 0, 0, 1u << 30, 65536, 8192},
      {PIPEDIR_IN, false, 0, 0, 1u << 30, 8192, 65536},
      // One missing.
      {PIPEDIR_OUT, false, 0, 100000, 0, 100000, 100000},
      {PIPEDIR_IN, false, 0, 100, 0, 100, 100},
      {PIPEDIR_OUT, true, 4096, 0, 1u << 20, 4096, 4096},
      {PIPEDIR_IN, true, 4096, 0, 1u << 20, 4096, 8192},
      // Both given: untouched.
      {PIPEDIR_IN, true, 3, 5, 1u << 20, 3, 5},
  };
  for (const Case& c : cases) {
    TComPipeDef d = Definition("Cp5In", 5, c.direction, c.binary ? 2 : 1, c.binary, c.pc, c.board);
    PipeSizesFill(d, c.memory);
    EXPECT_EQ(d.pcSize, c.pcOut) << int(c.direction) << c.binary << " " << c.pc << "/" << c.board;
    EXPECT_EQ(d.boardSize, c.boardOut) << int(c.direction) << c.binary << " " << c.pc << "/" << c.board;
  }
}

TEST(PcPipeLimits, WidthsTextSizesAndRingBytes) {
  struct Case {
    uint32_t number;
    uint8_t direction, width;
    bool binary;
    uint32_t pc, board;
    DWORD code;
    uint32_t pcOut;
  } cases[] = {
      {3, PIPEDIR_IN, 4, true, 3, 3, 0, 4},
      {3, PIPEDIR_IN, 2, true, 9, 0, 0, 16},
      {3, PIPEDIR_IN, 3, true, 16, 0, ZAV_E_PIPE_CREATE_PARAMETERS, 0},
      {3, PIPEDIR_IN, 2, false, 16, 16, ZAV_E_PIPE_CREATE_PARAMETERS, 0},
      {3, PIPEDIR_OUT, 1, false, 100, 200, ZAV_E_PIPE_CREATE_PARAMETERS, 0},
      {3, PIPEDIR_OUT, 1, false, 8200, 8193, ZAV_E_PIPE_CREATE_PARAMETERS, 0},
      {3, PIPEDIR_OUT, 1, false, 8200, 8192, 0, 8208},
      {3, PIPEDIR_IN, 1, false, 8192, 8000, ZAV_E_PIPE_CREATE_PARAMETERS, 0},
      {3, PIPEDIR_IN, 1, false, 8208, 9000, ZAV_E_PIPE_CREATE_PARAMETERS, 0},
      {0, PIPEDIR_IN, 1, false, 65536, 8192, 0, 65536},
      // Rings of 2 GiB and more, and sizes whose bytes wrap 32 bits.
      {3, PIPEDIR_IN, 8, true, 0x10000000, 0, ZAV_E_PIPE_CREATE_PARAMETERS, 0},
      {3, PIPEDIR_IN, 8, true, 0x20000001, 0, ZAV_E_PIPE_CREATE_PARAMETERS, 0},
      {3, PIPEDIR_IN, 1, true, 0x7FFFFFF0, 0, 0, 0x7FFFFFF0},
      {3, PIPEDIR_IN, 1, true, 0x7FFFFFF1, 0, ZAV_E_PIPE_CREATE_PARAMETERS, 0},
  };
  for (const Case& c : cases) {
    TComPipeDef d = Definition("p", c.number, c.direction, c.width, c.binary, c.pc, c.board);
    EXPECT_EQ(PcPipeCheck(d), c.code) << c.pc << " w" << int(c.width);
    if (!c.code) { EXPECT_EQ(d.pcSize, c.pcOut) << c.pc; }
  }
}

TEST(PipeCommands, TextsForZavl) {
  TComPipeDef d = Definition("Cp2In", 2, PIPEDIR_IN, 4, true, 1024, 2048);
  d.flags |= PIPEDEF_FLOAT;
  EXPECT_EQ(PipeCreateCommand(d), "ZavlCPCreate_sys Cp2In PC NUM=2 INPUT BINARY FLOAT MAXSIZE=2048");
  d.blocking = 4;
  d.width = 2;
  EXPECT_EQ(PipeCreateCommand(d), "ZavlCPCreate_sys Cp2In PC NUM=2 INPUT BINARY WORD MAXSIZE=2048 BLOCKING=4");
  EXPECT_EQ(PipeDeleteCommand(d), "ZavlCPDelete_sys Cp2In");
  TComPipeDef out = Definition("Cp3Out", 3, PIPEDIR_OUT, 8, true, 64, 128);
  EXPECT_EQ(PipeCreateCommand(out), "ZavlCPCreate_sys Cp3Out PC NUM=3 OUTPUT BINARY __INT64 MAXSIZE=128");
  EXPECT_EQ(PipeObjectQuery(out),
            "ZavlObjectQuery_sys Cp3Out [objtype=cpipe] [direction=ZavToHost] [type=__int64] [maxsize=128]");
  TComPipeDef text = Definition("$SysIn", 0, PIPEDIR_IN, 1, false, 8192, 8192);
  EXPECT_EQ(PipeCreateCommand(text), "ZavlCPCreate_sys $SysIn PC NUM=0 INPUT TEXT BYTE MAXSIZE=8192");
}

TEST(PipeCommands, ObjectAnswers) {
  struct Case {
    const char* text;
    TObjectAnswer answer;
  } cases[] = {{"exact", TObjectAnswer::Exact},       {"EXACT match", TObjectAnswer::Exact},
               {"no", TObjectAnswer::Absent},         {"Not there", TObjectAnswer::Absent},
               {"PaRtial", TObjectAnswer::Partial},   {"conflict", TObjectAnswer::Conflict},
               {"", TObjectAnswer::Conflict},         {"maybe", TObjectAnswer::Conflict}};
  for (const Case& c : cases) EXPECT_EQ(ObjectAnswerOf(c.text), c.answer) << c.text;
}

}  // namespace
