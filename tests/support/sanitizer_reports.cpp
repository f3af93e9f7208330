// Linked into every test program of a sanitizer build. The test's own reports
// end it with a failure; this catches the reports of the processes it starts
// (daemons, services, board processes), which may die by a signal or keep
// running, so their exit status alone would not show them. Children inherit
// the options below and write each report to a file of their own in a folder
// that is read when the test program ends: any file there fails the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class ChildSanitizerReports : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/trvx-san.XXXXXX";
    if (!mkdtemp(pattern)) {
      ADD_FAILURE() << "no folder for the sanitizer reports of child processes";
      return;
    }
    folder_ = pattern;
    // Children that run as another user (an ordinary user's program) report here too.
    std::error_code ignored;
    std::filesystem::permissions(folder_, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ignored);
    const std::string logPath = "log_path=" + (folder_ / "report").string();
    // Leaks that were all suppressed still write their suppression counts to
    // the file; without them a file is a report.
    const std::string quiet = "print_suppressions=0";
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      const std::string own = std::string(name) == "LSAN_OPTIONS" ? quiet : logPath + ":" + quiet;
      const char* current = std::getenv(name);
      std::string options = current && *current ? std::string(current) + ":" + own : own;
      setenv(name, options.c_str(), 1);
    }
  }

  void TearDown() override {
    if (folder_.empty()) return;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ignored)) {
      std::ifstream in(entry.path());
      std::ostringstream text;
      text << in.rdbuf();
      ADD_FAILURE() << "a child process reported (" << entry.path().filename().string() << "):\n"
                    << text.str();
    }
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new ChildSanitizerReports);

}  // namespace
