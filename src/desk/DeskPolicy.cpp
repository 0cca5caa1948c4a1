/*
 * Fills the one ServerPolicy that pxdesk hands to the broker code it shares with pxserver: first
 * the behaviour flags, then the log texts. The lambda runs at the first call of DeskPolicy, and
 * later calls return the same constant object, which lives until the program ends. Initialisation
 * of a local static is thread-safe, so callers need no lock.
 */
#include "desk/DeskPolicy.h"

namespace px::desk {

const ServerPolicy& DeskPolicy() {
  static const ServerPolicy policy = [] {
    ServerPolicy p;
    // Its contract has no FSGUID, it routes by structure name only, answers no structure of
    // its own and keeps a feature server whose call failed.
    p.edition = ContractEdition::kDesk;
    p.reads_fs_guid = false;
    p.answers_own_structure = false;
    p.evicts_failed_servers = false;
    p.numbered_requests = true;
    p.nil_until_opened = true;
    p.keeps_registry = true;
    p.shows_registry_size = false;
    p.routing_failure_is_fault = true;
    p.start_reports_outcome = false;
    // A reference into p, so the texts set through t are in the policy that is returned.
    ServerTexts& t = p.texts;
    // The two halves stand before and after the request's number: with 1234 between them the line
    // reads Received "Set FS available structures" Request(1234).
    t.registration_received = {"Received \"Set FS available structures\" Request(", ")"};
    t.missing_instance = "empty parameter InstanceGUID";
    t.missing_type = "empty parameter FeatureTypeGUID";
    t.missing_address = "empty parameter WSDL adrress";
    t.missing_notes_sticky = true;
    t.registration_repeated = {"[WARNING] Previously registered server. Request(", ")"};
    t.registration_incomplete = {"[ERROR] Detected empty parameter in request(", ")"};
    // Three pieces leave two gaps, first for the instance GUID and then for the request.
    t.registration_done = {"Successfully \"Set FS avaliable structures\", instance GUID - ",
                           " Request(", ")"};
    t.removal_error_action = {"Remove FS. Request(", ")"};
    t.removal_error_names_request = true;
    t.removal_done = {"Successfully \"Remove FS\", instance GUID - ", ". Request(", ")"};
    t.list_received = {"Received \"Get structures list\" Request(", ")"};
    t.list_empty = {"Request(", ") -> No available structures"};
    t.list_sent = {"Successfully sent list of available structures to request(", ")"};
    t.request_received = {"Received \"Set Client Request\". Request(", ")"};
    t.request_answered = {"Successfully sent answer to request(", ")"};
    // Unlike the pairs this is an opening alone: it ends in an open bracket after a line break,
    // with no closing half stored here.
    t.forward_success = "Successfully \"Get Structure from feature server\".\r\nFS request(";
    t.registry_unavailable = {"Request(", ") -> Exception in connection to \"Work DB\""};
    t.registration_registry_unavailable = {"Request(", ") -> Error in connection to \"Work DB\""};
    // The empty second half lets the port end the line.
    t.http_started = {"Run WSDL service, port ", ""};
    t.http_not_started = {"[ERROR] WSDL service not running, port ", ""};
    t.https_started = {"Run WSDL service(SSL), port ", ""};
    t.https_not_started = {"[ERROR] WSDL service(SSL) not running, port ", ""};
    // The trailing space separates the text from a folder name put after it.
    t.https_no_certificates =
        "[ERROR] WSDL service(SSL) not running. Not found files in \"Certificate Path\" ";
    t.registry_not_opened = "[ERROR] Failed \"create connection pool\"! ";
    t.stopped = "Stop all WSDL service";
    t.http_start_error_action = "Start WSDL Service";
    t.https_start_error_action = "Start WSDL Service(SSL)";
    t.stop_error_action = "Stop WSDL Service";
    t.admin_networks_key = "AdminNetworks";
    t.fs_ca_file_key = "FsCaFile";
    return p;
  }();
  return policy;
}

}  // namespace px::desk
