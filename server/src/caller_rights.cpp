// The one access rule of the server for callers that are not administrators.
#include "caller_rights.h"

#include <kovex_interface.h>
#include <platform/identity.h>

namespace {

// Whether the caller of the current call is an administrator, or there is no
// call and the caller is the service process itself. Only the local
// transport carries an identity; a caller over any other is not trusted.
bool CallerTrusted(int32_t transport) {
  if (transport != 1) return false;
  RPC_STATUS status = RpcImpersonateClient(nullptr);
  if (status == RPC_S_NO_CALL_ACTIVE) return true;
  if (status != RPC_S_OK) return false;  // a caller not known is not trusted
  const bool admin = trovix::platform::IsAdministrator(trovix::platform::CurrentIdentity());
  RpcRevertToSelf();
  return admin;
}

uint32_t RightCheck(int32_t transport, TCallerRight right) {
  if (CallerTrusted(transport)) return 0;
  switch (right) {
    case TCallerRight::kModuleRegistry:
      return PermissionsGet("Modules\\Zavl", 0) == 1 ? 0 : ZAV_E_MODULE_NO_PERMISSION;
    case TCallerRight::kServerControl:
      return PermissionsGet("Control", 1) >= 1 ? 0 : ZAV_E_SERVER_CONTROL_PRIVILEGE;
    case TCallerRight::kSystemPower:
      return PermissionsGet("Control", 1) >= 2 ? 0 : ZAV_E_SERVER_CONTROL_PRIVILEGE;
  }
  return ZAV_E_SERVER_CONTROL_PRIVILEGE;
}

}  // namespace

bool CallerIsTrusted(const TServerHandle* handle) { return handle && CallerTrusted(handle->transport); }

uint32_t CallerRightCheck(const TServerHandle* handle, TCallerRight right) {
  return RightCheck(handle ? handle->transport : -1, right);
}

uint32_t CallerRightCheck(handle_t binding, TCallerRight right) { return RightCheck(TransportOfBinding(binding), right); }

bool RequestRightNeeded(int32_t code, TCallerRight* right) {
  switch (code) {
    case KOVEX_REQ_ZAVL_RELOAD:
    case KOVEX_REQ_ZAV_RESET:
    case KOVEX_REQ_MEMORY_READ:
    case KOVEX_REQ_HARDWARE_READ:
    case KOVEX_REQ_HARDWARE_WRITE:
      *right = TCallerRight::kServerControl;
      return true;
  }
  return false;
}
