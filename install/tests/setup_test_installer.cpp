// An installer for Setup's tests: appends its command line to the file that
// TROVIX_TEST_INSTALLER_LOG names and ends with TROVIX_TEST_INSTALLER_EXIT.
#include <platform/kernel.h>

#include <cstdio>
#include <cstdlib>

int main() {
  if (const char* log = std::getenv("TROVIX_TEST_INSTALLER_LOG")) {
    if (FILE* file = std::fopen(log, "a")) {
      std::fprintf(file, "%s\n", GetCommandLineA());
      std::fclose(file);
    }
  }
  const char* code = std::getenv("TROVIX_TEST_INSTALLER_EXIT");
  ExitProcess(code ? static_cast<UINT>(std::strtoul(code, nullptr, 10)) : 0);
}
