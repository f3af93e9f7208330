/* What crosses between the server and the Zav device drivers: device names, the
   board device-interface classes, I/O control codes, file-offset operations, board
   pipe names, and the records that cross, byte by byte (all little-endian).
   Plain C, shared by the drivers, the server and installation. */
#ifndef ZAV_DRIVER_PROTOCOL_H
#define ZAV_DRIVER_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

/* ---- names ---- */
#define ZAV_CONTROL_DEVICE_NAME "\\Device\\IO"
#define ZAV_CONTROL_DEVICE_LINK "\\DosDevices\\ULONK"
#define ZAV_CONTROL_DEVICE_PATH "\\\\.\\ULONK"
#define ZAV_CONTROL_DEVICE_SDDL "D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)"

/* Device-interface classes of the board devices, as {Data1, Data2, Data3, Data4[8]}. */
#define ZAV_GUID_PCI_BOARD_INIT {0xE5E83AED, 0x7AAF, 0x4DDF, {0xA2, 0xD3, 0xFC, 0x0D, 0x76, 0xA7, 0xE3, 0xC0}}
#define ZAV_GUID_USB_BOARD_INIT {0x56E570A5, 0x7A3B, 0x41B9, {0xB0, 0x9D, 0x41, 0xA8, 0xFC, 0x09, 0xEA, 0xBA}}
/* Interface property keys set on every board interface of the kernel-mode driver. */
#define ZAV_GUID_INTERFACE_PROPERTY_SET_INIT \
  {0x026E516E, 0xB814, 0x414B, {0x83, 0xCD, 0x85, 0x6D, 0x6F, 0xEF, 0x48, 0x22}}
#define ZAV_INTERFACE_PROPERTY_RESTRICTED 6
#define ZAV_INTERFACE_PROPERTY_CAPABILITIES 8
#define ZAV_INTERFACE_CAPABILITY "microsoft.hsaTestCustomCapability_q536wpkpf5cy2"

/* Board pipes: index = position; even indexes go host to board. */
#define ZAV_PIPE_COUNT 8
#define ZAV_PIPE_NAMES {"\\DataOut", "\\DataIn", "\\ControlOut", "\\ControlIn", \
                        "\\CfgOut", "\\CfgIn", "\\PciOut", "\\PciIn"}
#define ZAV_PIPE_ENDPOINTS {0x02, 0x81, 0x06, 0x85, 0x0D, 0x8D, 0x0E, 0x8E}

/* ---- versions ---- */
#define ZAV_DRIVER_VERSION 500u        /* 5.00, both framework drivers */
#define ZAV_LEGACY_DRIVER_VERSION 441u /* previous-generation driver */
#define ZAV_DRIVER_TYPE_KERNEL 1u
#define ZAV_TEST_STRING "Welcome to the Trovix kernel driver test session!"
#define ZAV_LEGACY_TEST_STRING "Welcome to the ULONK kernel driver test session!"

/* ---- I/O control codes: CTL_CODE(0x22, function, METHOD_BUFFERED, FILE_ANY_ACCESS) ---- */
#define ZAV_CTL_CODE(function) (0x220000u + 4u * (function))
#define IOCTL_ZAV_QUERY_DRIVER_TYPE ZAV_CTL_CODE(0x000)
#define IOCTL_ZAV_CHANGE_NOTIFY_ENABLE ZAV_CTL_CODE(0x001)
#define IOCTL_ZAV_CHANGE_NOTIFY_DISABLE ZAV_CTL_CODE(0x002)
#define IOCTL_ZAV_MAP_BOARD_MEMORY ZAV_CTL_CODE(0x003)
#define IOCTL_ZAV_UNMAP_BOARD_MEMORY ZAV_CTL_CODE(0x004)
#define IOCTL_ZAV_BOARD_INTERRUPT_MASK ZAV_CTL_CODE(0x005)
#define IOCTL_ZAV_ALLOC_HOST_BUFFER ZAV_CTL_CODE(0x006)
#define IOCTL_ZAV_FREE_HOST_BUFFER ZAV_CTL_CODE(0x007)
#define IOCTL_ZAV_LOCK_USER_PAGES ZAV_CTL_CODE(0x008)
#define IOCTL_ZAV_UNLOCK_USER_PAGES ZAV_CTL_CODE(0x009)
#define IOCTL_ZAV_GET_BOARD_NUMBER ZAV_CTL_CODE(0x00A)
#define IOCTL_ZAV_GET_DRIVER_VERSION ZAV_CTL_CODE(0x100)
#define IOCTL_ZAV_GET_DESCRIPTOR ZAV_CTL_CODE(0x101)
#define IOCTL_ZAV_RESET_PORT ZAV_CTL_CODE(0x102)
#define IOCTL_ZAV_RESET_PIPE ZAV_CTL_CODE(0x103)
#define IOCTL_ZAV_GET_LAST_USBD_STATUS ZAV_CTL_CODE(0x104)
#define IOCTL_ZAV_QUERY_RESERVED ZAV_CTL_CODE(0x105)
#define IOCTL_ZAV_TRANSFER_FLAG ZAV_CTL_CODE(0x106)
#define IOCTL_ZAV_GET_TEST_STRING ZAV_CTL_CODE(0x107)
#define IOCTL_ZAV_GET_USBD_VERSION ZAV_CTL_CODE(0x108)
#define IOCTL_ZAV_SELECT_CONFIGURATION ZAV_CTL_CODE(0x109)
#define IOCTL_ZAV_NOP ZAV_CTL_CODE(0x10A)
#define IOCTL_ZAV_SET_CONTROL_SETUP ZAV_CTL_CODE(0x940)
#define IOCTL_ZAV_CONTROL_TRANSFER ZAV_CTL_CODE(0x941)
#define IOCTL_ZAV_BOARD_START ZAV_CTL_CODE(0xA01)
#define IOCTL_ZAV_VENDOR_REQUEST_4 ZAV_CTL_CODE(0xA02)
#define IOCTL_ZAV_GET_BOARD_ID_TEXT ZAV_CTL_CODE(0xA03)
#define IOCTL_ZAV_VENDOR_REQUEST_1 ZAV_CTL_CODE(0xA04)
#define IOCTL_ZAV_VENDOR_REQUEST_2 ZAV_CTL_CODE(0xA05)

