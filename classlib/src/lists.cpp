/*
 * A growable array of pointers with optional order and uniqueness, and a string list built on it
 * whose entries pair a text with an object. Searches yield the place where a missing item belongs,
 * and adding uses that place to keep a sorted list in order. Errors may arrive as exceptions or as
 * a pending flag, so the string list handles both: it catches, frees what it was given and
 * releases its lock. Some methods clear the flag and report through their result, while others
 * leave it pending for the caller. Locks are nested, so Lock must allow the same thread in again.
 */
#include "classlib/lists.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
bool ErrorPending() { return TErrBase::Current()->ErrorFlag(); }
bool TakeError() { return TErrBase::Current()->TestAndClear(); }
}  // namespace

// ---- TListPVoid ----

TListPVoid::TListPVoid(uint32_t flags, TListCompare compare)
    : compare_(compare ? compare : DefaultCompare), sort_(DefaultSort), flags_(flags) {}

// Frees only the slot array. Items are not notified here, so whoever owns them must clear the list
// before this runs.
TListPVoid::~TListPVoid() { Free(items_); }

// Receives the addresses of two slots, as qsort passes them, and orders the items by pointer
// value.
int32_t TListPVoid::DefaultCompare(const void* slotA, const void* slotB) {
  uintptr_t a = reinterpret_cast<uintptr_t>(*static_cast<void* const*>(slotA));
  uintptr_t b = reinterpret_cast<uintptr_t>(*static_cast<void* const*>(slotB));
  return a < b ? -1 : (a > b ? 1 : 0);
}

void TListPVoid::DefaultSort(void** items, int32_t count, TListCompare compare) {
  std::qsort(items, size_t(count), sizeof(void*), compare);
}

// Steps of 16 up to 128, then of 128: 0, 16, 32 and so on to 112, 128, 256.
void TListPVoid::Grow() { SetCapacity(capacity_ < 128 ? capacity_ + 16 : capacity_ + 128); }

void TListPVoid::Notify(void*, int) {}

void TListPVoid::MoveItems(void* destination, const void* source, size_t bytes) {
  if (bytes) std::memmove(destination, source, bytes);
}

void TListPVoid::Error(const char* text) { GException<TListPVoid>().RaiseMessage(text); }

void TListPVoid::ErrorIndex(const char* text, int32_t index) {
  GException<TListPVoid>().RaiseFormat("%s %d", text, index);
}

void TListPVoid::SetOwnsItems(bool owns) { flags_ = owns ? (flags_ | kOwnsItems) : (flags_ & ~kOwnsItems); }
void TListPVoid::SetDuplicates(bool allowed) { flags_ = allowed ? (flags_ & ~kUnique) : (flags_ | kUnique); }
// A new comparison does not reorder the items; on a sorted list, SetSorted(true) must follow, or
// the binary search works on the wrong order.
void TListPVoid::SetCompare(TListCompare compare) {
  if (compare) compare_ = compare;
}
void TListPVoid::SetSortFunction(TListSort sort) {
  if (sort) sort_ = sort;
}

void TListPVoid::SetSorted(bool sorted) {
  if (sorted) {
    // Sorting comes before the flag is set, since Find trusts the flag and searches by halves.
    if (count_ > 0) sort_(items_, count_, compare_);
    flags_ |= kSorted;
  } else {
    flags_ &= ~kSorted;
  }
}

bool TListPVoid::CheckIndex(int32_t index) {
  if (index >= 0 && index < count_) return true;
  ErrorIndex("invalid list index", index);
  return false;
}

void* TListPVoid::Get(int32_t index) {
  if (!CheckIndex(index)) {
    TakeError();
    return nullptr;
  }
  return items_[index];
}

void TListPVoid::SetCapacity(int32_t n) {
  // A capacity below the count is refused rather than cutting off items, so 0 works only on an
  // empty list.
  if (n < count_ || n >= kMaxCapacity) {
    ErrorIndex("could not set the list capacity to", n);
    return;
  }
  if (n == capacity_) return;
  if (n == 0) {
    Free(items_);
    items_ = nullptr;
    capacity_ = 0;
    return;
  }
  void* grown = Realloc(items_, size_t(n) * sizeof(void*));
  if (!grown || ErrorPending()) return;
  items_ = static_cast<void**>(grown);
  capacity_ = n;
}

// Shrinking deletes from the end, which notifies for each item that is not null; growing fills the
// new slots with null.
void TListPVoid::SetCount(int32_t n) {
  if (n < 0 || n >= kMaxCapacity) {
    ErrorIndex("could not set the list count to", n);
    return;
  }
  if (n > capacity_) {
    SetCapacity(n);
    if (ErrorPending() || n > capacity_) return;
  }
  if (n <= count_) {
    for (int32_t i = count_ - 1; i >= n; --i) Delete(i);
  } else {
    for (int32_t i = count_; i < n; ++i) items_[i] = nullptr;
  }
  count_ = n;
}

