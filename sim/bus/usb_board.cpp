/*
 * Models a USB board at the level of transfers: control requests are answered from state held in
 * memory, while bulk transfers wait per endpoint until a queued message fills them. Data from the
 * host goes to the bridge's register channels, to a separate board process over a socket, or to a
 * queue that ReceiveFromHost empties. lock_ guards the queues, registers and EEPROM; completions
 * gathered under it run after its release. boardLock_ and sendLock_ cover the process and its
 * link, and boardLock_ is taken before either of the others. Disconnect ends all pending transfers
 * and stops the process; Connect starts one again.
 */
#include "usb_board.h"

#include "board_process.h"
#include "usb_id_block.h"
#include "usb_link.h"

#include <platform/devhost_protocol.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace trovix::sim {

using kernel::UsbResult;
using kernel::UsbSetup;
namespace wire = trovix::platform::devhost;

namespace {

// Bit 7 of an endpoint address gives the direction: 0x85 and 0x81 carry data to the host, 0x06 and
// 0x02 from it. With a processor on the board these four belong to the board process; 0x0D, 0x0E,
// 0x8D and 0x8E stay with the bridge.
constexpr uint8_t kCtrlOut = 0x06, kCtrlIn = 0x85, kDataOut = 0x02, kDataIn = 0x81;
constexpr uint8_t kStartExchange = 4;  // vendor request 4: the PC (re)starts the message exchange
// Vendor request 8 carries the host's versions as whole 32-bit numbers: the
// current server sends two {800, 1}, the previous one three {700, 41, 1}.
constexpr uint8_t kHostVersions = 8;
// Lengths in bytes. Together with the multiple-of-four test in Control only 8 and 12 get through.
constexpr uint16_t kHostVersionsMin = 8, kHostVersionsMax = 12;

// Low byte first, as USB descriptors need it whatever the host's own order: 0x0200 is appended as
// 00 02.
void Put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

// memcpy because the requests place words at unaligned offsets such as d + 2 and d + 6. The bytes
// are taken in the host's own order.
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Bit n of enables lets byte n of value replace that byte of old. With old 0x11223344, value
// 0xAABBCCDD and enables 0x5, lanes 0 and 2 change and the result is 0x11BB33DD.
uint32_t Merge(uint32_t old, uint32_t value, unsigned enables) {
  for (unsigned lane = 0; lane < 4; ++lane) {
    if (enables & (1u << lane)) {
      old = (old & ~(0xFFu << 8 * lane)) | (value & (0xFFu << 8 * lane));
    }
  }
  return old;
}

// EEPROM control bits of the NET2282 (register 4 of the MAIN space).
constexpr uint32_t k2282Send = 1u << 16;
// Send takes its byte from bits 0 to 7, Receive leaves its byte in bits 8 to 15. Both bits read
// back as 0 because the exchange is finished within the register write.
constexpr uint32_t k2282Receive = 1u << 17;
constexpr uint32_t k2282Select = 1u << 18;
constexpr uint32_t k2282Busy = 1u << 19;
// USB3380: EEPROM control 0x260, data 0x264, high address 0x26C (PCI space).
constexpr uint32_t k3380Control = 0x260;
constexpr uint32_t k3380Data = 0x264;
constexpr uint32_t k3380High = 0x26C;
constexpr uint32_t k3380Busy = 1u << 18;

}  // namespace

