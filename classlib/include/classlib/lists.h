// Owning pointer lists, typed lists, the read-only text-list interface and
// string lists.
#ifndef CLASSLIB_LISTS_H
#define CLASSLIB_LISTS_H

#include <cstdint>

#include "classlib/objbase.h"

// Receives pointers to two item slots, as the standard quick sort passes them.
typedef int32_t (*TListCompare)(const void* slotA, const void* slotB);
// A replacement sort has to pass compare the addresses of two slots, as the standard quick sort
// does, and not the item pointers themselves.
typedef void (*TListSort)(void** items, int32_t count, TListCompare compare);

// Storage is untyped, so this class cannot know how to destroy an item. That step belongs to the
// virtual Notify, which a typed list overrides.
class TListPVoid : public TObjBase {
 public:
  // Separate bits that may be combined: a sorted list without duplicates has flags 2 | 4 = 6.
  enum : uint32_t { kOwnsItems = 1, kSorted = 2, kUnique = 4 };
  // GListBaseObject destroys an item only for kNotifyDeleted, so reporting the wrong code either
  // leaks an owned item or destroys one that was handed back to the caller.
  enum : int { kNotifyAdded = 0, kNotifyExtracted = 1, kNotifyDeleted = 2 };
  // This is 134,217,728 slots. With 4-byte pointers the array takes 0x20000000 bytes and with
  // 8-byte pointers 0x40000000, so both byte sizes still fit a signed 32-bit number.
  static constexpr int32_t kMaxCapacity = 0x8000000;

  explicit TListPVoid(uint32_t flags = 0, TListCompare compare = nullptr);
  ~TListPVoid() override;
  // A memberwise copy would leave two lists holding the same array and, with kOwnsItems, the same
  // items.
  TListPVoid(const TListPVoid&) = delete;
  TListPVoid& operator=(const TListPVoid&) = delete;

  virtual void Grow();
  virtual void Notify(void* item, int code);
  // The length is in bytes and not in items: three slots are 3 * sizeof(void*).
  virtual void MoveItems(void* destination, const void* source, size_t bytes);
#ifdef CLASSLIB_LEGACY
  // Virtual functions usually take their table slots in order of declaration, so the macro swaps
  // the slots of these two. Modules that exchange list objects must be built with the same
  // setting.
  virtual void ErrorIndex(const char* text, int32_t index);
  virtual void Error(const char* text);
#else
  virtual void Error(const char* text);
  virtual void ErrorIndex(const char* text, int32_t index);
#endif

  int32_t Count() const { return count_; }
  int32_t Capacity() const { return capacity_; }
  bool OwnsItems() const { return flags_ & kOwnsItems; }
  bool IsSorted() const { return flags_ & kSorted; }
  uint32_t Flags() const { return flags_; }

  void SetOwnsItems(bool owns);
  void SetDuplicates(bool allowed);
  void SetCompare(TListCompare compare);
  void SetSortFunction(TListSort sort);
  void SetSorted(bool sorted);
  void Sort() { SetSorted(true); }

  void* Get(int32_t index);
  void* Items(int32_t index) { return Get(index); }
  void* First() { return Get(0); }
  // An empty list asks Get for index -1, and First asks for index 0 when count_ is 0, so both rely
  // on how Get treats an index out of range.
  void* Last() { return Get(count_ - 1); }

  int32_t Add(void* item);
  void Insert(int32_t index, void* item);
  void InsertItem(int32_t index, void* item);
  void Delete(int32_t index);
  void DeleteRange(int32_t index, int32_t n);
  int32_t Remove(void* item);
  void* Extract(void* item);
  void Pack();
  void Clear();

  bool Find(void* item, int32_t* index);
  int32_t IndexOf(void* item);
  // Relies on IndexOf answering a negative number for a missing item; index 0 counts as found.
  bool Contains(void* item) { return IndexOf(item) >= 0; }

  void Exchange(int32_t i, int32_t j);
  void Move(int32_t from, int32_t to);

  void SetCapacity(int32_t n);
  void SetCount(int32_t n);
  TListPVoid* Expand();
  bool CheckIndex(int32_t index);

  static int32_t DefaultCompare(const void* slotA, const void* slotB);
  static void DefaultSort(void** items, int32_t count, TListCompare compare);

 protected:
  // Null with both counters at zero, so a new list starts without an array.
  void** items_ = nullptr;
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  // compare_, sort_ and flags_ have no initializer here, unlike the fields above, so a constructor
  // has to set them.
  TListCompare compare_;
  TListSort sort_;
  uint32_t flags_;
};

// Adds types to the untyped list by casting on the way in and out. Its accessors hide the base
// ones and do not override them, so a call through TListPVoid still yields void*.
template <class T>
class GListBaseObject : public TListPVoid {
 public:
  explicit GListBaseObject(uint32_t flags = 0, TListCompare compare = nullptr) : TListPVoid(flags, compare) {}
  // Clearing must happen here: once the base destructor runs, virtual calls no longer reach the
  // Notify below, and owned items would not be deleted.
  ~GListBaseObject() override { TListPVoid::Clear(); }

