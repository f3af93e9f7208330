// Reader (and editor) of PE/COFF images held whole in memory in file layout.
// Every offset and RVA taken from the image is checked against the size of
// the data before it is read.
#ifndef CLASSLIB_PE_IMAGE_H
#define CLASSLIB_PE_IMAGE_H

#include <cstddef>
#include <cstdint>

#include "classlib/lists.h"
#include "classlib/pe_directories.h"
#include "classlib/pe_format.h"

class TCoffObject;

class TSectionTable : public TStringsConst {
 public:
  explicit TSectionTable(TCoffObject* owner) : owner_(owner) {}

  int32_t Count() override;
  const char* String(int32_t index) override;

  pe::SectionHeader* Section(int32_t index);
  pe::SectionHeader* SectionByName(const char* name);
  pe::SectionHeader* SectionOfRva(uint32_t rva, uint32_t imageSize);

  pe::SectionHeader* headers = nullptr;

 private:
  TCoffObject* owner_;
  char name_[9] = {};
};

class TCoffObject : public TObjBase {
 public:
  TCoffObject(void* image, size_t size);
  ~TCoffObject() override = default;
  TCoffObject(const TCoffObject&) = delete;
  TCoffObject& operator=(const TCoffObject&) = delete;

  virtual bool Init(void* image, size_t size);
  virtual bool IsValidImage(const void* image, size_t size);

  void SetHeaders(void* image, size_t fileHeaderOffset);
  bool CheckValid();

  uint16_t NumberOfSections();
  uint32_t TimeDateStamp();
  uint16_t Characteristics();
  void SetCharacteristics(uint16_t bits);
  void ClearCharacteristics(uint16_t bits);
  void DropLastSection();
  uint32_t PartRawSize(int32_t part);
  uint32_t PartCharacteristics(int32_t part);

  void PrintFileHeader();
  void PrintSections();
  void PrintPartSizes();

  uint8_t* Image() const { return image_; }
  size_t DataSize() const { return size_; }
  pe::FileHeader* FileHeaderPtr() const { return fileHeader_; }

  // Checked access to the data the object was given.
  bool Holds(const void* p, size_t n) const;
  uint8_t* At(uint64_t offset, size_t n) const;
  const char* TextAt(const void* p) const;  // null unless NUL-terminated inside the data

  TSectionTable sections;

 protected:
  void Clear();

  pe::FileHeader* fileHeader_ = nullptr;
  uint8_t* optionalHeader_ = nullptr;
  uint8_t* image_ = nullptr;
  size_t size_ = 0;
};

class TPeHeader : public TCoffObject {
 public:
  TPeHeader(void* image, size_t size);

  bool Init(void* image, size_t size) override;
  bool IsValidImage(const void* image, size_t size) override;

  uint8_t* RvaToPointer(uint32_t rva);
  // RvaToPointer that also requires n bytes of data behind the place.
  uint8_t* RvaToPointer(uint32_t rva, size_t n);
  const char* RvaToText(uint32_t rva);  // null when unmapped or unterminated

  uint32_t ImageSize();
  uint32_t ImageBase();
  uint32_t CheckSum();
  uint32_t EntryPointRva();
  uint32_t EntryPointAddress();
  void SetImageSize(uint32_t size);
  pe::DataDirectory* DataDirectory(int32_t index);
  uint32_t DirectoryRva(int32_t index);
  uint32_t ExportDirectoryRva() { return DirectoryRva(pe::kDirExport); }
  uint32_t ImportDirectoryRva() { return DirectoryRva(pe::kDirImport); }
  uint32_t ResourceDirectoryRva() { return DirectoryRva(pe::kDirResource); }
  uint32_t ExceptionDirectoryRva() { return DirectoryRva(pe::kDirException); }
  uint32_t RelocDirectoryRva() { return DirectoryRva(pe::kDirReloc); }
  uint32_t FileSize();
  uint32_t RawPartSize(int32_t part);
  uint32_t VirtualPartSize(int32_t part);

  // The fixed part of the optional header, null when the image has none.
  pe::OptionalHeader32* Optional();
  pe::DosHeader* DosHeaderPtr() const { return dosHeader_; }

  void PrintOptionalHeader();
  void PrintOptionalHeaderExtension();
  void PrintVirtualLayout();
  void PrintFileLayout();

  // Editing of a writable image.
  bool HasFileLayout();
  uint32_t StrippedImageEnd(uint32_t stripFlags);
  uint32_t RelocSectionSize();
  int32_t NextWritableSection(int32_t start, uint32_t* rawSize, uint32_t* rawPointer);
  void RecomputeSizes();
  bool Rebase(uint32_t newBase);
  bool Strip(uint32_t stripFlags);
  bool ToMemoryLayout(size_t bufferSize);
  bool LoadInto(void* destination, size_t size);
  void PrintRelocations();

  enum : uint32_t { kStripDiscardable = 1, kStripRelocations = 2, kStripResources = 4, kStripDebug = 8 };

 protected:
  void ClearPe();

  pe::DosHeader* dosHeader_ = nullptr;
  uint8_t* ntHeaders_ = nullptr;
};

class TPeObject : public TPeHeader {
 public:
  TPeObject(void* image, size_t size);
  ~TPeObject() override = default;

  bool Init(void* image, size_t size) override;

  uint32_t ExportAddress(const char* name);
  char* VersionString(const char* key, char* buffer, size_t size);
  void PrintImports();
  void PrintExports();
  void AppendImportDescriptors(const pe::ImportDescriptor* source);

  TImportDirStrings Imports;
  TExportStrings Exports;
};

class TRelocBlock {
 public:
  TRelocBlock(TPeHeader* owner, pe::BaseRelocation* block);

  uint16_t* Entry(int32_t index);
  uint32_t EntryType(int32_t index);
  uint8_t* Target(int32_t index);

  TPeHeader* owner;
  pe::BaseRelocation* block;
  uint8_t* page;
  uint32_t entryCount;
};

class TRelocDirectory {
 public:
  TRelocDirectory(TPeHeader* owner, pe::BaseRelocation* firstBlock, uint32_t directorySize);

  TRelocBlock Block(int32_t index);

  TPeHeader* owner;
  pe::BaseRelocation* firstBlock;
  uint32_t blockCount = 0;

  // The block behind the given one, or null when it would leave the data.
  pe::BaseRelocation* Next(pe::BaseRelocation* block);
};

#endif