// Failures do not throw: they are kept in error_ for Ready to report, so a caller has to ask Ready
// before using the board.
UsbBoardModel::UsbBoardModel(const UsbBoardOptions& options) : options_(options) {
  ram_.assign(options_.ramSize, 0);
  eeprom_.assign(options_.eepromSize, 0xFF);
  // Makes every entry up front, so that a failed find later means an address the board does not
  // have.
  for (uint8_t address : kUsbEndpoints) endpoints_[address];
  if (!options_.eepromPath.empty()) {
    eepromFd_ = ::open(options_.eepromPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (eepromFd_ < 0) {
      error_ = "cannot open the EEPROM file " + options_.eepromPath;
    } else {
      struct stat file{};
      // A new or short file fills only the start of the array and the rest stays 0xFF. A file
      // larger than the EEPROM is refused, since its tail would be out of reach.
      ssize_t got = ::pread(eepromFd_, eeprom_.data(), eeprom_.size(), 0);
      if (got < 0) error_ = "cannot read the EEPROM file " + options_.eepromPath;
      else if (::fstat(eepromFd_, &file) == 0 && static_cast<uint64_t>(file.st_size) > eeprom_.size())
        error_ = "the EEPROM file " + options_.eepromPath + " is larger than the bridge's EEPROM (" +
                 std::to_string(eeprom_.size()) + " bytes)";
    }
  } else if (options_.productId != 0x2280 && eeprom_.size() == kUsbEepromSize) {
    // Only a board without a file gets an ID block made from its options; a file's contents are
    // taken as they are.
    UsbIdBlockWrite(&eeprom_, 1, 3, options_.serial, "ZAV3000/2", "ZAV3000/2");
  }
}

UsbBoardModel::~UsbBoardModel() {
  // Comes first because it completes the pending transfers and joins the link thread, which works
  // on this object's members.
  Disconnect();
  if (eepromFd_ >= 0) ::close(eepromFd_);
}

// Can turn false later on, since a failed write to the EEPROM file sets error_ too. *error is left
// untouched on success, and error may be null.
bool UsbBoardModel::Ready(std::string* error) const {
  if (!error_.empty() && error) *error = error_;
  return error_.empty();
}

std::vector<uint8_t> UsbBoardModel::DeviceDescriptor() const {
  std::vector<uint8_t> d{18, 1};
  Put16(&d, 0x0200);
  d.insert(d.end(), {0xFF, 0xFF, 0xFF, 64});
  Put16(&d, options_.vendorId);
  Put16(&d, options_.productId);
  Put16(&d, 0x0100);
  // String indexes 1, 2 and 3 must match the cases in StringDescriptorLocked; the last 1 is the
  // number of configurations.
  d.insert(d.end(), {1, 2, 3, 1});
  return d;
}

std::vector<uint8_t> UsbBoardModel::ConfigurationDescriptor() const {
  // Bytes 2 and 3 are the total length, filled in at the end. Each endpoint adds 7 bytes to the
  // two 9-byte headers, so eight of them give 9 + 9 + 56 = 74.
  std::vector<uint8_t> d{9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  // The 8 is the endpoint count and has to agree with the number of addresses in kUsbEndpoints.
  d.insert(d.end(), {9, 4, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0});
  for (uint8_t address : kUsbEndpoints) {
    d.insert(d.end(), {7, 5, address, 2});
    Put16(&d, kUsbPacketSize);
    d.push_back(0);
  }
  uint16_t total = static_cast<uint16_t>(d.size());
  std::memcpy(d.data() + 2, &total, 2);
  return d;
}

std::vector<uint8_t> UsbBoardModel::StringDescriptor(uint8_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  return StringDescriptorLocked(index);
}

std::string UsbBoardModel::Serial() {
  std::lock_guard<std::mutex> guard(lock_);
  return SerialLocked();
}

// The EEPROM's ID block wins over the configured serial, so a host that rewrites the block changes
// what string 3 reports.
std::string UsbBoardModel::SerialLocked() const {
  std::string serial = UsbIdBlockSerial(eeprom_);
  return serial.empty() ? options_.serial : serial;
}

std::vector<uint8_t> UsbBoardModel::StringDescriptorLocked(uint8_t index) const {
  std::string text;
  switch (index) {
    // Index 0 is the language list, here the single entry 0x0409, US English.
    case 0: return {4, 3, 0x09, 0x04};
    case 1: text = "Zav"; break;
    case 2: text = "Zav USB board"; break;
    case 3: text = SerialLocked(); break;
    case 4: text = options_.protocol == 3380 ? "DepInf=UsbPlx" : "Bridge=NET2282"; break;
    // An empty result is what Control turns into a stall.
    default: return {};
  }
  // Two header bytes plus two per character: "Zav" gives 2 + 2 x 3 = 8. The length is a single
  // byte, so text beyond 126 characters would not fit.
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) Put16(&d, static_cast<uint8_t>(c));
  return d;
}

// Answers on the caller's thread. An IN answer is cut to setup.length, so data must have room for
// that many bytes and *transferred tells how many were written.
UsbResult UsbBoardModel::Control(const UsbSetup& setup, uint8_t* data, uint32_t* transferred, uint32_t timeoutMs) {
  *transferred = 0;
  std::unique_lock<std::mutex> guard(lock_);
  if (!connected_) return UsbResult::Gone;
  bool in = setup.requestType & 0x80;
  auto answer = [&](const std::vector<uint8_t>& bytes) {
    uint32_t n = std::min<uint32_t>(setup.length, static_cast<uint32_t>(bytes.size()));
    if (n) std::memcpy(data, bytes.data(), n);
    *transferred = n;
    return UsbResult::Ok;
  };
  // Bits 5 and 6 hold the request type: 0x40 is a vendor request, 0 a standard one. Class
  // requests, 0x20, end in a stall further down.
  uint8_t kind = setup.requestType & 0x60;
  if (kind == 0x40) {  // vendor requests are the board's own
    if (options_.fault == UsbFault::Silent) {
      // The wait releases lock_, so Disconnect can get in and end it early. The condition tests
      // connected_ because changed_ is also signalled for queued messages.
      changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return !connected_; });
      return connected_ ? UsbResult::NoAnswer : UsbResult::Gone;
    }
    if (options_.fault == UsbFault::Stall) return UsbResult::Stall;
    // Counted after the fault checks, so requests that were met with silence or a fault's stall do
    // not show in VendorRequestCount. Unknown requests do.
    ++vendorCounts_[setup.request];
    if (in && setup.request == kStartExchange && HasCpu()) {
      // Whatever the board queued for the PC's earlier exchange is void now.
      ++epoch_;
      // Clearing the queues covers what has arrived; the new epoch covers what is still on the
      // link. If epoch_ goes from 4 to 5, a message tagged 4 is dropped in SendToHost. Transfers
      // already pending stay and take the new exchange's messages.
      for (uint8_t address : {kCtrlIn, kDataIn}) {
        endpoints_[address].messages.clear();
        endpoints_[address].consumed = 0;
      }
      wire::Writer restart(usblink::kRestart);
      restart.U32(epoch_);
      std::vector<uint8_t> message = restart.Finish();
      UsbResult result = answer({0, 0, 0, 0});
      // The send may block on the link, while LinkLoop needs lock_ to take in what the process
      // sends. Holding it here could leave both sides waiting for each other.
      guard.unlock();
      ToBoard(message);
      return result;
    }
    if (!in) {
      if (setup.request != kHostVersions || setup.length < kHostVersionsMin || setup.length > kHostVersionsMax ||
          setup.length % 4) {
        return UsbResult::Stall;
      }
      hostVersion_.assign(data, data + setup.length);
      *transferred = setup.length;
      return UsbResult::Ok;
    }
    switch (setup.request) {
      case 1: case 2: case 3: case 4: case 6: return answer({0, 0, 0, 0});
      // Inverted: the first byte is 0 when the board is ready and 1 when it is not.
      case 5: return answer({static_cast<uint8_t>(ready_ ? 0 : 1), 0, 0, 0});
      case 7: {
        // The process's own text counts once it has arrived. Before that, and again after
        // Disconnect has cleared it, the configured text stands in.
        const std::string& id = HasCpu() && !idText_.empty() ? idText_ : options_.idText;
        std::vector<uint8_t> text(id.begin(), id.end());
        text.push_back(0);
        return answer(text);
      }
      default: return UsbResult::Stall;
    }
  }
  if (kind != 0) return UsbResult::Stall;
  switch (setup.request) {
    case 0:  // GET_STATUS
      return in ? answer({0, 0}) : UsbResult::Stall;
    case 1:  // CLEAR_FEATURE (endpoint halt)
      // Recipient 2 is an endpoint. The count test keeps operator[] from adding an entry for an
      // unknown address; such a request succeeds without effect.
      if ((setup.requestType & 0x1F) == 2 && endpoints_.count(static_cast<uint8_t>(setup.index))) {
        endpoints_[static_cast<uint8_t>(setup.index)].halted = false;
      }
      return UsbResult::Ok;
    case 3:  // SET_FEATURE
      return UsbResult::Ok;
    case 6: {  // GET_DESCRIPTOR
      uint8_t type = setup.value >> 8;
      uint8_t index = setup.value & 0xFF;
      if (type == 1) return answer(DeviceDescriptor());
      if (type == 2 && index == 0) return answer(ConfigurationDescriptor());
      if (type == 3) {
        auto bytes = StringDescriptorLocked(index);
        return bytes.empty() ? UsbResult::Stall : answer(bytes);
      }
      return UsbResult::Stall;
    }
    case 8:  // GET_CONFIGURATION
      return answer({configuration_});
    case 9:  // SET_CONFIGURATION
      // Only values 0 and 1 exist. After 0, Submit stalls transfers just as it does before the
      // first configuration.
      if (setup.value > 1) return UsbResult::Stall;
      configuration_ = static_cast<uint8_t>(setup.value);
      configured_ = setup.value == 1;
      return UsbResult::Ok;
    case 10:  // GET_INTERFACE
      return answer({0});
    default:
      return UsbResult::Stall;
  }
}

