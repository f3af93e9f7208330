/*
 * Checks the pointer list, the object list and the string list with attached objects: growth,
 * order, duplicates, ownership and failures. Without a handler a failure throws; a
 * RecordingHandler makes it return, so that the answer, the pending flag and the unchanged list
 * can be examined. Ownership is measured with Tracked, whose destructor counts into an int of the
 * test. The lists live in inner blocks so that the count can be read after their destructors have
 * run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "classlib/lists.h"
#include "recording_handler.h"

namespace {

// Small numbers serve as items and sort by value. They point at nothing, so they suit only lists
// that do not follow or delete their items.
void* P(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Takes a plain function pointer, so the calls must be lambdas without captures. The message is
// copied into the result before the exception is destroyed.
std::string Raised(void (*call)()) {
  try {
    call();
  } catch (const TXBase& x) {
    return x.Message();
  }
  return "(nothing raised)";
}

// Counts notifications and deletions of its items.
struct Tracked : TObjBase {
  // The counter is held by address and must outlive the item.
  explicit Tracked(int* deaths) : deaths(deaths) {}
  ~Tracked() override { ++*deaths; }
  int* deaths;
};

struct TrackedList : GListBaseObject<Tracked> {
  using GListBaseObject<Tracked>::GListBaseObject;
  // Records the code, then passes the call on so that the base class still does its part. Once
  // this class's destructor has run, virtual calls from the base destructors no longer reach this
  // override, so codes cannot show deletions made there.
  void Notify(void* item, int code) override {
    codes.push_back(code);
    GListBaseObject<Tracked>::Notify(item, code);
  }
  std::vector<int> codes;
};

TEST(ListPVoid, CapacityGrowsBy16UpTo128ThenBy128) {
  TListPVoid list;
  std::vector<int32_t> seen;
  for (uintptr_t i = 1; i <= 300; ++i) {
    list.Add(P(i));
    if (seen.empty() || seen.back() != list.Capacity()) seen.push_back(list.Capacity());
  }
  // Item 129 takes the capacity from 128 to 256, and item 257 takes it to 384, which holds all
  // 300.
  EXPECT_EQ(seen, (std::vector<int32_t>{16, 32, 48, 64, 80, 96, 112, 128, 256, 384}));
  EXPECT_EQ(list.Count(), 300);
}

TEST(ListPVoid, UniqueListRejectsDuplicate) {
  TListPVoid list(TListPVoid::kUnique);
  list.Add(P(7));
  try {
    list.Add(P(7));
    ADD_FAILURE();
  } catch (const GException<TListPVoid>& x) {
    EXPECT_STREQ(x.Message(), "duplicate item found");
  }
  // The rejected item was not stored before the raise.
  EXPECT_EQ(list.Count(), 1);
  RecordingHandler handler;
  EXPECT_EQ(list.Add(P(7)), -1);
  EXPECT_EQ(handler.message, "duplicate item found");
  EXPECT_FALSE(handler.TestAndClear());  // Add clears the flag it answers with -1
  EXPECT_EQ(list.Count(), 1);
}

// The list holds 1 2 2 2 3. Looking for 2 must give index 1, the first of the equal items, not
// just one that a binary search happens to hit. For 4, which is absent, the index is 5, the place
// where it would be inserted.
TEST(ListPVoid, SortedFindAnswersLowestEqualOrInsertionPoint) {
  TListPVoid list(TListPVoid::kSorted);
  for (uintptr_t v : {3, 2, 1, 2, 2}) list.Add(P(v));
  for (int32_t i = 0; i < list.Count(); ++i)
    EXPECT_EQ(list.Get(i), P(std::vector<uintptr_t>{1, 2, 2, 2, 3}[i]));
  struct Case {
    uintptr_t item;
    bool found;
    int32_t index;
  } cases[] = {{2, true, 1}, {4, false, 5}, {0, false, 0}, {1, true, 0}, {3, true, 4}};
  for (const Case& c : cases) {
    // Preset to a value Find should not give, which shows that the index is written on a miss too.
    int32_t index = -1;
    EXPECT_EQ(list.Find(P(c.item), &index), c.found) << c.item;
    EXPECT_EQ(index, c.index) << c.item;
  }
}

TEST(ListPVoid, SortedUniqueListKeepsOrderAndRejects) {
  TListPVoid list(TListPVoid::kSorted | TListPVoid::kUnique);
  for (uintptr_t v : {5, 1, 3}) list.Add(P(v));
  EXPECT_EQ(list.IndexOf(P(3)), 1);
  RecordingHandler handler;
  EXPECT_EQ(list.Add(P(3)), -1);
  EXPECT_EQ(list.Count(), 3);
}

// Last on an empty list asks for index 0 - 1 = -1. Move and Exchange on an empty sorted list
// complain about the sorting although index 0 is invalid as well, so the sorted check comes first.
// InsertItem at 1 fails because an empty list accepts position 0 alone.
TEST(ListPVoid, ErrorMessages) {
  struct Case {
    const char* name;
    void (*call)();
    const char* message;
  } cases[] = {
    {"SetCount", [] { TListPVoid().SetCount(0x8000000); }, "could not set the list count to 134217728"},
    {"SetCapacity", [] { TListPVoid().SetCapacity(-1); }, "could not set the list capacity to -1"},
    {"First", [] { TListPVoid().First(); }, "invalid list index 0"},
    {"Last", [] { TListPVoid().Last(); }, "invalid list index -1"},
    {"InsertItem", [] { TListPVoid().InsertItem(1, P(1)); }, "invalid insertion index - 1"},
    {"Move sorted", [] { TListPVoid(TListPVoid::kSorted).Move(0, 0); }, "Could not move items - the list is sorted"},
    {"Exchange sorted", [] { TListPVoid(TListPVoid::kSorted).Exchange(0, 0); },
     "Could not exchange items - the list is sorted"},
    {"Insert sorted", [] { TListPVoid(TListPVoid::kSorted).Insert(0, P(1)); },
     "Could not insert items - the list is sorted"},
    {"Delete", [] { TListPVoid().Delete(3); }, "invalid list index 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(Raised(c.call), c.message) << c.name;
}

// Under a handler that records, each operation answers its failure value and
// leaves the list as it was.
TEST(ListPVoid, FailuresUnderARecordingHandler) {
  RecordingHandler handler;
  TListPVoid list;
  list.Add(P(1));
  list.Add(P(2));
  EXPECT_EQ(list.Get(5), nullptr);
  EXPECT_FALSE(handler.TestAndClear());  // index failures never stay pending
  EXPECT_EQ(handler.message, "invalid list index 5");
  list.Delete(-1);
  EXPECT_FALSE(handler.TestAndClear());
  // A range that runs past the end is refused as a whole; the count is still 2 below.
  list.DeleteRange(1, 5);
  EXPECT_FALSE(handler.TestAndClear());
  // From here on the failures stay pending. Each TestAndClear also resets the flag, so that the
  // next check cannot pass on an earlier failure.
  list.SetCount(-1);
  EXPECT_TRUE(handler.TestAndClear());
  list.InsertItem(9, P(3));
  EXPECT_TRUE(handler.TestAndClear());
  list.Exchange(0, 4);
  EXPECT_TRUE(handler.TestAndClear());
  list.Move(0, 4);
  EXPECT_TRUE(handler.TestAndClear());
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Get(0), P(1));
  EXPECT_EQ(list.Get(1), P(2));
  TListPVoid sorted(TListPVoid::kSorted);
  sorted.Insert(0, P(1));
  EXPECT_TRUE(handler.TestAndClear());
  EXPECT_EQ(sorted.Count(), 0);
}

TEST(ListPVoid, EditingOperations) {
  TListPVoid list;
  for (uintptr_t v : {1, 2, 3, 4, 5}) list.Add(P(v));
  list.Move(0, 3);  // 2 3 4 1 5
  list.Exchange(0, 4);  // 5 3 4 1 2
  EXPECT_EQ(list.Remove(P(4)), 2);  // 5 3 1 2
  EXPECT_EQ(list.Remove(P(9)), -1);
  // Null is a valid item; Pack is what removes nulls, keeping the order of the others.
  list.Insert(1, nullptr);  // 5 0 3 1 2
  list.Insert(0, nullptr);  // 0 5 0 3 1 2
  list.Pack();              // 5 3 1 2
  list.DeleteRange(1, 2);   // 5 2
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Get(0), P(5));
  EXPECT_EQ(list.Get(1), P(2));
  // Raising the count fills the new places with null.
  list.SetCount(4);
  EXPECT_EQ(list.Get(3), nullptr);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  // Clear gives up the storage too, not just the items.
  EXPECT_EQ(list.Capacity(), 0);
}

TEST(ListPVoid, SetSortedSortsWithTheCompareFunction) {
  TListPVoid list(0, [](const void* a, const void* b) {
    return -TListPVoid::DefaultCompare(a, b);  // descending
  });
  for (uintptr_t v : {2, 9, 4}) list.Add(P(v));
  // Sorts with the list's own compare function and also marks the list as sorted, so Insert, Move
  // and Exchange are refused from then on.
  list.Sort();
  EXPECT_TRUE(list.IsSorted());
  EXPECT_EQ(list.Get(0), P(9));
  EXPECT_EQ(list.Get(2), P(2));
}

TEST(GListBaseObject, DeleteOwnsExtractDoesNot) {
  int deaths = 0;
  {
    TrackedList list(TListPVoid::kOwnsItems);
    Tracked* a = new Tracked(&deaths);
    Tracked* b = new Tracked(&deaths);
    Tracked* c = new Tracked(&deaths);
    list.Add(a);
    list.Add(b);
    list.Add(c);
    list.Delete(0);
    EXPECT_EQ(deaths, 1);
    // Extract hands the item back to the caller, who must delete it, as the test does below.
    EXPECT_EQ(list.Extract(b), b);
    EXPECT_EQ(deaths, 1);
    // Three additions give 0, the deletion gives 2 and the extraction 1.
    EXPECT_EQ(list.codes, (std::vector<int>{0, 0, 0, 2, 1}));
    delete b;
    EXPECT_EQ(deaths, 2);
  }
  EXPECT_EQ(deaths, 3);  // the list's destructor deleted c
}

TEST(GListBaseObject, ListWithoutOwnershipKeepsItems) {
  int deaths = 0;
  // Lives on the stack and outside the list's block, so a list that deleted it would be destroying
  // an object it was not given.
  Tracked item(&deaths);
  {
    GListBaseObject<Tracked> list;
    list.Add(&item);
    list.Delete(0);
  }
  EXPECT_EQ(deaths, 0);
}

TEST(ListString, CopyingListKeepsItsOwnTexts) {
  TListString list(TListString::kCopiesStrings);
  char buffer[16];
  std::strcpy(buffer, "alpha");
  list.Add(buffer);
  std::strcpy(buffer, "beta");
  EXPECT_STREQ(list.String(0), "alpha");
  TListString sharing(0);
  // Without the copy flag the list stores the caller's pointer, so the text must stay alive as
  // long as the item, and later changes to it show through.
  sharing.Add(buffer);
  std::strcpy(buffer, "gamma");
  EXPECT_STREQ(sharing.String(0), "gamma");
}

TEST(ListString, StringsChecksItsIndex) {
  TListString list;
  list.Add("a");
  try {
    list.Strings(-1);
    ADD_FAILURE();
  } catch (const GException<TStringsConst>& x) {
    EXPECT_STREQ(x.Message(), "index out of range - -1");
  }
  RecordingHandler handler;
  EXPECT_EQ(list.Strings(1), nullptr);
  EXPECT_FALSE(handler.TestAndClear());
  EXPECT_STREQ(list.Strings(0), "a");
}

TEST(ListString, SortedFindAndIndexOf) {
  TListString list(TListString::kSorted | TListString::kCopiesStrings);
  for (const char* t : {"pear", "apple", "fig", "Zebra"}) list.Add(t);
  std::vector<std::string> order;
  for (int32_t i = 0; i < list.Count(); ++i) order.push_back(list.String(i));
  // Order goes by character code, which puts the capital Z before the small letters. "grape" falls
  // between "fig" and "pear", hence index 3 below.
  EXPECT_EQ(order, (std::vector<std::string>{"Zebra", "apple", "fig", "pear"}));
  EXPECT_EQ(list.IndexOf("fig"), 2);
  EXPECT_EQ(list.IndexOf("Fig"), -1);  // case matters
  int32_t index = -1;
  EXPECT_FALSE(list.Find("grape", &index));
  EXPECT_EQ(index, 3);
  EXPECT_TRUE(list.Contains("pear"));
}

// An owning list takes over the object as soon as it is passed in, even if the call fails, so the
// caller must not delete it afterwards. Five objects are made: one dies by replacement, one as a
// duplicate, one at a bad index, one with Delete and the last with the list.
TEST(ListString, OwnedObjectsAreDeletedWithTheirItems) {
  int deaths = 0;
  {
    TListString list(TListString::kOwnsObjects | TListString::kUnique);
    list.AddObject("one", new Tracked(&deaths));
    list.AddObject("two", new Tracked(&deaths));
    list.SetObject(0, new Tracked(&deaths));  // replaces and deletes the former
    EXPECT_EQ(deaths, 1);
    RecordingHandler handler;
    EXPECT_EQ(list.AddObject("one", new Tracked(&deaths)), -1);  // duplicate: object deleted
    EXPECT_EQ(deaths, 2);
    list.SetObject(7, new Tracked(&deaths));  // bad index: object deleted
    EXPECT_EQ(deaths, 3);
    list.Delete(1);
    EXPECT_EQ(deaths, 4);
    EXPECT_NE(list.Object(0), nullptr);
  }
  EXPECT_EQ(deaths, 5);
}

TEST(ListString, ListThatKeepsItemsOrObjectsDoesNotDelete) {
  int deaths = 0;
  Tracked object(&deaths);
  {
    TListString list;
    list.AddObject("x", &object);
    // The same object hangs on two items; an owning list would delete it twice.
    list.InsertObject(0, "y", &object);
    EXPECT_EQ(list.Object(0), &object);
    list.Clear();
  }
  EXPECT_EQ(deaths, 0);
}

TEST(ListString, InsertIntoSortedListFails) {
  TListString list(TListString::kSorted);
  try {
    list.Insert(0, "a");
    ADD_FAILURE();
  } catch (const GException<TListPVoid>& x) {
    EXPECT_STREQ(x.Message(), "Could not insert items - the list is sorted");
  }
  EXPECT_EQ(list.Count(), 0);
}

TEST(ListHndObject, NamedObjectsAreSortedAndOwned) {
  int deaths = 0;
  {
    TListHndObject list(0x40002);
    // Added in reverse order, so "a" at index 0 shows that the list sorts by name on insertion.
    list.AddObject("b", new Tracked(&deaths));
    list.AddObject("a", new Tracked(&deaths));
    EXPECT_STREQ(list.String(0), "a");
    EXPECT_EQ(list.IndexOf("b"), 1);
  }
  EXPECT_EQ(deaths, 2);
}

}  // namespace