/* ---- file-offset operations: the operation in the offset's high 32 bits, an argument in its low 32 ---- */
#define ZAV_OP_INTERRUPT_WAIT 8u
#define ZAV_OP_INTERRUPT_WAIT_CANCEL 11u
#define ZAV_OP_BOARD_MAP 12u
#define ZAV_OP_BOARD_UNMAP 13u
#define ZAV_OP_INTERRUPT_COUNT_GET 19u
#define ZAV_OP_INTERRUPT_COUNT_SET 20u
#define ZAV_OP_VERSION_CHECK 21u
#define ZAV_OP_PCI_BOARD_TABLE 22u
#define ZAV_OP_USER_PAGES_LOCK 23u
#define ZAV_OP_USER_PAGES_UNLOCK 24u
#define ZAV_OP_PCI_BOARD_COUNT_GET 25u
#define ZAV_OP_PCI_BOARD_RESET 32u
#define ZAV_OP_CHANGE_FLAGS_GET 33u
#define ZAV_OP_PCI_CONFIG_READ 34u
#define ZAV_OP_PCI_CONFIG_WRITE 35u
#define ZAV_OP_INTERRUPT_STATISTICS 37u
#define ZAV_OP_CHANGE_NOTIFY 39u
#define ZAV_OP_CHANGE_COUNTER_GET 40u
#define ZAV_OP_DRIVER_VERSION_GET 41u
#define ZAV_OP_BOARD_NUMBER_GET 42u

#define ZAV_OP_OFFSET(op, argument) ((((uint64_t)(op)) << 32) | (uint32_t)(argument))
#define ZAV_OP_OF(offset) ((uint32_t)((uint64_t)(offset) >> 32))
#define ZAV_OP_ARGUMENT(offset) ((uint32_t)(offset))

/* ---- change record ---- */
#define ZAV_CHANGE_MAX_ENTRIES 100
#define ZAV_CHANGE_FLAG_ENABLED 0x1u
#define ZAV_CHANGE_KIND_PCI 2 /* bit numbers in the kind bits: the board's bus kind */
#define ZAV_CHANGE_KIND_USB 3
#define ZAV_CHANGE_EVENT_REMOVE_REQUESTED 0u /* or a failed resume */
#define ZAV_CHANGE_EVENT_SURPRISE_REMOVED 1u

typedef struct ZAV_CHANGE_ENTRY {
  uint32_t Code; /* event code; 0 in the arrival list */
  uint32_t BoardNumber;
} ZAV_CHANGE_ENTRY;

/* What ZAV_OP_CHANGE_NOTIFY delivers: bytes 4 to 1615 of the driver's record. */
typedef struct ZAV_CHANGE_DELIVERY {
  uint32_t KindBits;
  uint32_t EventCount;
  ZAV_CHANGE_ENTRY Events[ZAV_CHANGE_MAX_ENTRIES];
  uint32_t ArrivalCount;
  ZAV_CHANGE_ENTRY Arrivals[ZAV_CHANGE_MAX_ENTRIES];
} ZAV_CHANGE_DELIVERY;
#define ZAV_CHANGE_DELIVERY_SIZE 1612u

/* The driver's record: flags word, the delivered part, then two words it does not deliver. */
typedef struct ZAV_CHANGE_RECORD {
  uint32_t Flags;
  ZAV_CHANGE_DELIVERY Delivery;
  uint32_t BoardNumberCounter;
  uint32_t SleepCounter;
} ZAV_CHANGE_RECORD;