// The callback runs without lock_ and after Disconnect, so it finds the transfers already
// completed.
void UsbBoardModel::OnDropOff(std::function<void(int32_t returnMs)> dropOff) {
  std::lock_guard<std::mutex> guard(lock_);
  dropOff_ = std::move(dropOff);
}

// Returns 0 for an unknown endpoint, and done is then never run. Otherwise the result is the id
// for Cancel, but done may already have run on this thread before Submit returns.
uint64_t UsbBoardModel::Submit(uint8_t address, uint8_t* buffer, uint32_t length, kernel::UsbCompletion done) {
  std::vector<Done> finished;
  bool forward = false;  // the transfer goes on to the board process, from its own buffer
  uint64_t id;
  bool dropping = false;
  std::function<void(int32_t)> dropOff;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = endpoints_.find(address);
    if (it == endpoints_.end()) return 0;
    Endpoint& endpoint = it->second;
    id = nextId_++;
    // The bridge channels are exempt from the stall, silence and drop faults below: those strike
    // the board behind the bridge, whose registers keep answering.
    bool bridge = address == 0x0D || address == 0x0E || address == 0x8D || address == 0x8E;
    if (!connected_) {
      finished.push_back({std::move(done), {UsbResult::Gone, 0}});
    } else if (!configured_ || endpoint.halted || (options_.fault == UsbFault::Stall && !bridge)) {
      // The halt outlasts this transfer. It takes CLEAR_FEATURE, ResetPipe, ResetPort or
      // Disconnect to lift it.
      endpoint.halted = true;
      finished.push_back({std::move(done), {UsbResult::Stall, 0}});
    } else if (options_.fault == UsbFault::Silent && !bridge) {
      endpoint.pending.push_back({id, buffer, length, std::move(done)});  // until cancelled or unplugged
    } else if (options_.dropAfterBytes && !bridge && dataBytes_ + length > options_.dropAfterBytes) {
      // Gone in the middle of this transfer: it ends with the device.
      endpoint.pending.push_back({id, buffer, length, std::move(done)});
      // The requested length decides, for IN transfers too. With a limit of 1000 and 900 bytes
      // counted, a transfer of 200 trips the fault and one of 100 does not. Queued as pending, it
      // is completed as Gone by the Disconnect below.
      dropping = true;
      dropOff = dropOff_;
    } else if (address & 0x80) {
      endpoint.pending.push_back({id, buffer, length, std::move(done)});
      // A message may already be waiting, in which case the transfer completes within this call.
      MatchLocked(endpoint, &finished);
    } else {
      if (!bridge) dataBytes_ += length;
      if (bridge) {
        BridgeRequestLocked(address, buffer, length);
        // A read has queued its answer on the paired IN endpoint, 0x0D | 0x80 = 0x8D, where the
        // host's transfer may already be waiting.
        MatchLocked(endpoints_[address | 0x80], &finished);
      } else if (HasCpu() && (address == kCtrlOut || address == kDataOut)) {
        forward = true;
      } else {
        // Copied, because the buffer goes back to the caller with the completion below.
        endpoint.messages.emplace_back(buffer, buffer + length);
        changed_.notify_all();
      }
      finished.push_back({std::move(done), {UsbResult::Ok, length}});
    }
  }
  if (forward) {
    // Sent from the transfer's buffer, which stays the caller's until the transfer completes below.
    wire::Writer message(usblink::kFromHost);
    message.U32(address).BytesAsTail(buffer, length);
    ToBoard(message);
  }
  // Runs without lock_, since a completion may well submit the next transfer.
  for (auto& entry : finished) entry.first(entry.second.first, entry.second.second);
  if (dropping) {
    // Pending transfers end before the bus is told, so none is left when the board is taken off.
    Disconnect();
    if (dropOff) dropOff(options_.returnMs);
  }
  return id;
}

