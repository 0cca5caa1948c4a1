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

std::optional<int> ParseInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// Every file is found from the executable's folder, never from the current one. A leading
// ".\\" (as files written on Windows have it) means that folder too.
std::string FromExeDir(const std::string& path) {
  if (path.empty() || std::filesystem::path(path).is_absolute()) return path;
  if (path.rfind("./", 0) == 0 || path.rfind(".\\", 0) == 0) return ExeDir() + path.substr(2);
  if (path == ".") return ExeDir();
  return ExeDir() + path;
}

}  // namespace

std::optional<DeskSettings> ReadDeskSettings(const std::string& ini_file, Log& log) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(ini_file, ec)) return std::nullopt;
  const IniFile ini(ini_file);
  DeskSettings s;
  const std::string TYPE = "PX_TYPE", CONN = "PX_CONNECTION";
  auto text = [&](const std::string& section, const char* key, const std::string& def) {
    return ini.Read(section, key).value_or(def);
  };
  auto integer = [&](const std::string& section, const char* key, int def) {
    const auto value = ini.Read(section, key);
    return value ? ParseInteger(*value).value_or(def) : def;
  };

  // In the order the keys have always been read.
  s.plexa_name = text(TYPE, "name", "");
  s.own_guid = text(TYPE, "i_guid", "");
  s.type_guid = text(TYPE, "plexa_guid", "");
  s.proxy_host = text(CONN, "proxy_host", "");
  s.tcp_host = text(CONN, "tcp_host", "");
  s.full_log = integer(TYPE, "full_log", 0) != 0;
  s.http_port = integer(CONN, "def_port", 0);
  s.https_port = integer(CONN, "SSL_port", 0);
  s.proxy_port = integer(CONN, "proxy_port", 0);
  s.connect_timeout_ms = integer(CONN, "ConnectTimeout", 120000);
  s.receive_timeout_ms = integer(CONN, "ReceiveTimeout", 120000);
  s.send_timeout_ms = integer(CONN, "SendTimeout", 120000);
  s.pool_size = integer(CONN, "DB_Connect_Count", 10);

  const std::string compression = text(CONN, "Compression", "c_Base64");
  if (auto found = EnumFromNameNoCaseAscii<TCompression>(kCompressionNames, compression)) {
    s.compression = *found;
  } else {
    s.compression = TCompression::c_Base64;
    log.Note("[WARNING] Unknown compression \"" + compression + "\", c_Base64 is used");
  }

  s.udl_path = FromExeDir(text(CONN, "work_UDL", ExeDir() + "MSSQL.udl"));
  s.certificate_path = FromExeDir(text(CONN, "CertificatePath", "./"));
  if (s.certificate_path.empty()) s.certificate_path = ExeDir();
  if (s.certificate_path.back() != '/') s.certificate_path += '/';
  s.database_name = text(CONN, "WORK_DB_NAME", "ORVEX_PLEXA_SERVER_v1_0");
  s.version_db = "v1.0";

  s.odbc_driver = text(CONN, "odbc_driver", "FreeTDS");
  s.cert_password = text(CONN, "CertPassword", "60291735");
  if (s.cert_password.empty()) s.cert_password = "60291735";

  const int decoded_mb = integer(CONN, "MaxDecodedMB", 64);
  s.max_decoded_bytes = static_cast<std::size_t>(decoded_mb > 0 ? decoded_mb : 64) << 20;
  const int in_flight_mb = integer(CONN, "MaxInFlightMB", 256);
  s.max_bytes_in_flight = std::uint64_t(in_flight_mb > 0 ? in_flight_mb : 256) << 20;
  const int nodes = integer(CONN, "MaxXmlNodes", 1000000);
  s.max_xml_nodes = static_cast<std::size_t>(nodes > 0 ? nodes : 1000000);
  s.fs_max_calls = integer(CONN, "FsMaxCalls", 64);
  s.admin_networks = text(CONN, "AdminNetworks", "");
  try {
    s.admin_network_list = ClientNetworks::Parse(s.admin_networks);
  } catch (const std::invalid_argument& e) {
    s.admin_networks_bad = true;
    log.Note(std::string("[WARNING] AdminNetworks: ") + e.what() +
             "; registration and removal are refused from every address");
  }
  return s;
}

}  // namespace px
