// Threads, their per-thread state, APCs and thread-local storage.
#include "kernel_internal.h"
#include "scheduling_internal.h"

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

namespace trovix::platform::core {

void AbandonOwnedMutexes(ThreadState& thread);

namespace {

thread_local ThreadState* t_state = nullptr;
pthread_key_t g_exitKey;
pthread_once_t g_exitKeyOnce = PTHREAD_ONCE_INIT;

std::unordered_map<DWORD, ThreadState*>& Threads() {  // guarded by WaitLock
  static auto* threads = new std::unordered_map<DWORD, ThreadState*>;
  return *threads;
}

void FinishThread(ThreadState* state, DWORD exitCode);

void OnThreadExit(void* value) {
  auto* state = static_cast<ThreadState*>(value);
  if (state->phase == 0) {
    FinishThread(state, STILL_ACTIVE);
    state->phase = 1;
    // Libraries' detach code may still call in during this round of key
    // destructors; free the state on the next round.
    pthread_setspecific(g_exitKey, state);
    return;
  }
  t_state = nullptr;
  delete state;
}

void MakeExitKey() { pthread_key_create(&g_exitKey, OnThreadExit); }

ThreadState* NewThreadState(std::shared_ptr<ThreadObject> object) {
  pthread_once(&g_exitKeyOnce, MakeExitKey);
  auto* state = new ThreadState;
  state->tid = static_cast<DWORD>(syscall(SYS_gettid));
  state->object = object ? std::move(object) : std::make_shared<ThreadObject>(state->tid);
  state->object->set_tid(state->tid);
  t_state = state;
  pthread_setspecific(g_exitKey, state);
  std::lock_guard lock(WaitLock());
  Threads()[state->tid] = state;
  return state;
}

// Thread detach notices, abandoned mutexes, then the handle becomes signalled.
void FinishThread(ThreadState* state, DWORD exitCode) {
  NotifyThreadDetach();
  AbandonOwnedMutexes(*state);
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  std::lock_guard lock(WaitLock());
  if (exitCode != STILL_ACTIVE || state->object->exitCode_ == STILL_ACTIVE) {
    state->object->exitCode_ = exitCode == STILL_ACTIVE ? 0 : exitCode;
  }
  state->object->finished_ = true;
  dropped.swap(state->apcs);
  Threads().erase(state->tid);
  state->object->WakeWaiters();
}

struct ThreadStart {
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
  std::shared_ptr<ThreadObject> object;
  std::mutex mutex;
  std::condition_variable started;  // the id is known
  bool idKnown = false;
  int creatorPriority = THREAD_PRIORITY_NORMAL;
};

}  // namespace

ThreadState* CurrentThreadIfAny() { return t_state; }

std::unordered_map<DWORD, int> PlatformThreadPriorities() {
  std::unordered_map<DWORD, int> priorities;
  std::lock_guard lock(WaitLock());
  for (auto& [tid, state] : Threads()) priorities[tid] = state->object->priority_;
  return priorities;
}

ThreadState& CurrentThread() {
  if (t_state) return *t_state;
  ThreadState* state = NewThreadState(nullptr);
  NotifyThreadAttach();
  return *state;
}

namespace {

void* ThreadMain(void* argument) {
  std::shared_ptr<ThreadStart> start(*static_cast<std::shared_ptr<ThreadStart>*>(argument));
  delete static_cast<std::shared_ptr<ThreadStart>*>(argument);
  std::shared_ptr<ThreadObject> object = start->object;
  ThreadState* state = NewThreadState(object);
  // Before its id is handed out, so a priority set at once is not overwritten.
  TakeOwnPriorityClass(state->tid, start->creatorPriority);
  {
    std::unique_lock lock(start->mutex);
    start->idKnown = true;
    start->started.notify_all();
  }
  {
    // A thread made suspended waits here for ResumeThread.
    std::unique_lock lock(WaitLock());
    while (object->suspendCount_ > 0) {
      uint32_t snapshot = state->wakeWord.load();
      lock.unlock();
      FutexWait(&state->wakeWord, snapshot, INFINITE);
      lock.lock();
    }
  }
  LPTHREAD_START_ROUTINE routine = start->routine;
  LPVOID parameter = start->parameter;
  start.reset();

  NotifyThreadAttach();
  DWORD exitCode = 0;
  try {
    exitCode = routine(parameter);
  } catch (abi::__forced_unwind&) {
    throw;  // ExitThread unwinds through here
  } catch (...) {
    // A thread routine must not let an exception escape; end the thread with a
    // failure code instead of taking the process down, and say so.
    std::fprintf(stderr, "thread %u ended by an unhandled exception\n", static_cast<unsigned>(state->tid));
    exitCode = ERROR_GEN_FAILURE;
  }
  FinishThread(state, exitCode);
  state->phase = 1;
  return nullptr;
}

}  // namespace

}  // namespace trovix::platform::core