// Pairs the oldest transfer with the oldest message. A transfer never spans two messages, but a
// message may span transfers: 700 bytes read with 512-byte transfers give 512, then 188. An empty
// message completes a transfer with 0 bytes.
void UsbBoardModel::MatchLocked(Endpoint& endpoint, std::vector<Done>* done) {
  while (!endpoint.pending.empty() && !endpoint.messages.empty()) {
    Pending transfer = std::move(endpoint.pending.front());
    endpoint.pending.pop_front();
    auto& message = endpoint.messages.front();
    uint32_t available = static_cast<uint32_t>(message.size() - endpoint.consumed);
    uint32_t n = std::min(available, transfer.length);
    if (n) std::memcpy(transfer.buffer, message.data() + endpoint.consumed, n);
    endpoint.consumed += n;
    if (endpoint.consumed == message.size()) {
      endpoint.messages.pop_front();
      // consumed belongs to the front message only, so it restarts with the next one.
      endpoint.consumed = 0;
    }
    dataBytes_ += n;
    done->push_back({std::move(transfer.done), {UsbResult::Ok, n}});
  }
}

// Whoever takes a transfer out of pending under lock_ runs its completion, so it runs once even
// when data and a cancel race. An id that is no longer pending is ignored.
void UsbBoardModel::Cancel(uint64_t id) {
  kernel::UsbCompletion done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [address, endpoint] : endpoints_) {
      auto it = std::find_if(endpoint.pending.begin(), endpoint.pending.end(), [&](auto& p) { return p.id == id; });
      if (it != endpoint.pending.end()) {
        done = std::move(it->done);
        endpoint.pending.erase(it);
        break;
      }
    }
  }
  if (done) done(UsbResult::Cancelled, 0);
}

bool UsbBoardModel::ResetPipe(uint8_t address) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = endpoints_.find(address);
  if (it == endpoints_.end() || !connected_) return false;
  // Lifts the halt only; pending transfers and queued messages stay as they are.
  it->second.halted = false;
  return true;
}

bool UsbBoardModel::ResetPort() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!connected_) return false;
  // The port reset keeps the configuration and the queues, and no transfer is completed by it.
  for (auto& [address, endpoint] : endpoints_) endpoint.halted = false;
  return true;
}

// May be called again at any time; a second call finds nothing pending. The EEPROM, RAM and loaded
// image survive, so a later Connect goes on with the same image.
void UsbBoardModel::Disconnect() {
  std::vector<kernel::UsbCompletion> gone;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Cleared first and under lock_, so a Submit that follows ends as Gone and adds nothing to
    // pending behind the sweep below.
    connected_ = false;
    configured_ = false;
    configuration_ = 0;
    for (auto& [address, endpoint] : endpoints_) {
      for (auto& p : endpoint.pending) gone.push_back(std::move(p.done));
      endpoint.pending.clear();
      endpoint.messages.clear();
      endpoint.consumed = 0;
      endpoint.halted = false;
    }
    idText_.clear();
    changed_.notify_all();
  }
  // Called without lock_: it joins the link thread, which may be waiting for lock_ in SendToHost.
  StopBoard();
  for (auto& done : gone) done(UsbResult::Gone, 0);
}

void UsbBoardModel::Connect() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    connected_ = true;
    // The drop fault counts afresh for each stay on the bus.
    dataBytes_ = 0;
  }
  if (HasCpu()) StartBoard();
}

