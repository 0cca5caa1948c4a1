// ServerSettings: what the server object needs to know, whichever program it runs in. Each
// program reads its own INI file (BrokerSettings for pxserver, DeskSettings for pxdesk) and
// hands the server this value; it stays unchanged while the server exists. What an operator
// may change while it runs (full logging, the answers' encoding, the ports of the next start)
// is the server's own (OperatorSettings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "broker/BrokerSettings.h"
#include "broker/DeskSettings.h"
#include "broker/ResultDocuments.h"
#include "soap/Contract.h"
#include "util/ClientNetworks.h"

namespace px {

struct ServerSettings {
  // Who the server is, as PX_INFO and RESULT documents tell it.
  std::string own_guid;
  std::string type_guid = std::string(kServerTypeGUID);
  std::string plexa_name;
  std::string version_db;

  // The initial values of what an operator may change.
  bool full_log = false;
  TCompression compression = TCompression::c_Base64_ZLib;
  int http_port = 0;   // <= 0: no plain listener
  int https_port = 0;  // <= 0: no TLS listener
  // Listeners that run bind a port the system picks instead of the one set (--any-port).
  bool any_port = false;

  // The listeners.
  int max_threads = 256;  // workers per listener for blocking work
  std::size_t max_request_bytes = std::size_t{64} << 20;
  std::uint64_t max_bytes_in_flight = std::uint64_t{256} << 20;
  std::string certificate_path;  // where ca.cer, test.cer, test.key are; ends in '/'
  std::string cert_password;     // of the generated PKCS#12 bundles; never logged

  // Calls to feature servers.
  int connect_timeout_ms = 30000;
  int receive_timeout_ms = 30000;
  int send_timeout_ms = 30000;
  std::string fs_ca_file;  // CAs trusted besides the system's
  bool fs_keep_alive = true;
  int fs_idle_close_ms = 2000;
  int fs_max_calls = 64;       // below 1: no bound
  int fs_queue_length = 1024;  // calls waiting at most per feature server beyond those
  RoutePolicy route_policy = RoutePolicy::kFirst;

  // What one request may cost.
  std::size_t max_decoded_bytes = std::size_t{64} << 20;
  std::size_t max_xml_nodes = 1000000;

  // Who may register and remove: empty list (and readable) means everyone.
  ClientNetworks admin_network_list;
  bool admin_networks_bad = false;

  // The service's log files kept (pxserver); below 1: all.
  int log_keep_files = 0;

  // The listing page's logo (pxserver).
  std::string logo_link;
  std::string logo_image;
};

ServerSettings ServerSettingsOf(const BrokerSettings& broker);
ServerSettings ServerSettingsOf(const DeskSettings& desk);

}  // namespace px
