// A module that imports from another module and from the ZAVL 2000 service library, to show
// the loader binding imports by name across modules.
typedef unsigned int u32;
#define ZAVLAPI __attribute__((stdcall))

extern "C" {
int ZAVLAPI sys_get_info(int number);
void ZAVLAPI KernelScaleOffset(double* data, int count, double gain, double offset);

int ZAVLAPI ModuleUserEntry(void*, u32, void*) { return 1; }

// data[i] = data[i] * 2 + block size
void ZAVLAPI ApplyKernel(double* data, int count) {
  KernelScaleOffset(data, count, 2.0, static_cast<double>(sys_get_info(17)));
}
}
