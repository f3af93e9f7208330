// One open target of the memory monitor: a PC or a board, with its queries.
#pragma once

#include <common/Zavio32x.h>

#include <vcl/Classes.h>

#include <cstdint>

namespace ZavQ {

using namespace vcl;

class EZavQuery : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EZavQuery"; }
};

class TZavQ : public TObject {
 public:
  ~TZavQ() override { Close(); }
  // Opens the target (checking a board's "$sysin" and "$sysout"), then asks its model and memory total.
  void Open(const AnsiString& name);
  HZAV HandleOpen(const AnsiString& name, std::uint32_t flags);
  std::int32_t QueryInt32(const AnsiString& key);
  AnsiString QueryString(const AnsiString& key);
  void QueryStringList(const AnsiString& key, TStrings* list);
  void Close();

  AnsiString Name;
  AnsiString LastError;
  AnsiString Model;
  std::int32_t Total = 0;
  HZAV Target() const { return target_; }

 private:
  void Query(const AnsiString& key, void* result, std::int32_t size, std::int32_t format);
  char reply_[1024] = {};
  HZAV target_ = nullptr;
};

}  // namespace ZavQ