TListPVoid* TListPVoid::Expand() {
  if (count_ == capacity_) Grow();
  return ErrorPending() ? nullptr : this;
}

void TListPVoid::InsertItem(int32_t index, void* item) {
  if (index < 0 || index > count_) {
    ErrorIndex("invalid insertion index -", index);
    return;
  }
  if (count_ == capacity_) {
    Grow();
    // The second test catches a growth that failed without leaving an error.
    if (ErrorPending() || count_ == capacity_) return;
  }
  // Moves the items from index on up by one slot: with 3 items and index 1, two pointers move. An
  // index equal to the count moves nothing and appends.
  MoveItems(&items_[index + 1], &items_[index], size_t(count_ - index) * sizeof(void*));
  items_[index] = item;
  ++count_;
  if (item) Notify(item, kNotifyAdded);
}

// Puts the item's position into index or, on a miss, the position where it should be inserted; in
// an unsorted list that is the end. Add relies on this.
bool TListPVoid::Find(void* item, int32_t* index) {
  bool found = false;
  if (flags_ & kSorted) {
    int32_t lo = 0, hi = count_ - 1;
    while (lo <= hi) {
      int32_t mid = (lo + hi) / 2;
      int32_t c = compare_(&items_[mid], &item);
      if (c >= 0) {
        // A match does not stop the search unless the list is unique; it goes on to the left for
        // the first equal item. Searching 3 in 1, 3, 3, 5 hits index 1, sets hi to 0, then moves
        // lo to 1 and returns 1.
        hi = mid - 1;
        if (c == 0) {
          found = true;
          // With lo = mid and hi = mid - 1 the loop ends here, since a unique list has no earlier
          // equal.
          if (flags_ & kUnique) lo = mid;
        }
      } else {
        lo = mid + 1;
      }
    }
    if (index) *index = lo;
    return found;
  }
  int32_t i = 0;
  for (; i < count_; ++i) {
    if (compare_(&items_[i], &item) == 0) {
      found = true;
      break;
    }
  }
  if (index) *index = i;
  return found;
}

int32_t TListPVoid::IndexOf(void* item) {
  int32_t index;
  return Find(item, &index) ? index : -1;
}

// Returns the item's index, or -1 with the error flag cleared. In a sorted list that allows
// duplicates, the new item goes in front of its equals.
int32_t TListPVoid::Add(void* item) {
  int32_t index = count_;
  if (flags_ & kUnique) {
    if (Find(item, &index)) Error("duplicate item found");
  } else if (flags_ & kSorted) {
    Find(item, &index);
  }
  if (TakeError()) return -1;
  InsertItem(index, item);
  if (TakeError()) return -1;
  return index;
}

// Unlike Add, this leaves its error pending, and the caller must test for it.
void TListPVoid::Insert(int32_t index, void* item) {
  if (flags_ & kSorted) {
    Error("Could not insert items - the list is sorted");
  } else if ((flags_ & kUnique) && IndexOf(item) >= 0) {
    Error("duplicate item found");
  }
  if (ErrorPending()) return;
  InsertItem(index, item);
}

void TListPVoid::Delete(int32_t index) {
  if (!CheckIndex(index)) {
    TakeError();
    return;
  }
  void* item = items_[index];
  items_[index] = nullptr;
  --count_;
  MoveItems(&items_[index], &items_[index + 1], size_t(count_ - index) * sizeof(void*));
  // Comes last, when the item is already out of the array and the count is right.
  if (item) Notify(item, kNotifyDeleted);
}

void TListPVoid::DeleteRange(int32_t index, int32_t n) {
  if (n <= 0) return;
  if (!CheckIndex(index) || !CheckIndex(index + n - 1)) {
    TakeError();
    return;
  }
  for (int32_t i = index; i < index + n; ++i) {
    void* item = items_[i];
    items_[i] = nullptr;
    if (item) Notify(item, kNotifyDeleted);
  }
  // Closes the gap in one move instead of once per item: with 5 items, index 1 and n = 2, two
  // pointers move down.
  MoveItems(&items_[index], &items_[index + n], size_t(count_ - index - n) * sizeof(void*));
  count_ -= n;
}

int32_t TListPVoid::Remove(void* item) {
  int32_t index = IndexOf(item);
  if (index >= 0) Delete(index);
  return index;
}

