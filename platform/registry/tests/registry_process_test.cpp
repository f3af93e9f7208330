/*
 * Puts one registry under pressure from several processes and threads, and checks that nothing is
 * lost, damaged or held up. Most tests start helper programs, wait for them to finish or kill
 * them, and then read the result through the registry API, once also through SQLite directly.
 * Names and numbers are derived from the writer and an index, so a lost or mixed-up write shows as
 * a missing name or a wrong value. Each test, or each round where a new registry matters, has its
 * own system root.
 */
#include <platform/kernel.h>
#include <platform/registry.h>
#include <platform/security.h>
#include <testsupport/child_process.h>
#include <testsupport/other_user.h>
#include <testsupport/slowdown.h>
#include <testsupport/system_root.h>

#include "registry_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <memory>
#include <set>
#include <sqlite3.h>
#include <unistd.h>

using namespace std::chrono_literals;
using trovix::test::ChildProcess;
using trovix::test::KeyHandle;
using trovix::test::SubKeyNames;
using trovix::test::ValueNames;

namespace {

// The helper is run in two modes: "write" with a key path, a name prefix and a count, and "churn"
// with a key path, which runs until it is killed.
std::string Helper() { return (trovix::test::BinDir() / "registry_test_helper").string(); }

TEST(RegistryProcessTest, EightConcurrentWritersLoseNothing) {
  trovix::test::ScopedSystemRoot root;
  constexpr int kWriters = 8;
  constexpr int kValues = 150;
  std::vector<std::unique_ptr<ChildProcess>> writers;
  // All writers are started before the first wait, so that their work overlaps.
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<ChildProcess>(
        Helper(), std::vector<std::string>{"write", "Software\\Shared", "w" + std::to_string(i),
                                           std::to_string(kValues)}));
  }
  for (auto& writer : writers) {
    auto status = writer->Wait(120s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << writer->Output();
  }

  KeyHandle shared;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_READ, shared.out()), ERROR_SUCCESS);
  std::vector<std::string> names = ValueNames(shared);
  std::set<std::string> unique(names.begin(), names.end());
  // A name listed twice would mean that two writers had each added the same entry.
  EXPECT_EQ(names.size(), unique.size());
  // 8 writers times 150 values make 1200 names, and one further value beside them makes 1201.
  EXPECT_EQ(names.size(), static_cast<size_t>(kWriters * kValues + 1));
  for (int w = 0; w < kWriters; ++w) {
    for (int v = 0; v < kValues; ++v) {
      // Writer 3's value 7, for example, is named "w3-7" and must hold 7.
      std::string name = "w" + std::to_string(w) + "-" + std::to_string(v);
      DWORD value = 0, size = sizeof value;
      ASSERT_EQ(RegQueryValueExA(shared, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                ERROR_SUCCESS)
          << name;
      EXPECT_EQ(value, static_cast<DWORD>(v));
    }
  }
  // The shared subkeys were created once each, and hold every writer's values.
  EXPECT_EQ(SubKeyNames(shared).size(), 10u);
  size_t below = 0;
  for (const std::string& sub : SubKeyNames(shared)) {
    KeyHandle key;
    ASSERT_EQ(RegOpenKeyExA(shared, sub.c_str(), 0, KEY_READ, key.out()), ERROR_SUCCESS);
    below += ValueNames(key).size();
  }
  // Added up over the ten subkeys, the values must again come to 1200, so none was lost there
  // either.
  EXPECT_EQ(below, static_cast<size_t>(kWriters * kValues));
}

// The first processes of a new root open its registry together: none may fail
// while another sets the new file up. Several rounds, as one often passes.
TEST(RegistryProcessTest, ProcessesOpeningANewRegistryTogetherAllWrite) {
  for (int round = 0; round < 10; ++round) {
    // A new root in each round makes the processes meet a registry that does not exist yet.
    trovix::test::ScopedSystemRoot root;
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int i = 0; i < 8; ++i) {
      // One value each is enough, as the contest is over the setup and not over the amount
      // written.
      writers.push_back(std::make_unique<ChildProcess>(
          Helper(), std::vector<std::string>{"write", "Software\\Fresh", "w" + std::to_string(i), "1"}));
    }
    for (auto& writer : writers) {
      auto status = writer->Wait(120s);
      ASSERT_TRUE(status.has_value());
      ASSERT_EQ(*status, 0) << "round " << round << ": " << writer->Output();
    }
  }
}

