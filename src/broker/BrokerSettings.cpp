#include "broker/BrokerSettings.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "broker/ResultDocuments.h"
#include "logging/Log.h"
#include "util/IniFile.h"
#include "util/ProcessPaths.h"
#include "util/Text.h"

namespace px {

BrokerSettings ReadBrokerSettings(const std::string& ini_file, Log& log) {
  BrokerSettings s;
  IniFile ini(ini_file);
  const std::string PX = "PX", CONN = "PX_CONNECTION";

  s.own_guid = ini.ReadString(PX, "i_guid", "");
  if (s.own_guid.empty()) {
    s.own_guid = NewRequestID();
    ini.WriteString(PX, "i_guid", s.own_guid);
  }
  s.db_path = ini.ReadString(CONN, "db_path", "");
  if (s.db_path.empty() || s.db_path == "0") {
    s.db_path = ExeDir() + "Orvex.pxdb";
    ini.WriteString(CONN, "db_path", s.db_path);
  }
  s.certificate_path = ini.ReadString(PX, "certificate_path", "");
  if (s.certificate_path.empty() || s.certificate_path == "0") {
    s.certificate_path = ExeDir();
    ini.WriteString(PX, "certificate_path", s.certificate_path);
  }
  s.full_log = ini.ReadInteger(PX, "full_log", 0) != 0;

  auto port = [&](const char* key, int def) {
    int v = ini.ReadInteger(CONN, key, 0);
    if (v == 0) {
      v = def;
      ini.WriteInteger(CONN, key, def);
    }
    return v;
  };
  s.http_port = port("def_port", 7007);
  s.https_port = port("SSL_port", 7008);

  auto timeout = [&](const char* key) {
    long long v = static_cast<long long>(ini.ReadInteger(CONN, key, 0)) * 1000;
    if (v == 0) {
      ini.WriteInteger(CONN, key, 30);
      return 30000;
    }
    return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
  };
  s.connect_timeout_ms = timeout("connect_timeout(s)");
  s.receive_timeout_ms = timeout("receive_timeout(s)");
  s.send_timeout_ms = timeout("send_timeout(s)");

  std::string comp = ini.ReadString(CONN, "compression", "");
  if (comp.empty() || comp == "0") {
    s.compression = TCompression::c_Base64_ZLib;
    ini.WriteString(CONN, "compression", "c_Base64_ZLib");
  } else {
    if (auto found = EnumFromNameNoCaseAscii<TCompression>(kCompressionNames, comp)) {
      s.compression = *found;
    } else {
      // An unknown name falls back to the default rather than stopping the service.
      s.compression = TCompression::c_Base64_ZLib;
      log.Note("[WARNING] Unknown compression \"" + comp + "\" in " + ini_file +
                   ", c_Base64_ZLib is used",
               0);
    }
  }

  // Settings of this platform; never written back (the password least of all).
  s.cert_password = ini.ReadString(PX, "cert_password", "60291735");
  if (s.cert_password.empty()) s.cert_password = "60291735";
  int threads = ini.ReadInteger(CONN, "max_threads", 256);
  s.max_threads = threads > 0 ? threads : 256;
  int mb = ini.ReadInteger(CONN, "max_request_mb", 64);
  s.max_request_bytes = static_cast<size_t>(mb > 0 ? mb : 64) << 20;
  s.fs_ca_file = ini.ReadString(CONN, "fs_ca_file", "");
  s.fs_keep_alive = ini.ReadInteger(CONN, "fs_keep_alive", 1) != 0;
  s.fs_idle_close_ms = ini.ReadInteger(CONN, "fs_idle_close_ms", 2000);
  const int decoded_mb = ini.ReadInteger(CONN, "max_decoded_mb", 0);
  s.max_decoded_bytes =
      decoded_mb > 0 ? static_cast<size_t>(decoded_mb) << 20 : s.max_request_bytes;
  const int in_flight_mb = ini.ReadInteger(CONN, "max_in_flight_mb", 256);
  s.max_bytes_in_flight = std::uint64_t(in_flight_mb > 0 ? in_flight_mb : 256) << 20;
  const int nodes = ini.ReadInteger(CONN, "max_xml_nodes", 1000000);
  s.max_xml_nodes = static_cast<size_t>(nodes > 0 ? nodes : 1000000);
  s.fs_max_calls = ini.ReadInteger(CONN, "fs_max_calls", 64);
  s.admin_networks = ini.ReadString(CONN, "admin_networks", "");
  try {
    s.admin_network_list = ClientNetworks::Parse(s.admin_networks);
  } catch (const std::invalid_argument& e) {
    // Closed rather than open: a mistyped list must not let everyone in.
    s.admin_networks_bad = true;
    log.Note("[WARNING] admin_networks in " + ini_file + ": " + e.what() +
                 "; registration and removal are refused from every address",
             0);
  }
  s.logo_link = ini.ReadString(PX, "logo_link", "");
  s.logo_image = ini.ReadString(PX, "logo_image", "");

  if (s.certificate_path.back() != '/') s.certificate_path += '/';
  return s;
}

}  // namespace px
