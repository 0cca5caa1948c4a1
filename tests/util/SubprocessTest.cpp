// Running programs with the one runner: arguments, folder, environment, exit status,
// captured output and descriptors, and programs left running in the background.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "util/Subprocess.h"

namespace px {
namespace {

namespace fs = std::filesystem;

// The folder with a trailing '/', as the certificate generator hands it over.
std::string Slashed(const test::TempDir& dir) {
  // The slash also lets a test append a file name directly, as in folder + "nothing".
  return dir.Path().string() + "/";
}

// The argument "sh" becomes $0, so "$@" starts at "a b". printf repeats its format for each
// argument, which shows every one in its own brackets, the empty one as <>. Quotes, semicolon and
// $(z) must arrive as plain text. pwd -P prints the path without symbolic links, hence
// canonical().
TEST(RunProcessTest, RunsInTheFolderWithArgumentsIntact) {
  test::TempDir dir;
  ProcessResult r = RunProcess(
      "/bin/sh", {"-c", "pwd -P; printf '<%s>' \"$@\"", "sh", "a b", "\"q\" 'r'", "x;y $(z)", ""},
      Slashed(dir));
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Output, fs::canonical(dir.Path()).string() + "\n<a b><\"q\" 'r'><x;y $(z)><>");
}

// Code is 1 for each kind of failure, while Status tells them apart: the exit status 3 is kept,
// and -1 stands for an end by signal or a program that could not start.
TEST(RunProcessTest, FailuresGiveCode1) {
  test::TempDir dir;
  const std::string folder = Slashed(dir);
  struct {
    const char* Name;
    std::string Program;
    std::vector<std::string> Args;
    std::string Dir;
    const char* Output;
    int Status;
  } cases[] = {
      {"exit status", "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, folder, "out\nerr\n", 3},
      {"signal", "/bin/sh", {"-c", "kill -9 $$"}, folder, "", -1},
      {"no program", folder + "nothing", {}, folder, "", -1},
      {"no folder", "/bin/sh", {"-c", "exit 0"}, folder + "nowhere", "", -1},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProcess(c.Program, c.Args, c.Dir);
    EXPECT_EQ(r.Code, 1) << c.Name;
    EXPECT_EQ(r.Output, c.Output) << c.Name;
    EXPECT_EQ(r.Status, c.Status) << c.Name;
  }
}

// PATH must be replaced, not kept beside the parent's value, and HOME must come through untouched.
// ${HOME+home} gives "home" only when HOME is set, so the expectation asks the test's own
// environment. With PATH=/nowhere, printf has to be built into the shell.
TEST(RunProcessTest, EnvironmentIsTheParentsPlusTheGivenVariables) {
  test::TempDir dir;
  ProcessResult r =
      RunProcess("/bin/sh", {"-c", "printf '%s|%s|%s' \"$PX_T_NEW\" \"$PATH\" \"${HOME+home}\""},
                 Slashed(dir), {"PX_T_NEW=v 1", "PATH=/nowhere"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Output, std::string("v 1|/nowhere|") + (std::getenv("HOME") ? "home" : ""));
}

TEST(RunProcessTest, ChildInheritsNoOtherDescriptors) {
  test::TempDir dir;
  const int fd = ::open((dir.Path() / "held").c_str(), O_CREAT | O_WRONLY, 0600);  // no CLOEXEC
  // Numbers 0 to 2 are the child's own standard streams and would be open there in either case.
  ASSERT_GE(fd, 3);
  // /proc/self names the process that does the check, so the answer is about the child's
  // descriptors and not the test's.
  const std::string probe =
      "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo open || echo closed";
  ProcessResult r = RunProcess("/bin/sh", {"-c", probe}, Slashed(dir));
  ::close(fd);
  EXPECT_EQ(r.Output, "closed\n");
}

// cat ends only at the end of its input. Were the test's own stdin passed on, it could wait there
// for ever.
TEST(RunProcessTest, StdinReadsNothingUnlessInherited) {
  ProcessOptions options;
  ProcessResult r = RunProcess("/bin/sh", {"-c", "cat; echo end"}, options);
  EXPECT_EQ(r.Output, "end\n");
}

// The four-way split shows in Output and Status: stderr is captured only by Capture, Discard still
// reports the exit status 4, and the bare name "sh" runs only when SearchPath is set. Code is 1 in
// each row because no row ends with status 0.
TEST(RunProcessTest, OptionsSelectWhereOutputGoesAndHowTheProgramIsFound) {
  struct {
    const char* Name;
    std::string Program;
    bool SearchPath;
    ChildOutput Output;
    const char* Captured;
    int Status;
  } cases[] = {
      {"captured", "/bin/sh", false, ChildOutput::Capture, "out\nerr\n", 4},
      {"stdout only", "/bin/sh", false, ChildOutput::CaptureStdout, "out\n", 4},
      {"discarded", "/bin/sh", false, ChildOutput::Discard, "", 4},
      {"found on PATH", "sh", true, ChildOutput::Capture, "out\nerr\n", 4},
      {"bare name without search", "sh", false, ChildOutput::Capture, "", -1},
      {"missing on PATH", "px-no-such-program", true, ChildOutput::Capture, "", -1},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.SearchPath = c.SearchPath;
    options.Output = c.Output;
    // stderr of "stdout only" goes to the test's own stderr, where it does no harm.
    ProcessResult r = RunProcess(c.Program, {"-c", "echo out; echo err >&2; exit 4"}, options);
    EXPECT_EQ(r.Output, c.Captured) << c.Name;
    EXPECT_EQ(r.Status, c.Status) << c.Name;
    EXPECT_EQ(r.Code, 1) << c.Name;
  }
}

// With no folder given, the child must report the test's own current folder.
TEST(RunProcessTest, EmptyFolderKeepsTheCurrentOne) {
  ProcessOptions options;
  ProcessResult r = RunProcess("/bin/sh", {"-c", "pwd -P"}, options);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Output, fs::canonical(fs::current_path()).string() + "\n");
}

// Reads the pipe to its end.
std::string ReadToEnd(int fd) {
  std::string all;
  char buf[256];
  // read returns 0 once every write end of the pipe is closed, so this blocks until the program
  // has ended or closed its output. An error ends the loop in the same way.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  return all;
}

TEST(BackgroundProcessTest, RunsUntilWaitedFor) {
  ProcessOptions options;
  options.Output = ChildOutput::CaptureStdout;
  BackgroundProcess p("/bin/sh", {"-c", "echo started; exit 7"}, options);
  EXPECT_TRUE(p.Running());
  // Output is read to its end before Wait, so the program cannot hang on a full pipe while the
  // test waits for it.
  EXPECT_EQ(ReadToEnd(p.OutputFd()), "started\n");
  EXPECT_EQ(p.Wait(), 7);
  EXPECT_FALSE(p.Running());
  // The system hands out an exit status once, so the second call has to answer from a kept value.
  EXPECT_EQ(p.Wait(), 7) << "the status stays known";
}

TEST(BackgroundProcessTest, StopEndsAProgramThatHandlesTerm) {
  ProcessOptions options;
  BackgroundProcess p("/bin/sh",
                      {"-c", "trap 'exit 0' TERM; echo ready; while :; do sleep 1; done"}, options);
  char buf[6] = {};
  ASSERT_EQ(::read(p.OutputFd(), buf, sizeof buf), 6);  // "ready\n": the trap is set
  // The 0 comes from the trap's own "exit 0"; a shell ended by the signal itself would not report
  // it.
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_FALSE(p.Running());
}

// The empty trap makes the shell ignore TERM, so only SIGKILL can end the loop. Reading "ready"
// first makes sure the trap is in place when Stop sends its signal.
TEST(BackgroundProcessTest, StopKillsAProgramThatIgnoresTerm) {
  ProcessOptions options;
  BackgroundProcess p("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"},
                      options);
  char buf[6] = {};
  ASSERT_EQ(::read(p.OutputFd(), buf, sizeof buf), 6);
  EXPECT_EQ(p.Stop(std::chrono::milliseconds(0)), -1) << "ended by SIGKILL";
}

// Unlike RunProcess, which reports a failed start as Status -1, the constructor throws, so no
// object exists for a program that never ran.
TEST(BackgroundProcessTest, AProgramThatCannotStartThrows) {
  EXPECT_THROW(BackgroundProcess("/nonexistent/program", {}, ProcessOptions{}), std::runtime_error);
}

}  // namespace
}  // namespace px
