// Close hooks at library shutdown run outside the handle table, so a hook may
// wait for a thread that still uses the table (ending a disk session waits for
// its thread, whose pipe calls look their handle up).
#include <gtest/gtest.h>

#include <testsupport/system_root.h>

#include <atomic>
#include <thread>

#include "zavio32_internal.h"

namespace zavio32 {
namespace {

TEST(CloseHooks, AHookMayWaitForAThreadThatUsesTheHandleTable) {
  trovix::test::ScopedSystemRoot root;
  HandleTableCreate();
  TClientHandle* handle = HandleListAdd(nullptr, kOpenControl, nullptr, 0);
  std::atomic<int> found{0};
  handle->SetClosure(&found, [](void* context, TCxtHandle* hooked) {
    std::thread user([context, hooked] {
      try {
        THandleUse use = HandleListFind(hooked);
        static_cast<std::atomic<int>*>(context)->store(1);
      } catch (const TXBase&) {
        static_cast<std::atomic<int>*>(context)->store(-1);  // the table stayed locked until its wait ran out
      }
    });
    user.join();
  });
  HandlesRunCloseHooks();
  EXPECT_EQ(found.load(), 1);
  // A hook runs once.
  EXPECT_EQ(handle->ClosureGet().function, nullptr);
  found = 0;
  HandlesRunCloseHooks();
  EXPECT_EQ(found.load(), 0);
  HandleListRemove(handle);
  EXPECT_TRUE(HandleTableEmpty());
}

}  // namespace
}  // namespace zavio32