using namespace trovix::platform;
using namespace trovix::platform::core;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto start = std::make_shared<ThreadStart>();
  start->routine = lpStartAddress;
  start->parameter = lpParameter;
  start->object = std::make_shared<ThreadObject>(0);
  start->object->suspendCount_ = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
  if (ThreadState* creator = CurrentThreadIfAny()) {
    std::lock_guard lock(WaitLock());
    start->creatorPriority = creator->object->priority_;
  }
  std::shared_ptr<ThreadObject> object = start->object;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (dwStackSize) pthread_attr_setstacksize(&attributes, std::max<SIZE_T>(dwStackSize, PTHREAD_STACK_MIN));
  pthread_t thread;
  auto* argument = new std::shared_ptr<ThreadStart>(start);
  int error = pthread_create(&thread, &attributes, ThreadMain, argument);
  pthread_attr_destroy(&attributes);
  if (error) {
    delete argument;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The new thread learns its own id; wait for it so the id can be handed back.
  {
    std::unique_lock lock(start->mutex);
    start->started.wait(lock, [&] { return start->idKnown; });
  }
  if (lpThreadId) *lpThreadId = object->tid();
  return InsertHandle(object);
}

DWORD ResumeThread(HANDLE hThread) {
  auto object = LookupHandleAs<ThreadObject>(hThread);
  if (!object) return static_cast<DWORD>(-1);
  std::function<void()> resume;
  DWORD previous;
  {
    std::lock_guard lock(WaitLock());
    previous = object->suspendCount_;
    if (previous > 0 && --object->suspendCount_ == 0) {
      if (object->resumeAction_) {
        resume = std::move(object->resumeAction_);
        object->resumeAction_ = nullptr;
      } else if (auto it = Threads().find(object->tid()); it != Threads().end()) {
        WakeThread(*it->second);
      }
    }
  }
  if (resume) resume();
  return previous;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto object = LookupHandleAs<ThreadObject>(hThread);
  if (!object) return FALSE;
  if (!lpExitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(WaitLock());
  *lpExitCode = object->exitCode_;
  return TRUE;
}

void ExitThread(DWORD dwExitCode) {
  ThreadState& state = CurrentThread();
  FinishThread(&state, dwExitCode);
  state.phase = 1;
  pthread_exit(nullptr);
}

HANDLE GetCurrentThread(void) { return CurrentThreadPseudoHandle(); }

DWORD GetCurrentThreadId(void) { return CurrentThread().tid; }

DWORD GetThreadId(HANDLE Thread) {
  auto object = LookupHandleAs<ThreadObject>(Thread);
  return object ? object->tid() : 0;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  auto object = LookupHandleAs<ThreadObject>(hThread);
  if (!object) return FALSE;
  bool valid = (nPriority >= THREAD_PRIORITY_LOWEST && nPriority <= THREAD_PRIORITY_HIGHEST) ||
               nPriority == THREAD_PRIORITY_IDLE || nPriority == THREAD_PRIORITY_TIME_CRITICAL;
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto record = [&] {
    std::lock_guard lock(WaitLock());
    object->priority_ = nPriority;
  };
  {
    std::lock_guard lock(WaitLock());
    if (object->finished_) {  // nothing left to schedule
      object->priority_ = nPriority;
      return TRUE;
    }
  }
  // A thread handle of another process (its first thread) is that process's to set.
  if (!IsOwnThread(object->tid())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD error = SetOwnThreadPriority(object->tid(), nPriority, record);
  if (error == ERROR_INVALID_HANDLE) {  // ended meanwhile
    record();
    return TRUE;
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
  auto object = LookupHandleAs<ThreadObject>(hThread);
  if (!object) return THREAD_PRIORITY_ERROR_RETURN;
  int recorded;
  bool finished;
  {
    std::lock_guard lock(WaitLock());
    recorded = object->priority_;
    finished = object->finished_;
  }
  if (finished || !IsOwnThread(object->tid())) return recorded;
  return ThreadPriorityInForce(object->tid(), recorded);
}

namespace trovix::platform {

bool QueueApcToThread(DWORD threadId, std::function<void()> routine) {
  std::lock_guard lock(core::WaitLock());
  auto it = core::Threads().find(threadId);
  if (it == core::Threads().end()) return false;
  it->second->apcs.push_back(std::move(routine));
  core::WakeThread(*it->second);
  return true;
}

}  // namespace trovix::platform

DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
  auto object = LookupHandleAs<ThreadObject>(hThread);
  if (!object) return 0;
  if (!pfnAPC) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!QueueApcToThread(object->tid(), [pfnAPC, dwData] { pfnAPC(dwData); })) {
    SetLastError(ERROR_INVALID_HANDLE);  // the thread has ended
    return 0;
  }
  return 1;
}

// ---- thread-local storage: a slot's serial changes with every allocation, so a
// fresh slot reads as null in every thread without visiting them.

namespace {

constexpr DWORD kTlsSlots = 1088;
std::atomic<uint64_t> g_tlsSerial[kTlsSlots];  // 0 = free
std::atomic<uint64_t> g_nextTlsSerial{1};
std::mutex g_tlsLock;

}  // namespace

DWORD TlsAlloc(void) {
  std::lock_guard lock(g_tlsLock);
  for (DWORD index = 0; index < kTlsSlots; ++index) {
    if (g_tlsSerial[index].load() == 0) {
      g_tlsSerial[index].store(g_nextTlsSerial++);
      return index;
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD dwTlsIndex) {
  std::lock_guard lock(g_tlsLock);
  if (dwTlsIndex >= kTlsSlots || g_tlsSerial[dwTlsIndex].load() == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  g_tlsSerial[dwTlsIndex].store(0);
  return TRUE;
}

LPVOID TlsGetValue(DWORD dwTlsIndex) {
  uint64_t serial = dwTlsIndex < kTlsSlots ? g_tlsSerial[dwTlsIndex].load(std::memory_order_acquire) : 0;
  if (serial == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ThreadState& state = CurrentThread();
  SetLastError(ERROR_SUCCESS);
  if (dwTlsIndex >= state.tls.size() || state.tls[dwTlsIndex].first != serial) return nullptr;
  return state.tls[dwTlsIndex].second;
}

BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
  uint64_t serial = dwTlsIndex < kTlsSlots ? g_tlsSerial[dwTlsIndex].load(std::memory_order_acquire) : 0;
  if (serial == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ThreadState& state = CurrentThread();
  if (state.tls.size() <= dwTlsIndex) state.tls.resize(dwTlsIndex + 1, {0, nullptr});
  state.tls[dwTlsIndex] = {serial, lpTlsValue};
  return TRUE;
}

// ---- critical sections: a recursive mutex; the public fields mirror its state.

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  auto* mutex = new pthread_mutex_t;
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  lpCriticalSection->Impl = mutex;
  lpCriticalSection->LockCount = -1;
  lpCriticalSection->RecursionCount = 0;
  lpCriticalSection->OwningThread = nullptr;
  lpCriticalSection->SpinCount = 0;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
  InitializeCriticalSection(lpCriticalSection);
  lpCriticalSection->SpinCount = dwSpinCount;
  return TRUE;
}

namespace {

void NoteEntered(LPCRITICAL_SECTION section) {
  section->OwningThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(GetCurrentThreadId()));
  ++section->RecursionCount;
}

}  // namespace

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  __atomic_add_fetch(&lpCriticalSection->LockCount, 1, __ATOMIC_RELAXED);
  pthread_mutex_lock(static_cast<pthread_mutex_t*>(lpCriticalSection->Impl));
  NoteEntered(lpCriticalSection);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (pthread_mutex_trylock(static_cast<pthread_mutex_t*>(lpCriticalSection->Impl)) != 0) return FALSE;
  __atomic_add_fetch(&lpCriticalSection->LockCount, 1, __ATOMIC_RELAXED);
  NoteEntered(lpCriticalSection);
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (--lpCriticalSection->RecursionCount == 0) lpCriticalSection->OwningThread = nullptr;
  __atomic_sub_fetch(&lpCriticalSection->LockCount, 1, __ATOMIC_RELAXED);
  pthread_mutex_unlock(static_cast<pthread_mutex_t*>(lpCriticalSection->Impl));
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  auto* mutex = static_cast<pthread_mutex_t*>(lpCriticalSection->Impl);
  if (!mutex) return;
  pthread_mutex_destroy(mutex);
  delete mutex;
  lpCriticalSection->Impl = nullptr;
}

// ---- interlocked operations: full barriers, as on Windows.

LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}
LONGLONG InterlockedCompareExchange64(LONGLONG volatile* Destination, LONGLONG Exchange, LONGLONG Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}
