// Library-wide enumerations, the empty text and two memory helpers.
#pragma once

#include <vcl/Classes.h>

#include <cstdint>

namespace qvcl {
using namespace vcl;

inline namespace QKernel {

enum TECompare { cLess, cEqual, cGreater };
enum TERange { rg_Less, rg_LEqual, rg_Inside, rg_GEqual, rg_Greater };
enum TEErrorAction { er_Ignore, er_Abort, er_Report, er_Return };

extern const AnsiString sNil;

void MemClear(void* p, std::int32_t count);

// Frees the object (nothing when none) and clears the reference.
template <class T>
void TObjectFree(T*& obj) {
  FreeAndNil(obj);
}

}  // namespace QKernel
}  // namespace qvcl