// False for an IN or unknown endpoint and on timeout. With a processor on the board, Submit sends
// control and data messages to the process, so they never show up here.
bool UsbBoardModel::ReceiveFromHost(uint8_t address, std::vector<uint8_t>* message, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  auto it = endpoints_.find(address);
  if (it == endpoints_.end() || (address & 0x80)) return false;
  Endpoint& endpoint = it->second;
  if (!changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return !endpoint.messages.empty(); })) {
    return false;
  }
  *message = std::move(endpoint.messages.front());
  endpoint.messages.pop_front();
  return true;
}

// A null epoch skips the check, for callers outside any exchange. Without a connection the bytes
// are dropped.
void UsbBoardModel::SendToHost(uint8_t address, std::vector<uint8_t> bytes, const uint32_t* epoch) {
  std::vector<Done> finished;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Checked with the queue held: a restart between the check and the queueing
    // would let the earlier exchange's message through.
    if (epoch && *epoch != epoch_) return;  // meant for an exchange the PC has restarted since
    // The tests run left to right, so sent_ counts only messages for the endpoint being replaced
    // that have passed the epoch check.
    if (HasCpu() && (address == kCtrlIn || address == kDataIn) && address == options_.replaceEndpoint &&
        ++sent_[address] == options_.replaceIndex) {
      bytes = options_.replaceBytes;  // the fault: these bytes go in place of the board's
    }
    auto it = endpoints_.find(address);
    if (it != endpoints_.end() && (address & 0x80) && connected_) {
      it->second.messages.push_back(std::move(bytes));
      // A silent board keeps its messages queued, where QueuedToHost still sees them, and
      // completes no transfer.
      if (options_.fault != UsbFault::Silent) MatchLocked(it->second, &finished);
    }
  }
  for (auto& entry : finished) entry.first(entry.second.first, entry.second.second);
}

size_t UsbBoardModel::QueuedToHost(uint8_t endpoint) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = endpoints_.find(endpoint);
  // A partly read message still counts as one.
  return it == endpoints_.end() ? 0 : it->second.messages.size();
}

void UsbBoardModel::SetReady(bool ready) {
  std::lock_guard<std::mutex> guard(lock_);
  ready_ = ready;
}

void UsbBoardModel::SetFault(UsbFault fault) {
  std::lock_guard<std::mutex> guard(lock_);
  // Transfers parked by a silent board are not completed here; they wait for the next match, a
  // cancel or a disconnect.
  options_.fault = fault;
}

uint32_t UsbBoardModel::VendorRequestCount(uint8_t request) {
  std::lock_guard<std::mutex> guard(lock_);
  return vendorCounts_[request];
}

std::vector<uint8_t> UsbBoardModel::HostVersion() {
  std::lock_guard<std::mutex> guard(lock_);
  return hostVersion_;
}

std::vector<uint8_t> UsbBoardModel::Eeprom() {
  std::lock_guard<std::mutex> guard(lock_);
  return eeprom_;
}

// ---- the board process ----

pid_t UsbBoardModel::BoardProcess() {
  std::lock_guard<std::mutex> guard(boardLock_);
  return boardPid_;
}

bool UsbBoardModel::RunsLoader() {
  std::lock_guard<std::mutex> guard(lock_);
  // imageLoaded_ is set when the process asks to re-enumerate, so the loader runs until the first
  // such request.
  return HasCpu() && options_.loader && !imageLoaded_;
}

void UsbBoardModel::ToBoard(const std::vector<uint8_t>& message) {
  // Keeps messages from mixing on the link, and keeps linkFd_ open during a send: LinkLoop
  // withdraws it under this lock before closing it.
  std::lock_guard<std::mutex> guard(sendLock_);
  if (linkFd_ >= 0) wire::SendAll(linkFd_, message);  // a board that is gone just misses it
}

void UsbBoardModel::ToBoard(wire::Writer& message) {
  std::lock_guard<std::mutex> guard(sendLock_);
  if (linkFd_ >= 0) wire::SendMessage(linkFd_, message);
}

// Gives up quietly when the image file or the process cannot be made. The board then stays on the
// bus with only its bridge answering.
void UsbBoardModel::StartBoard() {
  std::unique_lock<std::mutex> guard(boardLock_);
  if (boardPid_ > 0) return;  // running
  // The thread of a process that ended (or asked to leave the bus) finishes first.
  while (linkThread_.joinable()) {
    // boardLock_ must be free during the join because the ending thread takes it in its clean-up.
    // Another start can slip in meanwhile, which is why the loop and the test of boardPid_ are
    // repeated.
    std::thread finished = std::move(linkThread_);
    guard.unlock();
    finished.join();
    guard.lock();
  }
  if (boardPid_ > 0) return;
  std::vector<uint8_t> image;
  bool loader;
  uint32_t epoch;
  {
    std::lock_guard<std::mutex> state(lock_);
    // Tested with boardLock_ held. A Disconnect that comes later waits for that lock in StopBoard
    // and then stops the process started here.
    if (!connected_) return;
    image = image_;
    loader = options_.loader && !imageLoaded_;
    epoch = epoch_;
  }
  int imageFd = MemoryFile("zav-usb-image", image.data(), image.size());
  if (imageFd < 0) return;
  std::string program = options_.boardProgram.empty() ? BoardProgram("TROVIX_USB_BOARD_PROGRAM", "zavusbboard")
                                                      : options_.boardProgram;
  // The process expects the link as descriptor 3 and the image as 4, so imageFd must stay the
  // first descriptor passed along. The current epoch goes with it, as messages tagged otherwise
  // would be dropped.
  std::vector<std::string> args = {program, "--link", "3", "--image", "4", "--mode", loader ? "loader" : "zavl",
                                   "--epoch", std::to_string(epoch),
                                   "--drop-ms", std::to_string(options_.reenumDropMs),
                                   "--return-ms", std::to_string(options_.reenumReturnMs),
                                   "--piece", std::to_string(options_.dataInPiece)};
  int link = -1;
  pid_t pid = StartBoardProcess(std::move(args), {imageFd}, &link);
  ::close(imageFd);
  if (pid < 0) return;
  boardPid_ = pid;
  {
    std::lock_guard<std::mutex> send(sendLock_);
    linkFd_ = link;
  }
  // The thread gets its own copies of link and pid, as the members may belong to a newer process
  // by the time it ends.
  linkThread_ = std::thread([this, link, pid] { LinkLoop(link, pid); });
}

