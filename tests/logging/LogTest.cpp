#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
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

std::string StripStamp(const std::string& line) {
  static const std::regex re(std::string("^") + kStampRe);
  std::smatch m;
  if (!std::regex_search(line, m, re)) return "<no stamp> " + line;
  return m.suffix();
}

class LogUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeLog();
    SetLogListener(nullptr);
  }
  void TearDown() override {
    SetLogListener(nullptr);
    FreeLog();
  }
  // The numbered file InitLog writes into the test folder.
  std::string LogPath() const {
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
  EXPECT_EQ(calls, 0);
}

struct NameCase {
  const char* name;
  std::string prefix;
  std::string expectedPrefix;
};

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
  FreeLog();

  EXPECT_NO_THROW(InitLog("app", dir / "a/b"));
  EXPECT_EQ(GetAppLog(), nullptr);
  EXPECT_FALSE(test::Exists(dir / "a"));
}

TEST_F(LogUtilsTest, InitLogDefaultsToLogsBesideTheExecutable) {
  const std::string logs = ExeDir() + "Logs";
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
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class LogErrorBlock : public LogUtilsTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(LogErrorBlock, FiveLines) {
  InitLog("app", dir.path());
  const std::string which = GetParam().name;
  try {
    if (which == "Runtime") throw std::runtime_error("boom");
    if (which == "OutOfRange") (void)std::string("ab").at(5);
    if (which == "Own") throw TestFault("own fault");
    FAIL() << "no case";
  } catch (const std::exception& e) {
    LogError(e, "DB Utils", "Open registry");
  }
  const auto lines = ReadLogLines(LogPath());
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
  // What the file held each time the listener ran: its lines after "Start Application".
  std::vector<std::vector<std::string>> seen;
  // Reading the log from the listener also proves it runs outside the log's lock.
  SetLogListener([&] {
    const std::string text = GetAppLog()->GetLog();
    std::vector<std::string> lines;
    size_t start = text.find("\r\n") + 2;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines.push_back(std::regex_replace(text.substr(start, end - start),
                                         std::regex(std::string("^") + kStampRe), ""));
    seen.push_back(lines);
  });
  LogNote("one", 0);
  LogNote("[WARNING] two", 3);
  LogError(std::runtime_error("three"), "M", "A");
  LogNote("four", 0);
  FlushLog();  // lines are written, and the listener told, by the log's own thread
  const std::vector<std::string> all{
      "[NOTE] one",  "[WARNING] two (code = 3) ",   "[ERROR] ",         "> Module: M",
      "> Action: A", "> Class: std::runtime_error", "> Message: three", "[NOTE] four"};
  // Told once per line; the k-th time the file held at least the lines up to the k-th
  // (lines written together in one batch are told together), never a part of a line.
  const size_t linesUpTo[] = {1, 2, 7, 8};
  ASSERT_EQ(seen.size(), 4u);
  for (size_t k = 0; k < seen.size(); ++k) {
    ASSERT_GE(seen[k].size(), linesUpTo[k]) << k;
    EXPECT_EQ(seen[k], std::vector<std::string>(all.begin(), all.begin() + seen[k].size())) << k;
  }
  EXPECT_EQ(seen.back(), all);
  SetLogListener(nullptr);
  LogNote("five", 0);
  FlushLog();
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(LogUtilsTest, ShowLogTailShowsTheLast101LinesThenAnEmptyLine) {
  InitLog("app", dir.path());  // line 1
  for (int i = 2; i <= 150; ++i) LogNote("line " + std::to_string(i), 0);
  const std::string tail = ShowLogTail();
  std::vector<std::string> shown;
  size_t start = 0;
  for (size_t pos; (pos = tail.find("\r\n", start)) != std::string::npos; start = pos + 2)
    shown.push_back(tail.substr(start, pos - start));
  EXPECT_EQ(start, tail.size()) << "text after the last line break";
  ASSERT_EQ(shown.size(), 102u);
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
        ++written;
      }
    });
  while (written.load() < 400) std::this_thread::yield();
  FreeLog();
  for (auto& th : threads) th.join();
  const auto lines = ReadLogLines(path);
  EXPECT_GE(lines.size(), 401u);
  EXPECT_LE(lines.size(), 4001u);
  for (size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(StripStamp(lines[i]), "[NOTE] busy") << i;
}

}  // namespace
}  // namespace px

