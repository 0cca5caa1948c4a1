// Settings: what pxserver takes from its INI file and what it writes back.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "BrokerTestSupport.h"
#include "util/IniFile.h"
#include "util/ProcessPaths.h"

namespace px::test {
namespace {

// These tests turn INI text into a live broker and compare what it holds in memory with what is
// left on disk. Load writes the text into the temporary folder and calls ReadSettings, which
// builds a new TestBroker from ini_ and config_; Server() then shows the parsed settings and Key()
// rereads the file. Both paths must be set before ReadSettings, and made_ must be filled before
// Server(). A further read replaces made_, so a value wanted across two reads has to be copied
// first. Tests whose first read must fail set ini_ themselves, because Load asserts success.
class ReadIniTest : public ::testing::Test {
 protected:
  void Load(const std::string& text) {
    ini_ = WriteIni(dir.Path(), text);
    // A failed ASSERT leaves only Load, not the test that called it, so the checks after the call
    // still run.
    ASSERT_EQ(ReadSettings(), 0);
  }
  // Makes the server from the file (after config_, when set) as the program does: 0, or
  // 1000 when the file cannot be read or written or holds values that do not fit.
  int ReadSettings() {
    // The new broker is built before the assignment destroys the former one, so on a second read
    // both exist for a moment.
    made_ = std::make_unique<TestBroker>(ini_, config_);
    return made_->Made() ? 0 : 1000;
  }
  // The reference points into made_ and dangles after the next ReadSettings(), so tests call this
  // again instead of keeping it.
  Broker& Server() { return made_->Object(); }
  std::string Key(const std::string& section, const std::string& key) {
    // Opens the file anew, so the answer is what is on disk and not what the broker holds. The
    // marker lets a test assert that a key was not written.
    return IniFile(ini_).ReadString(section, key, "<missing>");
  }
  // Declared before made_, so that it is destroyed after it: the broker is gone before its folder
  // is removed.
  TempDir dir;
  std::string ini_;
  // Empty means that no separate config file is given to the broker.
  std::string config_;
  std::unique_ptr<TestBroker> made_;
};

// The name mentions one exception, but two keys stay out of the file: full_log and cert_password,
// although the broker has a value in force for both.
TEST_F(ReadIniTest, EmptyFileGainsEveryDefaultButFullLog) {
  Load("");
  EXPECT_EQ(Key("PX_CONNECTION", "def_port"), "7007");
  EXPECT_EQ(Key("PX_CONNECTION", "SSL_port"), "7008");
  // The file counts these timeouts in seconds and the broker in milliseconds, so the 30 written
  // here is the 30000 checked below.
  for (const char* k : {"connect_timeout(s)", "receive_timeout(s)", "send_timeout(s)"}) {
    EXPECT_EQ(Key("PX_CONNECTION", k), "30") << k;
  }
  EXPECT_EQ(Key("PX_CONNECTION", "compression"), "c_Base64_ZLib");
  EXPECT_EQ(Key("PX_CONNECTION", "db_path"), HomeDir() + "Orvex.pxdb");
  EXPECT_EQ(Key("PX", "certificate_path"), HomeDir());
  EXPECT_EQ(Key("PX", "full_log"), "<missing>");
  EXPECT_EQ(Key("PX", "cert_password"), "<missing>") << "the password is never written out";
  // regex_match must cover the whole string, so the braces, the upper-case hex digits and the
  // 8-4-4-4-12 grouping are all required.
  EXPECT_TRUE(std::regex_match(
      Server().Settings().own_guid,
      std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
      << Server().Settings().own_guid;
  // The new identifier must reach the file at once, or the next start would make a different one.
  EXPECT_EQ(Key("PX", "i_guid"), Server().Settings().own_guid);
  EXPECT_EQ(Server().HttpPortSetting(), 7007);
  EXPECT_EQ(Server().HttpsPortSetting(), 7008);
  EXPECT_EQ(Server().Settings().send_timeout_ms, 30000);
  EXPECT_FALSE(Server().FullLog());
  EXPECT_EQ(Server().Settings().cert_password, "60291735");
}

// One row of the table: text to read, a check of the values in memory, and optionally one key to
// look up on disk afterwards. The expected disk text may simply be the text given: def_port=0
// stays "0" while the port in force is 7007.
struct IniCase {
  const char* name;
  const char* ini;
  const char* section;  // key expected to be rewritten, or null
  const char* key;
  const char* rewritten;
  std::function<void(const Broker&)> check;
};

// googletest finds this overload by the argument's type and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const IniCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadIniCases : public ReadIniTest, public ::testing::WithParamInterface<IniCase> {};

TEST_P(ReadIniCases, ReadsAndRewrites) {
  const auto& c = GetParam();
  Load(c.ini);
  c.check(Server());
  // Rows without a disk check leave these pointers null, and Key() takes std::string, which must
  // not be built from a null pointer.
  if (c.section) {
    EXPECT_EQ(Key(c.section, c.key), c.rewritten);
  }
}

// Zero and empty are different inputs. With "def_port=0" the default 7007 is used but the file
// keeps 0; with "def_port=" the default is used and also written. A negative port is kept as it
// is. The last lambda turns each row's name into the test name, so names must be unique and use
// letters, digits or underscores only.
INSTANTIATE_TEST_SUITE_P(
    Settings, ReadIniCases,
    ::testing::Values(
        IniCase{"ZeroSendTimeoutMeansTheDefault", "[PX_CONNECTION]\nsend_timeout(s)=0\n",
                "PX_CONNECTION", "send_timeout(s)", "0",
                [](const Broker& s) { EXPECT_EQ(s.Settings().send_timeout_ms, 30000); }},
        IniCase{"TimeoutInSeconds", "[PX_CONNECTION]\nreceive_timeout(s)=5\n", "PX_CONNECTION",
                "receive_timeout(s)", "5",
                [](const Broker& s) { EXPECT_EQ(s.Settings().receive_timeout_ms, 5000); }},
        IniCase{"ZeroPortMeansTheDefault", "[PX_CONNECTION]\ndef_port=0\n", "PX_CONNECTION",
                "def_port", "0", [](const Broker& s) { EXPECT_EQ(s.HttpPortSetting(), 7007); }},
        IniCase{"EmptyPortGetsTheDefaultWritten", "[PX_CONNECTION]\ndef_port=\n", "PX_CONNECTION",
                "def_port", "7007", [](const Broker& s) { EXPECT_EQ(s.HttpPortSetting(), 7007); }},
        IniCase{"HighestPort", "[PX_CONNECTION]\ndef_port=65535\n", "PX_CONNECTION", "def_port",
                "65535", [](const Broker& s) { EXPECT_EQ(s.HttpPortSetting(), 65535); }},
        IniCase{"NegativePortStays", "[PX_CONNECTION]\nSSL_port=-1\n", "PX_CONNECTION", "SSL_port",
                "-1", [](const Broker& s) { EXPECT_EQ(s.HttpsPortSetting(), -1); }},
        IniCase{"CompressionAnyCase", "[px_connection]\nCOMPRESSION=C_BASE64_LZ\n", "PX_CONNECTION",
                "compression", "C_BASE64_LZ",
                [](const Broker& s) { EXPECT_EQ(s.Compression(), TCompression::c_Base64_LZ); }},
        IniCase{"FullLogOn", "[PX]\nfull_log=1\n", nullptr, nullptr, nullptr,
                [](const Broker& s) { EXPECT_TRUE(s.FullLog()); }},
        IniCase{"CertificatePathGetsSlash", "[PX]\ncertificate_path=/srv/certs\n", "PX",
                "certificate_path", "/srv/certs",
                [](const Broker& s) { EXPECT_EQ(s.Settings().certificate_path, "/srv/certs/"); }},
        IniCase{"PasswordSetting", "[PX]\ncert_password=s3cret\n", "PX", "cert_password", "s3cret",
                [](const Broker& s) { EXPECT_EQ(s.Settings().cert_password, "s3cret"); }},
        IniCase{"FeatureServerKeepAliveOnByDefault", "[PX]\n", nullptr, nullptr, nullptr,
                [](const Broker& s) {
                  EXPECT_TRUE(s.Settings().fs_keep_alive);
                  // Unlike the keys that end in (s), this one is in milliseconds in the file too,
                  // so the 500 in the next row arrives as 500.
                  EXPECT_EQ(s.Settings().fs_idle_close_ms, 2000);
                }},
        IniCase{"FeatureServerKeepAliveOff",
                "[PX_CONNECTION]\nfs_keep_alive=0\nfs_idle_close_ms=500\n", nullptr, nullptr,
                nullptr,
                [](const Broker& s) {
                  EXPECT_FALSE(s.Settings().fs_keep_alive);
                  EXPECT_EQ(s.Settings().fs_idle_close_ms, 500);
                }},
        IniCase{"RequestLimitsByDefault", "[PX_CONNECTION]\nmax_request_mb=8\n", "PX_CONNECTION",
                "max_decoded_mb", "<missing>",
                [](const Broker& s) {
                  // max_decoded_mb is absent, and the 8 given for max_request_mb appears as the
                  // decoded limit: 8 << 20 is 8388608 bytes. The absent key is not written to the
                  // file either.
                  EXPECT_EQ(s.Settings().max_decoded_bytes, size_t{8} << 20);
                  EXPECT_EQ(s.Settings().max_xml_nodes, 1000000u);
                  EXPECT_EQ(s.Settings().fs_max_calls, 64);
                  EXPECT_EQ(s.Settings().fs_queue_length, 1024);
                  EXPECT_EQ(s.Settings().route_policy, RoutePolicy::kFirst);
                  EXPECT_EQ(s.Settings().max_bytes_in_flight, std::uint64_t{256} << 20);
                  // An empty list with the bad flag off means that nothing was configured, as
                  // opposed to text that could not be read.
                  EXPECT_TRUE(s.Settings().admin_network_list.Empty());
                  EXPECT_FALSE(s.Settings().admin_networks_bad);
                }},
        IniCase{"RequestLimitsSet",
                "[PX_CONNECTION]\nmax_decoded_mb=3\nmax_xml_nodes=500\nfs_max_calls=5\n"
                "max_in_flight_mb=7\nadmin_networks=10.0.0.0/8 ::1\nfs_queue_length=0\n"
                "route_policy=Round_Robin\n",
                nullptr, nullptr, nullptr,
                [](const Broker& s) {
                  // Megabytes become bytes by a shift of 20: 3 gives 3145728, and the 7 for bytes
                  // in flight gives 7340032.
                  EXPECT_EQ(s.Settings().max_decoded_bytes, size_t{3} << 20);
                  EXPECT_EQ(s.Settings().max_xml_nodes, 500u);
                  EXPECT_EQ(s.Settings().fs_max_calls, 5);
                  // Here zero is a value of its own and does not fall back to 1024, unlike zero
                  // for a port or for the send timeout.
                  EXPECT_EQ(s.Settings().fs_queue_length, 0);
                  // The file says Round_Robin, so policy names are matched without regard to case.
                  EXPECT_EQ(s.Settings().route_policy, RoutePolicy::kRoundRobin);
                  EXPECT_EQ(s.Settings().max_bytes_in_flight, std::uint64_t{7} << 20);
                  EXPECT_TRUE(s.Settings().admin_network_list.Contains("::1"));
                  EXPECT_FALSE(s.Settings().admin_network_list.Contains("127.0.0.1"));
                }}),
    [](const auto& info) { return std::string(info.param.name); });

// A value that does not fit its key is refused, never replaced: the reading fails, names
// file, section, key, value and what was expected, and writes nothing (not even the defaults
// of the keys that are missing).
struct BadValue {
  const char* name;
  const char* ini;
  const char* says;  // after "<file>: "
};

void PrintTo(const BadValue& c, std::ostream* os) {
  *os << c.name;
}

class BadValueCases : public ReadIniTest, public ::testing::WithParamInterface<BadValue> {};

TEST_P(BadValueCases, AreRefusedAndLeftAsWritten) {
  ini_ = WriteIni(dir.Path(), GetParam().ini);
  EXPECT_EQ(ReadSettings(), 1000);
  const std::string line = ini_ + ": " + GetParam().says;
  // Comparing the whole vector also proves that the one bad value gives one problem and no
  // follow-up complaints.
  EXPECT_EQ(made_->Problems(), std::vector<std::string>{line});
  const std::string log = made_->log.Text();
  EXPECT_NE(log.find("[ERROR] " + line), std::string::npos) << log;
  // The file is compared in full, so a single default added beside the bad value would fail the
  // case.
  EXPECT_EQ(ReadFile(ini_), GetParam().ini);
}

// The upper limit for timeouts follows from the milliseconds: 2147483 s is 2147483000 ms and fits
// a 32-bit int, while one second more does not. The long negative port shows that "below 0 for
// off" still needs a number that an int can hold, and /40 exceeds the 32 bits of an IPv4 address.
INSTANTIATE_TEST_SUITE_P(
    Settings, BadValueCases,
    ::testing::Values(
        BadValue{"PortPastTheRange", "[PX_CONNECTION]\ndef_port=70000\n",
                 "[PX_CONNECTION] def_port=70000: expected a port number 1..65535, or 0 for "
                 "7007, or below 0 for off"},
        BadValue{"PortNotANumber", "[PX_CONNECTION]\nSSL_port=abc\n",
                 "[PX_CONNECTION] SSL_port=abc: expected a port number 1..65535, or 0 for 7008, "
                 "or below 0 for off"},
        BadValue{"PortPastWhatAnIntHolds", "[PX_CONNECTION]\nSSL_port=-9999999999\n",
                 "[PX_CONNECTION] SSL_port=-9999999999: expected a port number 1..65535, or 0 "
                 "for 7008, or below 0 for off"},
        BadValue{"TimeoutNotANumber", "[PX_CONNECTION]\nreceive_timeout(s)=abc\n",
                 "[PX_CONNECTION] receive_timeout(s)=abc: expected a whole number 1..2147483"},
        BadValue{"NegativeTimeout", "[PX_CONNECTION]\nconnect_timeout(s)=-5\n",
                 "[PX_CONNECTION] connect_timeout(s)=-5: expected a whole number 1..2147483"},
        BadValue{"UnknownCompression", "[PX_CONNECTION]\ncompression=c_Bogus\n",
                 "[PX_CONNECTION] compression=c_Bogus: expected one of c_Base64, c_Base64_LZ or "
                 "c_Base64_ZLib"},
        BadValue{"UnknownRoutePolicy", "[PX_CONNECTION]\nroute_policy=random\n",
                 "[PX_CONNECTION] route_policy=random: expected one of first, round_robin or "
                 "failover"},
        BadValue{"FlagNotZeroOrOne", "[PX]\nfull_log=2\n", "[PX] full_log=2: expected 0 or 1"},
        BadValue{"RequestLimitPastTheRange", "[PX_CONNECTION]\nmax_request_mb=5000\n",
                 "[PX_CONNECTION] max_request_mb=5000: expected a whole number 1..4096, or below "
                 "1 for 64"},
        BadValue{"UnreadableAdminNetworks", "[PX_CONNECTION]\nadmin_networks=10.0.0.0/40\n",
                 "[PX_CONNECTION] admin_networks=10.0.0.0/40: expected addresses or networks "
                 "such as 127.0.0.0/8, ::1 (separated by commas)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The settings an administrator owns (a conffile under /etc) are only read; the broker's own
// defaults and identifier go to the INI file in its home folder.
TEST_F(ReadIniTest, AReadOnlyConfigFileWinsAndIsNeverWritten) {
  const std::string config_text = "[PX_CONNECTION]\r\ndef_port=7301\r\n";
  const std::filesystem::path config = dir.Path() / "etc.ini";
  // The unnamed stream closes at the end of this statement, so the text is on disk before the mode
  // changes. Binary mode keeps the CRLF line ends for the byte comparison below.
  std::ofstream(config, std::ios::binary) << config_text;
  // This mode does not stop a process run by root, so the comparison of the contents is the check
  // that holds in either case.
  std::filesystem::permissions(config, std::filesystem::perms::owner_read);
  config_ = config.string();
  // def_port is in both files and SSL_port only in this one, so the next two checks show the
  // override, 7301, and the fall-through, 7302.
  Load("[PX_CONNECTION]\ndef_port=7300\nSSL_port=7302\n");
  EXPECT_EQ(Server().HttpPortSetting(), 7301);
  EXPECT_EQ(Server().HttpsPortSetting(), 7302);
  EXPECT_EQ(ReadFile(config), config_text);
  EXPECT_EQ(Key("PX", "i_guid"), Server().Settings().own_guid);
  EXPECT_EQ(Key("PX_CONNECTION", "def_port"), "7300") << "the home file keeps its own value";

  // A bad value in the config file is named with the config file's path.
  std::filesystem::permissions(config, std::filesystem::perms::owner_all);
  // Opening the stream truncates the old text. Without the write permission restored just above,
  // the open could fail silently and leave the valid port in place.
  std::ofstream(config, std::ios::binary) << "[PX_CONNECTION]\ndef_port=x\n";
  EXPECT_EQ(ReadSettings(), 1000);
  ASSERT_EQ(made_->Problems().size(), 1u);
  // rfind with position 0 tests for a prefix, which leaves the wording of the expectation after
  // the value open.
  EXPECT_EQ(made_->Problems()[0].rfind(config.string() + ": [PX_CONNECTION] def_port=x", 0), 0u)
      << made_->Problems()[0];

  // A config file named but missing is a failure, not an empty file.
  std::filesystem::remove(config);
  EXPECT_EQ(ReadSettings(), 1000);
  // Asserted first, because the next line indexes the vector.
  ASSERT_EQ(made_->Problems().size(), 1u);
  EXPECT_NE(made_->Problems()[0].find(config.string()), std::string::npos);
}

TEST_F(ReadIniTest, GuidIsKeptAndRenewedOnlyWhenDeleted) {
  Load("; operator's comment\n[PX]\nfull_log=0\n");
  // Taken as a copy, since the next read destroys the broker that owns the string.
  const std::string first = Server().Settings().own_guid;
  ASSERT_EQ(ReadSettings(), 0);
  EXPECT_EQ(Server().Settings().own_guid, first);

  // Drop the key by hand: the next read makes a new identifier.
  std::string text = ReadFile(ini_);
  // Cuts out 7 + 38 = 45 characters, the key with its value, and leaves an empty line behind. If
  // the key were written with other spacing, find would return npos and replace would throw.
  text.replace(text.find("i_guid="), std::string("i_guid=" + first).size(), "");
  std::ofstream(ini_, std::ios::binary) << text;
  ASSERT_EQ(ReadSettings(), 0);
  EXPECT_NE(Server().Settings().own_guid, first);
  EXPECT_NE(ReadFile(ini_).find("; operator's comment"), std::string::npos)
      << "writing keys keeps the rest of the file";
}

TEST_F(ReadIniTest, UnwritableFileGives1000WithErrorBlock) {
  // A folder where the file should be: it can be neither read nor written.
  std::filesystem::create_directories(dir.Path() / "pxserver.ini");
  ini_ = (dir.Path() / "pxserver.ini").string();
  EXPECT_EQ(ReadSettings(), 1000);
  const std::string log = made_->log.Text();
  // The block is matched byte for byte, spelling and CRLF included, so a change to the logged
  // module or action name has to be made here too.
  EXPECT_NE(log.find("> Module: PX Setings\r\n> Action: Read_Ini"), std::string::npos) << log;
}

}  // namespace
}  // namespace px::test
