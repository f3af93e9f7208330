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
  if (target_) Zavio32x::ZavHandleClose(target_);
  target_ = nullptr;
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
  // A board must answer on its console pipes (a PC whose name holds "Zav" has none). They
  // are closed at once: any handle on a board's pipe keeps the board busy, and a busy board
  // refuses the reserving opens that create pipes and install modules.
  if (!ZBrowser::ZavNameGet(name).empty()) {
    for (const char* pipe : {"\\$sysin", "\\$sysout"}) {
      HZAV console = HandleOpen(name + pipe, ZavQuery::kQueryOpen);
      Zavio32x::ZavHandleClose(console);
    }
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
