// Starting programs and opening documents the way the shell does: our own
// programs by their deliverable names, folders, documents and links with the
// desktop's opener. With TROVIX_SHELL_RECORD naming a file, the opener is not run:
// each request is appended to that file as "verb<TAB>target" (tests read it).
#pragma once

#include <platform/wintypes.h>

namespace vcl {
inline namespace ShellApi {

struct SHELLEXECUTEINFOA {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCSTR lpVerb;
  LPCSTR lpFile;
  LPCSTR lpParameters;
  LPCSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
};

constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x40;
constexpr ULONG SEE_MASK_FLAG_NO_UI = 0x400;

// Sets the last error and answers FALSE on failure; never shows a dialog.
BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info);

}  // namespace ShellApi
}  // namespace vcl
