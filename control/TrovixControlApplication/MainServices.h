// Services of the main form's unit that its dialogs share: whether a local server can be
// controlled, and the registry of the machine opened the way the server reads it.
#pragma once

#include <common/Zavio32x.h>
#include <qvcl/Win64sys.h>
#include <vcl/Forms.h>

#include <exception>
#include <memory>

typedef struct SC_HANDLE__* SC_HANDLE;

namespace MainServices {

using vcl::AnsiString;

// Set at start-up: a local server answered its state.
extern bool LocalServerAvailable;

// The service manager and TrovixService, opened at start-up when a local server answered; 0 otherwise.
extern SC_HANDLE ServiceManagerHandle;
extern SC_HANDLE ServiceHandle;
// The service does not start automatically.
extern bool ManualStart;

// Whether the service starts automatically; Disabled tells a disabled service.
bool ServiceAutoStartGet(bool* disabled = nullptr);
// Stores the start type and gives it to the service.
void ServiceStartTypeSet(bool manual);
// Changes an automatic or on-demand service to the stored start type.
void ServiceStartTypeApply();

// Where the server reads its control settings.
constexpr const char* kServerControlKey = "Software\\Veltrane Laboratories\\Trovix\\Server\\Control";

// A registry of HKEY_LOCAL_MACHINE in the 64-bit view.
std::unique_ptr<qvcl::TRegistry64> Registry64Create();
// Opens the key for writing; raises "Not enough privilege to create/change the key - <path>".
void RegistryKeyOpenWrite(qvcl::TRegistry64& registry, const AnsiString& path, bool create);

// Makes a dialog; a constructor's refusal is shown as a message instead (null).
template <class Dialog, class... Args>
Dialog* DialogMake(Args&&... args) {
  try {
    return new Dialog(std::forward<Args>(args)...);
  } catch (const vcl::Exception& e) {
    vcl::Application->MessageBox(e.Message, vcl::Application->Title, 0);
    return nullptr;
  }
}
// Shows the dialog modally and frees it; its modal result, 0 for none.
inline int ModalRunAndFree(vcl::TForm* dialog) {
  if (!dialog) return 0;
  int result = dialog->ShowModal();
  dialog->Free();
  return result;
}

// A failure's message after the prefix: the exception's message, a raised text, or "unknown error".
AnsiString FailureText(const char* prefix, std::exception_ptr failure);

// The previous generation's failure text: the prefix immediately followed by zavio32's last
// error text of this thread (no separator).
AnsiString ErrorTextGet(const AnsiString& prefix);
// A text-list query (result format 7) through the plain wrapper; false when it failed.
bool HandleQueryTextList(Zavio32x::HZAV handle, const char* key, char* buffer, int size);

// Closes a client library handle when the scope ends, also when a call raised.
struct ZavHandleHolder {
  Zavio32x::HZAV handle = nullptr;
  ZavHandleHolder() = default;
  ZavHandleHolder(const ZavHandleHolder&) = delete;
  ZavHandleHolder& operator=(const ZavHandleHolder&) = delete;
  ~ZavHandleHolder() {
    if (handle) Zavio32x::ZavHandleClose(handle);
  }
};

}  // namespace MainServices
