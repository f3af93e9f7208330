// Starting a simulated board's processor process from devhost.
#pragma once

#include <kernel/kernel_scheduling.h>

#include <string>
#include <sys/types.h>
#include <vector>

namespace trovix::sim {

// The program named by the environment variable, else `name` next to this library.
std::string BoardProgram(const char* environment, const char* name);

// A sealed-off copy of bytes the child reads: a memory file, or -1.
int MemoryFile(const char* name, const void* data, size_t size);

// Starts args[0] with args and a link to it: the child's end of a socket pair
// becomes its descriptor 3 and files[i] its descriptor 4 + i, every other
// descriptor above 2 is closed. The files stay the caller's. The child's pid
// with *link our end, or -1.
// The process runs at ordinary priority, whatever the starting thread runs at:
// it stands for the board's own processor, which no program of the host waits
// behind.
pid_t StartBoardProcess(std::vector<std::string> args, const std::vector<int>& files, int* link);

// The calling thread serves a board's link from now on, the hardware's work:
// it runs at ordinary priority, as the board processes do, named "board link".
void RunAsHardware();

// Runs the calling thread at ordinary priority for the scope's life and then
// puts back what it ran at: the work of a DMA engine that a driver's register
// write starts on a thread of the kernel's.
class HardwareWorkScope {
 public:
  HardwareWorkScope();
  ~HardwareWorkScope();
  HardwareWorkScope(const HardwareWorkScope&) = delete;
  HardwareWorkScope& operator=(const HardwareWorkScope&) = delete;

 private:
  kernel::ThreadScheduling before_;
};

}  // namespace trovix::sim
