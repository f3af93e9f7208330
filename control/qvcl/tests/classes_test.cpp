/*
 * Exercises the non-visual helper classes with plain objects on the stack or heap, without an
 * application or window. The tests share no state; the common pattern is to set an object up,
 * drive it through its public calls and read back both the results and the handler counts.
 * Lifetime is the main thread running through them: the notifier, delegate and stream tests free
 * or replace objects in a deliberate order, so reordering those lines changes what is tested. The
 * buffer tests compare raw bytes as well as items, because the list edits the caller's memory in
 * place.
 */
#include <qvcl/QClasses.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

using namespace qvcl;

namespace {
// Handlers are bound to an instance through Method, which takes its address, so a Recorder has to
// outlive the object whose events it receives. The tests declare it first for that reason.
struct Recorder {
  int before = 0, after = 0;
  TComponent* freed = nullptr;
  void Before(TObject*) { ++before; }
  void After(TObject*) { ++after; }
  void Other(TObject*) {}
  void Freed(TObject*, TComponent* c) { freed = c; }
};
}  // namespace

TEST(TTimePeriod, ZeroIntervalAndAutoRestart) {
  TTimePeriod zero(0, tpm_StartAuto);
  EXPECT_TRUE(zero.ExpiredGet());
  EXPECT_TRUE(zero.ExpiredGet());

  Recorder rec;
  // A manual period counts as expired before it is started, so the first read already triggers the
  // automatic restart. The zero interval then expires at once and the second read restarts it
  // again.
  TTimePeriod p(0, tpm_StartManual);
  p.Options.Include(tpo_AutoRestart);
  p.OnBeforeRestart = Method<&Recorder::Before>(&rec);
  p.OnAfterRestart = Method<&Recorder::After>(&rec);
  EXPECT_TRUE(p.ExpiredGet());
  EXPECT_TRUE(p.ExpiredGet());
  EXPECT_EQ(rec.before, 2);  // each expiry found restarts the period
  EXPECT_EQ(rec.after, 2);

  TTimePeriod infinite(TTimePeriod::Infinite, tpm_StartAuto);
  EXPECT_FALSE(infinite.ExpiredGet());
  EXPECT_EQ(infinite.RemainingMsGet(), TTimePeriod::Infinite);
  // The limit caps the wait: infinite time remains, so 50 comes back.
  EXPECT_EQ(infinite.RemainingMsLimit(50), 50u);

  TTimePeriod manual(1000, tpm_StartManual);
  EXPECT_TRUE(manual.ExpiredGet());  // expired until started
  EXPECT_EQ(manual.RemainingMsGet(), 0u);
}

TEST(TTimePeriod, IntervalChangesAndExpiry) {
  TTimePeriod p(10000, tpm_StartAuto);
  EXPECT_FALSE(p.ExpiredGet());
  // Only a lower bound is checked, which leaves a second for a slow machine out of the 10000 ms.
  EXPECT_GT(p.RemainingMsGet(), 9000u);
  p.IntervalMsSet(20000);  // without a dynamic interval a change expires the running period
  EXPECT_TRUE(p.ExpiredGet());

  TTimePeriod d(10000, tpm_StartAuto);
  d.Options.Include(tpo_DynamicInterval);
  d.IntervalMsSet(20);
  EXPECT_FALSE(d.ExpiredGet());
  // Twice the new 20 ms interval, but far below the original 10000 ms, so only the new interval
  // can explain the expiry.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_TRUE(d.ExpiredGet());  // the running period uses the new interval
  d.ExpiredSet(false);
  EXPECT_FALSE(d.ExpiredGet());
  d.ExpiredSet(true);
  EXPECT_TRUE(d.ExpiredGet());
}

TEST(TStringsSort, OptionsTable) {
  struct Case {
    // An ampersand sorts before the letters, so "&Open" comes first unless it is stripped; then it
    // compares as "Open" and lands between "Nest" and "Paste". The stored text keeps its ampersand
    // either way.
    TStringsSortOptions options;
    std::vector<const char*> want;
  } cases[] = {
      {{sso_StripAmpersand}, {"Nest", "&Open", "Paste"}},
      {{}, {"&Open", "Nest", "Paste"}},
      {{sso_StripAmpersand, sso_Descending}, {"Paste", "&Open", "Nest"}},
      {{sso_CaseInsensitive}, {"&Open", "Nest", "Paste"}},
  };
  for (auto& c : cases) {
    TStringList list;
    for (const char* s : {"Paste", "&Open", "Nest"}) list.Add(s);
    TStringsSort sorter(&list);
    sorter.Options = c.options;
    sorter.Sort();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list.Strings(i), c.want[static_cast<std::size_t>(i)]);
  }
  TStringList mixed;
  for (const char* s : {"b", "A", "a", "B"}) mixed.Add(s);
  TStringsSort ci(&mixed);
  ci.Options = {sso_CaseInsensitive};
  ci.Sort();
  // "A" and "a" compare as equal, so their order among themselves is not fixed and only the letter
  // is checked.
  EXPECT_EQ(strcasecmp(mixed.Strings(0).c_str(), "a"), 0);
  EXPECT_EQ(strcasecmp(mixed.Strings(3).c_str(), "b"), 0);
}

