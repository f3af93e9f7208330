// Exports by number. A library that exports by ordinal publishes its table
// under the name TROVIX_EXPORT_ORDINALS: one entry per export, ended by an
// entry with ordinal 0. GetProcAddress with an ordinal looks the name up there.
#ifndef TROVIX_PLATFORM_EXPORT_ORDINALS_H
#define TROVIX_PLATFORM_EXPORT_ORDINALS_H

#include <platform/wintypes.h>

typedef struct TROVIX_EXPORT_ORDINAL {
  WORD ordinal;
  const char* name;
} TROVIX_EXPORT_ORDINAL;
#define TROVIX_EXPORT_ORDINALS "TrovixExportOrdinals"

#endif
