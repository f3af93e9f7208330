// A module file read whole into memory and accepted only as an x86 PE image
// whose section table accounts for every byte of the file.
#ifndef CLASSLIB_MODFILE_H
#define CLASSLIB_MODFILE_H

#include <platform/wintypes.h>

#include <cstdint>

class TModuleFile {
 public:
  explicit TModuleFile(const char* fileName);
  ~TModuleFile();
  TModuleFile(const TModuleFile&) = delete;
  TModuleFile& operator=(const TModuleFile&) = delete;

  HANDLE file;
  char folder[256];
  char* name = nullptr;
  char* extension = nullptr;
  DWORD size = 0;
  uint8_t* data = nullptr;

 private:
  bool Load(const char* fileName);
  void Release();
};

#endif
