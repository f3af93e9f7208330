#include "classlib/netpath.h"

#include <cstring>

bool PathSeparatorTest(char c) { return c == '\\' || c == '/'; }

bool NetPathPrefixTest(const char* text) {
  return text && ((text[0] == '\\' && text[1] == '\\') || (text[0] == '/' && text[1] == '/'));
}

const char* PathSeparatorFind(const char* text) {
  for (; text && *text; ++text)
    if (PathSeparatorTest(*text)) return text;
  return nullptr;
}

namespace {
// Ends the part that starts at start at its first separator. Answers where the
// next part starts (null when the text ends first), or false through ok for a
// doubled separator.
const char* EndPart(TNetPathPart& part, const char* start, bool& ok) {
  part.text = start;
  const char* separator = PathSeparatorFind(start);
  if (!separator) {
    part.length = uint32_t(std::strlen(start));
    return nullptr;
  }
  part.length = uint32_t(separator - start);
  if (PathSeparatorTest(separator[1])) ok = false;
  return separator + 1;
}
}  // namespace

bool NetPathSplit(TNetPathParts* parts, const char* text) {
  *parts = TNetPathParts();
  if (!text || !*text) return false;
  bool ok = true;
  const char* next = text;
  if (NetPathPrefixTest(text)) {
    if (PathSeparatorTest(text[2])) return false;
    next = EndPart(parts->server, text + 2, ok);
    if (!ok) return false;
  }
  if (next) next = EndPart(parts->board, next, ok);
  if (ok && next) next = EndPart(parts->pipe, next, ok);
  if (!ok) return false;
  if (next) {
    parts->rest.text = next;
    parts->rest.length = uint32_t(std::strlen(next));
  }
  return true;
}