TEST(TComponentFreeNotify, NilOnFreeClearsReferences) {
  auto* target = new TComponent(nullptr);
  auto* other = new TComponent(nullptr);
  TComponent* ref = target;
  TComponent* ref2 = target;
  TComponent* otherRef = other;
  Recorder rec;
  {
    TComponentFreeNotify notify(nullptr);
    notify.OnFreeNotify = Method<&Recorder::Freed>(&rec);
    // The notifier works on the variable itself, not on a copy of the pointer, so ref must stay
    // alive while it is registered.
    notify.NilOnFree(target, ref);
    notify.NilOnFree(target, ref);  // registered twice: one pair
    notify.NilOnFree(target, ref2);
    notify.NilOnFree(other, otherRef);
    notify.NilOnFreeUnlink(&otherRef);
    target->Free();
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(ref2, nullptr);
    // Only the address is compared here; the component is already gone.
    EXPECT_EQ(rec.freed, target);
    other->Free();
    EXPECT_EQ(otherRef, other);  // unlinked: left alone
  }
}

TEST(TComponentFreeNotify, WatcherFreedFirstLeavesTargetSafe) {
  auto* target = new TComponent(nullptr);
  TComponent* ref = target;
  auto* notify = new TComponentFreeNotify(nullptr);
  notify->NilOnFree(target, ref);
  notify->Free();
  target->Free();  // must not notify the freed watcher
  // With the watcher gone nobody clears ref, so it still holds the old address and must not be
  // dereferenced.
  EXPECT_EQ(ref, target);
}

TEST(TPersistentWithOwnerAndName, NamePathAndNotifyTarget) {
  struct Named : TPersistentWithOwnerAndName {
    using TPersistentWithOwnerAndName::TPersistentWithOwnerAndName;
    TComponent* removed = nullptr;
    void Notification(TComponent* c, TOperation op) override {
      if (op == opRemove) removed = c;
    }
  };
  TComponent owner(nullptr);
  owner.SetName("Form1");
  Named named(&owner);
  named.Name = "Item";
  // The owner's name and a dot are put in front only if the owner has a name; the unnamed owner
  // below yields just "X".
  EXPECT_EQ(named.GetNamePath(), "Form1.Item");
  TComponent unnamed(nullptr);
  Named inner(&unnamed);
  inner.Name = "X";
  EXPECT_EQ(inner.GetNamePath(), "X");

  auto* watched = new TComponent(nullptr);
  named.NotifyTargetGet()->NotifyRequest(watched);
  // Asking twice gives the same target object, so requests made through earlier calls are not
  // lost.
  EXPECT_EQ(named.NotifyTargetGet(), named.NotifyTargetGet());
  watched->Free();
  EXPECT_EQ(named.removed, watched);
}

TEST(TStringsTerminatedBuffer, ReadsEditsAndFailures) {
  char buf[16] = {'a', 0, 0};
  TStringsTerminatedBuffer list(buf, 0);
  EXPECT_EQ(list.Count(), 1);
  // With a size of 0 the length is found from the contents: the letter, its terminator and the end
  // marker make 3 bytes.
  EXPECT_EQ(list.BufferSize(), 3);
  list.Delete(0);
  // An empty list is still two terminators, so both bytes have to be zero after the delete.
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(list.Count(), 0);

  char big[12] = {';', ';'};
  TStringsTerminatedBuffer bounded(big, 12, ';');
  bounded.Clear();
  bounded.Insert(0, "bb");
  bounded.Insert(0, "a");
  bounded.Add("ccc");
  // The items take 2, 3 and 4 bytes with their terminators and the end marker one more: 10 of the
  // 12 bytes.
  EXPECT_EQ(AnsiString(big, 10), "a;bb;ccc;;");
  EXPECT_EQ(bounded.Strings(1), "bb");
  bounded.Insert(1, "");  // nothing
  EXPECT_EQ(bounded.Count(), 3);
  EXPECT_THROW(bounded.Insert(0, "xy"), EStringListError);  // 3 bytes would leave no room behind the end marker
  EXPECT_THROW(bounded.Strings(3), EStringListError);      // the end marker is not an item
  EXPECT_THROW(bounded.Strings(-1), EStringListError);
  bounded.Delete(1);
  EXPECT_EQ(AnsiString(big, 7), "a;ccc;;");

  char tiny[1] = {0};
  // One byte cannot hold the two terminators that even an empty list needs.
  EXPECT_THROW(TStringsTerminatedBuffer(tiny, 1, 0), EStringListError);
  char open[4] = {'a', 'b', 'c', 'd'};
  try {
    TStringsTerminatedBuffer bad(open, 4, 0);
    FAIL();
  } catch (const EStringListError& e) {
    EXPECT_STREQ(e.what(), "TStringsTerminatedBuffer.FinalIndexInfo: Final terminator is not present.");
  }
}