// Hands the item back to the caller. The result is the stored pointer, which can differ from item
// when the comparison goes by content.
void* TListPVoid::Extract(void* item) {
  int32_t index = IndexOf(item);
  if (index < 0) return nullptr;
  void* found = items_[index];
  // Delete skips its notice for a null slot, so the item is reported as extracted and not as
  // deleted.
  items_[index] = nullptr;
  Delete(index);
  Notify(found, kNotifyExtracted);
  return found;
}

void TListPVoid::Pack() {
  // Runs backwards, so a deletion shifts only slots that were already checked.
  for (int32_t i = count_ - 1; i >= 0; --i)
    if (!items_[i]) Delete(i);
}

void TListPVoid::Clear() {
  // The count must reach 0 first, because SetCapacity refuses to go below it.
  SetCount(0);
  SetCapacity(0);
}

void TListPVoid::Exchange(int32_t i, int32_t j) {
  if (flags_ & kSorted) {
    Error("Could not exchange items - the list is sorted");
    return;
  }
  if (!CheckIndex(i) || !CheckIndex(j)) return;
  void* item = items_[i];
  items_[i] = items_[j];
  items_[j] = item;
}

// The item ends up at index to as counted after the move: in a, b, c, d, Move(0, 2) gives b, c, a,
// d.
void TListPVoid::Move(int32_t from, int32_t to) {
  if (flags_ & kSorted) {
    Error("Could not move items - the list is sorted");
    return;
  }
  if (!CheckIndex(to) || !CheckIndex(from)) return;
  if (from == to) return;
  void* item = items_[from];
  // The slot is null during both the deletion and the insertion, so neither sends a notice for an
  // item that merely changes place.
  items_[from] = nullptr;
  Delete(from);
  InsertItem(to, nullptr);
  if (ErrorPending()) return;
  items_[to] = item;
}

// ---- TStringsConst ----

