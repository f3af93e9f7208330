#include "ZavQ.h"

#include <common/ZBrowser.h>
#include <common/ZavQuery.h>

#include <cstring>

namespace ZavQ {

namespace {
AnsiString ErrorText() {
  char text[256] = "";
  Zavio32x::ZavLastErrorTextGet(text, sizeof text);
  return text;
}
}  // namespace

void TZavQ::Close() {
  for (HZAV* handle : {&sysout_, &sysin_, &target_}) {
    if (*handle) Zavio32x::ZavHandleClose(*handle);
    *handle = nullptr;
  }
}

HZAV TZavQ::HandleOpen(const AnsiString& name, std::uint32_t flags) {
  HZAV handle = Zavio32x::ZavHandleOpen(name.c_str(), flags);
  if (handle) return handle;
  LastError = ErrorText();
  Close();
  throw EZavQuery("Could not access Trovix server, " + name + ": " + LastError);
}

void TZavQ::Open(const AnsiString& name) {
  if (name.empty() || name == Name) return;
  Close();
  Name = name;
  target_ = HandleOpen(name, ZavQuery::kQueryOpen);
  // A board's pipes: a PC whose name holds "Zav" has none.
  if (!ZBrowser::ZavNameGet(name).empty()) {
    sysin_ = HandleOpen(name + "\\$sysin", ZavQuery::kQueryOpen);
    sysout_ = HandleOpen(name + "\\$sysout", ZavQuery::kQueryOpen);
  }
  try {
    Model = QueryString("ZavModel");
  } catch (const EZavQuery&) {
    Model.clear();
  }
  try {
    Total = QueryInt32("ZavlMemTotal");
  } catch (const EZavQuery&) {
    Total = 0;
  }
}

void TZavQ::Query(const AnsiString& key, void* result, std::int32_t size, std::int32_t format) {
  Zavio32x::TZavHandleQueryA query;
  Zavio32x::ZavStructPrepare(&query, Zavio32x::kHandleQuerySize);
  query.pszKey = key.c_str();
  query.pvResult = result;
  query.iResultSize = size;
  query.iResultFormat = format;
  if (Zavio32x::ZavHandleQuery(target_, query)) return;
  LastError = ErrorText();
  throw EZavQuery("Could not access query, " + key + ": " + LastError);
}

std::int32_t TZavQ::QueryInt32(const AnsiString& key) {
  std::int32_t value = 0;
  Query(key, &value, 4, 3);
  return value;
}

AnsiString TZavQ::QueryString(const AnsiString& key) {
  std::memset(reply_, 0, sizeof reply_);
  Query(key, reply_, sizeof reply_, 7);
  return AnsiString(reply_, strnlen(reply_, sizeof reply_));
}

void TZavQ::QueryStringList(const AnsiString& key, TStrings* list) {
  std::memset(reply_, 0, sizeof reply_);
  Query(key, reply_, sizeof reply_, 7);
  ZavQuery::EnumerationList(reply_, sizeof reply_, list);
}

}  // namespace ZavQ
