/* A small 32-bit command module for the image reader tests: exports by name
   (plain and decorated) and by ordinal only, imports from two modules (one of
   them only by ordinal), relocated pointers and a version resource. */
__declspec(dllimport) int __stdcall pipe_open(int board, int pipe);
__declspec(dllimport) int __stdcall ordfunc(int value);

static int counter;
int table_value = 7;
int* pointer_table[3] = {&counter, &table_value, &counter};
const char* names[2] = {"alpha", "beta"};

int __stdcall ModuleInstall(int x) {
  counter += x;
  return pipe_open(x, counter) + ordfunc(x);
}
int __stdcall ModuleVersion(int x) { return *pointer_table[x & 1]; }
int __stdcall Init4(int a) { return a; }
int __stdcall Init8(int a, int b) { return a + b; }
int __stdcall Hidden(int a) { return names[a & 1][0]; }
int __stdcall DllEntry(void* module, unsigned reason, void* reserved) { return 1; }
