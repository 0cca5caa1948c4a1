// Settings: what pxserver takes from its INI file and what it writes back.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "BrokerTestSupport.h"
#include "util/IniFile.h"
#include "util/ProcessPaths.h"

namespace px::test {
namespace {

class ReadIniTest : public ::testing::Test {
 protected:
  void Load(const std::string& text) {
    ini_ = WriteIni(dir.Path(), text);
    ASSERT_EQ(ReadSettings(), 0);
  }
  // Makes the server from the file as the program does: 0, or 1000 when the file cannot be
  // read or written.
  int ReadSettings() {
    made_ = std::make_unique<TestBroker>(ini_);
    return made_->Made() ? 0 : 1000;
  }
  Broker& Server() { return made_->Object(); }
  std::string Key(const std::string& section, const std::string& key) {
    return IniFile(ini_).ReadString(section, key, "<missing>");
  }
  TempDir dir;
  std::string ini_;
  std::unique_ptr<TestBroker> made_;
};

TEST_F(ReadIniTest, EmptyFileGainsEveryDefaultButFullLog) {
  Load("");
  EXPECT_EQ(Key("PX_CONNECTION", "def_port"), "7007");
  EXPECT_EQ(Key("PX_CONNECTION", "SSL_port"), "7008");
  for (const char* k : {"connect_timeout(s)", "receive_timeout(s)", "send_timeout(s)"}) {
    EXPECT_EQ(Key("PX_CONNECTION", k), "30") << k;
  }
  EXPECT_EQ(Key("PX_CONNECTION", "compression"), "c_Base64_ZLib");
  EXPECT_EQ(Key("PX_CONNECTION", "db_path"), ExeDir() + "Orvex.pxdb");
  EXPECT_EQ(Key("PX", "certificate_path"), ExeDir());
  EXPECT_EQ(Key("PX", "full_log"), "<missing>");
  EXPECT_EQ(Key("PX", "cert_password"), "<missing>") << "the password is never written out";
  EXPECT_TRUE(std::regex_match(
      Server().Settings().own_guid,
      std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
      << Server().Settings().own_guid;
  EXPECT_EQ(Key("PX", "i_guid"), Server().Settings().own_guid);
  EXPECT_EQ(Server().HttpPortSetting(), 7007);
  EXPECT_EQ(Server().HttpsPortSetting(), 7008);
  EXPECT_EQ(Server().Settings().send_timeout_ms, 30000);
  EXPECT_FALSE(Server().FullLog());
  EXPECT_EQ(Server().Settings().cert_password, "60291735");
}

struct IniCase {
  const char* name;
  const char* ini;
  const char* section;  // key expected to be rewritten, or null
  const char* key;
  const char* rewritten;
  std::function<void(const Broker&)> check;
};

class ReadIniCases : public ReadIniTest, public ::testing::WithParamInterface<IniCase> {};

TEST_P(ReadIniCases, ReadsAndRewrites) {
  const auto& c = GetParam();
  Load(c.ini);
  c.check(Server());
  if (c.section) {
    EXPECT_EQ(Key(c.section, c.key), c.rewritten);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ReadIniCases,
    ::testing::Values(
        IniCase{"ZeroSendTimeout", "[PX_CONNECTION]\nsend_timeout(s)=0\n", "PX_CONNECTION",
                "send_timeout(s)", "30",
                [](const Broker& s) { EXPECT_EQ(s.Settings().send_timeout_ms, 30000); }},
        IniCase{"TimeoutInSeconds", "[PX_CONNECTION]\nreceive_timeout(s)=5\n", "PX_CONNECTION",
                "receive_timeout(s)", "5",
                [](const Broker& s) { EXPECT_EQ(s.Settings().receive_timeout_ms, 5000); }},
        IniCase{"NonNumericPort", "[PX_CONNECTION]\ndef_port=abc\n", "PX_CONNECTION", "def_port",
                "7007", [](const Broker& s) { EXPECT_EQ(s.HttpPortSetting(), 7007); }},
        IniCase{"NegativePortStays", "[PX_CONNECTION]\nSSL_port=-1\n", "PX_CONNECTION", "SSL_port",
                "-1", [](const Broker& s) { EXPECT_EQ(s.HttpsPortSetting(), -1); }},
        IniCase{"CompressionAnyCase", "[px_connection]\nCOMPRESSION=C_BASE64_LZ\n", "PX_CONNECTION",
                "compression", "C_BASE64_LZ",
                [](const Broker& s) { EXPECT_EQ(s.Compression(), TCompression::c_Base64_LZ); }},
        IniCase{"UnknownCompressionFallsBack", "[PX_CONNECTION]\ncompression=gzip\n",
                "PX_CONNECTION", "compression", "gzip",
                [](const Broker& s) { EXPECT_EQ(s.Compression(), TCompression::c_Base64_ZLib); }},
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
                  EXPECT_EQ(s.Settings().max_decoded_bytes, size_t{8} << 20);
                  EXPECT_EQ(s.Settings().max_xml_nodes, 1000000u);
                  EXPECT_EQ(s.Settings().fs_max_calls, 64);
                  EXPECT_EQ(s.Settings().max_bytes_in_flight, std::uint64_t{256} << 20);
                  EXPECT_TRUE(s.Settings().admin_network_list.Empty());
                  EXPECT_FALSE(s.Settings().admin_networks_bad);
                }},
        IniCase{"RequestLimitsSet",
                "[PX_CONNECTION]\nmax_decoded_mb=3\nmax_xml_nodes=500\nfs_max_calls=5\n"
                "max_in_flight_mb=7\nadmin_networks=10.0.0.0/8 ::1\n",
                nullptr, nullptr, nullptr,
                [](const Broker& s) {
                  EXPECT_EQ(s.Settings().max_decoded_bytes, size_t{3} << 20);
                  EXPECT_EQ(s.Settings().max_xml_nodes, 500u);
                  EXPECT_EQ(s.Settings().fs_max_calls, 5);
                  EXPECT_EQ(s.Settings().max_bytes_in_flight, std::uint64_t{7} << 20);
                  EXPECT_TRUE(s.Settings().admin_network_list.Contains("::1"));
                  EXPECT_FALSE(s.Settings().admin_network_list.Contains("127.0.0.1"));
                }},
        IniCase{"UnreadableAdminNetworksAcceptNobody",
                "[PX_CONNECTION]\nadmin_networks=10.0.0.0/40\n", nullptr, nullptr, nullptr,
                [](const Broker& s) { EXPECT_TRUE(s.Settings().admin_networks_bad); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadIniTest, GuidIsKeptAndRenewedOnlyWhenDeleted) {
  Load("; operator's comment\n[PX]\nfull_log=0\n");
  const std::string first = Server().Settings().own_guid;
  ASSERT_EQ(ReadSettings(), 0);
  EXPECT_EQ(Server().Settings().own_guid, first);

  // Drop the key by hand: the next read makes a new identifier.
  std::string text = ReadFile(ini_);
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
  EXPECT_NE(log.find("> Module: PX Setings\r\n> Action: Read_Ini"), std::string::npos) << log;
}

}  // namespace
}  // namespace px::test
