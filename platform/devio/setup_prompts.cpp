// The setup prompts: the media disk and the restart question. Nobody sits at
// this machine, so settings give the answers a user would.
#include <platform/files.h>
#include <platform/kernel.h>
#include <platform/setupapi.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

bool FileThere(const std::string& folder, const std::string& file) {
  if (folder.empty() || file.empty()) return false;
  std::string path = folder + (folder.back() == '\\' ? "" : "\\") + file;
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  // A program "X.exe" is the build's program X.
  if (path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".exe") == 0) {
    return GetFileAttributesA(path.substr(0, path.size() - 4).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  return false;
}

}  // namespace

UINT SetupPromptForDiskA(HWND, PCSTR, PCSTR, PCSTR PathToSource, PCSTR FileSought, PCSTR TagFile, DWORD,
                         PSTR PathBuffer, DWORD PathBufferSize, PDWORD PathRequiredSize) {
  if (!FileSought || !*FileSought) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return DPROMPT_CANCEL;
  }
  // The disk is in when its tag file (else the file itself) is where it should be.
  std::string sought = TagFile && *TagFile ? TagFile : FileSought;
  std::string folder = PathToSource ? PathToSource : "";
  if (!FileThere(folder, sought)) {
    const char* answer = std::getenv("TROVIX_PROMPT_FOR_DISK");
    folder = answer && *answer && strcasecmp(answer, "cancel") != 0 ? answer : "";
    if (!FileThere(folder, sought)) {
      SetLastError(ERROR_CANCELLED);
      return DPROMPT_CANCEL;
    }
  }
  if (PathRequiredSize) *PathRequiredSize = static_cast<DWORD>(folder.size() + 1);
  if (!PathBuffer || PathBufferSize < folder.size() + 1) return DPROMPT_BUFFERTOOSMALL;
  std::memcpy(PathBuffer, folder.c_str(), folder.size() + 1);
  return DPROMPT_SUCCESS;
}

INT SetupPromptReboot(PVOID FileQueue, HWND, BOOL ScanOnly) {
  if (ScanOnly && !FileQueue) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // Without a queue a restart is always recommended; TROVIX_PROMPT_REBOOT=yes
  // answers that the user restarts now.
  const char* answer = std::getenv("TROVIX_PROMPT_REBOOT");
  bool restart = answer && strcasecmp(answer, "yes") == 0;
  return SPFILEQ_REBOOT_RECOMMENDED | (restart ? SPFILEQ_REBOOT_IN_PROGRESS : 0);
}
