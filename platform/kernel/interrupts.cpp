// Framework interrupts: created by drivers for their devices' interrupt
// resources, connected while the device is in D0, and delivered on one kernel
// thread: the service routines of a vector under their locks, then the
// deferred routines that were queued, without locks.
#include <kernel/kernel_scheduling.h>
#include "wdf_objects.h"

#include <algorithm>
#include <atomic>
#include <deque>

namespace trovix::kernel {

namespace {

class InterruptController {
 public:
  static InterruptController& Instance() {
    static auto* controller = new InterruptController;  // its thread lives with the process
    return *controller;
  }

  void Connect(WdfInterruptObject* interrupt, bool connect) {
    std::unique_lock<std::mutex> guard(lock_);
    if (connect) {
      if (interrupt->connected) return;
      interrupt->connected = true;
      interrupt->order = ++order_;
      connected_.push_back(interrupt);
      return;
    }
    if (!interrupt->connected) return;
    interrupt->connected = false;
    connected_.erase(std::remove(connected_.begin(), connected_.end(), interrupt), connected_.end());
    // A deferred routine already queued still runs, as the framework flushes
    // them at a disconnect: a service routine may have claimed the interrupt
    // for other devices too, whose waits only that routine completes. A
    // routine of it that runs now finishes before the device goes on.
    idle_.wait(guard, [&] { return running_ != interrupt && !interrupt->dpcQueued; });
  }

  void Raise(const std::shared_ptr<BusDevice>& device) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto* interrupt : connected_) {
      if (interrupt->device && interrupt->device->bus == device) {
        if (std::find(vectors_.begin(), vectors_.end(), interrupt->vector) == vectors_.end()) {
          vectors_.push_back(interrupt->vector);
        }
      }
    }
    if (!vectors_.empty()) {
      Start();
      wake_.notify_one();
    }
  }

  bool QueueDpc(WdfInterruptObject* interrupt) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!interrupt->connected || interrupt->dpcQueued || !interrupt->config.EvtInterruptDpc) return false;
    interrupt->dpcQueued = true;
    dpcs_.push_back(interrupt);
    Start();
    wake_.notify_one();
    return true;
  }

 private:
  void Start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  }

  // Queues the vector again while a device holds its line asserted; called
  // with the lock held, which it leaves while it asks the lines.
  void Reraise(std::unique_lock<std::mutex>& guard, ULONG vector) {
    guard.unlock();
    const bool asserted = InterruptVectorAsserted(vector);
    guard.lock();
    if (asserted && std::find(vectors_.begin(), vectors_.end(), vector) == vectors_.end()) vectors_.push_back(vector);
  }

  void Loop() {
    trovix::kernel::RunAsKernel("interrupts");
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      wake_.wait(guard, [&] { return !vectors_.empty() || !dpcs_.empty(); });
      if (!vectors_.empty()) {
        ULONG vector = vectors_.front();
        vectors_.pop_front();
        std::vector<WdfInterruptObject*> candidates;
        for (auto* interrupt : connected_) {
          if (interrupt->vector == vector) candidates.push_back(interrupt);
        }
        std::sort(candidates.begin(), candidates.end(), [](auto* a, auto* b) { return a->order < b->order; });
        bool claimed = false;
        for (auto* interrupt : candidates) {
          if (!interrupt->connected) continue;
          running_ = interrupt;
          guard.unlock();
          {
            std::lock_guard<std::mutex> held(*interrupt->lock);
            claimed = interrupt->config.EvtInterruptIsr(interrupt, 0);
          }
          guard.lock();
          running_ = nullptr;
          idle_.notify_all();
          if (claimed) break;
        }
        // The routines after the one that claimed did not run: a device of
        // theirs whose line rose meanwhile still holds it, and would wait for
        // ever for a rise that never comes.
        if (claimed) Reraise(guard, vector);
        continue;
      }
      WdfInterruptObject* interrupt = dpcs_.front();
      dpcs_.pop_front();
      interrupt->dpcQueued = false;
      running_ = interrupt;
      guard.unlock();
      interrupt->config.EvtInterruptDpc(interrupt, reinterpret_cast<WDFOBJECT>(interrupt->device));
      guard.lock();
      running_ = nullptr;
      idle_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<WdfInterruptObject*> connected_;
  std::deque<ULONG> vectors_;
  std::deque<WdfInterruptObject*> dpcs_;
  WdfInterruptObject* running_ = nullptr;
  uint64_t order_ = 0;
  std::thread thread_;
};

}  // namespace

void WdmInterruptLineRaised(const std::shared_ptr<BusDevice>& device);  // the other driver model's interrupts

void InterruptLineRaised(const std::shared_ptr<BusDevice>& device) {
  InterruptController::Instance().Raise(device);
  WdmInterruptLineRaised(device);
}

void DeviceInterruptsConnect(WdfDeviceObject* device, bool connect) {
  std::vector<WdfInterruptObject*> interrupts;
  {
    std::lock_guard<std::mutex> guard(device->childLock);
    for (auto& child : device->children) {
      if (auto* interrupt = dynamic_cast<WdfInterruptObject*>(child.get())) interrupts.push_back(interrupt);
    }
  }
  for (auto* interrupt : interrupts) InterruptController::Instance().Connect(interrupt, connect);
}

}  // namespace trovix::kernel

NTSTATUS WdfInterruptCreate(WDFDEVICE device, const WDF_INTERRUPT_CONFIG* config,
                            const WDF_OBJECT_ATTRIBUTES* attributes, WDFINTERRUPT* interrupt) {
  if (!device || !config || !interrupt || !config->EvtInterruptIsr || !config->InterruptTranslated) {
    return STATUS_INVALID_PARAMETER;
  }
  auto object = std::make_unique<WdfInterruptObject>(attributes);
  object->device = device;
  object->config = *config;
  object->vector = config->InterruptTranslated->u.Interrupt.Vector;
  object->lock = config->SpinLock ? &config->SpinLock->lock : &object->ownLock;
  *interrupt = object.get();
  std::lock_guard<std::mutex> guard(device->childLock);
  device->children.push_back(std::move(object));
  return STATUS_SUCCESS;
}

BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT interrupt) {
  return interrupt && trovix::kernel::InterruptController::Instance().QueueDpc(interrupt) ? TRUE : FALSE;
}

BOOLEAN WdfInterruptSynchronize(WDFINTERRUPT interrupt, EVT_WDF_INTERRUPT_SYNCHRONIZE* callback, WDFCONTEXT context) {
  std::lock_guard<std::mutex> held(*interrupt->lock);
  return callback(interrupt, context);
}

void WdfInterruptAcquireLock(WDFINTERRUPT interrupt) { interrupt->lock->lock(); }
void WdfInterruptReleaseLock(WDFINTERRUPT interrupt) { interrupt->lock->unlock(); }
WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT interrupt) { return interrupt ? interrupt->device : nullptr; }
void KeMemoryBarrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }
