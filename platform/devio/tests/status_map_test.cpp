// The Win32 errors that callers of device I/O see for driver status codes.
#include <platform/kernel.h>
#include <platform/ntstatus.h>

#include <gtest/gtest.h>

namespace {

TEST(StatusMap, DriverStatusesBecomeTheWin32ErrorsTheServerTests) {
  const std::pair<NTSTATUS, DWORD> cases[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_CANCELLED, 995},
      {STATUS_PENDING, 997},
      {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
      {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
      {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
      {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
      {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
      {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
      {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
      {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
      {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
      {STATUS_NOINTERFACE, ERROR_NOINTERFACE},
      {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {STATUS_TIMEOUT, ERROR_TIMEOUT},
  };
  for (auto [status, error] : cases) {
    EXPECT_EQ(trovix::platform::Win32ErrorOfStatus(status), error) << std::hex << status;
  }
}

}  // namespace