/* ---- map record (IOCTL_ZAV_MAP_BOARD_MEMORY) and PCI board entry (ZAV_OP_PCI_BOARD_TABLE) ---- */
#define ZAV_INTERFACE_TYPE_PCI 5u
#define ZAV_INTERFACE_TYPE_PNP 15u
#pragma pack(push, 4)
typedef struct ZAV_MAP_RECORD {
  uint32_t InterfaceType;
  uint32_t RawInterruptLevel;
  uint32_t BoardNumber;
  uint16_t BusNumber;
  uint16_t DeviceNumber;
  uint64_t RegisterWindow;
  uint64_t MemoryWindow;
  uint64_t InterruptKey; /* USB: u32 1 for product 0x2280, else 0; bytes 36-39 not written */
} ZAV_MAP_RECORD;
#pragma pack(pop)
typedef ZAV_MAP_RECORD ZAV_PCI_BOARD_ENTRY;

/* ---- board-map request (ZAV_OP_BOARD_MAP) ---- */
#define ZAV_BOARD_MAP_MAX 32u
typedef struct ZAV_BOARD_MAP_REQUEST {
  uint32_t Reserved;
  uint32_t Count;
  uint32_t Positions[1]; /* Count entries; the low 16 bits of each are used */
} ZAV_BOARD_MAP_REQUEST;
#define ZAV_BOARD_MAP_HEADER_SIZE 8u

/* ---- interrupt statistics (ZAV_OP_INTERRUPT_STATISTICS) ---- */
#define ZAV_INTERRUPT_RECORD_MAX 32u
#define ZAV_STATISTICS_ENTRIES 64u
#pragma pack(push, 4)
typedef struct ZAV_INTERRUPT_STATISTICS_ENTRY {
  uint32_t RawLevel;
  uint32_t BoardCount;
  uint64_t Created;
  uint64_t Taken;
  uint64_t Claimed;
  uint64_t ServiceCalls;
  uint64_t WaitsCompleted;
} ZAV_INTERRUPT_STATISTICS_ENTRY;
typedef struct ZAV_INTERRUPT_STATISTICS {
  uint32_t EntryCount;
  uint32_t FrequencyLow;
  ZAV_INTERRUPT_STATISTICS_ENTRY Entries[ZAV_STATISTICS_ENTRIES];
} ZAV_INTERRUPT_STATISTICS;
#pragma pack(pop)

/* ---- user-page record (IOCTL_ZAV_LOCK_USER_PAGES, IOCTL_ZAV_UNLOCK_USER_PAGES) ---- */
typedef struct ZAV_USER_PAGES {
  uint64_t LockHandle;
  uint64_t StartAddress;
  uint32_t Length;
  uint32_t PageCount;
  uint64_t PhysicalPages[1]; /* PageCount entries */
} ZAV_USER_PAGES;
#define ZAV_USER_PAGES_HEADER_SIZE 24u
#define ZAV_USER_PAGES_UNLOCK_SIZE 32u

/* ---- host-buffer request (IOCTL_ZAV_ALLOC_HOST_BUFFER) ---- */
typedef struct ZAV_HOST_BUFFER_REQUEST {
  uint32_t Size;
  uint32_t Cached; /* 1 cached, else uncached */
} ZAV_HOST_BUFFER_REQUEST;

/* ---- USB setup packet (IOCTL_ZAV_SET_CONTROL_SETUP) ---- */
#pragma pack(push, 1)
typedef struct ZAV_USB_SETUP_PACKET {
  uint8_t RequestType;
  uint8_t Request;
  uint16_t Value;
  uint16_t Index;
  uint16_t Length;
} ZAV_USB_SETUP_PACKET;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(ZAV_CHANGE_ENTRY) == 8, "change entry");
static_assert(sizeof(ZAV_CHANGE_DELIVERY) == ZAV_CHANGE_DELIVERY_SIZE, "change delivery");
static_assert(sizeof(ZAV_CHANGE_RECORD) == 1624, "change record");
static_assert(offsetof(ZAV_CHANGE_DELIVERY, ArrivalCount) == 808, "arrival count");
static_assert(offsetof(ZAV_CHANGE_DELIVERY, Arrivals) == 812, "arrival list");
static_assert(sizeof(ZAV_MAP_RECORD) == 40, "map record");
static_assert(offsetof(ZAV_MAP_RECORD, RegisterWindow) == 16, "register window");
static_assert(offsetof(ZAV_MAP_RECORD, InterruptKey) == 32, "interrupt key");
static_assert(sizeof(ZAV_INTERRUPT_STATISTICS_ENTRY) == 48, "statistics entry");
static_assert(sizeof(ZAV_INTERRUPT_STATISTICS) == 3080, "statistics");
static_assert(offsetof(ZAV_USER_PAGES, PhysicalPages) == ZAV_USER_PAGES_HEADER_SIZE, "user pages");
static_assert(sizeof(ZAV_HOST_BUFFER_REQUEST) == 8, "host buffer request");
static_assert(sizeof(ZAV_USB_SETUP_PACKET) == 8, "setup packet");
#endif

#endif