  void Notify(void* item, int code) override {
    // The cast gives delete the real type, so T's destructor runs; T must be complete where this
    // is instantiated.
    if (code == kNotifyDeleted && OwnsItems() && item) delete static_cast<T*>(item);
  }
  virtual void Lock() {}
  virtual void Unlock() {}

  // The cast back is right only for a pointer stored as T*. One stored through the base class
  // under another type may come back wrong, even when the types are related.
  T* Get(int32_t index) { return static_cast<T*>(TListPVoid::Get(index)); }
  T* Items(int32_t index) { return Get(index); }
  T* First() { return Get(0); }
  T* Last() { return Get(count_ - 1); }
  T* Extract(T* item) { return static_cast<T*>(TListPVoid::Extract(item)); }
  int32_t Add(T* item) { return TListPVoid::Add(item); }
  void Insert(int32_t index, T* item) { TListPVoid::Insert(index, item); }
  int32_t Remove(T* item) { return TListPVoid::Remove(item); }
  int32_t IndexOf(T* item) { return TListPVoid::IndexOf(item); }
  bool Find(T* item, int32_t* index) { return TListPVoid::Find(item, index); }
};

// A source must supply Count and String; by default it then reports itself unsorted and without
// objects.
class TStringsConst : public TObjBase {
 public:
  virtual int32_t Count() = 0;
  virtual bool IsSorted() { return false; }
  virtual TObjBase* Object(int32_t) { return nullptr; }
  virtual int32_t IndexOf(const char* text);
  virtual void Print();
  virtual const char* String(int32_t index) = 0;
  virtual void ErrorIndex(const char* text, int32_t index);

  bool CheckIndex(int32_t index);
  const char* Strings(int32_t index);
  bool Contains(const char* text) { return IndexOf(text) >= 0; }
};

class TStringListItem {
 public:
  enum : uint32_t { kCopiesText = 0x20000, kOwnsObject = 0x40000 };
  TStringListItem(uint32_t flags, const char* text);
  ~TStringListItem();
  TStringListItem(const TStringListItem&) = delete;
  TStringListItem& operator=(const TStringListItem&) = delete;

  void SetText(const char* text);
  void SetObject(TObjBase* object);

  const char* text = nullptr;
  TObjBase* object = nullptr;
  uint32_t flags;
};

class TListStringListItem : public GListBaseObject<TStringListItem> {
 public:
  using GListBaseObject<TStringListItem>::GListBaseObject;
};

class TListString : public TStringsConst {
 public:
  // Bits 2 and 4 equal those of TListPVoid, while 0x20000 and 0x40000 equal those of
  // TStringListItem, so the values must change together. For example, 0x20002 combines kSorted
  // with kCopiesStrings.
  enum : uint32_t {
    kSorted = 2,
    kUnique = 4,
    kKeepsItems = 0x10000,
    kCopiesStrings = 0x20000,
    kOwnsObjects = 0x40000,
  };

  explicit TListString(uint32_t flags = 0, TListCompare compare = nullptr);
  ~TListString() override;

  int32_t Count() override { return items_.Count(); }
  // The sorted state is read from items_ because SetSorted changes that list and leaves flags_
  // alone.
  bool IsSorted() override { return items_.IsSorted(); }
  TObjBase* Object(int32_t index) override;
  int32_t IndexOf(const char* text) override;
  const char* String(int32_t index) override;
  virtual bool Find(const char* text, int32_t* index);
  virtual void Lock() {}
  virtual void Unlock() {}
  // An override should return a plain TStringListItem made with new: an owning items_ deletes
  // through that type, whose destructor is not virtual.
  virtual TStringListItem* NewItem(const char* text);

  int32_t Add(const char* text);
  int32_t AddObject(const char* text, TObjBase* object);
  void Insert(int32_t index, const char* text);
  void InsertObject(int32_t index, const char* text, TObjBase* object);
  void Delete(int32_t index);
  void Exchange(int32_t i, int32_t j);
  void Clear();
  void SetObject(int32_t index, TObjBase* object);

  void Sort() { items_.Sort(); }
  void SetSorted(bool sorted) { items_.SetSorted(sorted); }
  // The function receives addresses of slots that hold TStringListItem pointers, so it must go
  // through the slot and then the item to reach the text.
  void SetCompare(TListCompare compare) { items_.SetCompare(compare); }
  void SetDuplicates(bool allowed) { items_.SetDuplicates(allowed); }
  bool OwnsObjects() const { return flags_ & kOwnsObjects; }
  bool CopiesStrings() const { return flags_ & kCopiesStrings; }
  uint32_t Flags() const { return flags_; }

  static int32_t TextCompare(const void* slotA, const void* slotB);

 protected:
  TListStringListItem items_;
  uint32_t flags_;

 private:
  void DeleteOwnedObject(TObjBase* object);
  bool InsertNew(int32_t index, const char* text);
};

// The named objects of a context handle.
class TListHndObject : public TListString {
 public:
  using TListString::TListString;
};

#endif
