// Parser of option texts: a keyword followed by options in square brackets,
// each a bare word or name=value. Works in place on the caller's text.
#ifndef CLASSLIB_OPTPARSE_H
#define CLASSLIB_OPTPARSE_H

class TOptionParser {
 public:
  static constexpr int kGroupMax = 127;

  explicit TOptionParser(char* text);

  char* Keyword();
  char* NextOption();
  char* Find(const char* name);
  // Hands out the next group and removes it from the text.
  char* TakeOption();

 private:
  [[maybe_unused]] char* text_;
  char* optionsStart_;
  char* groupStart_;
  char* scan_;
  char group_[kGroupMax + 1];
};


#endif
