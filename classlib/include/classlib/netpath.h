// Splitting of handle names of the form \\server\board\pipe.
#ifndef CLASSLIB_NETPATH_H
#define CLASSLIB_NETPATH_H

#include <cstdint>

struct TNetPathPart {
  const char* text = nullptr;  // into the split text; null when the part is missing
  uint32_t length = 0;
};

struct TNetPathParts {
  TNetPathPart server;
  TNetPathPart board;
  TNetPathPart pipe;
  TNetPathPart rest;
};

bool NetPathPrefixTest(const char* text);
bool PathSeparatorTest(char c);
const char* PathSeparatorFind(const char* text);
bool NetPathSplit(TNetPathParts* parts, const char* text);

#endif
