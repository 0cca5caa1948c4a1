/*
 * Drives LogFile against real files in a temporary folder and compares the bytes, line texts and
 * file names it leaves there. A test typically prepares files, opens a log with a size limit, a
 * mode and a kept count, writes numbered lines and reads the folder back. Text100 and Range give
 * the expected texts and Texts strips the stamps from the real ones, so the line numbers show
 * where a file was split. Direct writes are read back while the log is open; after
 * StartBackgroundWriter a test must call Flush or ReadAll, or destroy the log, before it looks at
 * the files.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "logging/LogFile.h"

namespace px {
namespace {

using test::Exists;
using test::FileSize;
using test::kStampRe;
using test::ReadBytes;
using test::ReadLogLines;
using test::TempDir;
using test::WriteLogFile;

// A 100-character text, so that a stamped line takes (25 + 100 + 2) * 2 = 254 bytes and a
// 1 KB log crosses its limit on the fifth line (2 + 5 * 254 = 1272; four lines give 1018).
std::string Text100(int n) {
  std::string s = "line " + std::to_string(n) + " ";
  s.resize(100, '.');
  return s;
}

// Returns what follows the stamp. A line without a stamp comes back with a marker in front, so
// comparing it with the expected text fails instead of passing unnoticed; a test can also expect
// the marker to prove that a line is unstamped.
std::string StripStamp(const std::string& line) {
  static const std::regex re(std::string("^") + kStampRe);
  std::smatch m;
  if (!std::regex_search(line, m, re)) return "<no stamp> " + line;
  // The suffix refers into line, and the conversion to std::string copies it out before returning.
  return m.suffix();
}

std::vector<std::string> Texts(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& l : ReadLogLines(path)) out.push_back(StripStamp(l));
  return out;
}

// Both ends are included: Range(6, 6) is one line, and from > to gives an empty vector.
std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(Text100(i));
  return v;
}

// googletest builds a new fixture object for each test, so files of one test do not disturb the
// ListDir counts of the next.
class LogFileTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(LogFileTest, StampedLineFormatAndReturnValue) {
  const std::string path = dir / "app.txt";
  LogFile log({.path = path, .max_kb = 1000, .mode = LogFileMode::kSingle, .keep = 1});
  // Holds two-byte (Cyrillic) and four-byte (emoji) UTF-8 sequences. The text goes into the
  // pattern below unescaped, so it must not contain regex special characters.
  const std::string text = "hello \xD0\x9E\xD1\x88 \xF0\x9F\x98\x80";
  const std::string line = log.WriteLine(1, text, true);
  EXPECT_TRUE(std::regex_match(line, std::regex(std::string("^") + kStampRe + text + "\r\n$")))
      << line;
  EXPECT_EQ(log.WriteLine(1, "plain", false), "plain\r\n");

  const auto lines = ReadLogLines(path);
  ASSERT_EQ(lines.size(), 2u);
  // WriteLine returns the line in UTF-8 with its line break, while ReadLogLines gives lines
  // without one, so CRLF is added back before comparing.
  EXPECT_EQ(lines[0] + "\r\n", line);
  EXPECT_EQ(lines[1], "plain");

  // Day, month and hour fields are in range (catches swapped or zero-based fields).
  const std::smatch m = [&] {
    // The match keeps iterators into lines[0], which outlives it here; matching a temporary string
    // would leave them dangling.
    std::smatch s;
    std::regex_search(lines[0], s, std::regex(R"(^(\d\d)\.(\d\d)\.(\d{4}) (\d\d):)"));
    return s;
  }();
  // The whole match plus four groups make five entries. A failed search leaves none, and ASSERT
  // then stops the test before stoi is given an empty string.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_LE(std::stoi(m[1]), 31);
  EXPECT_GE(std::stoi(m[2]), 1);
  EXPECT_LE(std::stoi(m[2]), 12);
  EXPECT_GE(std::stoi(m[3]), 2024);
  EXPECT_LE(std::stoi(m[4]), 23);
}

// With the level left at its default, a line of level 0 is written and one of level 2 is not. The
// refused line is returned as bare text, without the stamp that was asked for and without a line
// break.
TEST_F(LogFileTest, LineAboveTheLogLevelIsNotWritten) {
  const std::string path = dir / "app.txt";
  LogFile log({.path = path, .max_kb = 1000, .mode = LogFileMode::kSingle, .keep = 1});
  EXPECT_EQ(log.WriteLine(2, "detail", true), "detail");
  log.WriteLine(0, "low", false);
  EXPECT_EQ(ReadLogLines(path), std::vector<std::string>{"low"});
}

TEST_F(LogFileTest, Utf16LeBytesWithByteOrderMarkOnlyOnceAndGetLog) {
  const std::string path = dir / "app.txt";
  {
    LogFile log({.path = path, .max_kb = 1000, .mode = LogFileMode::kSingle, .keep = 1});
    // The mark is in the file as soon as the log is open, before a line is written.
    EXPECT_EQ(ReadBytes(path), std::string("\xFF\xFE"));
    // Cyrillic Ya, an invalid byte, and a character outside the BMP.
    log.WriteLine(1, "\xD0\xAF\xFF\xF0\x9F\x98\x80", false);
  }
  // The length is passed because the bytes include zeros, at which a plain literal would end.
  // U+042F becomes 2F 04, the invalid byte becomes U+FFFD (FD FF), and U+1F600 becomes the
  // surrogate pair 3D D8 00 DE; with the mark and CRLF that makes 14 bytes.
  const std::string expected = std::string(
      "\xFF\xFE"
      "\x2F\x04"
      "\xFD\xFF"
      "\x3D\xD8\x00\xDE"
      "\x0D\x00\x0A\x00",
      14);
  EXPECT_EQ(ReadBytes(path), expected);

  // Reopening appends and does not add a second mark.
  LogFile again({.path = path, .max_kb = 1000, .mode = LogFileMode::kSingle, .keep = 1});
  // Read back below with neither Flush nor close: without the background writer, a line is in the
  // file when WriteLine returns.
  again.WriteLine(1, "B", false);
  EXPECT_EQ(ReadBytes(path), expected + std::string("B\0\r\0\n\0", 6));
  // ReadAll converts the whole file to UTF-8, mark included (EF BB BF). The invalid byte was
  // already replaced when written, so it comes back as EF BF BD and not as FF.
  EXPECT_EQ(again.ReadAll(), "\xEF\xBB\xBF\xD0\xAF\xEF\xBF\xBD\xF0\x9F\x98\x80\r\nB\r\n");
}

TEST_F(LogFileTest, SingleMovesTheFullFileToATimeStampedName) {
  const std::string path = dir / "app.txt";
  LogFile log({.path = path, .max_kb = 1, .mode = LogFileMode::kSingle, .keep = 1});
  for (int i = 1; i <= 4; ++i) log.WriteLine(1, Text100(i), true);
  EXPECT_EQ(test::ListDir(dir.Path().string()).size(), 1u);
  log.WriteLine(1, Text100(5), true);  // crosses 1024 bytes

  const std::regex moved(R"(^app\.\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.txt$)");
  std::vector<std::string> movedNames;
  for (const auto& n : test::ListDir(dir.Path().string()))
    if (std::regex_match(n, moved)) movedNames.push_back(n);
  ASSERT_EQ(movedNames.size(), 1u);
  EXPECT_EQ(Texts(dir / movedNames[0]), Range(1, 5));
  // The new file is created at once, not at the next write, and already has its mark.
  EXPECT_EQ(ReadBytes(path), "\xFF\xFE");
  EXPECT_EQ(log.CurrentFileName(), path);

  log.WriteLine(1, Text100(6), true);
  EXPECT_EQ(Texts(path), Range(6, 6));
}

// Sixty lines at five to a file make twelve moves, far more than the seconds they take, so a name
// made of the time alone would repeat.
TEST_F(LogFileTest, SingleRapidOverflowsLoseNoMovedFile) {
  // Many overflows within the same second must not replace each other's moved files.
  const std::string path = dir / "app.txt";
  {
    LogFile log({.path = path, .max_kb = 1, .mode = LogFileMode::kSingle, .keep = 1});
    for (int i = 1; i <= 60; ++i) log.WriteLine(1, Text100(i), true);
  }
  // A multiset keeps duplicates, so a line written twice fails the comparison just as a lost one
  // does. The names of the moved files are left open.
  std::multiset<std::string> seen;
  for (const auto& n : test::ListDir(dir.Path().string()))
    for (const auto& t : Texts(dir / n)) seen.insert(t);
  const auto all = Range(1, 60);
  EXPECT_EQ(seen, std::multiset<std::string>(all.begin(), all.end()));
}

TEST_F(LogFileTest, NumberedShiftsNumberedFilesAndKeepsAtMostN) {
  const std::string path = dir / "app.txt";
  LogFile log({.path = path, .max_kb = 1, .mode = LogFileMode::kNumbered, .keep = 3});
  EXPECT_EQ(log.CurrentFileName(), dir / "app.01.txt");
  for (int i = 1; i <= 20; ++i) log.WriteLine(1, Text100(i), true);  // four overflows
  EXPECT_EQ(ReadBytes(dir / "app.01.txt"), "\xFF\xFE");
  EXPECT_EQ(Texts(dir / "app.02.txt"), Range(16, 20));
  EXPECT_EQ(Texts(dir / "app.03.txt"), Range(11, 15));
  EXPECT_FALSE(Exists(dir / "app.04.txt"));
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(test::ListDir(dir.Path().string()).size(), 3u);
}

// Numbered files prepared on disk, the first already over the limit: opening shifts them.
class NumberedShiftAtOpen : public LogFileTest, public ::testing::WithParamInterface<int> {};

// Pads to two digits: 9 gives app.09.txt and 12 gives app.12.txt.
std::string Numbered(int i) {
  return i < 10 ? "app.0" + std::to_string(i) + ".txt" : "app." + std::to_string(i) + ".txt";
}

// With n = 3, files 1 to 4 are prepared. Opening moves file 1 to .02 and file 2 to .03, the old
// file 3 is lost, and file 4 keeps its content.
TEST_P(NumberedShiftAtOpen, ShiftsEveryFileUpByOne) {
  const int n = GetParam();
  for (int i = 1; i <= n + 1; ++i)
    WriteLogFile(dir / Numbered(i), {"file " + std::to_string(i)}, i == 1 ? 2000 : 0);
  LogFile log({.path = dir / "app.txt", .max_kb = 1, .mode = LogFileMode::kNumbered, .keep = n});

  EXPECT_EQ(ReadBytes(dir / "app.01.txt"), "\xFF\xFE");
  for (int i = 2; i <= n; ++i)
    EXPECT_EQ(ReadLogLines(dir / Numbered(i)).at(0), "file " + std::to_string(i - 1)) << i;
  // The file beyond the kept count is not the writer's business.
  EXPECT_EQ(ReadLogLines(dir / Numbered(n + 1)).at(0), "file " + std::to_string(n + 1));

  log.WriteLine(1, "first", false);
  EXPECT_EQ(ReadLogLines(dir / "app.01.txt"), std::vector<std::string>{"first"});
}

INSTANTIATE_TEST_SUITE_P(Kept, NumberedShiftAtOpen, ::testing::Values(2, 3, 12));

TEST_F(LogFileTest, NumberedWithOneFileRestartsTheFirstFile) {
  WriteLogFile(dir / "app.01.txt", {"old"}, 2000);
  LogFile log({.path = dir / "app.txt", .max_kb = 1, .mode = LogFileMode::kNumbered, .keep = 1});
  EXPECT_EQ(ReadBytes(dir / "app.01.txt"), "\xFF\xFE");
  for (int i = 1; i <= 7; ++i) log.WriteLine(1, Text100(i), true);
  EXPECT_EQ(Texts(dir / "app.01.txt"), Range(6, 7));
  EXPECT_EQ(test::ListDir(dir.Path().string()), std::vector<std::string>{"app.01.txt"});
}

// One unstamped line of n characters makes a file of 2 + 2 * (n + 2) bytes.
struct LimitCase {
  LogFileMode type;
  int chars;
  bool rotates;
};

// googletest finds PrintTo through the namespace of its argument, so it has to stay in the same
// namespace as the struct; without it a failure would print raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << "mode " << static_cast<int>(c.type) << ", " << c.chars << " chars";
}

class LimitTest : public LogFileTest, public ::testing::WithParamInterface<LimitCase> {};

// Reaching the limit is enough: 509 characters give 2 + 2 * 511 = 1024 bytes and rotate, 508 give
// 1022 and do not.
TEST_P(LimitTest, RotatesWhenTheSizeReachesTheLimit) {
  const auto p = GetParam();
  // keep must be at least 2 here. With 1, the numbered mode would discard the full file and the
  // folder would hold one file instead of two.
  LogFile log({.path = dir / "app.txt", .max_kb = 1, .mode = p.type, .keep = 2});
  // Taken before the write and still right after it, because rotation moves the full file away and
  // the live name stays.
  const std::string current = log.CurrentFileName();
  log.WriteLine(1, std::string(p.chars, 'z'), false);
  if (p.rotates) {
    EXPECT_EQ(FileSize(current), 2);
    EXPECT_EQ(test::ListDir(dir.Path().string()).size(), 2u);
  } else {
    EXPECT_EQ(FileSize(current), 2 + 2 * (p.chars + 2));
    EXPECT_EQ(test::ListDir(dir.Path().string()).size(), 1u);
  }
}

// The daily row makes a file of 4006 bytes, nearly four times the limit, and still expects no
// rotation.
INSTANTIATE_TEST_SUITE_P(Table, LimitTest,
                         ::testing::Values(LimitCase{LogFileMode::kSingle, 509, true},
                                           LimitCase{LogFileMode::kSingle, 508, false},
                                           LimitCase{LogFileMode::kNumbered, 509, true},
                                           LimitCase{LogFileMode::kNumbered, 508, false},
                                           LimitCase{LogFileMode::kDaily, 2000, false}));

// The limit applies to what an earlier run left behind: the full file is moved while opening, so
// the first new line lands in a fresh file.
TEST_F(LogFileTest, SingleOverLimitAtOpenRotatesBeforeTheFirstLine) {
  const std::string path = dir / "app.txt";
  WriteLogFile(path, {"old"}, 1024);
  LogFile log({.path = path, .max_kb = 1, .mode = LogFileMode::kSingle, .keep = 1});
  EXPECT_EQ(ReadBytes(path), "\xFF\xFE");
  log.WriteLine(1, "new", false);
  EXPECT_EQ(ReadLogLines(path), std::vector<std::string>{"new"});
  const auto names = test::ListDir(dir.Path().string());
  ASSERT_EQ(names.size(), 2u);
  const std::string moved = names[0] == "app.txt" ? names[1] : names[0];
  EXPECT_EQ(ReadLogLines(dir / moved).at(0), "old");
}

struct NameCase {
  std::string configured;
  LogFileMode type;
  std::string expected;  // "<date>" stands for today's YYYY-MM-DD
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.configured << " mode " << static_cast<int>(c.type);
}

class NamingTest : public LogFileTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NamingTest, CurrentFileName) {
  const auto p = GetParam();
  // The date is read before opening so that a test running across midnight accepts the day before
  // or the day after, whichever the log used.
  const std::string before = test::Today();
  LogFile log({.path = dir / p.configured, .max_kb = 1000, .mode = p.type, .keep = 7});
  std::string expected = p.expected;
  if (auto pos = expected.find("<date>"); pos != std::string::npos) {
    const std::string got = log.CurrentFileName();
    const std::string date = got.find(before) != std::string::npos ? before : test::Today();
    // 6 is the length of "<date>".
    expected.replace(pos, 6, date);
  }
  EXPECT_EQ(log.CurrentFileName(), dir / expected);
  EXPECT_TRUE(Exists(dir / expected));
}

// The number or date goes in front of the extension, which starts at the last dot, but the base
// ends where that extension first appears: a.txt.b.txt becomes a.01.txt. A name without an
// extension gets the number at its end.
INSTANTIATE_TEST_SUITE_P(
    Table, NamingTest,
    ::testing::Values(NameCase{"app.txt", LogFileMode::kSingle, "app.txt"},
                      NameCase{"app.txt", LogFileMode::kNumbered, "app.01.txt"},
                      NameCase{"a.txt.b.txt", LogFileMode::kNumbered, "a.01.txt"},
                      NameCase{"my.app.log", LogFileMode::kNumbered, "my.app.01.log"},
                      NameCase{"noext", LogFileMode::kNumbered, "noext.01"},
                      NameCase{"app.log", LogFileMode::kDaily, "app.<date>.log"},
                      NameCase{"a.txt.b.txt", LogFileMode::kDaily, "a.<date>.txt"}));

TEST_F(LogFileTest, UserNameGoesIntoTheBase) {
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw || !pw->pw_name || !*pw->pw_name) GTEST_SKIP() << "no account name for this user";
  // Copied, because getpwuid may return static storage that a later call overwrites.
  const std::string user = pw->pw_name;
  LogFile numbered({.path = dir / "app.txt",
                    .max_kb = 1000,
                    .mode = LogFileMode::kNumbered,
                    .keep = 1,
                    .with_user_name = true});
  EXPECT_EQ(numbered.CurrentFileName(), dir / ("app.[" + user + "].01.txt"));

  // Mode 0 writes the configured name; the user name shows in the moved file's name.
  WriteLogFile(dir / "one.txt", {"old"}, 1024);
  // The prepared file is already at the limit, so opening moves it and the moved name can be
  // checked without writing a line.
  LogFile single({.path = dir / "one.txt",
                  .max_kb = 1,
                  .mode = LogFileMode::kSingle,
                  .keep = 1,
                  .with_user_name = true});
  EXPECT_EQ(single.CurrentFileName(), dir / "one.txt");
  const std::regex moved("^one\\.\\[" + user + R"(\]\.\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.txt$)");
  const auto names = test::ListDir(dir.Path().string());
  // The folder also holds the files of both open logs, so matching names are counted instead of
  // all names.
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [&](const std::string& n) { return std::regex_match(n, moved); }),
            1);
}

// The line takes 2 + 2 * 602 = 1206 bytes. In single mode a name without an extension is not moved
// at the limit: the log closes, keeps what it has written and drops later lines.
TEST_F(LogFileTest, NoExtensionAtTheLimitClosesTheLog) {
  const std::string path = dir / "applog";
  LogFile log({.path = path, .max_kb = 1, .mode = LogFileMode::kSingle, .keep = 1});
  log.WriteLine(1, std::string(600, 'a'), false);
  EXPECT_FALSE(log.IsOpen());
  EXPECT_NO_THROW(log.WriteLine(1, "dropped", false));
  EXPECT_EQ(ReadLogLines(path), std::vector<std::string>{std::string(600, 'a')});
}

// The folder is missing, yet the constructor does not throw; IsOpen is how a caller learns of it.
TEST_F(LogFileTest, UnopenableFileDropsLinesSilently) {
  LogFile log(
      {.path = dir / "missing/app.txt", .max_kb = 1000, .mode = LogFileMode::kSingle, .keep = 1});
  EXPECT_FALSE(log.IsOpen());
  EXPECT_NO_THROW(log.WriteLine(1, "lost", true));
  EXPECT_NO_THROW(log.Flush());
  const std::string text = log.ReadAll();
  // rfind with position 0 tests for a prefix. ReadAll returns its error as text, a Russian "Error
  // transferring the log: ", and a reason has to follow it.
  EXPECT_EQ(text.rfind("Ошибка передачи лога: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("Ошибка передачи лога: ").size());
}

// /dev/full can be opened, but writing to it fails for lack of space. The link gives it a name
// inside the test folder, and the error must carry that name, not the target's.
TEST_F(LogFileTest, FailedWriteRaisesWithTheFileName) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string path = dir / "full.txt";
  ASSERT_EQ(::symlink("/dev/full", path.c_str()), 0);
  LogFile log({.path = path, .max_kb = 1000, .mode = LogFileMode::kSingle, .keep = 1});
  ASSERT_TRUE(log.IsOpen());
  try {
    log.WriteLine(1, "no room", true);
    FAIL() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Error Write To File \"" + path + "\"");
  }
}

// Daily-log clean-up: which prepared files survive the opening of a daily log.
struct CleanCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::string configured;
  bool todayExists;
  bool oldLogDeleted;
};

void PrintTo(const CleanCase& c, std::ostream* os) {
  *os << c.name;
}

class DailyCleanUp : public LogFileTest, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(DailyCleanUp, DeletesOnlyOldMatchingDailyLogFiles) {
  const auto p = GetParam();
  const auto make = [&](const std::string& name, double days) {
    WriteLogFile(dir / name, {name});
    test::SetAgeDays(dir / name, days);
  };
  make("app.2020-01-01.log", 30);    // old daily .log of this base
  make("app.2020-01-02.log", 3);     // young
  make("app.2020-01-03.txt", 30);    // .txt daily logs are never cleaned up
  make("other.2020-01-01.log", 30);  // another base
  make("app.20200101.log", 30);      // not ten characters between the dots
  make("xapp.2020-01-01.log", 30);   // base must match from the start
  // A directory whose name matches and whose age is past the limit must survive too.
  ASSERT_EQ(::mkdir((dir / "app.2020-01-04.log").c_str(), 0755), 0);
  test::SetAgeDays(dir / "app.2020-01-04.log", 30);
  // A link is skipped even when the file it points to is old.
  ASSERT_EQ(::symlink("other.2020-01-01.log", (dir / "app.2020-01-05.log").c_str()), 0);
  test::SetAgeDays(dir / "app.2020-01-05.log", 30);
  const std::string ext = p.configured.substr(p.configured.rfind('.'));
  const std::string today = dir / ("app." + test::Today() + ext);
  if (p.todayExists) WriteLogFile(today, {"today"});

  // In daily mode keep works on age, not as a count: just two plain .log files of this base exist,
  // fewer than 7, and still the 30-day-old one goes while the 3-day-old one stays.
  LogFile log({.path = dir / p.configured, .max_kb = 1, .mode = LogFileMode::kDaily, .keep = 7});
  EXPECT_EQ(Exists(dir / "app.2020-01-01.log"), !p.oldLogDeleted);
  for (const char* kept :
       {"app.2020-01-02.log", "app.2020-01-03.txt", "other.2020-01-01.log", "app.20200101.log",
        "xapp.2020-01-01.log", "app.2020-01-04.log", "app.2020-01-05.log"})
    EXPECT_TRUE(Exists(dir / kept)) << kept;
  EXPECT_TRUE(Exists(log.CurrentFileName()));
}

// A .txt log also removes old .log files of its base. If today's file already exists, opening
// skips the clean-up, so the old file stays.
INSTANTIATE_TEST_SUITE_P(Table, DailyCleanUp,
                         ::testing::Values(CleanCase{"NewLogDay", "app.log", false, true},
                                           CleanCase{"TxtLogCleansLogFiles", "app.txt", false,
                                                     true},
                                           CleanCase{"DayFileExists", "app.log", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Twenty lines take 2 + 20 * 254 = 5082 bytes, about five times the limit, and stay in one file.
TEST_F(LogFileTest, DailyNeverRotatesBySize) {
  LogFile log({.path = dir / "app.log", .max_kb = 1, .mode = LogFileMode::kDaily, .keep = 7});
  for (int i = 1; i <= 20; ++i) log.WriteLine(1, Text100(i), true);
  EXPECT_EQ(Texts(log.CurrentFileName()), Range(1, 20));
  EXPECT_EQ(test::ListDir(dir.Path().string()).size(), 1u);
}

// Every line written by many threads must come back whole, exactly once.
struct ThreadCase {
  const char* name;
  uint32_t maxSizeKb;
  int filesKept;
};

void PrintTo(const ThreadCase& c, std::ostream* os) {
  *os << c.name;
}

class ConcurrentWrites : public LogFileTest, public ::testing::WithParamInterface<ThreadCase> {};

// Threads are joined before the log goes out of scope, and the log is destroyed before the folder
// is read. A torn line fails the pattern and counts as bad; a lost or doubled one leaves a count
// other than 1.
TEST_P(ConcurrentWrites, NoTornOrLostLines) {
  constexpr int kThreads = 8, kLines = 2000;
  {
    LogFile log({.path = dir / "app.txt",
                 .max_kb = GetParam().maxSizeKb,
                 .mode = LogFileMode::kNumbered,
                 .keep = GetParam().filesKept});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i)
          log.WriteLine(1, "T" + std::to_string(t) + " N" + std::to_string(i) + " Ж", true);
      });
    for (auto& th : threads) th.join();
  }
  const std::regex re(std::string("^") + kStampRe + R"(T(\d+) N(\d+) Ж$)");
  std::vector<std::vector<int>> count(kThreads, std::vector<int>(kLines, 0));
  int bad = 0, total = 0;
  for (const auto& name : test::ListDir(dir.Path().string()))
    for (const auto& line : ReadLogLines(dir / name)) {
      std::smatch m;
      if (!std::regex_match(line, m, re)) {
        ++bad;
        continue;
      }
      ++total;
      // at() throws on a number outside the table, so a garbled but matching line cannot write out
      // of bounds.
      ++count.at(std::stoi(m[1])).at(std::stoi(m[2]));
    }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(total, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(std::count(count[t].begin(), count[t].end(), 1), kLines) << "thread " << t;
}

// A line takes at most 74 bytes, so 16000 lines make under 1.2 MB. That never fills 10000 KB, and
// at 16 KB a file it needs about 73 files, well below 300, so rotation deletes nothing that the
// count needs.
INSTANTIATE_TEST_SUITE_P(Table, ConcurrentWrites,
                         ::testing::Values(ThreadCase{"BigLimit", 10000, 1},
                                           ThreadCase{"SmallLimitManyFiles", 16, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace px

namespace px {
namespace {

// Texts of every file of a folder by name, stamps removed.
std::map<std::string, std::vector<std::string>> AllTexts(const std::string& folder) {
  // Keyed by file name, so comparing two maps checks names, contents and split points together.
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& name : test::ListDir(folder)) out[name] = Texts(folder + "/" + name);
  return out;
}

// Lines written through the background writer land in the same files, split at the same
// points, as lines written one by one: the queue changes when, never where.
TEST(BackgroundWriter, RotatesAtTheSamePointsAsDirectWrites) {
  TempDir direct, queued;
  {
    LogFile a({.path = direct / "app.txt", .max_kb = 1, .mode = LogFileMode::kNumbered, .keep = 3});
    LogFile b({.path = queued / "app.txt", .max_kb = 1, .mode = LogFileMode::kNumbered, .keep = 3});
    // Only b gets the queue; a writes directly and serves as the reference. No callback is needed,
    // so null is passed.
    b.StartBackgroundWriter(nullptr);
    for (int i = 1; i <= 13; ++i) {
      a.WriteLine(1, Text100(i), true);
      b.WriteLine(1, Text100(i), true);
    }
  }  // b writes its queue on destruction
  const auto expected = AllTexts(direct.Path().string());
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(AllTexts(queued.Path().string()), expected);
  EXPECT_EQ(Texts(queued / "app.01.txt"), Range(11, 13));
}

TEST(BackgroundWriter, GetLogAndFlushSeeEveryQueuedLine) {
  TempDir d;
  LogFile log({.path = d / "app.txt", .max_kb = 1000, .mode = LogFileMode::kSingle, .keep = 1});
  log.StartBackgroundWriter(nullptr);
  for (int i = 1; i <= 100; ++i) log.WriteLine(1, Text100(i), false);
  // No Flush before it: ReadAll itself has to get the queued lines written first.
  const std::string text = log.ReadAll();
  EXPECT_NE(text.find(Text100(100) + "\r\n"), std::string::npos);
  log.WriteLine(1, "last", false);
  // Texts reads the file without going through the log, so the queue must be emptied here.
  log.Flush();
  EXPECT_EQ(Texts(d / "app.txt").back(), "<no stamp> last");
}

}  // namespace
}  // namespace px
