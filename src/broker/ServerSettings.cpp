/*
 * Turns either program's own settings into the one value the server object takes. Both overloads
 * start from a default ServerSettings and copy field by field, so a field without a line here
 * silently keeps the default from its declaration. A new setting therefore needs a line in each
 * overload whose program reads it.
 */
#include "broker/ServerSettings.h"

#include "util/HomeOptions.h"

namespace px {

// type_guid is not copied, so it stays at kServerTypeGUID.
ServerSettings ServerSettingsOf(const BrokerSettings& b) {
  ServerSettings s;
  s.own_guid = b.own_guid;
  s.plexa_name = b.plexa_name;
  s.version_db = b.version_db;
  s.full_log = b.full_log;
  s.compression = b.compression;
  s.http_port = b.http_port;
  s.https_port = b.https_port;
  // Asked of the process's options, not taken from the settings passed in; the other overload does
  // the same.
  s.any_port = AnyPortRequested();
  s.max_threads = b.max_threads;
  s.max_request_bytes = b.max_request_bytes;
  s.max_bytes_in_flight = b.max_bytes_in_flight;
  s.certificate_path = b.certificate_path;
  s.cert_password = b.cert_password;
  s.connect_timeout_ms = b.connect_timeout_ms;
  s.receive_timeout_ms = b.receive_timeout_ms;
  s.send_timeout_ms = b.send_timeout_ms;
  s.fs_ca_file = b.fs_ca_file;
  s.fs_keep_alive = b.fs_keep_alive;
  s.fs_idle_close_ms = b.fs_idle_close_ms;
  s.fs_max_calls = b.fs_max_calls;
  s.fs_queue_length = b.fs_queue_length;
  s.route_policy = b.route_policy;
  s.max_decoded_bytes = b.max_decoded_bytes;
  s.max_xml_nodes = b.max_xml_nodes;
  s.admin_network_list = b.admin_network_list;
  s.admin_networks_bad = b.admin_networks_bad;
  s.log_keep_files = b.log_keep_files;
  s.logo_link = b.logo_link;
  s.logo_image = b.logo_image;
  return s;
}

// Thread count, request size, keep-alive and idle close are not copied, so their defaults hold:
// 256 workers, 64 MiB, on and 2000 ms. The log file count and the logo keep their defaults too.
ServerSettings ServerSettingsOf(const DeskSettings& d) {
  ServerSettings s;
  s.own_guid = d.own_guid;
  s.type_guid = d.type_guid;
  s.plexa_name = d.plexa_name;
  s.version_db = d.version_db;
  s.full_log = d.full_log;
  s.compression = d.compression;
  s.http_port = d.http_port;
  s.https_port = d.https_port;
  s.any_port = AnyPortRequested();
  s.certificate_path = d.certificate_path;
  s.cert_password = d.cert_password;
  s.connect_timeout_ms = d.connect_timeout_ms;
  s.receive_timeout_ms = d.receive_timeout_ms;
  s.send_timeout_ms = d.send_timeout_ms;
  s.fs_max_calls = d.fs_max_calls;
  s.fs_queue_length = d.fs_queue_length;
  s.fs_ca_file = d.fs_ca_file;
  s.route_policy = d.route_policy;
  s.max_decoded_bytes = d.max_decoded_bytes;
  s.max_xml_nodes = d.max_xml_nodes;
  s.max_bytes_in_flight = d.max_bytes_in_flight;
  s.admin_network_list = d.admin_network_list;
  s.admin_networks_bad = d.admin_networks_bad;
  return s;
}

}  // namespace px