void UsbBoardModel::StopBoard() {
  std::unique_lock<std::mutex> guard(boardLock_);
  // Only the link thread reaps the process, so the pid is still ours to kill.
  if (boardPid_ > 0) ::kill(boardPid_, SIGKILL);
  boardPid_ = -1;
  {
    std::lock_guard<std::mutex> send(sendLock_);
    // Shutting down wakes the thread blocked in ReceiveMessage. The closing is left to that
    // thread, so the descriptor number cannot be reused under it.
    if (linkFd_ >= 0) ::shutdown(linkFd_, SHUT_RDWR);
  }
  // The link thread itself (a board leaving the bus) ends on its own; the next
  // start or stop joins it.
  if (linkThread_.joinable() && linkThread_.get_id() == std::this_thread::get_id()) return;
  // Moved out and joined without boardLock_, which the link thread needs to finish.
  std::thread thread = std::move(linkThread_);
  guard.unlock();
  if (thread.joinable()) thread.join();
}

// Serves the board process. Its death leaves the board's bridge on the bus
// with a silent board behind it; devhost goes on.
void UsbBoardModel::LinkLoop(int fd, pid_t pid) {
  RunAsHardware();
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  while (wire::ReceiveMessage(fd, &type, &payload)) {
    wire::Reader reader(payload.data(), payload.size());
    if (type == usblink::kToHost) {
      uint32_t epoch = reader.U32();
      uint32_t endpoint = reader.U32();
      std::vector<uint8_t> bytes = reader.Bytes();
      // Compared at full width before the cast below, so 0x185 is not mistaken for 0x85.
      if (!reader.ok() || (endpoint != kCtrlIn && endpoint != kDataIn)) break;
      SendToHost(static_cast<uint8_t>(endpoint), std::move(bytes), &epoch);
    } else if (type == usblink::kIdText) {
      std::string text = reader.Text();
      if (!reader.ok() || text.size() > 100) break;
      std::lock_guard<std::mutex> guard(lock_);
      idText_ = text;
    } else if (type == usblink::kReenumerate) {
      uint32_t returnMs = reader.U32();
      std::vector<uint8_t> image = reader.Bytes();
      if (!reader.ok()) break;
      std::function<void(int32_t)> dropOff;
      {
        std::lock_guard<std::mutex> guard(lock_);
        // An empty image keeps the current one, yet imageLoaded_ is set either way, so the next
        // start leaves loader mode. Both must be stored before dropOff leads to a new start.
        if (!image.empty()) image_ = std::move(image);
        imageLoaded_ = true;
        dropOff = dropOff_;
      }
      // This runs on the link thread, so StopBoard returns without joining it. The process is
      // reaped at the end of this function.
      Disconnect();
      // The cap of ten minutes also keeps the value positive: 0xFFFFFFFF would otherwise become
      // -1, which means never to return.
      if (dropOff) dropOff(static_cast<int32_t>(std::min<uint32_t>(returnMs, 600000)));
      break;
    } else {
      break;  // a board that speaks nonsense is cut off
    }
  }
  {
    std::lock_guard<std::mutex> guard(boardLock_);
    // Compared first, since a new start may have stored its own pid and link already. The pid is
    // withdrawn before waitpid frees it, so StopBoard cannot signal a process that reuses the
    // number.
    if (boardPid_ == pid) boardPid_ = -1;
    std::lock_guard<std::mutex> send(sendLock_);
    if (linkFd_ == fd) linkFd_ = -1;
  }
  ::close(fd);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// ---- bridge channels ----

void UsbBoardModel::BridgeRequestLocked(uint8_t address, const uint8_t* d, uint32_t length) {
  // Channel 0x0D reaches the configuration spaces, 0x0E the PCI side. Reads queue a four-byte
  // answer that the caller matches to a transfer; writes queue none.
  bool cfg = address == 0x0D;
  std::vector<uint8_t> answer;
  auto reply = [&](uint32_t value) {
    answer.resize(4);
    std::memcpy(answer.data(), &value, 4);
    endpoints_[address | 0x80].messages.push_back(answer);
  };
  if (options_.protocol == 3380) {
    // The length is tested before d is read, so a short request is never read past its end. In
    // d[0] the top two bits are 3 for a read and 1 for a write, bits 4 and 5 the space, and the
    // low four the byte enables: 0x4F writes all lanes of space 0.
    if (cfg && length == 4 && (d[0] & 0xC0) == 0xC0) {
      reply(CfgReadLocked((d[0] >> 4) & 3, Get16(d + 2)));
    } else if (cfg && length == 8 && (d[0] & 0xC0) == 0x40) {
      CfgWriteLocked((d[0] >> 4) & 3, Get16(d + 2), Get32(d + 4), d[0] & 0xF);
    } else if (!cfg && length == 8 && (d[0] & 0xC0) == 0xC0 && d[3] == 1) {
      reply(PciReadLocked((d[0] >> 4) & 3, Get32(d + 4)));
    } else if (!cfg && length == 12 && (d[0] & 0xC0) == 0x40 && d[3] == 1) {
      PciWriteLocked((d[0] >> 4) & 3, Get32(d + 4), Get32(d + 8), d[0] & 0xF);
    }
    return;  // anything else is not a request of this bridge: no answer
  }
  // This protocol has no direction bits: 6 bytes are a read and 10 a write. On the PCI channel the
  // space sits in bits 6 and 7, not 4 and 5, so 0x4F there means space 1 with all lanes.
  if (cfg && length == 6) {
    reply(CfgReadLocked((d[0] >> 4) & 3, Get16(d + 2)));
  } else if (cfg && length == 10) {
    CfgWriteLocked((d[0] >> 4) & 3, Get16(d + 2), Get32(d + 6), d[0] & 0xF);
  } else if (!cfg && length == 6) {
    reply(PciReadLocked(d[0] >> 6, Get32(d + 2)));
  } else if (!cfg && length == 10) {
    PciWriteLocked(d[0] >> 6, Get32(d + 2), Get32(d + 6), d[0] & 0xF);
  }
}

uint32_t UsbBoardModel::CfgReadLocked(unsigned space, uint32_t address) {
  // The two-bit field can also hold 3, which no space answers to: it reads as all ones, and writes
  // to it are ignored.
  if (space > 2) return 0xFFFFFFFF;
  bool busy = options_.fault == UsbFault::BusyEeprom;
  if (options_.protocol == 2282 && space == 1 && address == 4) return control2282_ | (busy ? k2282Busy : 0);
  if (options_.protocol == 3380 && space == 0) {
    if (address == k3380Control) return control3380_ | (busy ? k3380Busy : 0);
    if (address == k3380Data) return data3380_;
    if (address == k3380High) return high3380_;
  }
  if (space == 2) {  // RAM: byte-addressed
    uint32_t value = 0;
    for (unsigned lane = 0; lane < 4; ++lane) {
      // One map entry per byte, so an unaligned read needs no special case. Bytes never written
      // read as 0.
      auto it = registers_[2].find(address + lane);
      value |= (it == registers_[2].end() ? 0u : it->second & 0xFF) << 8 * lane;
    }
    return value;
  }
  auto it = registers_[space].find(address & ~3u);
  return it == registers_[space].end() ? 0 : it->second;
}

void UsbBoardModel::CfgWriteLocked(unsigned space, uint32_t address, uint32_t value, unsigned enables) {
  if (space > 2) return;
  if (options_.protocol == 2282 && space == 1 && address == 4) {
    // The write itself runs the EEPROM step, so the enabled lanes are merged first and the step
    // sees the whole register.
    Eeprom2282Locked(Merge(control2282_, value, enables));
    return;
  }
  if (options_.protocol == 3380 && space == 0) {
    if (address == k3380Control) return Eeprom3380Locked(Merge(control3380_, value, enables));
    if (address == k3380Data) {
      data3380_ = Merge(data3380_, value, enables);
      return;
    }
    if (address == k3380High) {
      // Only 8 bits are kept; they become bits 16 to 23 of the EEPROM address.
      high3380_ = Merge(high3380_, value, enables) & 0xFF;
      return;
    }
  }
  if (space == 2) {
    for (unsigned lane = 0; lane < 4; ++lane) {
      if (enables & (1u << lane)) registers_[2][address + lane] = (value >> 8 * lane) & 0xFF;
    }
    return;
  }
  uint32_t& word = registers_[space][address & ~3u];
  word = Merge(word, value, enables);
}

uint32_t UsbBoardModel::PciReadLocked(unsigned space, uint32_t address) {
  if (space == 0) {
    // Addresses wrap around the RAM: with 16 MiB, 0x01000004 reaches offset 4. ramSize has to be a
    // nonzero multiple of 4 for the four bytes to fit at the end.
    uint32_t at = (address & ~3u) % options_.ramSize;
    return Get32(ram_.data() + at);
  }
  if (space > 2) return 0xFFFFFFFF;
  auto it = pciRegisters_[space - 1].find(address & ~3u);
  // Words never written read as all ones in space 2 and as 0 in space 1.
  return it == pciRegisters_[space - 1].end() ? (space == 2 ? 0xFFFFFFFF : 0) : it->second;
}

void UsbBoardModel::PciWriteLocked(unsigned space, uint32_t address, uint32_t value, unsigned enables) {
  if (space == 0) {
    uint32_t at = (address & ~3u) % options_.ramSize;
    uint32_t word = Merge(Get32(ram_.data() + at), value, enables);
    std::memcpy(ram_.data() + at, &word, 4);
    return;
  }
  if (space > 2) return;
  uint32_t& word = pciRegisters_[space - 1][address & ~3u];
  word = Merge(word, value, enables);
}

void UsbBoardModel::EepromStoreLocked(uint32_t address, const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) eeprom_[(address + i) % eeprom_.size()] = bytes[i];
  if (eepromFd_ < 0) return;
  uint32_t at = address % eeprom_.size();
  // The file write is split where the EEPROM wraps. For 4 bytes at 0x7FFE of a 0x8000-byte EEPROM,
  // n is 2 and the other 2 go to offset 0. count must not exceed the EEPROM's size.
  uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(eeprom_.size()) - at);
  if (::pwrite(eepromFd_, eeprom_.data() + at, n, at) < 0 ||
      (n < count && ::pwrite(eepromFd_, eeprom_.data(), count - n, 0) < 0)) {
    // The copy in memory keeps the new bytes, but Ready reports false from here on.
    error_ = "cannot write the EEPROM file";
  }
}

