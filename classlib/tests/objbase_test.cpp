/*
 * Checks raising, error handlers and allocation in the base classes. A raise goes to the current
 * TErrBase: the default one throws the exception, while a RecordingHandler notes text and code and
 * lets the raise return. Handlers nest by scope, the innermost being current. Failures are
 * therefore often tried both ways, first caught and then recorded. CLASSLIB_LEGACY selects the
 * expectations on message ownership, text length and virtual method layout that differ between the
 * two builds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "classlib/lists.h"
#include "classlib/objbase.h"
#include "recording_handler.h"

namespace {

// The shift needs a size_t of 64 bits.
const size_t kHuge = size_t(1) << 62;  // no heap can give this

TEST(ObjBase, RaisedListExceptionIsCaughtAsBaseWithTextAndNoCode) {
  try {
    GException<TListPVoid>().RaiseMessage("list broke");
    FAIL() << "the default handler returned";
  } catch (const TXBase& x) {
    EXPECT_STREQ(x.Message(), "list broke");
    EXPECT_EQ(x.Code(), 0u);
    // The exception keeps its full type when it is thrown, so handlers for the specific list type
    // work as well as those for the base.
    EXPECT_NE(dynamic_cast<const GException<TListPVoid>*>(&x), nullptr);
  }
}

TEST(ObjBase, RaisedCodeCarriesTheDefaultMessage) {
  try {
    TXBase().RaiseCode(5);
    FAIL();
  } catch (const TXBase& x) {
    EXPECT_EQ(x.Code(), 5u);
    EXPECT_STREQ(x.Message(), "no message specified");
  }
}

TEST(ObjBase, FormattedRaiseBuildsTheText) {
  try {
    // The second dash in the expected text is the minus sign of the number.
    GException<TStringsConst>().RaiseFormat("%s - %d", "index out of range", -1);
    FAIL();
  } catch (const GException<TStringsConst>& x) {
    EXPECT_STREQ(x.Message(), "index out of range - -1");
  }
}

TEST(ObjBase, ResizingToZeroRaisesNothing) {
  TObjBase object;
  RecordingHandler handler;
  void* block = object.Alloc(16);
  ASSERT_NE(block, nullptr);
  // The result is ignored on purpose: a null answer to size 0 is not a failure and must not be
  // reported as out of memory.
  object.Realloc(block, 0);  // may free and answer null
  EXPECT_EQ(handler.raised, 0);
  EXPECT_FALSE(handler.TestAndClear());
}

TEST(ObjBase, TestAndClearAnswersOnce) {
  RecordingHandler handler;
  TXBase().RaiseCode(1);
  EXPECT_TRUE(handler.TestAndClear());
  EXPECT_FALSE(handler.TestAndClear());
}

// Each handler puts back the one that was current when it was made. That works because scopes
// destroy them in reverse order; destroying an outer handler first would break the chain.
TEST(ObjBase, DestroyingAHandlerRestoresThePreviousOne) {
  TErrBase* before = TErrBase::Current();
  {
    RecordingHandler outer;
    EXPECT_EQ(TErrBase::Current(), &outer);
    {
      RecordingHandler inner;
      EXPECT_EQ(TErrBase::Current(), &inner);
    }
    EXPECT_EQ(TErrBase::Current(), &outer);
  }
  EXPECT_EQ(TErrBase::Current(), before);
}

// Each allocator runs twice: first it must throw with its own text, then, with a handler
// recording, answer null and leave the flag pending. Callers must therefore check for null even
// though the default is to throw.
TEST(ObjBase, AllocationFailuresThrowWithTheirText) {
  TObjBase object;
  struct Case {
    const char* name;
    void* (*call)(TObjBase&);
    const char* message;
  } cases[] = {
    {"Alloc", [](TObjBase& o) { return o.Alloc(kHuge); }, "out of memory"},
    {"Realloc", [](TObjBase& o) { return o.Realloc(nullptr, kHuge); }, "out of memory"},
#ifndef CLASSLIB_LEGACY
    {"AllocCritical", [](TObjBase& o) { return o.AllocCritical(kHuge); }, "out of critical memory"},
    {"ReallocCritical", [](TObjBase& o) { return o.ReallocCritical(nullptr, kHuge); }, "out of critical memory"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call(object);
      ADD_FAILURE() << "no exception";
    } catch (const GException<void*>& x) {
      EXPECT_STREQ(x.Message(), c.message);
      EXPECT_EQ(x.Code(), 0u);
    }
    RecordingHandler handler;
    EXPECT_EQ(c.call(object), nullptr);
    EXPECT_TRUE(handler.TestAndClear());
    EXPECT_EQ(handler.message, c.message);
  }
}

// Every raising operation returns to its caller under a handler that records.
TEST(ObjBase, EveryRaiseReturnsUnderARecordingHandler) {
  struct Case {
    const char* name;
    void (*raise)();
    const char* message;
    uint32_t code;
  } cases[] = {
    {"RaiseMessage", [] { TXBase().RaiseMessage("text"); }, "text", 0},
    {"RaiseFormat", [] { TXBase().RaiseFormat("%s %d", "n", 7); }, "n 7", 0},
    {"RaiseCode", [] { TXBase().RaiseCode(0xE2000015); }, "no message specified", 0xE2000015},
    {"Raise", [] { TXBase(9).Raise(); }, "no message specified", 9},
    {"GException", [] { GException<TListString>().RaiseMessage("g"); }, "g", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandler handler;
    // The raised object is a temporary that is gone once this returns, so the checks read what the
    // handler kept.
    c.raise();
    EXPECT_TRUE(handler.TestAndClear());
    EXPECT_EQ(handler.message, c.message);
    EXPECT_EQ(handler.code, c.code);
  }
}

TEST(ObjBase, RaisedTextIsCopiedFromTheCallersBuffer) {
  char buffer[32];
  std::strcpy(buffer, "first text");
  try {
    TXBase().RaiseMessage(buffer);
    FAIL();
  } catch (const TXBase& x) {
    // Overwritten while the exception is still alive, which shows whether it holds a copy or the
    // caller's pointer.
    std::strcpy(buffer, "overwritten");
#ifdef CLASSLIB_LEGACY
    EXPECT_STREQ(x.Message(), "overwritten");  // the older revision keeps the pointer
#else
    EXPECT_STREQ(x.Message(), "first text");
#endif
  }
}

TEST(ObjBase, CopyingAnOwnedMessage) {
  // Needed so that the raise returns and the original can be copied afterwards.
  RecordingHandler handler;
  TXBase* original = new TXBase();
  original->RaiseFormat("%s", "owned text");
  ASSERT_TRUE(original->OwnsMessage());
  TXBase copy(*original);
#ifdef CLASSLIB_LEGACY
  // Moved: the copy owns the text, the source keeps a static one.
  EXPECT_TRUE(copy.OwnsMessage());
  EXPECT_FALSE(original->OwnsMessage());
  EXPECT_STREQ(original->Message(), "no message specified");
  delete original;
  EXPECT_STREQ(copy.Message(), "owned text");
#else
  // Two separate buffers: with a shared one, both destructors would free the same text.
  EXPECT_NE(copy.Message(), original->Message());
  // Deleted before the copy is read, so a copy that still relied on the original's text would be
  // caught.
  delete original;
  EXPECT_STREQ(copy.Message(), "owned text");
#endif
}

#ifdef CLASSLIB_LEGACY
// In this build a formatted text of 400 characters arrives with its first 255, so callers should
// put the important part at the front.
TEST(ObjBase, FormattedRaiseIsCutTo255Characters) {
  std::string longText(400, 'x');
  try {
    TXBase().RaiseFormat("%s", longText.c_str());
    FAIL();
  } catch (const TXBase& x) {
    EXPECT_EQ(std::strlen(x.Message()), 255u);
  }
}
#else
// Compared with the whole text, so neither a length limit nor a lost tail goes unnoticed.
TEST(ObjBase, FormattedRaiseKeepsLongTexts) {
  std::string longText(400, 'x');
  try {
    TXBase().RaiseFormat("%s", longText.c_str());
    FAIL();
  } catch (const TXBase& x) {
    EXPECT_EQ(x.Message(), longText);
  }
}
#endif

// Guards the order of virtual methods, on which separately built code that calls through the table
// depends. A derived class continues where its base ends: the base fills slots up to 6, so Handle,
// Throw and Grow each start at 7 in their own class. Without the two critical allocators they move
// down to 5. Adding or reordering a virtual method in a base shifts the later slots. Error and
// ErrorIndex also swap their order between the builds.
TEST(ObjBase, VirtualSlotOrder) {
  struct Case {
    const char* name;
    int slot;
    int expected;
  } cases[] = {
    {"Hook1", VirtualSlot(&TObjBase::Hook1), 1},
    {"Hook2", VirtualSlot(&TObjBase::Hook2), 2},
    {"Alloc", VirtualSlot(&TObjBase::Alloc), 3},
    {"Realloc", VirtualSlot(&TObjBase::Realloc), 4},
#ifndef CLASSLIB_LEGACY
    {"AllocCritical", VirtualSlot(&TObjBase::AllocCritical), 5},
    {"ReallocCritical", VirtualSlot(&TObjBase::ReallocCritical), 6},
    {"TErrBase::Handle", VirtualSlot(&TErrBase::Handle), 7},
    {"TXBase::Throw", VirtualSlot(&TXBase::Throw), 7},
    {"TXBase::Raise", VirtualSlot(&TXBase::Raise), 8},
    {"TListPVoid::Grow", VirtualSlot(&TListPVoid::Grow), 7},
    {"TListPVoid::Error", VirtualSlot(&TListPVoid::Error), 10},
    {"TListPVoid::ErrorIndex", VirtualSlot(&TListPVoid::ErrorIndex), 11},
    {"GListBaseObject::Lock", VirtualSlot(&GListBaseObject<TObjBase>::Lock), 12},
    {"TStringsConst::Count", VirtualSlot(&TStringsConst::Count), 7},
    {"TStringsConst::ErrorIndex", VirtualSlot(&TStringsConst::ErrorIndex), 13},
    {"TListString::Find", VirtualSlot(&TListString::Find), 14},
    {"TListString::NewItem", VirtualSlot(&TListString::NewItem), 17},
#else
    {"TErrBase::Handle", VirtualSlot(&TErrBase::Handle), 5},
    {"TListPVoid::Grow", VirtualSlot(&TListPVoid::Grow), 5},
    {"TListPVoid::ErrorIndex", VirtualSlot(&TListPVoid::ErrorIndex), 8},
    {"TListPVoid::Error", VirtualSlot(&TListPVoid::Error), 9},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(c.slot, c.expected) << c.name;
}

}  // namespace