TEST(RegistryProcessTest, WriterKilledMidWriteLeavesAReadableDatabase) {
  trovix::test::ScopedSystemRoot root;
  // The root is kept between rounds, so later writers carry on with a database that a killed one
  // left behind. The kills follow progress 5, 15 and 25, and so strike at different stages.
  for (int round = 0; round < 3; ++round) {
    ChildProcess writer(Helper(), {"churn", "Software\\Churn"});
    ASSERT_TRUE(writer.WaitForOutput("progress " + std::to_string(5 + round * 10), 60s)) << writer.Output();
    // SIGKILL cannot be caught, so the writer gets no chance to finish or clean up.
    writer.Signal(SIGKILL);
    writer.Wait(10s);

    KeyHandle churn;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Churn", 0, KEY_READ, churn.out()), ERROR_SUCCESS);
    std::vector<std::string> keys = SubKeyNames(churn);
    EXPECT_GE(keys.size(), 1u);
    for (const std::string& name : keys) {
      KeyHandle deeper;
      // A key found without its Deeper child fails the test: the path must be there as a whole or
      // not at all.
      ASSERT_EQ(RegOpenKeyExA(churn, (name + "\\Deeper").c_str(), 0, KEY_READ, deeper.out()), ERROR_SUCCESS)
          << name;
      for (const std::string& value : ValueNames(deeper)) {
        BYTE data[4096];
        // The query overwrites size with the length it found, so it is set anew for each value. A
        // value cut short by the kill would not give 3000.
        DWORD size = sizeof data;
        ASSERT_EQ(RegQueryValueExA(deeper, value.c_str(), nullptr, nullptr, data, &size), ERROR_SUCCESS);
        EXPECT_EQ(size, 3000u);
      }
    }
  }
  // The file itself is sound, as SQLite sees it from a fresh connection.
  sqlite3* db = nullptr;
  // Opened read-only, so that the check cannot change what it examines.
  ASSERT_EQ(sqlite3_open_v2((root.path() / "registry" / "registry.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  // SQLite answers with a single row "ok" for a sound database, and otherwise with rows describing
  // the problems.
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  // The text compared above belongs to the statement, so it is read before this call. The
  // statement must go before the connection, as sqlite3_close refuses while one remains.
  sqlite3_finalize(check);
  sqlite3_close(db);
  // And the database still takes writes.
  KeyHandle after;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\After", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            after.out(), nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(trovix::test::SetDword(after, "v", 1), ERROR_SUCCESS);
}

// An ordinary user (uid 65534) who locks every registry file he may open, as
// firmly as he may, keeps no writer waiting; he reads, through the copy made
// for readers, what the keys' access lists let him read, as it stands after
// the last write.
TEST(RegistryProcessTest, LocksOfAnOrdinaryUserKeepNoWriterWaiting) {
  ASSERT_EQ(::geteuid(), 0u) << "the ordinary user is reached through setpriv";
  trovix::test::ScopedSystemRoot root;
  using std::filesystem::perms;
  // The children running as uid 65534 need read and search rights on the root directory to reach
  // anything below it.
  std::filesystem::permissions(root.path(), perms::owner_all | perms::group_read | perms::group_exec |
                                                perms::others_read | perms::others_exec);
  {
    KeyHandle shown, hidden;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shown", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              shown.out(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(trovix::test::SetDword(shown, "Before", 1), ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR adminsOnly = nullptr;
    // Grants full key access to the built-in Administrators alone, and lets keys created below
    // inherit that entry.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;OICI;KA;;;BA)", SDDL_REVISION_1,
                                                                     &adminsOnly, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, adminsOnly, FALSE};
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Hidden", 0, nullptr, 0, KEY_ALL_ACCESS, &attributes,
                              hidden.out(), nullptr),
              ERROR_SUCCESS);
    // The conversion allocated the descriptor, so the caller frees it, once the key has been
    // created with it.
    LocalFree(adminsOnly);
    ASSERT_EQ(trovix::test::SetDword(hidden, "Secret", 2), ERROR_SUCCESS);
  }
  auto asOrdinaryUser = [](const std::string& program, std::vector<std::string> args) {
    // The program goes in front of its own arguments because setpriv receives the whole command
    // line to run. args is taken by value, so the caller's list is untouched.
    args.insert(args.begin(), program);
    return std::make_unique<ChildProcess>(trovix::test::kSetpriv, trovix::test::AsUserArguments(65534, args));
  };
  auto holder = asOrdinaryUser((trovix::test::BinDir() / "hold_locks").string(), {root.path().string()});
  // Waiting for this word makes sure the locks are in place before the clock starts; otherwise the
  // writer might finish before meeting any.
  ASSERT_TRUE(holder->WaitForOutput("holding", 30s)) << holder->Output();

  // A writer that waited for the user would give up after this wait with 1016.
  const auto start = std::chrono::steady_clock::now();
  ChildProcess writer(Helper(), {"write", "Software\\Shown", "w", "3"}, {"TROVIX_REGISTRY_BUSY_TIMEOUT_MS=5000"});
  const auto status = writer.Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << writer.Output() << "\nheld: " << holder->Output();
  // The limit of 4 seconds lies below the 5-second busy timeout, so at normal speed waiting out a
  // lock fails here as well as in the exit status. A slowdown factor stretches only this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s * trovix::test::Slowdown()) << holder->Output();

  const std::string trovixreg = (trovix::test::BinDir() / "trovixreg").string();
  // With a count of 3 the writer's names run from w-0 to w-2, so this is its last value, 2, read
  // while the lock holder is still around.
  auto shown = asOrdinaryUser(trovixreg, {"query", "HKLM\\Software\\Shown\\Sub2", "w-2"});
  // An empty status, from a child that did not end in time, never equals 0 and so fails too.
  ASSERT_EQ(shown->Wait(30s), 0) << shown->Output();
  EXPECT_NE(shown->Output().find("w-2    REG_DWORD    0x2"), std::string::npos) << shown->Output();
  auto hidden = asOrdinaryUser(trovixreg, {"query", "HKLM\\Software\\Hidden", "Secret"});
  EXPECT_EQ(hidden->Wait(30s), 1) << hidden->Output();
  // 5 is ERROR_ACCESS_DENIED, which tells a refusal by the access list from a key that was not
  // found.
  EXPECT_NE(hidden->Output().find("(5)"), std::string::npos) << hidden->Output();
}

}  // namespace

