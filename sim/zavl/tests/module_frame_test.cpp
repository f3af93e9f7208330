// The built command module on the simulated board: loading, versions, compatibility check
// and registration of every command.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "zavl/zavl.h"

namespace {

const std::string kBin = TROVIX_BIN_DIR;
const std::string kModule = kBin + "/ZCMDS3@0104@0152.zlm";

zavl::ZavlOptions Options() {
  zavl::ZavlOptions o;
  o.libraryDir = kBin;
  o.sliceTimeoutMicroseconds = 2'000'000;
  return o;
}

TEST(ModuleFrame, LoadsAndRegisters) {
  zavl::Zavl board(Options());
  int m = board.LoadModule(kModule);
  auto r = board.InstallModule(m);
  EXPECT_TRUE(r.versionAnswered);
  EXPECT_EQ(r.buildVersion, 152u);
  EXPECT_EQ(r.interfaceVersion, 104u);
  EXPECT_TRUE(r.compatible);
  EXPECT_TRUE(r.installed);
  EXPECT_EQ(board.commands().size(), 81u);
  std::cerr << board.console();
}

}  // namespace
