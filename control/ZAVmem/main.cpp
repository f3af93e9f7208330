// ZAVmem: the board memory monitor. An optional first argument names the PC to watch.
#include "mainfrm.h"

#include <common/Zavio32x.h>

#include <vcl/Forms.h>
#include <vcl/Resources.h>

int main(int argc, char** argv) {
  vcl::Application = new vcl::TApplication(nullptr);
  vcl::Application->Initialize();
  vcl::Application->Title = "ZAVmemory";
  vcl::Application->Icon()->SetHandle(vcl::LoadIconA(nullptr, "MAINICON"));
  auto* form = new mainfrm::TMainForm(vcl::Application, argc > 1 ? argv[1] : "");
  vcl::Application->SetMainForm(form);
  form->Show();
  vcl::Application->Run();
  Zavio32x::Zavio32Free();
  return 0;
}
