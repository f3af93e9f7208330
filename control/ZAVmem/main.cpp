// ZAVmem: the board memory monitor. An optional first argument names the PC to watch.
#include "mainfrm.h"

#include <common/Zavio32x.h>

#include <platform/kernel.h>
#include <platform/winerror.h>

#include <vcl/Forms.h>
#include <vcl/Resources.h>

#include <string>

namespace {
// Monitors started while others run open one cascade step further down and right, as the
// windowing system cascades new windows, rather than exactly over the first. Each running
// monitor holds the named mutex of its slot; the first free slot is taken.
constexpr int kCascadeSlots = 8;
constexpr int kCascadeStep = 24;

int CascadeSlotTake() {
  for (int slot = 0; slot < kCascadeSlots; ++slot) {
    const std::string name = "ZAVmemory cascade " + std::to_string(slot);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    if (!mutex) return 0;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return slot;  // held until the program ends
    CloseHandle(mutex);
  }
  return 0;  // every slot taken: centred again
}
}  // namespace

int main(int argc, char** argv) {
  vcl::Application = new vcl::TApplication(nullptr);
  vcl::Application->Initialize();
  vcl::Application->Title = "ZAVmemory";
  vcl::Application->Icon()->SetHandle(vcl::LoadIconA(nullptr, "MAINICON"));
  auto* form = new mainfrm::TMainForm(vcl::Application, argc > 1 ? argv[1] : "");
  vcl::Application->SetMainForm(form);
  if (const int slot = CascadeSlotTake(); slot > 0) {
    const int step = slot * kCascadeStep;
    form->Position = vcl::poDesigned;
    form->SetBounds((vcl::GetSystemMetrics(vcl::SM_CXSCREEN) - form->Width()) / 2 + step,
                    (vcl::GetSystemMetrics(vcl::SM_CYSCREEN) - form->Height()) / 2 + step, form->Width(),
                    form->Height());
  }
  form->Show();
  vcl::Application->Run();
  Zavio32x::Zavio32Free();
  return 0;
}