// A serial EEPROM on the bridge's byte port: chip select frames a command
// (0x03 read, 0x02 write after 0x06 write enable, 0x05 status), the address
// follows high byte first, two bytes wide.
void UsbBoardModel::Eeprom2282Locked(uint32_t value) {
  if (options_.fault == UsbFault::BusyEeprom) {
    control2282_ = value & ~(k2282Send | k2282Receive);
    return;  // nothing moves while busy
  }
  bool select = value & k2282Select;
  if (!select) {
    // A write takes effect only when the chip is deselected, and needs at least one byte after the
    // command and address. Bytes 02 01 20 AA BB store AA at 0x0120 and BB at 0x0121.
    if (spi_.selected && spi_.bytes.size() > 3 && spi_.bytes[0] == 0x02 && spi_.writeEnabled) {
      uint32_t address = spi_.bytes[1] << 8 | spi_.bytes[2];
      EepromStoreLocked(address, spi_.bytes.data() + 3, static_cast<uint32_t>(spi_.bytes.size() - 3));
      // Every write needs its own 0x06 frame before it.
      spi_.writeEnabled = false;
    } else if (spi_.selected && spi_.bytes.size() == 1 && spi_.bytes[0] == 0x06) {
      spi_.writeEnabled = true;
    }
    spi_.selected = false;
    spi_.bytes.clear();
    // The byte received last stays readable after the chip is deselected.
    control2282_ = value & 0xFF00;
    return;
  }
  spi_.selected = true;
  uint32_t result = value & ~(k2282Send | k2282Receive);
  if (value & k2282Send) {
    spi_.bytes.push_back(static_cast<uint8_t>(value));
    // The address is complete with the third byte. Each receive then moves readAt on, so one frame
    // can read any length, wrapping at the end.
    if (spi_.bytes.size() == 3 && spi_.bytes[0] == 0x03) spi_.readAt = spi_.bytes[1] << 8 | spi_.bytes[2];
  } else if (value & k2282Receive) {
    uint8_t byte = 0xFF;
    if (!spi_.bytes.empty() && spi_.bytes[0] == 0x03 && spi_.bytes.size() >= 3) {
      byte = eeprom_[spi_.readAt++ % eeprom_.size()];
    } else if (!spi_.bytes.empty() && spi_.bytes[0] == 0x05) {
      byte = spi_.writeEnabled ? 0x02 : 0x00;  // never in a write cycle: writes finish at once
    }
    result = (result & ~0xFF00u) | static_cast<uint32_t>(byte) << 8;
  }
  control2282_ = result;
}

