// A library whose message table describes the events of the test source.
extern "C" __attribute__((visibility("default"))) int EventLogTestLibraryVersion() { return 1; }
