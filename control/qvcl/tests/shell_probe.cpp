// Started by the shell tests: writes its arguments after the first to the file the first names.
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* f = std::fopen(argv[1], "w");
  if (!f) return 3;
  for (int i = 2; i < argc; ++i) std::fprintf(f, "%s%s", i > 2 ? " " : "", argv[i]);
  std::fclose(f);
  return 5;
}
