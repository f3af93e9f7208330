// Communication pipes of a board: the size defaults, the PC side's limits,
// the ZAVL commands that create, find and delete a board's pipe, and the
// sequences that create the pipes at a start, at a client's request and anew.
#pragma once

#include "pipe_definition.h"
#include "server_core.h"

#include <atomic>
#include <string>

// Fills a missing PC or board size from the board's memory total (the units of "ZavlMemTotal").
void PipeSizesFill(TComPipeDef& definition, uint32_t memoryTotal);
// The PC side's limits: the width and, for text pipes, the sizes; rounds the
// PC size so the ring is a multiple of 16 bytes. 0 or ZAV_E_PIPE_CREATE_PARAMETERS.
DWORD PcPipeCheck(TComPipeDef& definition);

// "ZavlCPCreate_sys ..." and "ZavlCPDelete_sys ...", cut to 255 characters.
std::string PipeCreateCommand(const TComPipeDef& definition);
std::string PipeDeleteCommand(const TComPipeDef& definition);
std::string PipeObjectQuery(const TComPipeDef& definition);

enum class TObjectAnswer { Exact, Absent, Partial, Conflict };
TObjectAnswer ObjectAnswerOf(const char* text);

// ---- a board's pipes ----

// The PC side from a definition whose board is set: 0 or an error code.
DWORD PcPipeCreate(TComPipeDef& definition);
// ZAVL's 32-bit answer to a pipe command (0: failed).
int32_t PipeCommand(TZavInfo& board, const std::string& command);
// These raise on failure.
void BoardPipeDelete(TZavInfo& board, const TComPipeDef& definition);
void BoardPipeEnsure(TZavInfo& board, TComPipeDef& definition, bool tolerant);
void PipeSizesDefault(TZavInfo& board, TComPipeDef& definition, uint32_t memoryTotal);
void SysPipeSizesSet(TZavInfo& board);
uint32_t BoardMemTotal(TZavInfo& board);
void PipeSizesApply(TZavInfo& board);
DWORD BoardSysPipesCreate(TZavInfo& board);
void BoardBinPipesCreate(TZavInfo& board);
void CustomPipesCreatePc(TZavInfo& board, std::atomic<uint16_t>* problem);
void CustomPipesCreateBoard(TZavInfo& board, std::atomic<uint16_t>* problem);
// The pipe steps of a board's start, in order.
void BoardPipesStart(TZavInfo& board, std::atomic<uint16_t>* problem);

DWORD PipeDelete(TZavInfo& board, TComPipeDef& definition);
DWORD PipeDefDelete(TZavInfo& board, TComPipeDef& definition);
DWORD PipeNewCreate(TZavInfo& board, TComPipeDef& definition);
DWORD PipeCreateOrReplace(TZavInfo& board, TComPipeDef& definition);
// System call 0 on a prepared definition (pipe number kAllCustomPipes: every custom pipe).
// Without mayChange the caller may only create a pipe, or name one as it is;
// deleting, re-specifying or reloading pipes is refused.
DWORD ComPipeCreateDelete(TZavInfo& board, TComPipeDef& definition, uint32_t clientId, bool create,
                          bool mayChange = true);
DWORD ComPipesRecreateAll(TZavInfo& board);
DWORD ComPipesReload(TZavInfo& board);
// System call 0: "board\pipe [specification]".
DWORD ComPipeSysCall(const char* text, uint32_t clientId, bool create, bool mayChange = true);
