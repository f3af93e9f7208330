// Starting a simulated board's processor process from devhost.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace trovix::sim {

// The program named by the environment variable, else `name` next to this library.
std::string BoardProgram(const char* environment, const char* name);

// A sealed-off copy of bytes the child reads: a memory file, or -1.
int MemoryFile(const char* name, const void* data, size_t size);

// Starts args[0] with args; fds[i] becomes descriptor 3 + i in the child and
// every other descriptor above 2 is closed. The child's pid, or -1.
pid_t SpawnBoardProcess(std::vector<std::string> args, const std::vector<int>& fds);

}  // namespace trovix::sim
