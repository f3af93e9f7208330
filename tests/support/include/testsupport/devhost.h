// devhost as the system runs it: the kernel-mode driver and the simulated buses.
#pragma once

#include <platform/setupapi.h>
#include <testsupport/child_process.h>
#include <testsupport/system_root.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trovix::test {

inline std::vector<std::string> DevhostArguments() {
  return {"--driver", (BinDir() / "libTrovixDriverKernel.so").string(), "--hardware",
          (BinDir() / "libsimbus.so").string()};
}

// Runs simboard (plug, unplug, list ...) and returns its output without the
// final line ends; another exit code than the one expected is a test failure.
inline std::string Simboard(const std::vector<std::string>& arguments, int expected = 0) {
  ChildProcess tool((BinDir() / "simboard").string(), arguments);
  EXPECT_EQ(tool.Wait(std::chrono::seconds(30)), expected) << tool.Output();
  std::string out = tool.Output();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The active interfaces of a device-interface class.
inline size_t ActiveInterfaceCount(const GUID& interfaceClass) {
  HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  size_t count = 0;
  while (SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, static_cast<DWORD>(count), &data)) ++count;
  SetupDiDestroyDeviceInfoList(set);
  return count;
}

// The problem code of a present device node (0: none), -1 when it is not present.
inline int NodeProblem(const std::string& instance) {
  DEVINST node = 0;
  ULONG status = 0, problem = 0;
  if (CM_Locate_DevNodeA(&node, instance.c_str(), 0) != CR_SUCCESS) return -1;
  if (CM_Get_DevNode_Status(&status, &problem, node, 0) != CR_SUCCESS) return -1;
  return (status & DN_HAS_PROBLEM) ? static_cast<int>(problem) : 0;
}

}  // namespace trovix::test
