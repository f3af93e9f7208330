// Resources compiled into a module: icons and strings by name or number. The module's own
// initialisation registers them (see vcl_add_resources in CMake); the module handle finds them.
#pragma once

#include <vcl/Windows.h>

#include <cstddef>

namespace vcl {
inline namespace Resources {

enum TResourceType { rtIcon, rtString };
// Registers a resource of the module that holds Anchor (an address inside that module).
// Icons are image files (PNG); strings their 8-bit text.
void ResourceRegister(const void* anchor, TResourceType type, const char* name, const unsigned char* data,
                      std::size_t size);

// A resource name given as a number (MAKEINTRESOURCE).
inline LPCSTR MakeIntResource(WORD id) { return reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(id)); }

constexpr UINT IMAGE_ICON = 1;
constexpr int SM_CXSCREEN = 0, SM_CYSCREEN = 1, SM_CXICON = 11, SM_CYICON = 12, SM_CXEDGE = 45, SM_CXSMICON = 49, SM_CYSMICON = 50;
int GetSystemMetrics(int index);
// An icon of a module's resources at the asked size (0: its own); none when the module has
// no such resource. Instance 0 is the program.
void* LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int cx, int cy, UINT flags);
HICON LoadIconA(HINSTANCE instance, LPCSTR name);
// Copies string resource Id into the buffer; its length, 0 when there is none.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax);

}  // namespace Resources
}  // namespace vcl
