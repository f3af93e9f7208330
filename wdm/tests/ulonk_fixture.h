// UlonK on an in-process host of the driver model without a framework, with
// simulated boards.
#pragma once

#include <driver_fixture.h>
#include <kernel/wdm_host.h>

namespace trovix::test {

class UlonKFixture : public BasicDriverFixture<kernel::WdmHost> {
 protected:
  const char* ServiceName() const override { return "UlonK"; }

  // The board number by the file-offset operation that every device answers.
  uint32_t NumberOf(const kernel::FileRef& file) {
    IoResult result = Read(file, ZAV_OP_BOARD_NUMBER_GET, 0, 4);
    return result.status == STATUS_SUCCESS ? U32At(result.output, 0) : 0;
  }

  // UlonK has no board-number control code: the read operation answers.
  uint32_t BoardNumber(const std::string& instanceId) override {
    auto file = Open(InterfaceOf(instanceId));
    if (!file) return 0;
    uint32_t number = NumberOf(file);
    host.Close(file);
    return number;
  }

  IoResult ChangeRead(const kernel::FileRef& control) {
    return Read(control, ZAV_OP_CHANGE_NOTIFY, 0, ZAV_CHANGE_DELIVERY_SIZE);
  }
};

}  // namespace trovix::test
