#include "classlib/optparse.h"

#include <strings.h>

#include <cstring>

namespace {
char* SkipBlanks(char* p) {
  while (*p == ' ') ++p;
  return p;
}
}  // namespace

TOptionParser::TOptionParser(char* text)
    : text_(text), optionsStart_(text), groupStart_(text), scan_(text) {
  group_[0] = '\0';
}

char* TOptionParser::Keyword() {
  if (!optionsStart_) return nullptr;
  optionsStart_ = SkipBlanks(optionsStart_);
  char* keyword = nullptr;
  if (*optionsStart_ != '[' && *optionsStart_ != '\0') {
    keyword = optionsStart_;
    char* blank = std::strchr(keyword, ' ');
    if (!blank) {
      optionsStart_ = groupStart_ = scan_ = nullptr;
      return keyword;
    }
    *blank = '\0';
    optionsStart_ = blank + 1;
  }
  if (!(scan_ && scan_ >= optionsStart_)) {
    groupStart_ = optionsStart_;
    scan_ = optionsStart_;
  }
  return keyword;
}

char* TOptionParser::NextOption() {
  if (!scan_) return nullptr;
  char* open = std::strchr(scan_, '[');
  if (!open) {
    scan_ = nullptr;
    return nullptr;
  }
  char* close = std::strchr(open + 1, ']');
  if (!close) {
    groupStart_ = scan_ = nullptr;
    return nullptr;
  }
  groupStart_ = open;
  scan_ = SkipBlanks(close + 1);
  char* first = SkipBlanks(open + 1);
  char* last = close;
  while (last > first && last[-1] == ' ') --last;
  size_t length = size_t(last - first);
  if (length > size_t(kGroupMax)) length = kGroupMax;
  std::memcpy(group_, first, length);
  group_[length] = '\0';
  return group_;
}

char* TOptionParser::Find(const char* name) {
  if (!name) return nullptr;
  size_t nameLength = std::strlen(name);
  char* option;
  while ((option = NextOption()) != nullptr) {
    char* equals = std::strchr(option, '=');
    if (!equals || strncasecmp(option, name, nameLength) != 0) continue;
    if (size_t(equals - option) < nameLength) continue;
    char* p = option + nameLength;
    while (p < equals && *p == ' ') ++p;
    if (p != equals) continue;
    // Remove the matched group: the rest of the text moves down to its '['.
    std::memmove(groupStart_, scan_, std::strlen(scan_) + 1);
    groupStart_ = scan_ = optionsStart_;
    return SkipBlanks(equals + 1);
  }
  groupStart_ = scan_ = optionsStart_;
  return nullptr;
}

char* TOptionParser::TakeOption() {
  char* option = NextOption();
  if (!option) return nullptr;
  std::memmove(groupStart_, scan_, std::strlen(scan_) + 1);
  scan_ = groupStart_;
  return option;
}
