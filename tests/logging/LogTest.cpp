#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "logging/Log.h"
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

// A line without a stamp gets a marker, so it cannot pass for the expected text.
std::string StripStamp(const std::string& line) {
  static const std::regex re(std::string("^") + kStampRe);
  std::smatch m;
  if (!std::regex_search(line, m, re)) return "<no stamp> " + line;
  return m.suffix();
}

// Holds one log and its folder. dir is declared before log, so the log is destroyed first and can
// still write its queue into an existing folder.
class LogUtilsTest : public ::testing::Test {
 protected:
  // Opens the log with prefix in the test folder (or in folder).
  Log& Open(const std::string& prefix = "app", std::string folder = "") {
    LogOptions options;
    options.folder = folder.empty() ? dir.Path().string() : folder;
    options.prefix = prefix;
    // The new Log is built before the old one is destroyed, so a test that opens twice resets log
    // first if the two must not overlap.
    log = std::make_unique<Log>(options);
    return *log;
  }
  // The numbered file the log writes into the test folder.
  std::string LogPath() const {
    const auto names = test::ListDir(dir.Path().string());
    // Empty unless the folder holds exactly one file, so this fits tests that neither rotate nor
    // add files of their own.
    return names.size() == 1 ? dir / names[0] : std::string();
  }
  // What the log's file holds once every line logged is written.
  std::vector<std::string> Lines() {
    // Lines wait in the queue of the log's thread; without Flush the file could still lack them.
    log->Flush();
    return ReadLogLines(LogPath());
  }
  TempDir dir;
  std::unique_ptr<Log> log;
};

// A default Log has no file and accepts every call made here. The listener is not told of dropped
// lines, and Tail gives an empty string, unlike a log whose file has vanished, where it throws.
TEST_F(LogUtilsTest, ALogWithoutAFileDropsEverythingQuietly) {
  int calls = 0;
  Log nowhere;
  nowhere.SetListener([&calls] { ++calls; });
  EXPECT_FALSE(nowhere.IsOpen());
  EXPECT_NO_THROW(nowhere.Note("note", 0));
  EXPECT_NO_THROW(nowhere.Error(std::runtime_error("x"), "M", "A"));
  nowhere.Flush();
  EXPECT_EQ(nowhere.Tail(), "");
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(test::ListDir(dir.Path().string()).empty());
}

struct NameCase {
  const char* name;
  std::string prefix;
  // Goes into a regex unescaped, so it may hold only characters without a special meaning there.
  std::string expectedPrefix;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.name;
}

