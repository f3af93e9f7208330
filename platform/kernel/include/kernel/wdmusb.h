// The USB stack beneath a driver of the driver model without a framework: USB
// request blocks submitted to the bus driver's device with an internal device
// control. Control transfers carry their setup packet; bulk and interrupt
// transfers pend until the device answers; a device that leaves its bus fails
// what is outstanding with USBD_STATUS_DEVICE_GONE.
#pragma once

#include <kernel/wdfusb.h>
#include <kernel/wdm.h>

#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003u
#define IOCTL_INTERNAL_USB_RESET_PORT 0x00220007u

#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x0030

#define USBD_TRANSFER_DIRECTION_IN 0x1
#define USBD_SHORT_TRANSFER_OK 0x2

typedef uint64_t USBD_PIPE_HANDLE;  // an id the stack issued; 0 none
typedef uint64_t USBD_CONFIGURATION_HANDLE;

enum USBD_PIPE_TYPE { UsbdPipeTypeControl = 0, UsbdPipeTypeIsochronous, UsbdPipeTypeBulk, UsbdPipeTypeInterrupt };

struct USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG MaximumTransferSize;
};

#define USBD_MAX_PIPES 16
struct USBD_INTERFACE_INFORMATION {
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  ULONG NumberOfPipes;
  USBD_PIPE_INFORMATION Pipes[USBD_MAX_PIPES];
};

struct URB_HEADER {
  USHORT Length;
  USHORT Function;
  USBD_STATUS Status;
};

struct URB_SELECT_CONFIGURATION {
  URB_HEADER Hdr;
  // Null: unconfigure. Else the whole descriptor (wTotalLength bytes); the
  // stack configures its first interface with alternate setting 0.
  const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;  // out
  USBD_INTERFACE_INFORMATION Interface;           // in: MaximumTransferSize of each pipe; out: the pipes
};

struct URB_CONTROL_TRANSFER {
  URB_HEADER Hdr;
  ULONG TransferBufferLength;  // in: the data stage's length; out: the bytes moved
  PVOID TransferBuffer;
  UCHAR SetupPacket[8];  // direction from bit 7 of the request type
};

struct URB_BULK_OR_INTERRUPT_TRANSFER {
  URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;  // in: the length; out: the bytes moved
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;  // used when TransferBuffer is null
};

struct URB_PIPE_REQUEST {
  URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
};

union URB {
  URB_HEADER UrbHeader;
  URB_SELECT_CONFIGURATION UrbSelectConfiguration;
  URB_CONTROL_TRANSFER UrbControlTransfer;
  URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
  URB_PIPE_REQUEST UrbPipeRequest;
};
typedef URB* PURB;

// The stack's version: USB driver interface and the USB version it supports.
void USBD_GetUSBDIVersion(USBD_VERSION_INFORMATION* versionInformation);
