/* The resources modules carry, kept once per process: a program and the libraries it
   loads (each with its own copy of the form framework) find each other's resources here,
   as they would in the executable images on Windows. */
#ifndef TROVIX_PLATFORM_RESOURCES_H
#define TROVIX_PLATFORM_RESOURCES_H

#include <platform/wintypes.h>

#include <stddef.h>

/* Records resource (type, name) of the module file at modulePath; the data stays owned by
   that module. A later record of the same resource replaces the earlier one. */
TROVIX_PLATFORM_API void TrovixResourceAdd(LPCSTR modulePath, int type, LPCSTR name, const void* data, size_t size);
/* The data of the resource and its size, or NULL when the module has no such resource. */
TROVIX_PLATFORM_API const void* TrovixResourceFind(LPCSTR modulePath, int type, LPCSTR name, size_t* size);

#endif
