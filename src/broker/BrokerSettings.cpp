/*
 * Describes the server's settings as a table of keys with types, ranges and defaults, and turns
 * the values read through it into a BrokerSettings. ReadSettingsTable does the reading and raises
 * SettingsError for values it refuses; ReadBrokerSettings then converts units and replaces values
 * that stand for a default. The two halves depend on each other: a key, its range or its choices
 * changed in the table must still fit the conversion below.
 */
#include "broker/BrokerSettings.h"

#include <filesystem>
#include <memory>

#include "broker/ResultDocuments.h"
#include "util/IniFile.h"
#include "util/ProcessPaths.h"
#include "util/Text.h"

namespace px {

namespace {

constexpr const char* kPx = "PX";
constexpr const char* kConn = "PX_CONNECTION";

// The text in below tells what a value under min means. For max_threads it is "256", and
// ReadBrokerSettings does turn a 0 there into 256, so text and conversion must be changed
// together.
SettingKey Integer(const char* section, const char* key, long long min, long long max,
                   std::string def, std::string below = "") {
  SettingKey k{section, key, SettingType::Integer};
  k.min = min;
  k.max = max;
  k.def = std::move(def);
  k.below = std::move(below);
  return k;
}

SettingKey Text(const char* section, const char* key, std::string def = "") {
  SettingKey k{section, key, SettingType::Text};
  k.def = std::move(def);
  return k;
}

SettingKey Flag(const char* section, const char* key, const char* def) {
  SettingKey k{section, key, SettingType::Flag};
  k.def = def;
  return k;
}

// Written back when missing. "0" reads as the default too: settings files written by
// earlier releases hold it where a value was never chosen.
SettingKey Written(SettingKey k) {
  // Takes the key by value and returns the changed copy, so it can wrap any of the makers here.
  k.write_default = true;
  k.unset = {"0"};
  return k;
}

SettingKey Port(const char* key, int def) {
  SettingKey k{kConn, key, SettingType::Port};
  k.def = std::to_string(def);
  // For def_port this reads "0 for 7007, or below 0 for off". The 0 is covered by Written, and
  // Broker starts no listener on a port of 0 or below.
  k.below = "0 for " + k.def + ", or below 0 for off";
  return Written(std::move(k));
}

SettingKey Timeout(const char* key) {
  // Seconds, held as milliseconds in an int.
  return Written(Integer(kConn, key, 1, 2147483, "30"));
}

}  // namespace

std::vector<SettingKey> BrokerSettingsTable() {
  SettingKey guid = Text(kPx, "i_guid");
  // Made by a function because the default is a new identifier, not a fixed text. Writing it back
  // lets the next start read the same one instead of making another.
  guid.make_default = [] { return NewRequestID(); };
  guid.write_default = true;
  SettingKey compression{kConn, "compression", SettingType::Choice};
  compression.def = "c_Base64_ZLib";
  // The choices come from the same array that later maps the name to its enum value, so a name the
  // table accepts is also found there.
  compression.choices.assign(kCompressionNames.begin(), kCompressionNames.end());
  SettingKey networks{kConn, "admin_networks", SettingType::Networks};
  SettingKey route{kConn, "route_policy", SettingType::Choice};
  // The first name in the array is the default, so reordering the names changes how an
  // unconfigured server routes.
  route.def = kRoutePolicyNames.front();
  route.choices.assign(kRoutePolicyNames.begin(), kRoutePolicyNames.end());
  return {
      guid,
      Written(Text(kConn, "db_path", HomeDir() + "Orvex.pxdb")),
      // May hold a password: never written back, and a value is never checked here, where a
      // refusal would repeat it (the registry says what it cannot use, password masked).
      Text(kConn, "db_url"),
      Written(Text(kPx, "certificate_path", HomeDir())),
      Flag(kPx, "full_log", "0"),
      Port("def_port", 7007),
      Port("SSL_port", 7008),
      Timeout("connect_timeout(s)"),
      Timeout("receive_timeout(s)"),
      Timeout("send_timeout(s)"),
      Written(compression),
      // Settings of this platform; never written back (the password least of all).
      Text(kPx, "cert_password", "60291735"),
      Integer(kConn, "max_threads", 1, 10000, "256", "256"),
      Integer(kConn, "max_request_mb", 1, 4096, "64", "64"),
      Text(kConn, "fs_ca_file"),
      Flag(kConn, "fs_keep_alive", "1"),
      Integer(kConn, "fs_idle_close_ms", 0, 86400000, "2000"),
      Integer(kConn, "max_decoded_mb", 1, 65536, "0", "max_request_mb"),
      Integer(kConn, "max_in_flight_mb", 1, 1048576, "256", "256"),
      Integer(kConn, "max_xml_nodes", 1, 2147483647, "1000000", "1000000"),
      Integer(kConn, "fs_max_calls", 1, 1000000, "64", "no bound"),
      Integer(kConn, "fs_queue_length", 0, 1000000, "1024"),
      route,
      networks,
      Integer(kPx, "log_keep_files", 0, 1000000, "0"),
      Text(kPx, "logo_link"),
      Text(kPx, "logo_image"),
  };
}

BrokerSettings ReadBrokerSettings(const std::string& ini_file, Log& log,
                                  const std::string& config_file) {
  IniFile ini(ini_file);
  std::unique_ptr<IniFile> config;
  std::error_code ec;
  if (!config_file.empty()) {
    // With the error code passed in, a path that cannot be examined also counts as missing and
    // gets the message below instead of a filesystem error.
    if (!std::filesystem::is_regular_file(config_file, ec))
      throw std::runtime_error("The settings file \"" + config_file + "\" does not exist");
    config = std::make_unique<IniFile>(config_file);
  }
  SettingValues v;
  try {
    // The first source is null when no config file was named.
    v = ReadSettingsTable(BrokerSettingsTable(), {config.get(), &ini}, &ini);
  } catch (const SettingsError& e) {
    // Each problem gets its own log line, so the operator can mend them all in one go; the same
    // exception then goes on to the caller.
    for (const SettingProblem& p : e.Problems()) log.Note("[ERROR] " + LogText(p.Line()));
    throw;
  }

  BrokerSettings s;
  s.own_guid = v.Text("i_guid");
  s.db_path = v.Text("db_path");
  s.db_url = v.Text("db_url");
  s.certificate_path = v.Text("certificate_path");
  if (s.certificate_path.back() != '/') s.certificate_path += '/';
  s.full_log = v.Flag("full_log");
  s.http_port = static_cast<int>(v.Integer("def_port"));
  s.https_port = static_cast<int>(v.Integer("SSL_port"));
  // Multiplied as long long and narrowed afterwards: 30 seconds become 30000 ms, and the table's
  // bound keeps the largest value inside an int.
  s.connect_timeout_ms = static_cast<int>(v.Integer("connect_timeout(s)") * 1000);
  s.receive_timeout_ms = static_cast<int>(v.Integer("receive_timeout(s)") * 1000);
  s.send_timeout_ms = static_cast<int>(v.Integer("send_timeout(s)") * 1000);
  s.compression =
      EnumFromNameNoCaseAscii<TCompression>(kCompressionNames, v.Text("compression")).value();
  s.cert_password = v.Text("cert_password");

  // Values below the range have their old meaning: the default.
  auto at_least_1 = [&](const char* key, long long def) {
    // With a default of 256, both 0 and -5 give 256, while 1 stays 1. The defaults passed in
    // repeat those of the table and must be kept equal to them.
    const long long n = v.Integer(key);
    return n > 0 ? n : def;
  };
  s.max_threads = static_cast<int>(at_least_1("max_threads", 256));
  // Shifting by 20 turns megabytes into bytes: 64 becomes 67108864. The cast comes first because
  // the largest value, 4096, gives 4294967296, too much for an int.
  s.max_request_bytes = static_cast<std::size_t>(at_least_1("max_request_mb", 64)) << 20;
  s.fs_ca_file = v.Text("fs_ca_file");
  s.fs_keep_alive = v.Flag("fs_keep_alive");
  s.fs_idle_close_ms = static_cast<int>(v.Integer("fs_idle_close_ms"));
  const long long decoded_mb = v.Integer("max_decoded_mb");
  // Without a figure of its own this limit follows max_request_bytes, so it must be set after that
  // one.
  s.max_decoded_bytes =
      decoded_mb > 0 ? static_cast<std::size_t>(decoded_mb) << 20 : s.max_request_bytes;
  s.max_bytes_in_flight = static_cast<std::uint64_t>(at_least_1("max_in_flight_mb", 256)) << 20;
  s.max_xml_nodes = static_cast<std::size_t>(at_least_1("max_xml_nodes", 1000000));
  // Not passed through at_least_1: a value below 1 is kept, since the table gives it the meaning
  // "no bound".
  s.fs_max_calls = static_cast<int>(v.Integer("fs_max_calls"));
  s.fs_queue_length = static_cast<int>(v.Integer("fs_queue_length"));
  s.route_policy =
      EnumFromNameNoCaseAscii<RoutePolicy>(kRoutePolicyNames, v.Text("route_policy")).value();
  s.admin_networks = v.Text("admin_networks");
  s.admin_network_list = ClientNetworks::Parse(s.admin_networks);  // checked by the table
  s.log_keep_files = static_cast<int>(v.Integer("log_keep_files"));
  s.logo_link = v.Text("logo_link");
  s.logo_image = v.Text("logo_image");
  return s;
}

}  // namespace px
