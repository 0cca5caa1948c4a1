/*
 * Reads pxdesk's INI file into a DeskSettings value, or gives nullopt when there is no such file.
 * The key table supplies types, ranges and defaults, ReadSettingsTable checks the file against it,
 * and the reader converts the results, resolving relative paths against the home folder. It
 * differs from pxserver's reader in ways that matter when copying code between them: time-outs are
 * already in milliseconds, port 0 means off, and no default is written back.
 */
#include "broker/DeskSettings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "logging/Log.h"
#include "util/IniFile.h"
#include "util/ProcessPaths.h"
#include "util/Text.h"

namespace px {

namespace {

// Every file is found from the home folder (the executable's unless --home or PX_HOME say
// otherwise), never from the current one. A leading ".\\" (as files written on Windows have
// it) means that folder too.
std::string FromHomeDir(const std::string& path) {
  // An empty path stays empty, so callers can still tell "not set" from a real path and choose
  // their own fallback.
  if (path.empty() || std::filesystem::path(path).is_absolute()) return path;
  // Drops the two leading characters: ".\MSSQL.udl" becomes the home folder followed by
  // "MSSQL.udl". HomeDir() is joined without a separator, so it has to end in one. A path such as
  // "../x" does not match and is appended whole.
  if (path.rfind("./", 0) == 0 || path.rfind(".\\", 0) == 0) return HomeDir() + path.substr(2);
  if (path == ".") return HomeDir();
  return HomeDir() + path;
}

constexpr const char* kType = "PX_TYPE";
constexpr const char* kConn = "PX_CONNECTION";

SettingKey Key(const char* section, const char* key, SettingType type, std::string def) {
  SettingKey k{section, key, type};
  k.def = std::move(def);
  return k;
}

// Integer keys all lie in PX_CONNECTION, hence no section parameter. A non-empty below words the
// meaning of numbers under min, which ReadDeskSettings then has to apply.
SettingKey Integer(const char* key, long long min, long long max, std::string def,
                   std::string below = "") {
  SettingKey k = Key(kConn, key, SettingType::Integer, std::move(def));
  k.min = min;
  k.max = max;
  k.below = std::move(below);
  return k;
}

// The default is 0, which is off: a listener exists only when the file gives its port. There is no
// "0 means the default" rule as in pxserver's table.
SettingKey Port(const char* key) {
  SettingKey k = Key(kConn, key, SettingType::Port, "0");
  k.below = "0 or less for off";
  return k;
}

}  // namespace

// Defaults are kept as the file would hold them, so relative paths such as "MSSQL.udl" and "./"
// are resolved by the reader and not here.
std::vector<SettingKey> DeskSettingsTable() {
  SettingKey compression = Key(kConn, "Compression", SettingType::Choice, "c_Base64");
  compression.choices.assign(kCompressionNames.begin(), kCompressionNames.end());
  SettingKey route = Key(kConn, "RoutePolicy", SettingType::Choice, "first");
  route.choices.assign(kRoutePolicyNames.begin(), kRoutePolicyNames.end());
  return {
      Key(kType, "name", SettingType::Text, ""),
      Key(kType, "i_guid", SettingType::Text, ""),
      Key(kType, "plexa_guid", SettingType::Text, ""),
      Key(kConn, "proxy_host", SettingType::Text, ""),
      Key(kConn, "tcp_host", SettingType::Text, ""),
      Key(kType, "full_log", SettingType::Flag, "0"),
      Port("def_port"),
      Port("SSL_port"),
      Port("proxy_port"),
      Integer("ConnectTimeout", 0, 2147483647, "120000"),
      Integer("ReceiveTimeout", 0, 2147483647, "120000"),
      Integer("SendTimeout", 0, 2147483647, "120000"),
      Integer("DB_Connect_Count", 1, 1000, "10", "10"),
      compression,
      Key(kConn, "work_UDL", SettingType::Text, "MSSQL.udl"),
      Key(kConn, "CertificatePath", SettingType::Text, "./"),
      Key(kConn, "WORK_DB_NAME", SettingType::Text, "ORVEX_PLEXA_SERVER_v1_0"),
      Key(kConn, "odbc_driver", SettingType::Text, "FreeTDS"),
      Key(kConn, "CertPassword", SettingType::Text, "60291735"),
      Integer("MaxDecodedMB", 1, 65536, "64", "64"),
      Integer("MaxInFlightMB", 1, 1048576, "256", "256"),
      Integer("MaxXmlNodes", 1, 2147483647, "1000000", "1000000"),
      Integer("FsMaxCalls", 1, 1000000, "64", "no bound"),
      Integer("FsQueueLength", 0, 1000000, "1024"),
      Key(kConn, "FsCaFile", SettingType::Text, ""),
      route,
      Key(kConn, "AdminNetworks", SettingType::Networks, ""),
  };
}

std::optional<DeskSettings> ReadDeskSettings(const std::string& ini_file, Log& log) {
  std::error_code ec;
  // Tested before opening so that a missing file is an ordinary result for the caller, distinct
  // from the exceptions for bad values. A path that cannot be examined also ends as nullopt.
  if (!std::filesystem::is_regular_file(ini_file, ec)) return std::nullopt;
  const IniFile ini(ini_file);
  // Never written: pxdesk's file is the operator's alone.
  SettingValues v;
  try {
    v = ReadSettingsTable(DeskSettingsTable(), {&ini}, nullptr);
  } catch (const SettingsError& e) {
    for (const SettingProblem& p : e.Problems()) log.Note("[ERROR] " + LogText(p.Line()));
    throw;
  }
  // Narrowing to int loses nothing at the upper end, as no maximum in DeskSettingsTable exceeds
  // 2147483647. A key added with a larger range must not be read through this helper.
  auto integer = [&](const char* key) { return static_cast<int>(v.Integer(key)); };
  auto at_least_1 = [&](const char* key, int def) {
    const int n = integer(key);
    // def must match the key's default in the table, so that MaxXmlNodes=0 and a missing
    // MaxXmlNodes both give 1000000.
    return n > 0 ? n : def;
  };

  DeskSettings s;
  s.plexa_name = v.Text("name");
  s.own_guid = v.Text("i_guid");
  s.type_guid = v.Text("plexa_guid");
  s.proxy_host = v.Text("proxy_host");
  s.tcp_host = v.Text("tcp_host");
  s.full_log = v.Flag("full_log");
  s.http_port = integer("def_port");
  s.https_port = integer("SSL_port");
  s.proxy_port = integer("proxy_port");
  // Taken over without a factor, since the file holds milliseconds: 120000 is two minutes. Zero is
  // within the range and passes through.
  s.connect_timeout_ms = integer("ConnectTimeout");
  s.receive_timeout_ms = integer("ReceiveTimeout");
  s.send_timeout_ms = integer("SendTimeout");
  // The pool treats a size below 1 as 10 itself; the value is kept as read.
  s.pool_size = integer("DB_Connect_Count");
  s.compression =
      EnumFromNameNoCaseAscii<TCompression>(kCompressionNames, v.Text("Compression")).value();

  s.udl_path = FromHomeDir(v.Text("work_UDL"));
  s.certificate_path = FromHomeDir(v.Text("CertificatePath"));
  // FromHomeDir leaves an empty path empty, so the home folder is filled in here. This must
  // precede the next line, because back() on an empty string is undefined.
  if (s.certificate_path.empty()) s.certificate_path = HomeDir();
  if (s.certificate_path.back() != '/') s.certificate_path += '/';
  s.database_name = v.Text("WORK_DB_NAME");
  // A fixed text; no key in the file sets it.
  s.version_db = "v1.0";

  s.odbc_driver = v.Text("odbc_driver");
  s.cert_password = v.Text("CertPassword");

  // Widened before the shift, because the upper limit of 65536 MB is 2^36 bytes and would not fit
  // an int. The default of 64 gives 67108864.
  s.max_decoded_bytes = static_cast<std::size_t>(at_least_1("MaxDecodedMB", 64)) << 20;
  s.max_bytes_in_flight = std::uint64_t(at_least_1("MaxInFlightMB", 256)) << 20;
  s.max_xml_nodes = static_cast<std::size_t>(at_least_1("MaxXmlNodes", 1000000));
  s.fs_max_calls = integer("FsMaxCalls");
  s.fs_queue_length = integer("FsQueueLength");
  if (const std::string ca = v.Text("FsCaFile"); !ca.empty()) s.fs_ca_file = FromHomeDir(ca);
  // The names offered by the table and those searched here are the same list, so a checked value
  // is found whatever its letter case.
  s.route_policy =
      EnumFromNameNoCaseAscii<RoutePolicy>(kRoutePolicyNames, v.Text("RoutePolicy")).value();
  s.admin_networks = v.Text("AdminNetworks");
  s.admin_network_list = ClientNetworks::Parse(s.admin_networks);  // checked by the table
  return s;
}

}  // namespace px
