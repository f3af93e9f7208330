/*
 * Wraps what the dialogs need from the Windows service manager, the registry and the client
 * library. The globals are shared state: the start type functions work on ServiceHandle, so it
 * must be open before they can have an effect, and ManualStart holds the wanted type between
 * ServiceStartTypeSet and ServiceStartTypeApply. The remaining functions turn failures into text
 * or pass queries on.
 */
#include "MainServices.h"

#include <platform/services.h>

namespace MainServices {

bool LocalServerAvailable = false;
SC_HANDLE ServiceManagerHandle = nullptr;
SC_HANDLE ServiceHandle = nullptr;
bool ManualStart = false;

namespace {
struct ConfigBuffer {
  // Windows writes the structure here with the strings it points to behind it, hence the pointer
  // alignment and the extra room.
  alignas(8) unsigned char bytes[1024];
  DWORD StartType() const { return reinterpret_cast<const QUERY_SERVICE_CONFIGA*>(bytes)->dwStartType; }
};
// The service's configuration in a 1024-byte buffer; false when it cannot be asked.
bool ServiceConfigQuery(ConfigBuffer& buffer) {
  DWORD needed = 0;
  return QueryServiceConfigA(ServiceHandle, reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(buffer.bytes),
                             sizeof buffer.bytes, &needed);
}
}  // namespace

bool ServiceAutoStartGet(bool* disabled) {
  ConfigBuffer buffer;
  // Set before the query, so a failed query reports a service that is neither automatic nor
  // disabled.
  if (disabled) *disabled = false;
  if (!ServiceConfigQuery(buffer)) return false;
  DWORD type = buffer.StartType();
  if (disabled) *disabled = type == SERVICE_DISABLED;
  return type == SERVICE_AUTO_START;
}

void ServiceStartTypeSet(bool manual) {
  ManualStart = manual;
  // The wish stays in ManualStart even when the service cannot be asked, so a later apply can
  // still use it.
  ServiceStartTypeApply();
}

void ServiceStartTypeApply() {
  ConfigBuffer buffer;
  if (!ServiceConfigQuery(buffer)) return;
  DWORD type = buffer.StartType();
  if ((type == SERVICE_AUTO_START && !ManualStart) || (type == SERVICE_DEMAND_START && ManualStart)) return;
  // A disabled service stays disabled whatever ManualStart says; only the automatic and on-demand
  // types are exchanged.
  if (type != SERVICE_AUTO_START && type != SERVICE_DEMAND_START) return;
  ChangeServiceConfigA(ServiceHandle, SERVICE_NO_CHANGE, ManualStart ? SERVICE_DEMAND_START : SERVICE_AUTO_START,
                       SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::unique_ptr<qvcl::TRegistry64> Registry64Create() {
  auto registry = std::make_unique<qvcl::TRegistry64>();
  registry->SetRootKey(HKEY_LOCAL_MACHINE);
  return registry;
}

void RegistryKeyOpenWrite(qvcl::TRegistry64& registry, const AnsiString& path, bool create) {
  if (!registry.OpenKey(path, create))
    throw vcl::Exception("Not enough privilege to create/change the key - " + path);
}

AnsiString ErrorTextGet(const AnsiString& prefix) {
  char text[256] = "";
  Zavio32x::ZavLastErrorTextGet(text, sizeof text);
  text[sizeof text - 1] = '\0';
  return prefix + text;
}

bool HandleQueryTextList(Zavio32x::HZAV handle, const char* key, char* buffer, int size) {
  Zavio32x::TZavHandleQueryA query;
  Zavio32x::ZavStructPrepare(&query, Zavio32x::kHandleQuerySize);
  query.pszKey = const_cast<char*>(key);
  query.pvResult = buffer;
  query.iResultSize = size;
  query.iResultFormat = 7;
  return Zavio32x::ZavHandleQuery(handle, query) != 0;
}

AnsiString FailureText(const char* prefix, std::exception_ptr failure) {
  // Rethrowing is the way to sort an exception_ptr by type; a raised null text gives the prefix
  // alone.
  try {
    std::rethrow_exception(failure);
  } catch (const vcl::Exception& e) {
    return prefix + e.Message;
  } catch (const char* text) {
    return AnsiString(prefix) + (text ? text : "");
  } catch (...) {
    return AnsiString(prefix) + "unknown error";
  }
}

}  // namespace MainServices
