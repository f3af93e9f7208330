// TrovixControlApplication: controls and configures the local Trovix service and browses servers.
#include "Program.h"

#include <common/Zavio32x.h>

int main() {
  int code = Program::WinMain();
  Zavio32x::Zavio32Free();
  return code;
}