// The USB3380's EEPROM controller runs whole commands on dwords.
void UsbBoardModel::Eeprom3380Locked(uint32_t value) {
  if (options_.fault == UsbFault::BusyEeprom) {
    control3380_ = value;
    return;
  }
  unsigned command = (value >> 13) & 7;
  // Bit 20 serves as bit 13 of the dword index. For value 0x00106001 the command is 3, the index
  // 0x2001 and the address 0x8004 when the high address is 0.
  uint32_t index = (value & 0x1FFF) | ((value >> 20) & 1) << 13;
  uint32_t address = (index << 2) | high3380_ << 16;
  uint32_t status = writeEnabled3380_ ? 0x02 : 0x00;
  // Clears the status byte, so only a read-status command leaves one there.
  control3380_ = value & ~(0xFFu << 24);
  switch (command) {
    case 3:  // read
      data3380_ = 0;
      // Puts the lowest address in the low byte, the order in which the write command's memcpy
      // lays bytes out on a little-endian host.
      for (unsigned i = 0; i < 4; ++i) data3380_ |= static_cast<uint32_t>(eeprom_[(address + i) % eeprom_.size()]) << 8 * i;
      break;
    case 2:  // write
      // Without a preceding write enable the command is ignored, and the enable is used up by one
      // dword.
      if (writeEnabled3380_) {
        uint8_t bytes[4];
        std::memcpy(bytes, &data3380_, 4);
        EepromStoreLocked(address, bytes, 4);
        writeEnabled3380_ = false;
      }
      break;
    case 5:  // read status
      control3380_ |= status << 24;
      break;
    case 6:  // write enable
      writeEnabled3380_ = true;
      break;
    default:
      break;
  }
}

}  // namespace trovix::sim
