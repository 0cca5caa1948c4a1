// --home, --config and --any-port: taken out of the arguments wherever they stand, the rest
// kept in order.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "util/HomeOptions.h"
#include "util/ProcessPaths.h"

namespace px {
namespace {

// TakeHomeOptions leaves what it finds in process-wide settings, so the fixture puts all three
// back after each test; without that a home folder or a port request from one test would still
// hold in the next.
class HomeOptionsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetHomeDir("");
    SetConfigFile("");
    SetAnyPortRequested(false);
  }
  // The result points into the strings of words, so words must outlive it and must not grow or
  // change while it is in use.
  std::vector<char*> Args(std::vector<std::string>& words) {
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    return args;
  }
  test::TempDir dir;
};

TEST_F(HomeOptionsTest, AreTakenOutAndSetTheFolders) {
  std::vector<std::string> words{
      "pxserver",   "--home",    dir.Path().string(), "/svc", "--config=/etc/px.ini",
      "--any-port", "-platform", "offscreen"};
  std::vector<char*> args = Args(words);
  EXPECT_FALSE(AnyPortRequested());
  EXPECT_EQ(TakeHomeOptions(args, true), "");
  EXPECT_TRUE(AnyPortRequested());
  // Eight words go in and four stay: --home takes its value along as a second word, --config=
  // carries its value in the same word, and --any-port stands alone.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_STREQ(args[0], "pxserver");
  EXPECT_STREQ(args[1], "/svc");
  EXPECT_STREQ(args[2], "-platform");
  EXPECT_STREQ(args[3], "offscreen");
  EXPECT_EQ(HomeDir(), dir.Path().string() + "/");
  EXPECT_EQ(ConfigFile(), "/etc/px.ini");
  EXPECT_EQ(LogDir(), dir.Path().string() + "/Logs");
}

TEST_F(HomeOptionsTest, WithoutThemTheExecutablesFolderIsHome) {
  std::vector<std::string> words{"pxdesk", "--config", "x.ini"};
  std::vector<char*> args = Args(words);
  // pxdesk takes no --config: it stays for the program to refuse as unknown.
  EXPECT_EQ(TakeHomeOptions(args, false), "");
  EXPECT_EQ(args.size(), 3u);
  // PX_HOME in the environment of the test run would name another home, so the comparison is made
  // just when it is unset.
  if (!std::getenv("PX_HOME")) {
    EXPECT_EQ(HomeDir(), ExeDir());
  }
}

TEST_F(HomeOptionsTest, AMissingValueOrFolderIsNamed) {
  // --home is the last word here, so no word is left to be its value.
  std::vector<std::string> no_value{"pxserver", "/svc", "--home"};
  std::vector<char*> args = Args(no_value);
  EXPECT_EQ(TakeHomeOptions(args, true), "--home needs a value");
  const std::string nowhere = (dir.Path() / "nowhere").string();
  std::vector<std::string> missing{"pxserver", "--home=" + nowhere};
  args = Args(missing);
  EXPECT_EQ(TakeHomeOptions(args, true), "--home " + nowhere + ": No such file or directory");
}

}  // namespace
}  // namespace px
