// How a USB transfer's end reads as a request status and as a USB stack status,
// for both driver models' USB targets.
#pragma once

#include <kernel/bus_device.h>
#include <kernel/wdfusb.h>

namespace trovix::kernel {

NTSTATUS UsbResultStatus(UsbResult result);
USBD_STATUS UsbResultUsbdStatus(UsbResult result);

}  // namespace trovix::kernel
