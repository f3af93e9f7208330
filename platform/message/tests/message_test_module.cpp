// A library whose only content is its message table.
extern "C" __attribute__((visibility("default"))) int MessageTestModuleVersion() { return 1; }
