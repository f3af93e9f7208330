// A ZAVL 3000 module that imports from ZTEST3, so that a board loads it only
// after ZTEST3 and keeps ZTEST3 while it is loaded.
typedef unsigned int u32;
#define ZAVLAPI __attribute__((stdcall))

extern "C" {
int ZAVLAPI sys_get_info(int number);
void ZAVLAPI KernelScaleOffset(double* data, int count, double gain, double offset);

int ZAVLAPI ModuleUser3Entry(void*, u32, void*) { return 1; }

int ZAVLAPI ModuleCompatibilityCheck(u32, u32 interfaceVersion, u32) { return interfaceVersion <= 104 ? 1 : 0; }

int ZAVLAPI ModuleVersion(u32* info) {
  if (info[0] < 12) return 0;
  info[1] = 100;
  info[2] = 104;
  return 1;
}

// It brings no commands of its own.
int ZAVLAPI ModuleInstall(void*) { return 1; }

// data[i] = data[i] * 3 + block size
void ZAVLAPI ApplyKernel(double* data, int count) {
  KernelScaleOffset(data, count, 3.0, static_cast<double>(sys_get_info(17)));
}
}