class LogNaming : public LogUtilsTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(LogNaming, PrefixDateTimeAndNumberedSuffix) {
  Open(GetParam().prefix);
  ASSERT_TRUE(log->IsOpen()) << log->OpenError();
  const auto names = test::ListDir(dir.Path().string());
  ASSERT_EQ(names.size(), 1u);
  const std::regex re("^" + GetParam().expectedPrefix +
                      R"((\d\d)\.(\d\d)\.(\d{4})_(\d\d)-(\d\d)-(\d\d)\.01\.txt$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(names[0], m, re)) << names[0];
  EXPECT_LE(std::stoi(m[2]), 12);
  EXPECT_LE(std::stoi(m[4]), 23);
  // The configured name is the one without ".01"; Tail relies on that.
  EXPECT_EQ(log->FileName(), dir / (names[0].substr(0, names[0].size() - 7) + ".txt"));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(std::string("^") + kStampRe + R"(\[NOTE\] Start Application$)")))
      << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Table, LogNaming,
                         ::testing::Values(NameCase{"Service", "Log_PX_Service", "Log_PX_Service_"},
                                           NameCase{"Window", "log_PX_", "log_PX__"},
                                           NameCase{"Replaced", "a b:c\\d*e?f<g>h|i\"j/k",
                                                    "a_b-c-d-e-f-g-h-i-j-k_"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing last folder is created, a missing parent is not: for a/b nothing appears on disk, the
// log stays closed, and OpenError names the folder. Notes to it are dropped without an exception.
TEST_F(LogUtilsTest, MakesOneFolderLevelOnlyAndSaysWhyItCannot) {
  Open("app", dir / "Logs");
  ASSERT_TRUE(log->IsOpen()) << log->OpenError();
  EXPECT_EQ(test::ListDir(dir / "Logs").size(), 1u);
  log.reset();

  Open("app", dir / "a/b");
  EXPECT_FALSE(log->IsOpen());
  EXPECT_NE(log->OpenError().find(dir / "a/b"), std::string::npos) << log->OpenError();
  EXPECT_NO_THROW(log->Note("lost", 0));
  EXPECT_FALSE(test::Exists(dir / "a"));
}

TEST_F(LogUtilsTest, DefaultsToLogsBesideTheExecutable) {
  if (std::getenv("PX_HOME") || std::getenv("PX_LOG_DIR"))
    GTEST_SKIP() << "PX_HOME or PX_LOG_DIR names another folder";
  const std::string logs = ExeDir() + "Logs";
  const bool existed = test::Exists(logs);
  // The process id keeps the name apart from other runs that log into the same folder.
  const std::string prefix = "test_logging_" + std::to_string(::getpid());
  LogOptions options;
  options.prefix = prefix;
  log = std::make_unique<Log>(options);
  ASSERT_TRUE(log->IsOpen()) << log->OpenError();
  // Copied while the log is alive, since the file is unlinked after the log has gone.
  const std::string current = log->File()->CurrentFileName();
  EXPECT_EQ(current.rfind(logs + "/" + prefix + "_", 0), 0u) << current;
  log.reset();
  ::unlink(current.c_str());
  // rmdir removes only an empty folder, so files of others in it stay, and a folder that was there
  // before the test is not touched.
  if (!existed) ::rmdir(logs.c_str());
}

// --home (or PX_HOME) moves the log with the rest of the program's files.
TEST_F(LogUtilsTest, DefaultsToLogsInAnotherHomeFolder) {
  if (std::getenv("PX_LOG_DIR")) GTEST_SKIP() << "PX_LOG_DIR names another folder";
  SetHomeDir(dir.Path().string());
  LogOptions options;
  options.prefix = "home";
  log = std::make_unique<Log>(options);
  // Undone before the first ASSERT, which could leave the test early with the home folder still
  // set for later tests. The log keeps its file, because the folder was chosen during
  // construction.
  SetHomeDir("");
  ASSERT_TRUE(log->IsOpen()) << log->OpenError();
  const std::string current = log->File()->CurrentFileName();
  EXPECT_EQ(current.rfind(dir / "Logs/home_", 0), 0u) << current;
}

// ExeDir ends with a slash, so callers append names directly. The expected file name is that of
// this test binary and must follow it if the target is renamed.
TEST_F(LogUtilsTest, ExecutablePaths) {
  const std::string dirPart = ExeDir();
  ASSERT_FALSE(dirPart.empty());
  EXPECT_EQ(dirPart.back(), '/');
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
  Open().Note(GetParam().text, GetParam().code);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(StripStamp(lines[1]), GetParam().written);
}

// The first character decides. Text starting with "[" counts as having its own tag and gets a
// nonzero code appended, with a trailing space; "[x" is enough. Other text gets "[NOTE] " in front
// and its code is ignored, so " [ERROR] e" with code 4 becomes an ordinary note because of its
// leading blank.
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

struct ErrorCase {
  const char* name;
  std::string className;
  // Empty means the text belongs to the standard library and varies, so only the "> Message: "
  // prefix is checked.
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class LogErrorBlock : public LogUtilsTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(LogErrorBlock, FiveLines) {
  Open();
  // A table row cannot hold a thrown type, so its name selects the throw. A row without a branch
  // here ends in FAIL.
  const std::string which = GetParam().name;
  try {
    if (which == "Runtime") throw std::runtime_error("boom");
    if (which == "OutOfRange") (void)std::string("ab").at(5);
    if (which == "Own") throw TestFault("own fault");
    FAIL() << "no case";
  } catch (const std::exception& e) {
    // Passed as std::exception&, so the class name in the block has to come from the object's
    // dynamic type.
    log->Error(e, "DB Utils", "Open registry");
  }
  const auto lines = Lines();
  // "Start Application" plus the five lines of the block. Only the first of those has a stamp; the
  // others start with "> ".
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

// Standard classes keep their std:: prefix, while TestFault is shown without px::.
INSTANTIATE_TEST_SUITE_P(Table, LogErrorBlock,
                         ::testing::Values(ErrorCase{"Runtime", "std::runtime_error", "boom"},
                                           ErrorCase{"OutOfRange", "std::out_of_range", ""},
                                           ErrorCase{"Own", "TestFault", "own fault"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogUtilsTest, ListenerIsToldOncePerLineAfterTheLineIsWritten) {
  Open();
  // What the file held each time the listener ran: its lines after "Start Application".
  std::vector<std::vector<std::string>> seen;
  // Reading the log from the listener also proves it runs outside the log's lock.
  log->SetListener([&] {
    const std::string text = log->File()->ReadAll();
    std::vector<std::string> lines;
    // Moves past the first line, which also holds the byte order mark that ReadAll puts in front.
    size_t start = text.find("\r\n") + 2;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines.push_back(std::regex_replace(text.substr(start, end - start),
                                         std::regex(std::string("^") + kStampRe), ""));
    seen.push_back(lines);
  });
  log->Note("one", 0);
  log->Note("[WARNING] two", 3);
  log->Error(std::runtime_error("three"), "M", "A");
  log->Note("four", 0);
  log->Flush();  // lines are written, and the listener told, by the log's own thread
  const std::vector<std::string> all{
      "[NOTE] one",  "[WARNING] two (code = 3) ",   "[ERROR] ",         "> Module: M",
      "> Action: A", "> Class: std::runtime_error", "> Message: three", "[NOTE] four"};
  // Told once per line; the k-th time the file held at least the lines up to the k-th
  // (lines written together in one batch are told together), never a part of a line.
  const size_t linesUpTo[] = {1, 2, 7, 8};
  // Four calls to the log give four notifications; an error block counts as one line here.
  ASSERT_EQ(seen.size(), 4u);
  for (size_t k = 0; k < seen.size(); ++k) {
    ASSERT_GE(seen[k].size(), linesUpTo[k]) << k;
    EXPECT_EQ(seen[k], std::vector<std::string>(all.begin(), all.begin() + seen[k].size())) << k;
  }
  EXPECT_EQ(seen.back(), all);
  // A null listener switches notification off, and later lines leave seen alone.
  log->SetListener(nullptr);
  log->Note("five", 0);
  log->Flush();
  EXPECT_EQ(seen.size(), 4u);
}

// With 150 lines in the file, the last 101 are numbers 50 to 150, and the extra empty line makes
// 102 pieces. Tail is called without Flush, so it has to wait for queued lines itself.
TEST_F(LogUtilsTest, TailIsTheLast101LinesThenAnEmptyLine) {
  Open();  // line 1
  for (int i = 2; i <= 150; ++i) log->Note("line " + std::to_string(i), 0);
  const std::string tail = log->Tail();
  std::vector<std::string> shown;
  size_t start = 0;
  for (size_t pos; (pos = tail.find("\r\n", start)) != std::string::npos; start = pos + 2)
    shown.push_back(tail.substr(start, pos - start));
  // The loop leaves start just past the last CRLF, so equality means that Tail ends with a line
  // break.
  EXPECT_EQ(start, tail.size()) << "text after the last line break";
  ASSERT_EQ(shown.size(), 102u);
  for (int i = 50; i <= 150; ++i)
    EXPECT_EQ(StripStamp(shown[i - 50]), "[NOTE] line " + std::to_string(i));
  EXPECT_EQ(shown.back(), "");
}

TEST_F(LogUtilsTest, TailOfAShortLogAndOfAMissingFile) {
  Open().Error(std::runtime_error("bad"), "M", "A");
  const std::string tail = log->Tail();
  EXPECT_TRUE(std::regex_match(
      tail,
      std::regex(std::string("^") + kStampRe + R"(\[NOTE\] Start Application\r\n)" + kStampRe +
                 "\\[ERROR\\] \r\n> Module: M\r\n> Action: A\r\n> Class: "
                 "std::runtime_error\r\n> Message: bad\r\n\r\n$")))
      << tail;
  // The log still has the file open, but its name is gone. Tail then throws instead of returning
  // an empty or partial text.
  ASSERT_EQ(::unlink(LogPath().c_str()), 0);
  EXPECT_THROW(log->Tail(), std::runtime_error);
}

}  // namespace
}  // namespace px

namespace px {
namespace {

// Like LogUtilsTest, but Open takes options, so a test can set queue and file limits. The log is
// again declared after dir and destroyed before it.
class LogWriterTest : public ::testing::Test {
 protected:
  Log& Open(const std::string& prefix, LogOptions options = {}) {
    // Folder and prefix are overwritten, so setting them in the options passed in has no effect.
    options.folder = dir.Path().string();
    options.prefix = prefix;
    log = std::make_unique<Log>(options);
    return *log;
  }
  std::string OnlyFile() const {
    const auto names = test::ListDir(dir.Path().string());
    return names.size() == 1 ? dir / names[0] : std::string();
  }
  TempDir dir;
  std::unique_ptr<Log> log;
};

TEST_F(LogWriterTest, LinesOfManyThreadsArriveWholeAndInEachThreadsOrder) {
  // This reference hides the member of the same name, which is why the reset below says this->log.
  // After that reset the reference dangles and must not be used.
  Log& log = Open("threads");
  const std::string path = OnlyFile();
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &log] {
      for (int i = 0; i < kLines; ++i) {
        // Every hundredth entry of a thread is an error block, five per thread, so blocks of five
        // lines compete with single notes. Both share the counter i.
        if (i % 100 == 99)
          log.Error(std::runtime_error("e" + std::to_string(i)), "T" + std::to_string(t), "A");
        else
          log.Note("t" + std::to_string(t) + " n" + std::to_string(i), 0);
      }
    });
  for (auto& th : threads) th.join();
  this->log.reset();

  const auto lines = ReadLogLines(path);
  // The number expected next from each thread. Threads may interleave freely, but each one's own
  // numbers must rise without a gap.
  std::vector<int> next(kThreads, 0);
  const std::regex note(std::string("^") + kStampRe + R"(\[NOTE\] t(\d+) n(\d+)$)");
  const std::regex error(std::string("^") + kStampRe + R"(\[ERROR\] $)");
  for (size_t k = 1; k < lines.size(); ++k) {
    std::smatch m;
    if (std::regex_match(lines[k], m, note)) {
      const int t = std::stoi(m[1]);
      ASSERT_EQ(std::stoi(m[2]), next[t]) << lines[k];
      ++next[t];
      continue;
    }
    // An error block keeps its five lines together.
    ASSERT_TRUE(std::regex_match(lines[k], error)) << k << ": " << lines[k];
    ASSERT_LT(k + 4, lines.size());
    const std::string module = lines[k + 1];
    ASSERT_EQ(module.rfind("> Module: T", 0), 0u) << module;
    // "> Module: T" is 11 characters long, so the thread number starts at index 11.
    const int t = std::stoi(module.substr(11));
    EXPECT_EQ(lines[k + 2], "> Action: A");
    EXPECT_EQ(lines[k + 3], "> Class: std::runtime_error");
    ASSERT_EQ(lines[k + 4], "> Message: e" + std::to_string(next[t])) << t;
    ++next[t];
    // Skips the rest of the block; the loop's own ++k then moves to the next entry.
    k += 4;
  }
  // Catches lines missing at the end, which the order checks above cannot notice.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
}

TEST_F(LogWriterTest, LinesReachTheFileSoonWithoutBeingAskedFor) {
  Open("soon").Note("on its way", 0);
  const std::string path = OnlyFile();
  // Read the file directly (no flush): the writer's own timer puts the line there.
  const std::string wanted = Utf8ToUtf16LE("[NOTE] on its way\r\n");
  EXPECT_TRUE(test::WaitUntil(
      [&] { return TryReadFile(path).value_or("").find(wanted) != std::string::npos; }));
}

// Characters of every length of UTF-8 among ASCII, at every offset of a line: each comes out as
// its UTF-16 code unit or pair.
TEST_F(LogWriterTest, LongLinesOfMixedTextKeepEveryCharacterWhereverItStands) {
  Open("mixed");
  const std::string path = OnlyFile();
  const std::vector<std::string> others = {"\xD0\xAF", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::vector<std::string> lines;
  for (size_t before = 0; before <= 33; ++before) {
    for (const std::string& other : others) {
      std::string line(before, static_cast<char>('a' + before % 26));
      line += other + std::string(before % 17, '.') + other + other;
      line += " FS \xD0\xBD\xD0\xB5 answered " + std::string(40, 'x');
      lines.push_back(line);
      log->Note(line, 0);
    }
  }
  log.reset();
  const std::string bytes = TryReadFile(path).value_or("");
  const std::string text = Utf16ToUtf8(std::string_view(bytes).substr(2));
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = text.find("[NOTE] " + line + "\r\n", at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found + line.size();
  }
}

// Unlike a crash or a timer, destruction has to write the whole queue: 20000 notes plus "Start
// Application" give 20001 line breaks. The default queue limit must have room for this burst, or
// lines would be dropped.
TEST_F(LogWriterTest, EveryLineLoggedIsWrittenBeforeTheLogGoes) {
  Open("free");
  const std::string path = OnlyFile();
  for (int i = 0; i < 20000; ++i) log->Note("n" + std::to_string(i), 0);
  log.reset();
  // Straight from the disk: once the log is gone nothing is left to write.
  const std::string bytes = TryReadFile(path).value_or("");
  // The first two bytes are the byte order mark and are not part of the text.
  const std::string text = Utf16ToUtf8(std::string_view(bytes).substr(2));
  size_t count = 0;
  for (size_t pos = text.find("\r\n"); pos != std::string::npos; pos = text.find("\r\n", pos + 2))
    ++count;
  EXPECT_EQ(count, 20001u);
  EXPECT_NE(text.find("[NOTE] n19999\r\n"), std::string::npos);
}

// The queue limit is set so low that a tight loop outruns the writer. Each note must end up either
// in the file or in the dropped count, and the reports in the file must add up to the same count.
TEST_F(LogWriterTest, AFullQueueDropsLinesCountsThemAndSaysSo) {
  LogOptions small;
  small.queue_limit = 4096;
  Open("flood", small);
  const std::string path = OnlyFile();
  constexpr int kLines = 3000;
  const std::string pad(80, '.');
  for (int i = 0; i < kLines; ++i) log->Note("flood " + std::to_string(i) + pad, 0);
  log->Flush();
  // Read after Flush and before reset, since the counter goes with the log.
  const uint64_t dropped = log->LinesDropped();
  log.reset();

  const auto lines = ReadLogLines(path);
  const std::regex flood(std::string("^") + kStampRe + R"(\[NOTE\] flood (\d+)\.+$)");
  const std::regex note(std::string("^") + kStampRe +
                        R"(\[ERROR\] (\d+) log line\(s\) dropped: the log could not keep up$)");
  uint64_t written = 0, reported = 0;
  int last = -1;
  for (size_t k = 1; k < lines.size(); ++k) {
    std::smatch m;
    if (std::regex_match(lines[k], m, flood)) {
      // Gaps are allowed, going back is not: dropped lines may leave holes, but kept ones stay in
      // the order they were logged.
      EXPECT_GT(std::stoi(m[1]), last);  // what is kept stays in order
      last = std::stoi(m[1]);
      ++written;
    } else {
      ASSERT_TRUE(std::regex_match(lines[k], m, note)) << lines[k];
      reported += std::stoull(m[1]);
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(written + dropped, static_cast<uint64_t>(kLines));
  EXPECT_EQ(reported, dropped);
}

// The largest file this process may write, lowered for a while: the kernel then refuses
// bytes past it as a full disk does, after taking the part of a write that still fits.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Past the limit a write fails with EFBIG rather than killing the process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~FileSizeLimit() { Lift(); }
  void Lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool lifted_ = false;
};

TEST_F(LogWriterTest, AFileThatStopsTakingBytesLosesWholeLinesAndSaysSoOnceItTakesThemAgain) {
  Open("full");
  const std::string path = OnlyFile();
  log->Note("before", 0);
  log->Flush();
  const std::string pad(100, '.');
  constexpr int kLines = 40;
  uint64_t dropped = 0;
  {
    // Room for one line and a part of the next (a stamped line of 100 characters and a few
    // takes about 270 bytes).
    FileSizeLimit limit(static_cast<rlim_t>(test::FileSize(path)) + 400);
    for (int i = 0; i < kLines; ++i) log->Note("line " + std::to_string(i) + " " + pad, 0);
    log->Flush();
    dropped = log->LinesDropped();
  }
  // Writing works again: the next line brings the note of what was lost before it.
  log->Note("after", 0);
  log->Flush();
  EXPECT_EQ(log->LinesDropped(), dropped);
  log.reset();

  const auto lines = ReadLogLines(path);
  ASSERT_GE(lines.size(), 4u);
  std::vector<std::string> texts;
  for (const std::string& line : lines) texts.push_back(StripStamp(line));
  // Every line whole and stamped: none was glued to a part of another.
  EXPECT_EQ(texts[0], "[NOTE] Start Application");
  EXPECT_EQ(texts[1], "[NOTE] before");
  const std::regex numbered(R"(^\[NOTE\] line (\d+) \.{100}$)");
  size_t k = 2;
  int kept = 0;
  for (std::smatch m; k < texts.size() && std::regex_match(texts[k], m, numbered); ++k) {
    EXPECT_EQ(std::stoi(m[1]), kept) << texts[k];
    ++kept;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(static_cast<uint64_t>(kept) + dropped, static_cast<uint64_t>(kLines));
  ASSERT_EQ(texts.size(), k + 2) << texts.back();
  EXPECT_EQ(texts[k], "[ERROR] " + std::to_string(dropped) +
                          " log line(s) dropped: the log file could not be written");
  EXPECT_EQ(texts[k + 1], "[NOTE] after");
  // Nothing but whole UTF-16 lines: the byte-order mark, then CR LF after each line.
  const std::string bytes = test::ReadBytes(path);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\r\0\n\0", 4));
}

TEST_F(LogWriterTest, AFullLogMovesToTheSecondNumberedFileAndLosesNothing) {
  LogOptions small;
  small.file_limit_kb = 1;  // a stamped 100-character line takes 254 bytes: 4 or 5 lines a file
  Open("keep", small);
  // Rotation keeps this name for the live file, so it is still right once the log has gone.
  const std::string live = log->File()->CurrentFileName();
  for (int i = 1; i <= 14; ++i) {
    std::string text = "line " + std::to_string(i) + " ";
    text.resize(100, '.');
    log->Note(text, 0);
  }
  log.reset();

  const auto names = test::ListDir(dir.Path().string());
  ASSERT_EQ(names.size(), 2u);
  ASSERT_EQ(live.substr(live.size() - 7), ".01.txt");
  const std::string previous = live.substr(0, live.size() - 7) + ".02.txt";
  ASSERT_TRUE(test::Exists(previous));
  // The previous file followed by the live one: consecutive lines up to the last, the live
  // file's name unchanged, and the first file (with "Start Application") long rotated away.
  std::vector<std::string> texts;
  // Older file first, so the texts join in the order they were logged.
  for (const std::string& file : {previous, live}) {
    const auto lines = ReadLogLines(file);
    EXPECT_FALSE(lines.empty()) << file;
    for (const auto& l : lines) texts.push_back(StripStamp(l));
  }
  ASSERT_FALSE(texts.empty());
  const std::regex numbered(R"(^\[NOTE\] line (\d+) \.+$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(texts.front(), m, numbered)) << texts.front();
  const int first = std::stoi(m[1]);
  EXPECT_GT(first, 1);
  for (size_t k = 0; k < texts.size(); ++k) {
    ASSERT_TRUE(std::regex_match(texts[k], m, numbered)) << texts[k];
    EXPECT_EQ(std::stoi(m[1]), first + static_cast<int>(k));
  }
  EXPECT_EQ(first + static_cast<int>(texts.size()) - 1, 14);
}

// A process that logs and then dies of a fatal signal still leaves its lines in the file,
// although the writer had not yet been due to write them.
// Older files of the same prefix go, newest first kept, the file being written always among
// them; files of another prefix and other files in the folder stay.
TEST_F(LogWriterTest, KeepFilesDeletesTheOldestOfItsPrefixOnly) {
  const std::vector<std::string> older{
      "svc_01.01.2026_10-00-00.01.txt", "svc_02.01.2026_10-00-00.01.txt",
      "svc_02.01.2026_10-00-00.02.txt", "svc_03.01.2026_10-00-00.01.txt"};
  // Ages run from four days for the first file to one day for the last, so age is taken from the
  // modification time.
  for (std::size_t i = 0; i < older.size(); ++i) {
    test::WriteBytes(dir / older[i], "old");
    // Oldest first: a day apart, whatever the names say.
    const auto when = std::filesystem::file_time_type::clock::now() -
                      std::chrono::hours(24 * static_cast<int>(older.size() - i));
    std::filesystem::last_write_time(dir / older[i], when);
  }
  test::WriteBytes(dir / "other_01.01.2020_10-00-00.01.txt", "another log");
  test::WriteBytes(dir / "svc_notes.md", "not a log file");
  Log& log = Open("svc");
  const std::string current = log.File()->CurrentFileName();

  struct Case {
    int keep;
    int deleted;
  };
  // The rows build on each other, so their order matters. Five files match the prefix, the live
  // one included: 0 means no limit, 9 exceeds what is there, 3 deletes the two oldest, and 1
  // deletes two more and leaves the live file.
  for (const Case c : {Case{0, 0}, Case{9, 0}, Case{3, 2}, Case{1, 2}}) {
    SCOPED_TRACE(c.keep);
    EXPECT_EQ(log.KeepFiles(c.keep), c.deleted);
  }
  std::vector<std::string> left = test::ListDir(dir.Path().string());
  std::sort(left.begin(), left.end());
  // The live name sorts before svc_notes.md because a digit comes before a letter.
  EXPECT_EQ(left, (std::vector<std::string>{"other_01.01.2020_10-00-00.01.txt",
                                            std::filesystem::path(current).filename().string(),
                                            "svc_notes.md"}));
}

// A rotation tool moves the file away, then asks for a reopen: lines before it are in the
// moved file, lines after it in a new file of the same name, which starts with its mark.
TEST_F(LogWriterTest, ReopenStartsANewFileWhereTheOldOneWasMovedAway) {
  Log& log = Open("svc");
  const std::string path = log.File()->CurrentFileName();
  log.Note("before");
  log.Flush();
  // An open file follows its inode, not its name, so the log goes on writing into the renamed file
  // until it reopens.
  std::filesystem::rename(path, path + ".1");
  log.Note("while moved");
  // The line before may still be queued. Reopen has to write it to the old file before it opens
  // the new one, or it would land after the move.
  log.Reopen();
  log.Note("after");
  log.Flush();
  const std::string moved = Utf16ToUtf8(test::ReadBytes(path + ".1"));
  const std::string fresh = test::ReadBytes(path);
  EXPECT_NE(moved.find("before"), std::string::npos);
  EXPECT_NE(moved.find("while moved"), std::string::npos);
  ASSERT_GE(fresh.size(), 2u);
  EXPECT_EQ(fresh.substr(0, 2), "\xFF\xFE");
  EXPECT_NE(Utf16ToUtf8(fresh.substr(2)).find("[NOTE] after"), std::string::npos);
  EXPECT_EQ(Utf16ToUtf8(fresh.substr(2)).find("before"), std::string::npos);
}

// Each line also on stderr, UTF-8 and unstamped, error blocks with plain line breaks; the
// file gets them as ever. Also without a file: the mirror still says what happens.
TEST_F(LogWriterTest, TheMirrorWritesEachLineToStderr) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // Keeps the real stderr so that it can be restored after the pipe has taken its place.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_ends[1], STDERR_FILENO);
  std::string file_text;
  {
    // The log and mirror output stay small enough for the pipe's buffer, since nothing reads it
    // until the block ends. A much longer text could block the writer.
    LogOptions options;
    options.mirror_to_stderr = true;
    Log& log = Open("mirror", options);
    log.Note("Привет");
    log.Error(std::runtime_error("broken"), "M", "A");
    log.Flush();
    file_text = Utf16ToUtf8(test::ReadBytes(log.File()->CurrentFileName()).substr(2));
    LogOptions nowhere;
    // A regular file stands where the folder should be, so this log cannot open. It is destroyed
    // at the end of the block, while stderr is still the pipe, and so its line is caught.
    nowhere.folder = dir / "a-file-not-a-folder";
    nowhere.mirror_to_stderr = true;
    test::WriteBytes(nowhere.folder, "x");
    Log without_file(nowhere);
    EXPECT_FALSE(without_file.IsOpen());
    without_file.Note("no file, still said");
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_ends[1]);
  std::string mirrored;
  char buffer[4096];
  // read returns 0 only when no write end is left open. That is why stderr is restored and
  // pipe_ends[1] closed first; otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    mirrored.append(buffer, n);
  ::close(pipe_ends[0]);
  // "Start Application" goes to the file but not to the mirror, and the error block has bare line
  // feeds where the file has CRLF.
  EXPECT_EQ(mirrored,
            "[NOTE] Привет\n[ERROR] \n> Module: M\n> Action: A\n> Class: std::runtime_error\n"
            "> Message: broken\n[NOTE] no file, still said\n");
  EXPECT_NE(file_text.find("[NOTE] Привет"), std::string::npos);
}

struct CrashCase {
  const char* name;
  int signal;
  // A plain function pointer; the lambdas in the table convert to it because they capture nothing.
  void (*crash)();
};

void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.name;
}

class FatalSignal : public LogWriterTest, public ::testing::WithParamInterface<CrashCase> {};

// EXPECT_EXIT runs the block in a child process, which never calls Flush. The child must write its
// queue and still die of the same signal, so handling the signal may not swallow it. The parent
// then finds "Start Application" and 50 notes, 51 lines.
TEST_P(FatalSignal, QueuedLinesAreWrittenBeforeTheProcessDies) {
  const std::string folder = dir.Path().string();
  EXPECT_EXIT(
      {
        LogOptions options;
        options.folder = folder;
        options.prefix = "crash";
        Log crashing(options);
        for (int i = 0; i < 50; ++i) crashing.Note("before the crash " + std::to_string(i), 0);
        GetParam().crash();
      },
      ::testing::KilledBySignal(GetParam().signal), "");
  const auto lines = ReadLogLines(OnlyFile());
  ASSERT_EQ(lines.size(), 51u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(StripStamp(lines[i + 1]), "[NOTE] before the crash " + std::to_string(i));
}

// Writing to a page that may not be touched faults for real; a write through a null pointer
// would be stopped before it happens by UndefinedBehaviorSanitizer in a sanitizer build.
void WriteToForbiddenPage() {
  // PROT_NONE makes any access fault, and volatile keeps the compiler from dropping a store that
  // nothing reads.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// The first row faults for real and abort raises SIGABRT itself. The other two send the signal
// with raise, so they test how it is handled and not a hardware fault.
INSTANTIATE_TEST_SUITE_P(
    Table, FatalSignal,
    ::testing::Values(CrashCase{"Segfault", SIGSEGV, WriteToForbiddenPage},
                      CrashCase{"Abort", SIGABRT, [] { std::abort(); }},
                      CrashCase{"BusError", SIGBUS, [] { std::raise(SIGBUS); }},
                      CrashCase{"FloatingPoint", SIGFPE, [] { std::raise(SIGFPE); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct EscapeCase {
  const char* name;
  std::string text;
  std::string shown;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.name;
}

class LogTextTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogTextTable, ControlCharactersBecomeVisible) {
  EXPECT_EQ(LogText(GetParam().text), GetParam().shown);
}

// Line breaks are shown as \r and \n so that one text stays one log line. The explicit length 7
// keeps the zero byte inside the string. C2 85 is a control character and is escaped, while C2 A0,
// a no-break space, passes. A backslash is left alone, so a typed \n and an escaped line break
// look the same in the output.
INSTANTIATE_TEST_SUITE_P(
    Table, LogTextTable,
    ::testing::Values(
        EscapeCase{"Plain", "{11111111-AAAA} http://h:1/p?q=1", "{11111111-AAAA} http://h:1/p?q=1"},
        EscapeCase{"Empty", "", ""},
        EscapeCase{"CrLf", "id\r\n01.01.2024 00:00:00.000> [ERROR] forged",
                   "id\\r\\n01.01.2024 00:00:00.000> [ERROR] forged"},
        EscapeCase{"LoneCrAndLf", "a\rb\nc", "a\\rb\\nc"},
        EscapeCase{"TabNulEscDel", std::string("a\tb\0c\x1B\x7F", 7), "a\\tb\\x00c\\x1B\\x7F"},
        EscapeCase{"Cyrillic", "\xD0\xA1\xD1\x82\xD1\x80\xD1\x83\xD0\xBA",
                   "\xD0\xA1\xD1\x82\xD1\x80\xD1\x83\xD0\xBA"},
        EscapeCase{"NextLine", "a\xC2\x85z", "a\\u0085z"},
        EscapeCase{"NoBreakSpaceKept", "a\xC2\xA0z", "a\xC2\xA0z"},
        EscapeCase{"LineSeparators", "a\xE2\x80\xA8z\xE2\x80\xA9", "a\\u2028z\\u2029"},
        EscapeCase{"Backslash", "C:\\x\\n", "C:\\x\\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace px
