// The import and export directories of a PE image, read as text lists.
#ifndef CLASSLIB_PE_DIRECTORIES_H
#define CLASSLIB_PE_DIRECTORIES_H

#include <cstdint>

#include "classlib/lists.h"
#include "classlib/pe_format.h"

// Presents the import and export tables of a PE image as text lists with matching columns of
// numbers. For imports, SetDirectory is given the descriptors, and Import then yields a separate
// list for one module. For exports, SetDirectory is given the directory, and names lead through
// ordinals to addresses. Before SetDirectory both directory lists count zero entries. The lists
// keep plain pointers to the TPeHeader and into its image, so both must outlive them.
class TPeHeader;

// Indexed reading of one property of a list: list.Names()[i] is list.String(i).
template <class L, class R, R (L::*Get)(int32_t)>
class TIndexedAccessor {
 public:
  // Stores only the pointer, so the accessor must not be kept longer than the list it came from.
  explicit TIndexedAccessor(L* list) : list_(list) {}
  // A call through a pointer to a virtual member still dispatches virtually, so an overridden
  // String is the one used.
  R operator[](int32_t index) const { return (list_->*Get)(index); }

 private:
  L* list_;
};

// One imported module: its imports by name and by ordinal.
class TImportStrings : public TStringsConst {
 public:
  TImportStrings(TPeHeader* owner, const pe::ImportDescriptor* descriptor);
  // Copying duplicates pointers and the count, not image data, which lets Import return the list
  // by value.
  TImportStrings(const TImportStrings&) = default;

  int32_t Count() override { return count_; }
  void Print() override;
  const char* String(int32_t index) override;

  // In the file format an entry carries either a hint and name or an ordinal, so this decides
  // which of the other columns has a meaning.
  bool ByName(int32_t index);
  uint16_t Hint(int32_t index);
  uint16_t Ordinal(int32_t index);
  // Hands out a writable place instead of a value, so storing through it changes the image.
  uint32_t* Thunk(int32_t index);
  const pe::ImportDescriptor* Descriptor() const { return descriptor_; }

  TIndexedAccessor<TImportStrings, const char*, &TImportStrings::String> Names() { return TIndexedAccessor<TImportStrings, const char*, &TImportStrings::String>(this); }
  TIndexedAccessor<TImportStrings, uint32_t*, &TImportStrings::Thunk> Thunks() { return TIndexedAccessor<TImportStrings, uint32_t*, &TImportStrings::Thunk>(this); }
  TIndexedAccessor<TImportStrings, uint16_t, &TImportStrings::Hint> Hints() { return TIndexedAccessor<TImportStrings, uint16_t, &TImportStrings::Hint>(this); }
  TIndexedAccessor<TImportStrings, uint16_t, &TImportStrings::Ordinal> Ordinals() { return TIndexedAccessor<TImportStrings, uint16_t, &TImportStrings::Ordinal>(this); }
  TIndexedAccessor<TImportStrings, bool, &TImportStrings::ByName> ByNames() { return TIndexedAccessor<TImportStrings, bool, &TImportStrings::ByName>(this); }

 private:
  // In a 32-bit image the top bit marks an import by ordinal: 0x80000011 stands for ordinal 17,
  // while 0x00003010 is the RVA of a hint and name.
  uint32_t LookupEntry(int32_t index);

  TPeHeader* owner_;
  const pe::ImportDescriptor* descriptor_;
  const uint8_t* lookup_ = nullptr;
  uint8_t* address_ = nullptr;
  int32_t count_ = 0;
};

class TImportDirStrings : public TStringsConst {
 public:
  explicit TImportDirStrings(TPeHeader* owner) : owner_(owner) {}

  int32_t Count() override { return count_; }
  void Print() override;
  const char* String(int32_t index) override;

  void SetDirectory(pe::ImportDescriptor* descriptors);
  pe::ImportDescriptor* Descriptor(int32_t index);
  TImportStrings Import(int32_t index);
  TIndexedAccessor<TImportDirStrings, const char*, &TImportDirStrings::String> Names() { return TIndexedAccessor<TImportDirStrings, const char*, &TImportDirStrings::String>(this); }
  // The all-zero descriptor that ends the directory (null without one).
  pe::ImportDescriptor* Terminator();

 private:
  TPeHeader* owner_;
  pe::ImportDescriptor* descriptors_ = nullptr;
  int32_t count_ = 0;
};

class TExportStrings : public TStringsConst {
 public:
  explicit TExportStrings(TPeHeader* owner) : owner_(owner) {}

  int32_t Count() override { return count_; }
  void Print() override;
  const char* String(int32_t index) override;

  void SetDirectory(const pe::ExportDirectory* directory);
  const char* ModuleName();
  uint32_t Base();
  // The format stores an index into the function table, without the base: with Base 10, index 3
  // belongs to ordinal 13.
  uint16_t OrdinalIndex(int32_t index);
  uint16_t Ordinal(int32_t index);
  uint32_t Address(int32_t index);
  int32_t IndexOfName(const char* name);
  int32_t IndexOfUndecoratedName(const char* name);
  uint32_t AddressByName(const char* name);
  uint32_t AddressByUndecoratedName(const char* name);

  TIndexedAccessor<TExportStrings, const char*, &TExportStrings::String> Names() { return TIndexedAccessor<TExportStrings, const char*, &TExportStrings::String>(this); }
  TIndexedAccessor<TExportStrings, uint32_t, &TExportStrings::Address> Addresses() { return TIndexedAccessor<TExportStrings, uint32_t, &TExportStrings::Address>(this); }
  TIndexedAccessor<TExportStrings, uint16_t, &TExportStrings::Ordinal> Ordinals() { return TIndexedAccessor<TExportStrings, uint16_t, &TExportStrings::Ordinal>(this); }

 private:
  TPeHeader* owner_;
  const pe::ExportDirectory* directory_ = nullptr;
  const uint8_t* names_ = nullptr;
  const uint8_t* functions_ = nullptr;
  const uint8_t* nameOrdinals_ = nullptr;
  // Kept apart from count_ because the format allows functions without names. An index from the
  // ordinal table has to be held against this number.
  uint32_t functionCount_ = 0;
  int32_t count_ = 0;
};

#endif
