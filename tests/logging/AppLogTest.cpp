#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "logging/AppLog.h"
#include "util/ProcessPaths.h"

namespace px {

// One of the system's own exceptions, shown by its bare class name.
class TestFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace {

using test::kStampRe;
using test::ReadLogLines;
using test::TempDir;

// A line without a stamp comes back marked instead of unchanged, so a comparison with the expected
// text fails and shows the offending line.
std::string StripStamp(const std::string& line) {
  static const std::regex re(std::string("^") + kStampRe);
  std::smatch m;
  if (!std::regex_search(line, m, re)) return "<no stamp> " + line;
  return m.suffix();
}

class LogUtilsTest : public ::testing::Test {
 protected:
  // A log left over from elsewhere would be kept by the next InitLog, and the test would then
  // write outside its own folder.
  void SetUp() override {
    FreeLog();
    SetLogListener(nullptr);
  }
  // Listeners here capture locals of the test body by reference, and those are gone by now, so the
  // listener goes first. The log is freed while dir still exists, since members are destroyed
  // after TearDown.
  void TearDown() override {
    SetLogListener(nullptr);
    FreeLog();
  }
  // The numbered file InitLog writes into the test folder.
  std::string LogPath() const {
    // Gives an empty path unless the folder holds exactly one file, so a second log file makes the
    // reading test fail rather than pick one at random.
    const auto names = test::ListDir(dir.path());
    return names.size() == 1 ? dir / names[0] : std::string();
  }
  TempDir dir;
};

TEST_F(LogUtilsTest, HelpersWithoutALogDoNothing) {
  int calls = 0;
  SetLogListener([&calls] { ++calls; });
  EXPECT_EQ(GetAppLog(), nullptr);
  EXPECT_NO_THROW(LogNote("note", 0));
  EXPECT_NO_THROW(LogError(std::runtime_error("x"), "M", "A"));
  EXPECT_EQ(ShowLogTail(), "");

  InitLog("app", dir.path());
  ASSERT_NE(GetAppLog(), nullptr);
  const std::string path = LogPath();
  const auto before = test::ReadBytes(path);
  FreeLog();
  EXPECT_EQ(GetAppLog(), nullptr);
  EXPECT_NO_THROW(LogNote("note", 0));
  EXPECT_NO_THROW(LogError(std::runtime_error("x"), "M", "A"));
  EXPECT_EQ(ShowLogTail(), "");
  EXPECT_EQ(test::ReadBytes(path), before);
  // The listener was already set when InitLog wrote its start note, so zero also shows that the
  // start note is not announced.
  EXPECT_EQ(calls, 0);
}

// expectedPrefix is pasted into a regular expression, so a new case must escape special characters
// there. The name becomes part of the test's name and may hold only letters and digits.
struct NameCase {
  const char* name;
  std::string prefix;
  std::string expectedPrefix;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.name;
}

class InitLogNaming : public LogUtilsTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(InitLogNaming, PrefixDateTimeAndNumberedSuffix) {
  InitLog(GetParam().prefix, dir.path());
  const auto log = GetAppLog();
  ASSERT_NE(log, nullptr);
  const auto names = test::ListDir(dir.path());
  ASSERT_EQ(names.size(), 1u);
  const std::regex re("^" + GetParam().expectedPrefix +
                      R"((\d\d)\.(\d\d)\.(\d{4})_(\d\d)-(\d\d)-(\d\d)\.01\.txt$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(names[0], m, re)) << names[0];
  // Group 2 is the month and group 4 the hour. With day and month swapped, this check would fail
  // from the 13th of a month on.
  EXPECT_LE(std::stoi(m[2]), 12);
  EXPECT_LE(std::stoi(m[4]), 23);
  // The configured name is the one without ".01"; ShowLogTail relies on that.
  EXPECT_EQ(log->FileName(), dir / (names[0].substr(0, names[0].size() - 7) + ".txt"));
  const auto lines = ReadLogLines(dir / names[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(std::string("^") + kStampRe + R"(\[NOTE\] Start Application$)")))
      << lines[0];
}

// An underscore is added even after a prefix that ends in one, hence "log_PX__". A blank becomes
// an underscore, the other replaced characters a hyphen.
INSTANTIATE_TEST_SUITE_P(Table, InitLogNaming,
                         ::testing::Values(NameCase{"Service", "Log_PX_Service", "Log_PX_Service_"},
                                           NameCase{"Window", "log_PX_", "log_PX__"},
                                           NameCase{"Replaced", "a b:c\\d*e?f<g>h|i\"j/k",
                                                    "a_b-c-d-e-f-g-h-i-j-k_"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogUtilsTest, InitLogAgainKeepsTheLogAndNotesTheStart) {
  InitLog("app", dir.path());
  const auto first = GetAppLog();
  InitLog("other", dir.path());
  EXPECT_EQ(GetAppLog(), first);
  const auto lines = ReadLogLines(LogPath());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(StripStamp(lines[1]), "[NOTE] Start Application");
}

TEST_F(LogUtilsTest, InitLogCreatesOneFolderLevelOnly) {
  InitLog("app", dir / "Logs");
  ASSERT_NE(GetAppLog(), nullptr);
  EXPECT_EQ(test::ListDir(dir / "Logs").size(), 1u);
  // Without this the next InitLog would keep the current log and never try the deeper folder.
  FreeLog();

  EXPECT_NO_THROW(InitLog("app", dir / "a/b"));
  EXPECT_EQ(GetAppLog(), nullptr);
  EXPECT_FALSE(test::Exists(dir / "a"));
}

TEST_F(LogUtilsTest, InitLogDefaultsToLogsBesideTheExecutable) {
  const std::string logs = ExeDir() + "Logs";
  // Recorded before InitLog can create the folder, so the cleanup removes it only if this test
  // made it; rmdir also refuses a folder that still has files.
  const bool existed = test::Exists(logs);
  const std::string prefix = "test_logging_" + std::to_string(::getpid());
  InitLog(prefix);
  const auto log = GetAppLog();
  ASSERT_NE(log, nullptr);
  const std::string current = log->CurrentFileName();
  EXPECT_EQ(current.rfind(logs + "/" + prefix + "_", 0), 0u) << current;
  FreeLog();
  ::unlink(current.c_str());
  if (!existed) ::rmdir(logs.c_str());
}

TEST_F(LogUtilsTest, ExecutablePaths) {
  const std::string dirPart = ExeDir();
  ASSERT_FALSE(dirPart.empty());
  EXPECT_EQ(dirPart.back(), '/');
  // Ties the test to the name of its executable: renaming the target means changing this line.
  EXPECT_EQ(ExePath(), dirPart + "test_logging");
  EXPECT_EQ(::access(ExePath().c_str(), X_OK), 0);
}

struct NoteCase {
  const char* name;
  std::string text;
  int code;
  std::string written;
};

void PrintTo(const NoteCase& c, std::ostream* os) {
  *os << c.name;
}

class LogNoteTable : public LogUtilsTest, public ::testing::WithParamInterface<NoteCase> {};

TEST_P(LogNoteTable, TagAndCode) {
  InitLog("app", dir.path());
  LogNote(GetParam().text, GetParam().code);
  const auto lines = ReadLogLines(LogPath());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(StripStamp(lines[1]), GetParam().written);
}

// Only the first character decides. Text starting with "[" keeps its own tag and gets a nonzero
// code appended with a trailing blank, so "[x" with -3 gives "[x (code = -3) ". Any other text
// gets "[NOTE] " and its code is dropped, even when a tag follows a leading blank.
INSTANTIATE_TEST_SUITE_P(
    Table, LogNoteTable,
    ::testing::Values(NoteCase{"Plain", "hello", 0, "[NOTE] hello"},
                      NoteCase{"PlainCodeIgnored", "hello", 12, "[NOTE] hello"},
                      NoteCase{"Empty", "", 0, "[NOTE] "}, NoteCase{"EmptyCode", "", 5, "[NOTE] "},
                      NoteCase{"OwnTag", "[WARNING] w", 0, "[WARNING] w"},
                      NoteCase{"OwnTagCode", "[ERROR] bad", 12, "[ERROR] bad (code = 12) "},
                      NoteCase{"NegativeCode", "[x", -3, "[x (code = -3) "},
                      NoteCase{"LeadingBlank", " [ERROR] e", 4, "[NOTE]  [ERROR] e"},
                      NoteCase{"Cyrillic", "Получен запрос", 0, "[NOTE] Получен запрос"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty message means the wording belongs to the standard library, so only the "> Message: "
// prefix is checked.
struct ErrorCase {
  const char* name;
  std::string className;
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class LogErrorBlock : public LogUtilsTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(LogErrorBlock, FiveLines) {
  InitLog("app", dir.path());
  const std::string which = GetParam().name;
  // Really thrown and caught by base reference, so the class name in the log has to come from the
  // dynamic type. A table entry without a matching throw ends in FAIL.
  try {
    if (which == "Runtime") throw std::runtime_error("boom");
    if (which == "OutOfRange") (void)std::string("ab").at(5);
    if (which == "Own") throw TestFault("own fault");
    FAIL() << "no case";
  } catch (const std::exception& e) {
    LogError(e, "DB Utils", "Open registry");
  }
  const auto lines = ReadLogLines(LogPath());
  // The start note plus the five lines of the block, of which only the first carries a stamp.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(std::string("^") + kStampRe + R"(\[ERROR\] $)")))
      << lines[1];
  EXPECT_EQ(lines[2], "> Module: DB Utils");
  EXPECT_EQ(lines[3], "> Action: Open registry");
  EXPECT_EQ(lines[4], "> Class: " + GetParam().className);
  if (GetParam().message.empty())
    EXPECT_EQ(lines[5].rfind("> Message: ", 0), 0u);
  else
    EXPECT_EQ(lines[5], "> Message: " + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Table, LogErrorBlock,
                         ::testing::Values(ErrorCase{"Runtime", "std::runtime_error", "boom"},
                                           ErrorCase{"OutOfRange", "std::out_of_range", ""},
                                           ErrorCase{"Own", "TestFault", "own fault"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogUtilsTest, ListenerIsToldOncePerLineAfterTheLineIsWritten) {
  InitLog("app", dir.path());
  std::vector<std::string> lastSeen;
  // Reading the log from the listener also proves it runs outside the log's lock.
  SetLogListener([&] {
    const std::string text = GetAppLog()->GetLog();
    // The text ends with a line break, so the newest line lies between the last two breaks. The
    // start note guarantees that an earlier break exists.
    const size_t end = text.rfind("\r\n");
    const size_t start = text.rfind("\r\n", end - 1);
    const std::string line = text.substr(start + 2, end - start - 2);
    // StripStamp would not do here: the last line of an error block has no stamp and must stay
    // unmarked.
    lastSeen.push_back(std::regex_replace(line, std::regex(std::string("^") + kStampRe), ""));
  });
  LogNote("one", 0);
  LogNote("[WARNING] two", 3);
  LogError(std::runtime_error("three"), "M", "A");
  LogNote("four", 0);
  // The five-line error block brings a single call, made once its last line is in the file.
  EXPECT_EQ(lastSeen, (std::vector<std::string>{"[NOTE] one", "[WARNING] two (code = 3) ",
                                                "> Message: three", "[NOTE] four"}));
  SetLogListener(nullptr);
  LogNote("five", 0);
  EXPECT_EQ(lastSeen.size(), 4u);
}

TEST_F(LogUtilsTest, ShowLogTailShowsTheLast101LinesThenAnEmptyLine) {
  InitLog("app", dir.path());  // line 1
  for (int i = 2; i <= 150; ++i) LogNote("line " + std::to_string(i), 0);
  const std::string tail = ShowLogTail();
  std::vector<std::string> shown;
  size_t start = 0;
  for (size_t pos; (pos = tail.find("\r\n", start)) != std::string::npos; start = pos + 2)
    shown.push_back(tail.substr(start, pos - start));
  // Each step moves start past a break, so it equals the size only if the tail ends with one.
  EXPECT_EQ(start, tail.size()) << "text after the last line break";
  ASSERT_EQ(shown.size(), 102u);
  // Of 150 lines the last 101 are 50 to 150, found at indexes 0 to 100; index 101 is the empty
  // line.
  for (int i = 50; i <= 150; ++i)
    EXPECT_EQ(StripStamp(shown[i - 50]), "[NOTE] line " + std::to_string(i));
  EXPECT_EQ(shown.back(), "");
}

TEST_F(LogUtilsTest, ShowLogTailOfAShortLogAndOfAMissingFile) {
  InitLog("app", dir.path());
  LogError(std::runtime_error("bad"), "M", "A");
  const std::string tail = ShowLogTail();
  EXPECT_TRUE(std::regex_match(
      tail,
      std::regex(std::string("^") + kStampRe + R"(\[NOTE\] Start Application\r\n)" + kStampRe +
                 "\\[ERROR\\] \r\n> Module: M\r\n> Action: A\r\n> Class: "
                 "std::runtime_error\r\n> Message: bad\r\n\r\n$")))
      << tail;
  // Unlinking removes only the name, and an open descriptor would stay readable, so the exception
  // shows that the tail is read through the file's name.
  ASSERT_EQ(::unlink(LogPath().c_str()), 0);
  EXPECT_THROW(ShowLogTail(), std::runtime_error);
}

TEST_F(LogUtilsTest, FreeLogWhileThreadsWriteIsSafe) {
  InitLog("app", dir.path());
  const std::string path = LogPath();
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&written] {
      for (int i = 0; i < 1000; ++i) {
        LogNote("busy", 0);
        // Counted after LogNote returns, so whatever is counted before FreeLog is already in the
        // file. Calls made later still count but write nothing.
        ++written;
      }
    });
  while (written.load() < 400) std::this_thread::yield();
  // Must come before the joins, otherwise the threads would have finished and nothing would
  // overlap.
  FreeLog();
  for (auto& th : threads) th.join();
  const auto lines = ReadLogLines(path);
  // At least the 400 awaited notes plus the start note; at most 4 threads times 1000 notes plus
  // that one.
  EXPECT_GE(lines.size(), 401u);
  EXPECT_LE(lines.size(), 4001u);
  for (size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(StripStamp(lines[i]), "[NOTE] busy") << i;
}

}  // namespace
}  // namespace px
