// Every program's command-line manners, run as real processes: --help and --version answer
// on stdout with status 0, an unknown argument gets the usage on stderr and a non-zero
// status, and nothing is started on the way.
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace px::test {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs program with one argument; stdout and stderr apart.
Outcome RunWith(const std::string& program, const std::string& arg) {
  TempDir dir;
  const std::string err_file = (dir.Path() / "stderr").string();
  ProcessOptions options;
  options.Output = ChildOutput::CaptureStdout;
  options.Env = {"PX_ERR_FILE=" + err_file};
  const ProcessResult r =
      RunProcess("/bin/sh", {"-c", "exec \"$0\" \"$1\" 2>\"$PX_ERR_FILE\"", program, arg}, options);
  return {r.Status, r.Output, ReadFile(err_file)};
}

struct Program {
  const char* name;
  const char* path;
  bool takes_file = false;  // a bare word is its operand (pxlog's file), not an unknown word
};

void PrintTo(const Program& c, std::ostream* os) {
  *os << c.name;
}

const Program kPrograms[] = {
    {"pxserver", PX_SERVER_EXE},    {"pxdesk", PX_DESK_EXE},     {"pxclient", PX_CLIENT_EXE},
    {"px_sample_fs", PX_SAMPLE_FS}, {"pxlog", PX_LOG_EXE, true},
};

class ProgramArguments : public ::testing::TestWithParam<Program> {};

TEST_P(ProgramArguments, HelpGoesToStdoutWithStatusZero) {
  const Outcome o = RunWith(GetParam().path, "--help");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.rfind(std::string("Usage: ") + GetParam().name + " ", 0), 0u) << o.out;
  EXPECT_EQ(o.err, "");
}

TEST_P(ProgramArguments, VersionIsTheBuildsVersion) {
  const Outcome o = RunWith(GetParam().path, "--version");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::string(GetParam().name) + " " + PX_VERSION + "\n");
  EXPECT_EQ(o.err, "");
}

TEST_P(ProgramArguments, UnknownArgumentsGetTheUsageOnStderrAndFail) {
  for (const char* arg : {"--no-such-option", "no-such-word"}) {
    if (GetParam().takes_file && arg[0] != '-') continue;
    const Outcome o = RunWith(GetParam().path, arg);
    EXPECT_NE(o.status, 0) << arg;
    EXPECT_NE(o.err.find("Usage: "), std::string::npos) << arg << ": " << o.err;
    // Nothing ran: no listener line, no answer.
    EXPECT_EQ(o.out, "") << arg;
  }
}

INSTANTIATE_TEST_SUITE_P(AllPrograms, ProgramArguments, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramArguments, PxserverRefusesAnUnknownSlashForm) {
  const Outcome o = RunWith(PX_SERVER_EXE, "/bogus");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("/svc"), std::string::npos) << o.err;
}

TEST(ProgramArguments, PxclientDocumentsItsExitCodes) {
  const Outcome o = RunWith(PX_CLIENT_EXE, "--help");
  for (const char* line : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  "}) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace px::test
