// newdevice: installs the driver of a board that arrived without one, from the
// driver store. devhost starts it; its exit code is the installation's error code.
//   newdevice INSTANCE-ID
#include <platform/kernel.h>
#include <platform/setupapi.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: newdevice INSTANCE-ID\n");
    return 2;
  }
  DWORD result = TrovixInstallNewDevice(argv[1]);
  if (result != 0) std::fprintf(stderr, "newdevice: %s: error 0x%X\n", argv[1], static_cast<unsigned>(result));
  ExitProcess(result);  // the full code, for the one who waits
}
