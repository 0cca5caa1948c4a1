// SettingsTable: reading an INI file through its table of keys, and checking it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestSupport.h"
#include "util/IniFile.h"
#include "util/SettingsTable.h"

namespace px {
namespace {

// A port key for which a written 0 counts as unset: with def "80", port=0 reads as 80 and
// IsDefault is true. The below text comes back in the refusal of port=65536, after "or".
SettingKey Port(const char* key, const char* def) {
  SettingKey k{"S", key, SettingType::Port};
  k.def = def;
  k.below = "0 or less for off";
  k.write_default = true;
  k.unset = {"0"};
  return k;
}

// The order matters: problems are reported in table order, port before count. Of the three keys
// only port and mode set write_default.
std::vector<SettingKey> Table() {
  SettingKey count{"S", "count", SettingType::Integer};
  count.min = 1;
  count.max = 10;
  count.def = "5";
  SettingKey mode{"T", "mode", SettingType::Choice};
  mode.choices = {"fast", "slow"};
  mode.def = "fast";
  mode.write_default = true;
  return {Port("port", "80"), count, mode};
}

// The file spells the section and key as [s] and PORT while the table has S and port, so the
// lookup must ignore letter case. Adding mode rewrites the file, which is why the \n line ends
// written here come back as \r\n, while the blanks in "count= 7 " stay.
TEST(SettingsTable, MissingKeysGetTheirDefaultsWrittenAndPresentOnesAreKeptAsWritten) {
  test::TempDir dir;
  const std::string file = (dir.Path() / "a.ini").string();
  // The unnamed stream closes at the end of the statement, so the text is on disk before IniFile
  // reads it.
  std::ofstream(file) << "; note\n[s]\nPORT=0\ncount= 7 \n";
  IniFile ini(file);
  const SettingValues v = ReadSettingsTable(Table(), {&ini}, &ini);
  EXPECT_EQ(v.Integer("port"), 80) << "0 stands for the default";
  EXPECT_TRUE(v.IsDefault("port"));
  EXPECT_EQ(v.Integer("count"), 7);
  EXPECT_FALSE(v.IsDefault("count"));
  EXPECT_EQ(v.Text("mode"), "fast");
  // Only the missing key with write_default was added; "0" stays as the administrator wrote.
  EXPECT_EQ(test::ReadFile(file),
            "; note\r\n[s]\r\nPORT=0\r\ncount= 7 \r\n\r\n[T]\r\nmode=fast\r\n");
}

// Both numbers are one past their limit, 65535 and 10. The first bad value must not end the check,
// since both have to be named in one exception.
TEST(SettingsTable, EveryBadValueIsNamedAndNothingIsWritten) {
  test::TempDir dir;
  const std::string file = (dir.Path() / "a.ini").string();
  const std::string text = "[S]\nport=65536\ncount=11\n";
  std::ofstream(file) << text;
  IniFile ini(file);
  try {
    ReadSettingsTable(Table(), {&ini}, &ini);
    FAIL() << "accepted";
  } catch (const SettingsError& e) {
    // An ASSERT, because the lines below index two entries.
    ASSERT_EQ(e.Problems().size(), 2u);
    EXPECT_EQ(e.Problems()[0].Line(),
              file + ": [S] port=65536: expected a port number 1..65535, or 0 or less for off");
    EXPECT_EQ(e.Problems()[1].Line(), file + ": [S] count=11: expected a whole number 1..10");
    EXPECT_EQ(std::string(e.what()), e.Problems()[0].Line() + "\n" + e.Problems()[1].Line());
  }
  // The text must match to the byte: even a save that changed nothing but line ends would show
  // here.
  EXPECT_EQ(test::ReadFile(file), text) << "mode's default is not written either";
}

// Keys are settled one by one, not file by file: port is 81 from the first file, while count and
// mode, which it lacks, come from the second. The null last argument gives no file to write
// defaults to. SLOW matches the choice "slow" but is returned as written.
TEST(SettingsTable, TheFirstFileThatHasAKeyWins) {
  const IniFile first = IniFile::FromContent("first.ini", "[S]\nport=81\n");
  IniFile second = IniFile::FromContent("second.ini", "[S]\nport=82\ncount=2\n[T]\nmode=SLOW\n");
  const SettingValues v = ReadSettingsTable(Table(), {&first, &second}, nullptr);
  EXPECT_EQ(v.Integer("port"), 81);
  EXPECT_EQ(v.Integer("count"), 2);
  EXPECT_EQ(v.Text("mode"), "SLOW") << "a choice in any letter case";
}

struct TypeCase {
  const char* name;
  SettingType type;
  const char* value;
  bool fits;
};

// GoogleTest finds this overload by the type's namespace and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const TypeCase& c, std::ostream* os) {
  *os << c.name;
}

class SettingTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(SettingTypes, AcceptOnlyTheirValues) {
  // The range -3..3 is set for every type, yet the port 65535 is expected to pass, so the range
  // must bind whole numbers only.
  SettingKey k{"S", "k", GetParam().type};
  k.min = -3;
  k.max = 3;
  const IniFile ini =
      IniFile::FromContent("x.ini", std::string("[S]\nk=") + GetParam().value + "\n");
  // Only SettingsError counts as a refusal; another exception type leaves the test body and fails
  // the test.
  bool fits = true;
  try {
    ReadSettingsTable({k}, {&ini}, nullptr);
  } catch (const SettingsError&) {
    fits = false;
  }
  EXPECT_EQ(fits, GetParam().fits);
}

// Each limit is tried on both sides where it matters: -3 and -4 for the range, 65535 and 65536 for
// ports, /8 and /33 for network prefixes. The twenty-digit number does not fit in 64 bits, so it
// must be refused and not wrapped into the range.
INSTANTIATE_TEST_SUITE_P(
    Values, SettingTypes,
    ::testing::Values(TypeCase{"IntegerInRange", SettingType::Integer, "-3", true},
                      TypeCase{"IntegerBelow", SettingType::Integer, "-4", false},
                      TypeCase{"IntegerWithSign", SettingType::Integer, "+3", true},
                      TypeCase{"IntegerWithFraction", SettingType::Integer, "1.5", false},
                      TypeCase{"IntegerWithText", SettingType::Integer, "2x", false},
                      TypeCase{"IntegerOverflow", SettingType::Integer, "99999999999999999999",
                               false},
                      TypeCase{"PortLowest", SettingType::Port, "1", true},
                      TypeCase{"PortHighest", SettingType::Port, "65535", true},
                      TypeCase{"PortZeroWithoutMeaning", SettingType::Port, "0", false},
                      TypeCase{"PortPast", SettingType::Port, "65536", false},
                      TypeCase{"FlagOne", SettingType::Flag, "1", true},
                      TypeCase{"FlagTrue", SettingType::Flag, "true", false},
                      TypeCase{"NetworksList", SettingType::Networks, "10.0.0.0/8, ::1", true},
                      TypeCase{"NetworksBadPrefix", SettingType::Networks, "10.0.0.0/33", false},
                      TypeCase{"TextAnything", SettingType::Text, "=;[]", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The second argument says whether 0 is accepted. Cut to 16 bits, 70000 would become 4464, a valid
// port, so the range has to be checked on the wider number.
TEST(ParsePort, RefusesWhatWouldWrapAndSaysWhatItExpected) {
  EXPECT_EQ(ParsePort("443", false), 443);
  EXPECT_EQ(ParsePort("0", true), 0);
  for (const char* bad : {"0", "70000", "-1", "abc", "", "80x"}) {
    EXPECT_THROW(ParsePort(bad, false), std::invalid_argument) << bad;
  }
  try {
    ParsePort("70000", true);
    FAIL();
  } catch (const std::invalid_argument& e) {
    // The lower bound in the message follows the flag: 0 here, because 0 was allowed.
    EXPECT_STREQ(e.what(), "expected a port number 0..65535, not \"70000\"");
  }
}

}  // namespace
}  // namespace px
