// The INI file read from its content in memory against the same file read from disk.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "TestSupport.h"
#include "util/IniFile.h"

namespace px {
namespace {

const std::string kContent =
    "; comment\r\n[PX]\r\ni_guid = {G}\r\nfull_log=1\r\n\r\n[ px_connection ]\r\n"
    "DEF_PORT=  7007 \r\nmax_threads=x\r\n[other]\r\ndef_port=1\r\n";

TEST(IniFile, ContentInMemoryReadsAsTheFileAndSavesToIt) {
  test::TempDir dir;
  const std::string path = (dir.Path() / "pxserver.ini").string();
  { std::ofstream(path, std::ios::binary) << kContent; }
  const IniFile disk(path);
  IniFile memory = IniFile::FromContent(path, kContent);
  const std::pair<const char*, const char*> keys[] = {
      {"PX", "i_guid"},      {"px", "FULL_LOG"}, {"PX_CONNECTION", "def_port"},
      {"other", "def_port"}, {"PX", "missing"},  {"PX_CONNECTION", "max_threads"}};
  for (const auto& [section, key] : keys) {
    EXPECT_EQ(memory.Read(section, key), disk.Read(section, key)) << section << "/" << key;
    EXPECT_EQ(memory.ReadInteger(section, key, -5), disk.ReadInteger(section, key, -5));
  }
  EXPECT_EQ(memory.ReadString("PX_CONNECTION", "def_port", ""), "7007");

  // Nothing was read from the disk, but a write saves to the file it names.
  memory.WriteInteger("PX_CONNECTION", "def_port", 8080);
  EXPECT_EQ(IniFile(path).ReadInteger("px_connection", "def_port", 0), 8080);
  EXPECT_EQ(IniFile(path).ReadString("PX", "i_guid", ""), "{G}");
}

}  // namespace
}  // namespace px