int32_t TStringsConst::IndexOf(const char* text) {
  // Matches case exactly and treats a null entry as empty text. On a sorted list the halving needs
  // strcmp order, and among duplicates any one may be returned.
  if (!text) return -1;
  int32_t count = Count();
  auto at = [this](int32_t i) {
    const char* s = String(i);
    return s ? s : "";
  };
  if (!IsSorted()) {
    for (int32_t i = 0; i < count; ++i)
      if (std::strcmp(at(i), text) == 0) return i;
    return -1;
  }
  int32_t lo = 0, hi = count - 1;
  while (lo <= hi) {
    int32_t mid = (lo + hi) / 2;
    int c = std::strcmp(at(mid), text);
    if (c == 0) return mid;
    if (c > 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return -1;
}

void TStringsConst::Print() {
  int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    const char* s = String(i);
    std::printf("%s\n", s ? s : "");
  }
}

void TStringsConst::ErrorIndex(const char* text, int32_t index) {
  GException<TStringsConst>().RaiseFormat("%s - %d", text, index);
}

bool TStringsConst::CheckIndex(int32_t index) {
  if (index >= 0 && index < Count()) return true;
  ErrorIndex("index out of range", index);
  return false;
}

const char* TStringsConst::Strings(int32_t index) {
  if (!CheckIndex(index)) {
    TakeError();
    return nullptr;
  }
  return String(index);
}

// ---- TStringListItem ----

TStringListItem::TStringListItem(uint32_t flags, const char* text) : flags(flags) { SetText(text); }

TStringListItem::~TStringListItem() {
  if (flags & kCopiesText) std::free(const_cast<char*>(text));
  if ((flags & kOwnsObject) && object) delete object;
}

void TStringListItem::SetText(const char* newText) {
  // Without kCopiesText only the pointer is kept, so the caller's text must outlive the item.
  if (!(flags & kCopiesText)) {
    text = newText;
    return;
  }
  char* copy = nullptr;
  if (newText) {
    // Copying before freeing keeps the old text when memory runs out, and lets newText point into
    // the old text.
    copy = strdup(newText);
    if (!copy) {
      GException<TListString>().RaiseMessage("could not create a new item - out of memory");
      return;
    }
  }
  std::free(const_cast<char*>(text));
  text = copy;
}

void TStringListItem::SetObject(TObjBase* newObject) {
  // Setting the same object again must not delete it.
  if ((flags & kOwnsObject) && object && object != newObject) delete object;
  object = newObject;
}

// ---- TListString ----

int32_t TListString::TextCompare(const void* slotA, const void* slotB) {
  const TStringListItem* a = *static_cast<TStringListItem* const*>(slotA);
  const TStringListItem* b = *static_cast<TStringListItem* const*>(slotB);
  const char* ta = a && a->text ? a->text : "";
  const char* tb = b && b->text ? b->text : "";
  return std::strcmp(ta, tb);
}

// The sort and unique flags go to the inner list, which owns its items unless kKeepsItems is
// given. Only the bits above the low 16 stay in flags_.
TListString::TListString(uint32_t flags, TListCompare compare)
    : items_((flags & (kSorted | kUnique)) | ((flags & kKeepsItems) ? 0u : uint32_t(TListPVoid::kOwnsItems)),
             compare ? compare : TextCompare),
      flags_(flags & ~0xFFFFu) {}

TListString::~TListString() = default;

void TListString::DeleteOwnedObject(TObjBase* object) {
  if (OwnsObjects() && object) delete object;
}

TStringListItem* TListString::NewItem(const char* text) {
  // Bits 16 to 19 become the item's own flags, which decide whether it copies its text and owns
  // its object.
  TStringListItem* item = new TStringListItem(flags_ & 0xF0000, text);
  if (TakeError()) {
    item->text = nullptr;
    delete item;
    return nullptr;
  }
  return item;
}

int32_t TListString::Add(const char* text) {
  TStringListItem* item = NewItem(text);
  if (!item) return -1;
  Lock();
  int32_t index;
  try {
    index = items_.Add(item);
  } catch (...) {
    delete item;
    Unlock();
    throw;
  }
  // A refused item never entered the list, so it is still ours to delete.
  if (index < 0) delete item;
  Unlock();
  return index;
}

// When the list owns objects, object is its responsibility from the call on: it is deleted if the
// add fails, and the caller must not use it then.
int32_t TListString::AddObject(const char* text, TObjBase* object) {
  // Held across Add and Get, so that no other user of the lock can shift the index in between.
  Lock();
  int32_t index;
  try {
    index = Add(text);
    if (index >= 0) {
      TStringListItem* item = items_.Get(index);
      if (item) item->SetObject(object);
    }
  } catch (...) {
    DeleteOwnedObject(object);
    Unlock();
    throw;
  }
  if (index < 0) DeleteOwnedObject(object);
  Unlock();
  return index;
}

bool TListString::InsertNew(int32_t index, const char* text) {
  TStringListItem* item = NewItem(text);
  if (!item) return false;
  Lock();
  try {
    items_.Insert(index, item);
  } catch (...) {
    delete item;
    Unlock();
    throw;
  }
  // Insert reports through the pending flag; taking it here turns the failure into the result and
  // leaves nothing pending.
  bool failed = TakeError();
  if (failed) delete item;
  Unlock();
  return !failed;
}

void TListString::Insert(int32_t index, const char* text) { InsertNew(index, text); }

void TListString::InsertObject(int32_t index, const char* text, TObjBase* object) {
  Lock();
  try {
    if (InsertNew(index, text))
      items_.Get(index)->SetObject(object);
    else
      DeleteOwnedObject(object);
  } catch (...) {
    DeleteOwnedObject(object);
    Unlock();
    throw;
  }
  Unlock();
}

void TListString::Delete(int32_t index) {
  Lock();
  try {
    items_.Delete(index);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
}

void TListString::Exchange(int32_t i, int32_t j) {
  Lock();
  try {
    items_.Exchange(i, j);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
}

// Reports no failure: a thrown TXBase is swallowed and a pending error is dropped.
void TListString::Clear() {
  Lock();
  try {
    items_.Clear();
  } catch (const TXBase&) {
  }
  TakeError();
  Unlock();
}

void TListString::SetObject(int32_t index, TObjBase* object) {
  Lock();
  TStringListItem* item;
  try {
    item = items_.Get(index);
  } catch (...) {
    DeleteOwnedObject(object);
    Unlock();
    throw;
  }
  // An index out of range finds no item, and an owned object is then deleted rather than leaked.
  if (item)
    item->SetObject(object);
  else
    DeleteOwnedObject(object);
  Unlock();
}

bool TListString::Find(const char* text, int32_t* index) {
  // With flags 0 the probe only borrows text. It lives on the stack for the length of the search
  // and must not be stored.
  TStringListItem probe(0, text);
  Lock();
  bool found;
  try {
    found = items_.TListPVoid::Find(&probe, index);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
  return found;
}

int32_t TListString::IndexOf(const char* text) {
  TStringListItem probe(0, text);
  Lock();
  int32_t index;
  try {
    index = items_.TListPVoid::IndexOf(&probe);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
  return index;
}

TObjBase* TListString::Object(int32_t index) {
  Lock();
  TStringListItem* item;
  try {
    item = items_.Get(index);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
  // Null means either no such index or an entry without an object.
  return item ? item->object : nullptr;
}

// Takes no lock and returns the entry's own pointer, which is good only until that entry is
// changed or deleted.
const char* TListString::String(int32_t index) {
  TStringListItem* item = items_.Get(index);
  return item ? item->text : nullptr;
}
