// User32's message file: the event log's viewer finds the texts of the
// system's shutdown records here, as it finds any source's by its name.
extern "C" __attribute__((visibility("default"))) int User32MessagesVersion() { return 1; }
