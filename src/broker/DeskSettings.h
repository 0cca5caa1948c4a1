// DeskSettings: what pxdesk reads from its INI file, sections "PX_TYPE" and "PX_CONNECTION"
// (section and key names in any letter case). Nothing is ever written back, and no
// identifier is made up when one is missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "broker/RoutePolicy.h"
#include "logging/Log.h"
#include "soap/Contract.h"
#include "util/ClientNetworks.h"
#include "util/SettingsTable.h"

namespace px {

// A value nobody has read yet holds zeros and empty texts, as the server object does before
// its first reading; ReadDeskSettings fills in the defaults of missing keys.
struct DeskSettings {
  std::string plexa_name;  // PX_TYPE/name: shown in PX_INFO
  std::string own_guid;    // PX_TYPE/i_guid: this server's instance identifier
  std::string type_guid;   // PX_TYPE/plexa_guid: this server's type identifier
  std::string proxy_host;  // PX_CONNECTION/proxy_host: only tested for emptiness
  std::string tcp_host;    // PX_CONNECTION/tcp_host: the address a proxy listener would bind
  bool full_log = false;   // PX_TYPE/full_log (never PX_CONNECTION)
  int http_port = 0;       // PX_CONNECTION/def_port; <= 0: no plain listener
  int https_port = 0;      // PX_CONNECTION/SSL_port; <= 0: no TLS listener
  int proxy_port = 0;      // PX_CONNECTION/proxy_port
  int tcp_port = 0;        // no key sets it
  // Time-outs of calls to feature servers, in milliseconds as the file holds them. The
  // receive time-out also bounds a request's wait for a pooled connection.
  int connect_timeout_ms = 0;  // PX_CONNECTION/ConnectTimeout (default 120000)
  int receive_timeout_ms = 0;  // PX_CONNECTION/ReceiveTimeout (default 120000)
  int send_timeout_ms = 0;     // PX_CONNECTION/SendTimeout (default 120000)
  int pool_size = 0;           // PX_CONNECTION/DB_Connect_Count (default 10; below 1: 10)
  TCompression compression = TCompression::c_Base64;  // PX_CONNECTION/Compression
  std::string udl_path;          // PX_CONNECTION/work_UDL (default MSSQL.udl in the home folder)
  std::string certificate_path;  // PX_CONNECTION/CertificatePath, ending in '/'
  std::string database_name;     // PX_CONNECTION/WORK_DB_NAME (default ORVEX_PLEXA_SERVER_v1_0)
  std::string version_db;        // the registry's version: "v1.0" once read

  // Settings of this platform.
  std::string odbc_driver = "FreeTDS";     // PX_CONNECTION/odbc_driver: the SQL Server driver
  std::string cert_password = "60291735";  // PX_CONNECTION/CertPassword; never logged

  // Limits on what one request may cost (see pxserver's settings of the same meaning).
  std::size_t max_decoded_bytes = std::size_t{64} << 20;         // PX_CONNECTION/MaxDecodedMB
  std::size_t max_xml_nodes = 1000000;                           // PX_CONNECTION/MaxXmlNodes
  std::uint64_t max_bytes_in_flight = std::uint64_t{256} << 20;  // PX_CONNECTION/MaxInFlightMB
  int fs_max_calls = 64;                                         // PX_CONNECTION/FsMaxCalls
  int fs_queue_length = 1024;                                    // PX_CONNECTION/FsQueueLength
  // PX_CONNECTION/FsCaFile: PEM file of CAs trusted for feature servers reached over HTTPS
  // besides the system's (relative paths: from the home folder); empty: none.
  std::string fs_ca_file;
  RoutePolicy route_policy = RoutePolicy::kFirst;  // PX_CONNECTION/RoutePolicy
  std::string admin_networks;                      // PX_CONNECTION/AdminNetworks; empty: everyone
  ClientNetworks admin_network_list;
  bool admin_networks_bad = false;  // unreadable list: nobody may register or remove
};

// Every key pxdesk reads, with its type, accepted values and default.
std::vector<SettingKey> DeskSettingsTable();

// Reads the file and checks every key against the table; never writes it. Relative paths
// are taken from the home folder (util/ProcessPaths.h). nullopt when the file does not exist;
// raises SettingsError naming every value that does not fit (each also logged as an error line
// of its own), and std::runtime_error when the file cannot be read.
std::optional<DeskSettings> ReadDeskSettings(const std::string& ini_file, Log& log);

}  // namespace px
