// For a benchmark that runs a system of its own. The client library reads its
// settings from the system root as it loads, before main and so before the
// benchmark's system exists: started again in an empty root of the benchmark's
// own, it neither reads the user's system nor reports a missing root. The
// benchmark's system takes a root of its own later; this one goes at the exit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kMark[] = "TROVIX_BENCH_ROOT=";
constexpr char kRoot[] = "TROVIX_ROOT=";
char g_folder[64];

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

void RootRemove() { ::nftw(g_folder, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

// Runs before the initialisers of every library, the C library's among them:
// the environment a variable is set in here does not last, so the program starts
// again with the root in the environment it is given.
void RootMake(int, char** argv, char** envp) {
  for (char** entry = envp; *entry; ++entry) {
    if (std::strncmp(*entry, kMark, sizeof kMark - 1) != 0) continue;
    std::strncpy(g_folder, *entry + sizeof kMark - 1, sizeof g_folder - 1);
    std::atexit(RootRemove);
    return;
  }
  std::strcpy(g_folder, "/tmp/trvx-bench.XXXXXX");
  if (!::mkdtemp(g_folder)) return;
  static char registry[96], root[96], mark[96];
  std::strcat(std::strcpy(registry, g_folder), "/registry");
  std::strcat(std::strcpy(root, kRoot), g_folder);
  std::strcat(std::strcpy(mark, kMark), g_folder);
  ::mkdir(registry, 0755);
  static char* environment[4096];
  size_t count = 0;
  environment[count++] = root;
  environment[count++] = mark;
  for (char** entry = envp; *entry && count + 1 < sizeof environment / sizeof *environment; ++entry)
    if (std::strncmp(*entry, kRoot, sizeof kRoot - 1) != 0) environment[count++] = *entry;
  environment[count] = nullptr;
  ::execve("/proc/self/exe", argv, environment);
  ::rmdir(registry);  // not started again: the program goes on as it was started
  ::rmdir(g_folder);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const kRootMake)(int, char**, char**) = RootMake;

}  // namespace
