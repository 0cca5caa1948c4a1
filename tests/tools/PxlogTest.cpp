// pxlog over logs the log module itself wrote: the whole file as UTF-8, the error entries
// alone, and following a log through a rotation and on to a newer file of its prefix.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"
#include "codec/Utf16.h"
#include "logging/Log.h"
#include "logging/LogFile.h"

namespace px::test {
namespace {

namespace fs = std::filesystem;

std::string Pxlog(const std::vector<std::string>& args) {
  std::vector<std::string> argv{PX_LOG_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p(argv);
  std::string out = p.ReadAll(15000);
  EXPECT_EQ(p.Wait(), 0);
  return out;
}

// A log written through the application's log: notes, one error block, more notes.
fs::path WriteLog(const fs::path& dir) {
  {
    Log log(LogOptions{dir.string(), "Log_PX_Tool"});
    log.Note("Получен запрос \"Get structures list\"");
    log.Error(std::runtime_error("disk full"), "PX Setings", "Read_Ini");
    log.Note("after the error");
  }
  for (const auto& e : fs::directory_iterator(dir)) return e.path();
  return {};
}

TEST(Pxlog, PrintsTheWholeLogAsUtf8) {
  TempDir dir;
  const fs::path file = WriteLog(dir.Path());
  ASSERT_FALSE(file.empty());
  const std::string raw = ReadFile(file);
  ASSERT_EQ(raw.substr(0, 2), "\xFF\xFE");
  // The same text by the codec's own conversion, with the lines' CR LF as LF.
  const std::string expected =
      std::regex_replace(Utf16ToUtf8(std::string_view(raw).substr(2)), std::regex("\r\n"), "\n");
  const std::string out = Pxlog({file.string()});
  EXPECT_EQ(out, expected);
  EXPECT_NE(out.find("[NOTE] Получен запрос \"Get structures list\"\n"), std::string::npos);
  EXPECT_NE(out.find("\n> Message: disk full\n"), std::string::npos);
}

TEST(Pxlog, ErrorsOnlyKeepsEachErrorEntryWhole) {
  TempDir dir;
  const fs::path file = WriteLog(dir.Path());
  const std::string out = Pxlog({"-e", file.string()});
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}> \[ERROR\] \n)"
                      R"(> Module: PX Setings\n> Action: Read_Ini\n> Class: [^\n]+\n)"
                      R"(> Message: disk full\n)")))
      << out;
}

// Reads pxlog's lines until `wanted` arrives; every line read lands in `seen`.
bool ReadUntil(ChildProcess& p, const std::string& wanted, std::vector<std::string>& seen) {
  for (;;) {
    std::string line = p.ReadLine(10000);
    if (line.empty()) return false;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    seen.push_back(line);
    if (line.find(wanted) != std::string::npos) return true;
  }
}

TEST(Pxlog, FollowsTheLogAcrossARotation) {
  TempDir dir;
  // Numbered files of 1 KB, two kept: a full ".01" becomes ".02" and a new ".01" starts.
  LogFile log({.path = (dir.Path() / "Log_PX_Follow_05.03.2025_10-00-00.txt").string(),
               .max_kb = 1,
               .mode = LogFileMode::kNumbered,
               .keep = 2});
  log.WriteLine(1, "[NOTE] line 0", true);
  const fs::path current = dir.Path() / "Log_PX_Follow_05.03.2025_10-00-00.01.txt";
  ASSERT_TRUE(fs::exists(current));
  ChildProcess p({PX_LOG_EXE, "-f", current.string()});
  std::vector<std::string> seen;
  ASSERT_TRUE(ReadUntil(p, "line 0", seen));

  constexpr int kLines = 40;  // about 4 KB of UTF-16: several rotations
  for (int i = 1; i <= kLines; ++i) {
    log.WriteLine(1, "[NOTE] line " + std::to_string(i) + " " + std::string(30, 'x'), true);
  }
  // The line that fills a file stays in it; this one opens the newest file for certain.
  log.WriteLine(1, "[NOTE] the last line", true);
  ASSERT_TRUE(fs::exists(dir.Path() / "Log_PX_Follow_05.03.2025_10-00-00.02.txt"));
  ASSERT_TRUE(ReadUntil(p, "the last line", seen));
  // Files rotated away twice between two looks are gone before pxlog can read them; what it
  // printed is in order and ends in the newest file.
  int last = 0;
  for (const std::string& line : seen) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(\] line (\d+))"))) continue;
    EXPECT_GE(std::stoi(m[1]), last) << line;
    last = std::stoi(m[1]);
  }

  // A restarted server starts another file of the same prefix: pxlog moves on to it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  LogFile next({.path = (dir.Path() / "Log_PX_Follow_05.03.2025_10-05-00.txt").string(),
                .max_kb = 1000,
                .mode = LogFileMode::kNumbered,
                .keep = 1});
  next.WriteLine(1, "[NOTE] after the restart", true);
  EXPECT_TRUE(ReadUntil(p, "after the restart", seen));
  p.Stop();
}

TEST(Pxlog, FollowWithErrorsOnlyShowsNewErrorsAsTheyCome) {
  TempDir dir;
  LogFile log({.path = (dir.Path() / "Log_PX_E_05.03.2025_10-00-00.txt").string(),
               .max_kb = 1000,
               .mode = LogFileMode::kNumbered,
               .keep = 1});
  log.WriteLine(1, "[NOTE] quiet", true);
  log.WriteLine(1, "[ERROR] \r\n> Module: Before\r\n> Action: B", true);
  ChildProcess p(
      {PX_LOG_EXE, "-f", "-e", (dir.Path() / "Log_PX_E_05.03.2025_10-00-00.01.txt").string()});
  // Once the error already in the file is shown, pxlog has read what was there: what it
  // shows after that it can only have found by following the file.
  std::vector<std::string> seen;
  ASSERT_TRUE(ReadUntil(p, "> Action: B", seen));
  ASSERT_EQ(seen.size(), 3u);
  log.WriteLine(1, "[NOTE] still quiet", true);
  log.WriteLine(1, "[ERROR] \r\n> Module: M\r\n> Action: A", true);
  ASSERT_TRUE(ReadUntil(p, "> Action: A", seen));
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_NE(seen[3].find("[ERROR]"), std::string::npos);
  EXPECT_EQ(seen[4], "> Module: M");
  p.Stop();
}

}  // namespace
}  // namespace px::test
