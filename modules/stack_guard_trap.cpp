// The frame guard of a module without run-time support: a fixed value, and a damaged frame
// stops the task on an invalid instruction, since the module imports nothing to report with.
extern "C" {
unsigned int __stack_chk_guard = 0x2F8A61D3u;
[[noreturn]] void __stack_chk_fail() { __builtin_trap(); }
}