namespace {

TEST(RegistryThreadTest, ThreadsOfOneProcessShareTheRegistry) {
  trovix::test::ScopedSystemRoot root;
  constexpr int kThreads = 8;
  constexpr int kValues = 100;
  std::vector<std::thread> threads;
  // An ASSERT inside a thread's lambda would only leave that lambda, so failures are counted here
  // and checked after the join.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      KeyHandle key;
      // Even and odd threads share one key each: four threads write to T0 and four to T1, with
      // names kept apart by the thread number.
      std::string path = "Software\\Threads\\T" + std::to_string(t % 2);
      if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(),
                          nullptr) != ERROR_SUCCESS) {
        ++failures;
        return;
      }
      for (int v = 0; v < kValues; ++v) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(v);
        if (trovix::test::SetDword(key, name.c_str(), static_cast<DWORD>(v)) != ERROR_SUCCESS) ++failures;
        // Each thread reads its value back at once, so it must see its own write while the others
        // are still writing.
        DWORD read = 0, size = 4;
        if (RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size) !=
                ERROR_SUCCESS ||
            read != static_cast<DWORD>(v)) {
          ++failures;
        }
      }
    });
  }
  // All threads must have ended before the count is read, and before the root they use is
  // destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  size_t total = 0;
  for (const char* path : {"Software\\Threads\\T0", "Software\\Threads\\T1"}) {
    KeyHandle key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.out()), ERROR_SUCCESS);
    total += ValueNames(key).size();
  }
  // 8 threads times 100 values make 800, or 400 in each of the two keys.
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kValues));
}

}  // namespace
