// ServerPolicy: what the desktop test build (pxdesk) does differently from pxserver, as one
// value handed to the server object: the log texts of each program (pxserver's are mostly
// Russian, pxdesk's English), which contract it publishes, and a few rules of its own
// (request numbers and the pooled connection's slot as request identifiers, FSGUID not read,
// no structure of its own, no eviction of a failing feature server).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "logging/Log.h"
#include "soap/Contract.h"

namespace px {

// A log line around a value: before + value + after.
struct LineText {
  std::string_view before;
  std::string_view after;
  bool Empty() const { return before.empty() && after.empty(); }
  std::string With(std::string_view value) const;
};

// A log line around two values: before + first + between + second + after.
struct PairText {
  std::string_view before;
  std::string_view between;
  std::string_view after;
  std::string With(std::string_view first, std::string_view second) const;
};

struct ServerTexts {
  // Registration (SetFSAvailableStructures); the value is the request's identifier.
  LineText registration_received;
  std::string_view missing_instance, missing_type, missing_address;
  // Once a part is missing, the later parts' notes are written too.
  bool missing_notes_sticky = false;
  LineText registration_repeated;
  LineText registration_incomplete;
  PairText registration_done;  // values: the instance and the request identifier

  // Removal (RemoveFS).
  LineText removal_error_action;             // the error block's action
  bool removal_error_names_request = false;  // with the request identifier as its value
  LineText removal_failed;                   // a note besides the error block (none when empty)
  PairText removal_done;                     // values: the instance and the request identifier

  // The structures list (GetStructuresList).
  LineText list_received;
  LineText list_empty;
  LineText list_sent;

  // Routing (SetClientRequest).
  LineText request_received;
  LineText request_answered;
  std::string_view forward_success;  // + the feature server's identifier + ")"

  // A registry call that could not get a connection; value: the request identifier.
  LineText registry_unavailable;
  LineText registration_registry_unavailable;

  // Start and stop; the value of the listener lines is the port.
  LineText http_started, http_not_started, http_no_port, http_running_already;
  LineText https_started, https_not_started;
  std::string_view https_no_certificates;
  std::string_view services_started, services_not_started;  // none when empty
  std::string_view registry_not_opened;                     // none when empty
  std::string_view stopped;
  std::string_view http_start_error_action, https_start_error_action, stop_error_action;

  // The setting named when a registration or removal is refused for its sender.
  std::string_view admin_networks_key;
  // The key of the feature servers' CA file, as start problems name it.
  std::string_view fs_ca_file_key;
};

struct ServerPolicy {
  ContractEdition edition = ContractEdition::kBroker;
  // FSGUID addresses a feature server directly.
  bool reads_fs_guid = true;
  // The broker answers PX_FEATURE_SERVERS_LIST itself (its own structure row), and refuses
  // to remove its own instance.
  bool answers_own_structure = true;
  // A feature server whose call failed leaves the registry.
  bool evicts_failed_servers = true;
  // Operations the client gives no identifier get a number 0..9999, and those that ran on a
  // pooled connection answer with its slot number; otherwise a new GUID.
  bool numbered_requests = false;
  // Before the registry is first opened every operation answers nil (and GetCertificate 1);
  // otherwise a stopped server answers 503.
  bool nil_until_opened = false;
  // The registry opened by the first start is kept across stops (a pool of connections);
  // otherwise every start opens it and every stop lets it go.
  bool keeps_registry = false;
  // The metrics page shows the registry's size.
  bool shows_registry_size = true;
  // A structure name that cannot be decoded, or a lookup that fails, reaches the client as a
  // SOAP fault; otherwise as a RESULT with code 1.
  bool routing_failure_is_fault = false;
  // The start ends with the services' note, and a start where no listener came up stops
  // again and says so.
  bool start_reports_outcome = true;

  ServerTexts texts;

  // Runs at the end of every start (pxdesk reports its proxy listener there); may be empty.
  std::function<void(Log&)> after_start;
};

// pxserver's policy.
const ServerPolicy& BrokerPolicy();

}  // namespace px
