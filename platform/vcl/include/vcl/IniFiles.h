// Ini-file classes: the abstract interface and the file-backed one.
#pragma once

#include <vcl/Classes.h>

namespace vcl {
inline namespace IniFiles {

using TDateTime = double;

class TCustomIniFile : public TObject {
 public:
  explicit TCustomIniFile(const AnsiString& fileName) : FileName(fileName) {}
  const AnsiString FileName;
  virtual AnsiString ReadString(const AnsiString& section, const AnsiString& ident, const AnsiString& def) = 0;
  virtual void WriteString(const AnsiString& section, const AnsiString& ident, const AnsiString& value) = 0;
  virtual std::int32_t ReadInteger(const AnsiString& section, const AnsiString& ident, std::int32_t def);
  virtual void WriteInteger(const AnsiString& section, const AnsiString& ident, std::int32_t value);
  virtual bool ReadBool(const AnsiString& section, const AnsiString& ident, bool def);
  virtual void WriteBool(const AnsiString& section, const AnsiString& ident, bool value);
  virtual int ReadBinaryStream(const AnsiString& section, const AnsiString& name, TStream* value);
  virtual TDateTime ReadDate(const AnsiString& section, const AnsiString& name, TDateTime def);
  virtual TDateTime ReadDateTime(const AnsiString& section, const AnsiString& name, TDateTime def);
  virtual double ReadFloat(const AnsiString& section, const AnsiString& name, double def);
  virtual TDateTime ReadTime(const AnsiString& section, const AnsiString& name, TDateTime def);
  virtual void WriteBinaryStream(const AnsiString& section, const AnsiString& name, TStream* value);
  virtual void WriteDate(const AnsiString& section, const AnsiString& name, TDateTime value);
  virtual void WriteDateTime(const AnsiString& section, const AnsiString& name, TDateTime value);
  virtual void WriteFloat(const AnsiString& section, const AnsiString& name, double value);
  virtual void WriteTime(const AnsiString& section, const AnsiString& name, TDateTime value);
  virtual void ReadSection(const AnsiString& section, TStrings* strings) = 0;
  virtual void ReadSections(TStrings* strings) = 0;
  virtual void ReadSectionValues(const AnsiString& section, TStrings* strings) = 0;
  virtual void EraseSection(const AnsiString& section) = 0;
  virtual void DeleteKey(const AnsiString& section, const AnsiString& ident) = 0;
  virtual void UpdateFile() = 0;
  virtual bool SectionExists(const AnsiString& section);
  virtual bool ValueExists(const AnsiString& section, const AnsiString& ident);
};

// An ini file on disk: every write goes to the file at once.
class TIniFile : public TCustomIniFile {
 public:
  using TCustomIniFile::TCustomIniFile;
  AnsiString ReadString(const AnsiString& section, const AnsiString& ident, const AnsiString& def) override;
  void WriteString(const AnsiString& section, const AnsiString& ident, const AnsiString& value) override;
  void ReadSection(const AnsiString& section, TStrings* strings) override;
  void ReadSections(TStrings* strings) override;
  void ReadSectionValues(const AnsiString& section, TStrings* strings) override;
  void EraseSection(const AnsiString& section) override;
  void DeleteKey(const AnsiString& section, const AnsiString& ident) override;
  void UpdateFile() override {}
};

}  // namespace IniFiles
}  // namespace vcl
