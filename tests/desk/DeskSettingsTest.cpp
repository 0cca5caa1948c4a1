// pxdesk's INI file as its server object reads it: one table of files and what each gives.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "DeskTestSupport.h"
#include "broker/ServerSettings.h"
#include "desk/DeskHost.h"
#include "util/ProcessPaths.h"

namespace px::desk {
namespace {

// One row of the table: a file's text and the checks on the settings read from it. The checks use
// EXPECT macros, so one wrong value does not hide the others.
struct IniCase {
  const char* name;
  std::string ini;  // the file's text
  std::function<void(const DeskSettings&)> expect;
};

// Shows the row by its name in GoogleTest's output, since the function member has no readable
// form.
void PrintTo(const IniCase& c, std::ostream* os) {
  *os << c.name;
}

// The table is built on first call, which happens while GoogleTest collects the parameters, so it
// does not depend on the order in which globals are initialised. Names become test names: keep
// them unique and free of spaces and punctuation.
const std::vector<IniCase>& IniCases() {
  static const std::vector<IniCase> cases = {
      {"OnlyTheHttpPortGivesTheDefaults", "[PX_CONNECTION]\ndef_port=7011\n",
       [](const DeskSettings& s) {
         EXPECT_EQ(s.http_port, 7011);
         EXPECT_EQ(s.https_port, 0);
         EXPECT_EQ(s.proxy_port, 0);
         EXPECT_EQ(s.pool_size, 10);
         // HomeDir() ends with a separator, so file names are appended to it directly.
         EXPECT_EQ(s.udl_path, HomeDir() + "MSSQL.udl");
         EXPECT_EQ(s.database_name, "ORVEX_PLEXA_SERVER_v1_0");
         EXPECT_EQ(s.connect_timeout_ms, 120000);
         EXPECT_EQ(s.receive_timeout_ms, 120000);
         EXPECT_EQ(s.send_timeout_ms, 120000);
         EXPECT_EQ(s.compression, TCompression::c_Base64);
         EXPECT_EQ(s.certificate_path, HomeDir());
         EXPECT_EQ(s.version_db, "v1.0");
         EXPECT_EQ(s.odbc_driver, "FreeTDS");
         EXPECT_EQ(s.cert_password, "60291735");
         // The setting counts megabytes and the field bytes: 256 << 20 is 268,435,456.
         EXPECT_EQ(s.max_bytes_in_flight, std::uint64_t{256} << 20);
         EXPECT_EQ(s.fs_max_calls, 64);
         EXPECT_EQ(s.fs_queue_length, 1024);
         EXPECT_EQ(s.route_policy, RoutePolicy::kFirst);
         EXPECT_EQ(s.fs_ca_file, "");
         EXPECT_FALSE(s.full_log);
         // A missing identifier stays empty; the reader does not generate one.
         EXPECT_EQ(s.own_guid, "");
         EXPECT_EQ(s.type_guid, "");
       }},
      {"SectionAndKeyNamesInAnyLetterCase",
       "[px_type]\nNAME=Desk one\nI_Guid={A}\nPLEXA_GUID={B}\nFull_Log=1\n"
       "[Px_Connection]\nDEF_PORT=8001\nssl_port=8002\nconnecttimeout=1500\nRECEIVETIMEOUT=2500\n"
       "sendTimeout=3500\ndb_connect_count=3\ncompression=C_BASE64_zlib\nwork_udl=/srv/x.udl\n"
       "certificatepath=/srv/certs\nwork_db_name=REG\nODBC_DRIVER=SQLite3\nmaxinflightmb=9\n"
       "fsqueuelength=3\nroutepolicy=FAILOVER\nfscafile=/srv/fs-ca.pem\n",
       [](const DeskSettings& s) {
         EXPECT_EQ(s.plexa_name, "Desk one");
         EXPECT_EQ(s.own_guid, "{A}");
         EXPECT_EQ(s.type_guid, "{B}");
         EXPECT_TRUE(s.full_log);
         EXPECT_EQ(s.http_port, 8001);
         EXPECT_EQ(s.https_port, 8002);
         EXPECT_EQ(s.connect_timeout_ms, 1500);
         EXPECT_EQ(s.receive_timeout_ms, 2500);
         EXPECT_EQ(s.send_timeout_ms, 3500);
         EXPECT_EQ(s.pool_size, 3);
         // Letter case is ignored in this value too, not just in the key: C_BASE64_zlib is
         // accepted.
         EXPECT_EQ(s.compression, TCompression::c_Base64_ZLib);
         EXPECT_EQ(s.udl_path, "/srv/x.udl");
         // The folder is given without a trailing slash and gets one, so a file name can be
         // appended to it.
         EXPECT_EQ(s.certificate_path, "/srv/certs/");
         EXPECT_EQ(s.database_name, "REG");
         EXPECT_EQ(s.odbc_driver, "SQLite3");
         // 9 << 20, that is 9,437,184 bytes.
         EXPECT_EQ(s.max_bytes_in_flight, std::uint64_t{9} << 20);
         EXPECT_EQ(s.fs_queue_length, 3);
         EXPECT_EQ(s.route_policy, RoutePolicy::kFailover);
         EXPECT_EQ(s.fs_ca_file, "/srv/fs-ca.pem");
       }},
      {"FullLogUnderTheConnectionSectionIsNotSeen", "[PX_CONNECTION]\nfull_log=1\n",
       [](const DeskSettings& s) { EXPECT_FALSE(s.full_log); }},
      {"AnEmptyValueGivesTheDefault", "[PX_CONNECTION]\nSSL_port=\nReceiveTimeout=\n",
       [](const DeskSettings& s) {
         EXPECT_EQ(s.https_port, 0);
         // A key with nothing after the equals sign counts as absent, so it gives 120000 and
         // neither 0 nor an error.
         EXPECT_EQ(s.receive_timeout_ms, 120000);
       }},
      {"NegativePortsAreOff", "[PX_CONNECTION]\ndef_port=-1\nSSL_port=0\n",
       [](const DeskSettings& s) {
         // The number is kept as written and not turned into 0, so code that asks whether a port
         // is off has to test for less than 1.
         EXPECT_EQ(s.http_port, -1);
         EXPECT_EQ(s.https_port, 0);
       }},
      {"ThePoolSizeIsTakenAsWritten", "[PX_CONNECTION]\nDB_Connect_Count=0\n",
       [](const DeskSettings& s) { EXPECT_EQ(s.pool_size, 0); }},
      {"RelativePathsAreTakenFromTheProgramsFolder",
       "[PX_CONNECTION]\nwork_UDL=db/MSSQL.udl\nCertificatePath=.\\\nFsCaFile=ca.cer\n",
       [](const DeskSettings& s) {
         // Relative paths are joined to the program's folder, not to the working directory of the
         // process.
         EXPECT_EQ(s.udl_path, HomeDir() + "db/MSSQL.udl");
         EXPECT_EQ(s.fs_ca_file, HomeDir() + "ca.cer");
         // The value is a dot and a backslash: the Windows spelling of the current folder gives
         // the program's folder itself, with no dot left in the path.
         EXPECT_EQ(s.certificate_path, HomeDir());
       }},
      {"ProxySettingsAreRead",
       "[PX_CONNECTION]\nproxy_host=proxy.local\nproxy_port=3128\ntcp_host=0.0.0.0\n",
       [](const DeskSettings& s) {
         EXPECT_EQ(s.proxy_host, "proxy.local");
         EXPECT_EQ(s.proxy_port, 3128);
         EXPECT_EQ(s.tcp_host, "0.0.0.0");
         // Naming a TCP host does not switch the port on; without its own key it stays 0.
         EXPECT_EQ(s.tcp_port, 0);
       }},
  };
  return cases;
}

class DeskSettingsTest : public ::testing::TestWithParam<IniCase> {
 protected:
  test::TempFolder folder_;
  px::test::TestLog log_;
};

// Reads a row's text, runs its checks, then compares a sample of fields after the conversion to
// ServerSettings, where a field left out of the copying would show.
TEST_P(DeskSettingsTest, ReadIniGives) {
  const std::string ini = folder_ / "pxdesk.ini";
  test::WriteBytes(ini, GetParam().ini);
  const std::optional<DeskSettings> read = ReadDeskSettings(ini, log_);
  // Has to stop the test on failure, because the lines below dereference the optional.
  ASSERT_TRUE(read);
  GetParam().expect(*read);
  // The server object starts from them.
  const ServerSettings server = ServerSettingsOf(*read);
  EXPECT_EQ(server.full_log, read->full_log);
  EXPECT_EQ(server.compression, read->compression);
  EXPECT_EQ(server.http_port, read->http_port);
  EXPECT_EQ(server.fs_queue_length, read->fs_queue_length);
  EXPECT_EQ(server.route_policy, read->route_policy);
  EXPECT_EQ(server.fs_ca_file, read->fs_ca_file);
  // Nothing is written back, and no identifier is made up.
  EXPECT_EQ(test::ReadBytes(ini), GetParam().ini);
}

INSTANTIATE_TEST_SUITE_P(IniFiles, DeskSettingsTest, ::testing::ValuesIn(IniCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeskSettingsMissingFileTest, NoFileAnswersOneAndChangesNothing) {
  test::TempFolder folder;
  px::test::TestLog log;
  // A missing file is not an error for the reader: it returns an empty optional, whereas a bad
  // value throws SettingsError.
  EXPECT_EQ(ReadDeskSettings(folder / "pxdesk.ini", log), std::nullopt);
  // pxdesk makes no server without its file, and says why.
  const DeskServer made = MakeDeskServer(log, folder / "pxdesk.ini");
  EXPECT_EQ(made.server, nullptr);
  // Comparing the whole vector also checks that there is exactly one problem.
  EXPECT_EQ(made.problems,
            std::vector<std::string>{(folder / "pxdesk.ini") + ": no such settings file"});
  EXPECT_NE(log.Text().find("[NOTE] INI file not found!"), std::string::npos) << log.Text();
  // Neither call may leave a file of defaults behind.
  EXPECT_FALSE(std::filesystem::exists(folder / "pxdesk.ini"));
}

// A value that does not fit is refused, never replaced: the reading fails and says where.
struct BadValue {
  const char* name;
  std::string ini;
  std::string says;  // after the file's name
};

// Gives the case its name in the test output, as for IniCase.
void PrintTo(const BadValue& c, std::ostream* os) {
  *os << c.name;
}

class DeskBadValueTest : public ::testing::TestWithParam<BadValue> {
 protected:
  test::TempFolder folder_;
  px::test::TestLog log_;
};

// The same text is read twice: directly, where the error is thrown, and through MakeDeskServer,
// which turns it into an entry in `problems` and a log line and returns no server.
TEST_P(DeskBadValueTest, IsRefusedNamingFileSectionKeyAndValue) {
  const std::string ini = folder_ / "pxdesk.ini";
  test::WriteBytes(ini, GetParam().ini);
  EXPECT_THROW(ReadDeskSettings(ini, log_), SettingsError);
  // pxdesk makes no server from such a file, and says why.
  const DeskServer made = MakeDeskServer(log_, ini);
  EXPECT_EQ(made.server, nullptr);
  // `says` starts at the section name; the path is put in front here because the temporary folder
  // is not known when the table is built.
  const std::string line = ini + ": " + GetParam().says;
  EXPECT_EQ(made.problems, std::vector<std::string>{line});
  EXPECT_NE(log_.Text().find("[ERROR] " + line), std::string::npos) << log_.Text();
  // The refused value is still in the file, so whoever runs the program finds it where the message
  // points.
  EXPECT_EQ(test::ReadBytes(ini), GetParam().ini);
}

// The messages quote section, key and value as the file has them, followed by what was expected.
// Two cases sit just past a limit: port 65536, where 65535 is the highest, and the prefix /33 on
// an IPv4 address, which has 32 bits.
INSTANTIATE_TEST_SUITE_P(
    IniFiles, DeskBadValueTest,
    ::testing::Values(
        BadValue{"PortNotANumber", "[PX_CONNECTION]\ndef_port=eighty\n",
                 "[PX_CONNECTION] def_port=eighty: expected a port number 1..65535, or 0 or "
                 "less for off"},
        BadValue{"PortPastTheRange", "[PX_CONNECTION]\nSSL_port=65536\n",
                 "[PX_CONNECTION] SSL_port=65536: expected a port number 1..65535, or 0 or less "
                 "for off"},
        BadValue{"TimeoutWithAFraction", "[PX_CONNECTION]\nConnectTimeout=12.5\n",
                 "[PX_CONNECTION] ConnectTimeout=12.5: expected a whole number 0..2147483647"},
        BadValue{"PoolSizeNotANumber", "[PX_CONNECTION]\nDB_Connect_Count=many\n",
                 "[PX_CONNECTION] DB_Connect_Count=many: expected a whole number 1..1000, or "
                 "below 1 for 10"},
        BadValue{"CompressionNamingNoEncoding", "[PX_CONNECTION]\nCompression=gzip\n",
                 "[PX_CONNECTION] Compression=gzip: expected one of c_Base64, c_Base64_LZ or "
                 "c_Base64_ZLib"},
        BadValue{"UnknownRoutePolicy", "[PX_CONNECTION]\nRoutePolicy=nearest\n",
                 "[PX_CONNECTION] RoutePolicy=nearest: expected one of first, round_robin or "
                 "failover"},
        BadValue{"FullLogNotAFlag", "[PX_TYPE]\nfull_log=on\n",
                 "[PX_TYPE] full_log=on: expected 0 or 1"},
        BadValue{"AdminNetworksUnreadable", "[PX_CONNECTION]\nAdminNetworks=10.0.0.0/33\n",
                 "[PX_CONNECTION] AdminNetworks=10.0.0.0/33: expected addresses or networks such "
                 "as 127.0.0.0/8, ::1 (separated by commas)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace px::desk