namespace px {
namespace {

class AppLogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { FreeLog(); }
  void TearDown() override {
    FreeLog();
    SetLogQueueLimit(RotatingLogFile::kDefaultQueueLimit);
    SetLogFileLimit(10000);
  }
  std::string OnlyFile() const {
    const auto names = test::ListDir(dir.path());
    return names.size() == 1 ? dir / names[0] : std::string();
  }
  TempDir dir;
};

TEST_F(AppLogWriterTest, LinesOfManyThreadsArriveWholeAndInEachThreadsOrder) {
  InitLog("threads", dir.path());
  const std::string path = OnlyFile();
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 100 == 99)
          LogError(std::runtime_error("e" + std::to_string(i)), "T" + std::to_string(t), "A");
        else
          LogNote("t" + std::to_string(t) + " n" + std::to_string(i), 0);
      }
    });
  for (auto& th : threads) th.join();
  FreeLog();

  const auto lines = ReadLogLines(path);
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
    const int t = std::stoi(module.substr(11));
    EXPECT_EQ(lines[k + 2], "> Action: A");
    EXPECT_EQ(lines[k + 3], "> Class: std::runtime_error");
    ASSERT_EQ(lines[k + 4], "> Message: e" + std::to_string(next[t])) << t;
    ++next[t];
    k += 4;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
}

TEST_F(AppLogWriterTest, LinesReachTheFileSoonWithoutBeingAskedFor) {
  InitLog("soon", dir.path());
  const std::string path = OnlyFile();
  LogNote("on its way", 0);
  // Read the file directly (no flush): the writer's own timer puts the line there.
  const std::string wanted = Utf8ToUtf16LE("[NOTE] on its way\r\n");
  bool found = false;
  for (int i = 0; i < 200 && !found; ++i) {
    found = TryReadFile(path).value_or("").find(wanted) != std::string::npos;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(found);
}

TEST_F(AppLogWriterTest, FreeLogWritesEveryLineLogged) {
  InitLog("free", dir.path());
  const std::string path = OnlyFile();
  for (int i = 0; i < 20000; ++i) LogNote("n" + std::to_string(i), 0);
  FreeLog();
  // Straight from the disk: after FreeLog nothing is left to write.
  const std::string bytes = TryReadFile(path).value_or("");
  const std::string text = Utf16ToUtf8(std::string_view(bytes).substr(2));
  size_t count = 0;
  for (size_t pos = text.find("\r\n"); pos != std::string::npos; pos = text.find("\r\n", pos + 2))
    ++count;
  EXPECT_EQ(count, 20001u);
  EXPECT_NE(text.find("[NOTE] n19999\r\n"), std::string::npos);
}

TEST_F(AppLogWriterTest, AFullQueueDropsLinesCountsThemAndSaysSo) {
  SetLogQueueLimit(4096);
  InitLog("flood", dir.path());
  const std::string path = OnlyFile();
  const uint64_t before = LogLinesDropped();
  constexpr int kLines = 3000;
  const std::string pad(80, '.');
  for (int i = 0; i < kLines; ++i) LogNote("flood " + std::to_string(i) + pad, 0);
  FlushLog();
  const uint64_t dropped = LogLinesDropped() - before;
  FreeLog();
  EXPECT_EQ(LogLinesDropped() - before, dropped) << "the count outlives the log";

  const auto lines = ReadLogLines(path);
  const std::regex flood(std::string("^") + kStampRe + R"(\[NOTE\] flood (\d+)\.+$)");
  const std::regex note(std::string("^") + kStampRe +
                        R"(\[ERROR\] (\d+) log line\(s\) dropped: the log could not keep up$)");
  uint64_t written = 0, reported = 0;
  int last = -1;
  for (size_t k = 1; k < lines.size(); ++k) {
    std::smatch m;
    if (std::regex_match(lines[k], m, flood)) {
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

TEST_F(AppLogWriterTest, AFullLogMovesToTheSecondNumberedFileAndLosesNothing) {
  SetLogFileLimit(1);  // a stamped 100-character line takes 254 bytes: 4 or 5 lines a file
  InitLog("keep", dir.path());
  const std::string live = GetAppLog()->CurrentFileName();
  for (int i = 1; i <= 14; ++i) {
    std::string text = "line " + std::to_string(i) + " ";
    text.resize(100, '.');
    LogNote(text, 0);
  }
  FreeLog();

  const auto names = test::ListDir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  ASSERT_EQ(live.substr(live.size() - 7), ".01.txt");
  const std::string previous = live.substr(0, live.size() - 7) + ".02.txt";
  ASSERT_TRUE(test::Exists(previous));
  // The previous file followed by the live one: consecutive lines up to the last, the live
  // file's name unchanged, and the first file (with "Start Application") long rotated away.
  std::vector<std::string> texts;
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
struct CrashCase {
  const char* name;
  int signal;
  void (*crash)();
};

void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.name;
}

class FatalSignal : public AppLogWriterTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(FatalSignal, QueuedLinesAreWrittenBeforeTheProcessDies) {
  const std::string folder = dir.path();
  EXPECT_EXIT(
      {
        InitLog("crash", folder);
        for (int i = 0; i < 50; ++i) LogNote("before the crash " + std::to_string(i), 0);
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
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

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