TEST(TStringsDelegate, ForwardsAndKeepsUpdateState) {
  struct Counting : TStringList {
    int begins = 0, ends = 0;
    void SetUpdateState(bool updating) override {
      (updating ? begins : ends)++;
      TStringList::SetUpdateState(updating);
    }
  };
  auto* first = new Counting;
  Counting second;
  TStringsDelegate d(first);
  d.Add("x");
  d.Add("y");
  EXPECT_EQ(first->Count(), 2);
  EXPECT_EQ(d.Strings(1), "y");
  d.BeginUpdate();
  EXPECT_EQ(first->begins, 1);
  // The switch happens inside an open update, so begin and end calls must stay paired on each
  // list.
  d.DelegateSet(&second);  // the old delegate leaves the update, the new one enters it
  EXPECT_EQ(first->ends, 1);
  EXPECT_EQ(second.begins, 1);
  d.EndUpdate();
  EXPECT_EQ(second.ends, 1);
  delete first;
  d.DelegateSet(nullptr);
  EXPECT_THROW(d.Add("z"), EStringListError);
}

TEST(TStreamDelegate, OwnsAndForwards) {
  auto* mem = new TMemoryStream;
  // The delegate takes ownership, so the test never deletes mem and must not use it once the
  // delegate is cleared.
  TStreamDelegate d(mem);
  d.WriteBuffer("abc", 3);
  EXPECT_EQ(mem->Size(), 3);
  EXPECT_EQ(d.Seek(std::int64_t(0), soBeginning), 0);
  char c = 0;
  EXPECT_EQ(d.Read(&c, 1), 1);
  EXPECT_EQ(c, 'a');
  d.DelegateSet(nullptr);  // frees the owned stream
  // Without a stream, reads and writes report 0 bytes and do not throw.
  EXPECT_EQ(d.Read(&c, 1), 0);
  EXPECT_EQ(d.Write("x", 1), 0);
}

TEST(TStreamsEqualFromPos, ComparesRemainderAndRestoresPositions) {
  TMemoryStream a, b;
  std::string big(10000, 'q');
  a.WriteBuffer(big.data(), 10000);
  // The difference lies deep in the data, 8900 bytes past the starting position 100, so comparing
  // only a first stretch would miss it.
  big[9000] = 'r';
  b.WriteBuffer(big.data(), 10000);
  a.SetPosition(100);
  b.SetPosition(100);
  EXPECT_FALSE(TStreamsEqualFromPos(&a, &b));
  EXPECT_EQ(a.Position(), 100);
  EXPECT_EQ(b.Position(), 100);
  // Starting just behind the differing byte leaves 999 equal bytes in each stream.
  a.SetPosition(9001);
  b.SetPosition(9001);
  EXPECT_TRUE(TStreamsEqualFromPos(&a, &b));
  b.SetPosition(9000);
  EXPECT_FALSE(TStreamsEqualFromPos(&a, &b));  // different remaining sizes
}

TEST(TMethodsEqual, ObjectAndMethodBothCount) {
  Recorder r1, r2;
  TNotifyEvent a = Method<&Recorder::Before>(&r1);
  EXPECT_TRUE(TMethodsEqual(a, Method<&Recorder::Before>(&r1)));
  EXPECT_FALSE(TMethodsEqual(a, Method<&Recorder::Before>(&r2)));
  EXPECT_FALSE(TMethodsEqual(a, Method<&Recorder::After>(&r1)));
  // Two unassigned events count as equal.
  EXPECT_TRUE(TMethodsEqual(TNotifyEvent(), TNotifyEvent()));
}
