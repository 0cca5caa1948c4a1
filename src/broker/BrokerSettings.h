// BrokerSettings: what pxserver reads from its INI file ("PX" and "PX_CONNECTION"), as one
// value. The server object reads it while stopped and keeps it unchanged while it runs; the
// few settings an operator may change meanwhile are the server object's own atomics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "broker/RoutePolicy.h"
#include "logging/Log.h"
#include "soap/Contract.h"
#include "util/ClientNetworks.h"
#include "util/SettingsTable.h"

namespace px {

struct BrokerSettings {
  std::string own_guid;                    // PX/i_guid: this broker's instance identifier
  std::string certificate_path;            // PX/certificate_path, always ending in '/'
  bool full_log = false;                   // PX/full_log
  std::string cert_password = "60291735";  // PX/cert_password; never written back or logged
  std::string logo_link;                   // PX/logo_link: the listing page's logo link
  std::string logo_image;                  // PX/logo_image: and its image

  std::string db_path;  // PX_CONNECTION/db_path: the registry file
  // PX_CONNECTION/db_url: a libpq connection text of a PostgreSQL registry shared with other
  // brokers; empty: the file of db_path. Never written back; shown only with its password
  // masked.
  std::string db_url;
  int http_port = 7007;   // PX_CONNECTION/def_port; <= 0: no plain listener
  int https_port = 7008;  // PX_CONNECTION/SSL_port; <= 0: no TLS listener
  // Time-outs of calls to feature servers, in milliseconds (the file holds seconds).
  int connect_timeout_ms = 30000;
  int receive_timeout_ms = 30000;
  int send_timeout_ms = 30000;
  TCompression compression = TCompression::c_Base64_ZLib;  // PX_CONNECTION/compression
  int max_threads = 256;                                   // request threads per listener
  std::size_t max_request_bytes = std::size_t{64} << 20;   // PX_CONNECTION/max_request_mb
  std::string fs_ca_file;  // CAs trusted for feature servers over HTTPS, besides the system's
  // Connections to feature servers: kept alive between calls (PX_CONNECTION/fs_keep_alive),
  // and closed once idle this long (fs_idle_close_ms), so that a feature server that serves
  // one connection at a time is never left waiting on one we keep.
  bool fs_keep_alive = true;
  int fs_idle_close_ms = 2000;

  // Limits on what one request may cost.
  // PX_CONNECTION/max_decoded_mb: the longest a payload field may decode to (zlib and LZW
  // streams expand); by default the body limit.
  std::size_t max_decoded_bytes = std::size_t{64} << 20;
  // PX_CONNECTION/max_in_flight_mb: request bodies held at once by the requests in progress
  // on one listener; a request that would pass it is answered 503 without being read.
  std::uint64_t max_bytes_in_flight = std::uint64_t{256} << 20;
  // PX_CONNECTION/max_xml_nodes: items of markup a SOAP request may hold.
  std::size_t max_xml_nodes = 1000000;
  // PX_CONNECTION/fs_max_calls: calls running at once to one feature server; more wait
  // their turn (below 1: no bound).
  int fs_max_calls = 64;
  // PX_CONNECTION/fs_queue_length: calls waiting at most for one feature server, each for
  // the receive time-out at most; a call past the queue is answered with code 7 at once.
  int fs_queue_length = 1024;
  // PX/log_keep_files: the service's log files kept in the log folder, the newest; older
  // ones are deleted at start and on SIGHUP (below 1: all are kept).
  int log_keep_files = 0;
  // PX_CONNECTION/route_policy: first, round_robin or failover.
  RoutePolicy route_policy = RoutePolicy::kFirst;
  // PX_CONNECTION/admin_networks: the client networks registration and removal are
  // accepted from; empty: from everywhere. A list that cannot be read accepts nobody.
  std::string admin_networks;
  ClientNetworks admin_network_list;
  bool admin_networks_bad = false;

  std::string plexa_name;  // shown in PX_INFO; no key sets it
  std::string version_db;  // shown in PX_INFO; no key sets it
};

// Every key pxserver reads, with its type, accepted values and default: the table both
// reading and checking go by. Defaults that are paths lie in HomeDir().
std::vector<SettingKey> BrokerSettingsTable();

// Reads ini_file, writing the defaults of missing keys back into it (a new i_guid among
// them). A config_file, when given, is read first and never written: keys it has win, keys it
// lacks come from ini_file as before (so a generated i_guid is kept there). Every value that
// does not fit is logged as an error line of its own and raised together as SettingsError
// (util/SettingsTable.h); nothing is written then. Raises std::runtime_error when a file
// cannot be read or written.
BrokerSettings ReadBrokerSettings(const std::string& ini_file, Log& log,
                                  const std::string& config_file = "");

}  // namespace px
