// The published operations of the server object: registration, removal, the structures
// list, routing a client's request to its feature server, and the certificates. Each runs as
// a coroutine on a listener's event loop; the registry's database and file reads go to the
// listener's workers (call.offload), a route table in memory is asked on the loop.
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "broker/Broker.h"
#include "broker/StructureNames.h"
#include "datapacket/DataPacket.h"
#include "soap/SoapErrors.h"
#include "soap/StructuresInfoClient.h"
#include "util/Files.h"
#include "util/Text.h"

namespace px {

namespace {

constexpr const char* kModule = "PX Setings";

// Runs work on a worker through call.offload; its exception comes back here. Not a
// coroutine itself, so that the function made from a lambda reaches the coroutine's frame as
// a named value, never as a converted temporary (which GCC 12 mishandles as a coroutine's
// by-value argument).
Awaitable<void> Blocking(const CallContext& call, std::function<void()> work) {
  return OffloadOrThrow(call.offload, std::move(work));
}

// A registration's fields, decoded in the order the operations decode them (instance, type,
// WSDL, port, service, URL); the type name is decoded only when the rows are written. Each
// field is held to max_decoded bytes (PayloadTooLargeError past it).
FeatureServerRegistration DecodeRegistration(const TFeatureServer& value, std::size_t max_decoded) {
  const TCompression c = value.Compression;
  FeatureServerRegistration r;
  r.instance_guid = DecodePayload(value.InstanceGUID, c, max_decoded);
  r.type_guid = DecodePayload(value.FeatureTypeGUID, c, max_decoded);
  r.address.wsdl = DecodePayload(value.WSDL, c, max_decoded);
  r.address.wsdl_port = DecodePayload(value.Port, c, max_decoded);
  r.address.wsdl_service = DecodePayload(value.Service, c, max_decoded);
  r.address.url = DecodePayload(value.URL, c, max_decoded);
  return r;
}

// True when the registration lacks its instance, its type, or an address (a URL, or all of
// WSDL, service and port); with full logging, a note for each part missing.
bool RegistrationIncomplete(const FeatureServerRegistration& r, bool full_log,
                            const ServerTexts& texts, Log& log) {
  const FeatureServerAddress& a = r.address;
  bool missing = false;
  auto check = [&](bool part_missing, std::string_view note) {
    const bool write =
        texts.missing_notes_sticky ? (missing = missing || part_missing) : part_missing;
    missing = missing || part_missing;
    if (write && full_log) log.Note(note);
  };
  check(r.instance_guid.empty(), texts.missing_instance);
  check(r.type_guid.empty(), texts.missing_type);
  check(a.url.empty() && (a.wsdl.empty() || a.wsdl_service.empty() || a.wsdl_port.empty()),
        texts.missing_address);
  return missing;
}

// The detail notes of full logging.
void LogClientRequestDetail(Log& log, const TClientRequest& request, std::size_t max_decoded) {
  const TCompression c = request.Compression;
  log.Note("\r\nClient Request:\r\nCompression: " + std::string(EnumName(c)) + "\r\n" +
           "ClientAction: " + std::string(EnumName(request.ClientAction)) + "\r\n" +
           "StructureName: " +
           LogText(PayloadForLog(DecodePayload(request.StructureName, c, max_decoded))) + "\r\n" +
           "XMLDataPacket: " + PayloadForLog(DecodePayload(request.XMLDataPacket, c, max_decoded)) +
           "\r\n");
}

void LogRedirectDetail(Log& log, const FeatureServerAddress& address) {
  log.Note("\r\nRedirect to FS:\r\nURL: " + LogText(address.url) + "\r\n" + "WSDL: " +
           LogText(address.wsdl) + "\r\n" + "WSDL_SERVICE" + LogText(address.wsdl_service) +
           "\r\n" + "WSDL_PORT: " + LogText(address.wsdl_port) + "\r\n");
}

void LogAnswerDetail(Log& log, const TServerAnswer& answer, std::size_t max_decoded) {
  log.Note("\r\nAnswer:\r\nCompression: " + std::string(EnumName(answer.Compression)) + "\r\n" +
           "IDRequest(from FS): " + LogText(answer.IDRequest) + "\r\n" + "XMLDataPacket " +
           PayloadForLog(DecodePayload(answer.XMLDataPacket, answer.Compression, max_decoded)) +
           "\r\n");
}

// The identifier an answer carries: the slot of the pooled connection the operation ran on,
// when the policy says so and there was one; the request's number otherwise.
std::string AnswerIdentifier(const ServerPolicy& policy, const RegistryCall& ran,
                             const std::string& number) {
  return policy.numbered_requests && ran.connection >= 0 ? std::to_string(ran.connection) : number;
}

// A client request that failed on its way (in the routing or in the feature server's call):
// the error logged, a RESULT with the undefined-error code answered.
AnswerPtr RequestFailedAnswer(const Broker& server, Log& log, std::exception_ptr failure,
                              const std::string& ID, TCompression C) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log.Error(e, kModule, "\"Set Client Request\". Request(" + LogText(ID) + ")");
  }
  return server.MakeAnswer(server.MakeResult(ResultCode::kUndefinedError), ID, C);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Registration

Awaitable<AnswerPtr> Broker::SetFSAvailableStructures(const TFeatureServer& Value,
                                                      const CallContext& call) {
  const auto registry = OperationRegistry();
  if (!registry) co_return nullptr;
  const ServerTexts& t = policy_.texts;
  const TCompression C = Value.Compression;
  const std::string& ID = Value.IDRequest;
  log_.Note(t.registration_received.With(LogText(ID)));
  ResultCode code = ResultCode::kEmptyParameter;
  std::string instance;
  std::exception_ptr failure;
  try {
    const std::size_t limit = settings_.max_decoded_bytes;
    FeatureServerRegistration reg = DecodeRegistration(Value, limit);
    instance = reg.instance_guid;
    if (!RegistrationIncomplete(reg, full_log_, t, log_)) {
      reg.type_name = DecodePayload(Value.FeatureTypeName, C, limit);
      // Decoded before anything is written: a list past the limit leaves no rows behind.
      const std::string list = DecodePayload(Value.StructureNames, C, limit);
      RegistrationOutcome outcome = RegistrationOutcome::kNoStructures;
      co_await Blocking(call, [&] {
        outcome = registry->Register(reg, [&] {
          auto names = ParseStructureNames(list, settings_.max_xml_nodes);
          if (names.empty() && full_log_) log_.Note("empty parameter <STRUCTURE>");
          return names;
        });
      });
      code = outcome == RegistrationOutcome::kRegistered ? ResultCode::kNoErrors
             : outcome == RegistrationOutcome::kAlreadyRegistered
                 ? ResultCode::kPreviouslyRegistered
                 : ResultCode::kEmptyParameter;
    }
  } catch (const LoopWorkStopped&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const RegistryUnavailableError&) {
      log_.Note(t.registration_registry_unavailable.With(LogText(ID)));
    } catch (const std::exception& e) {
      log_.Error(e, kModule, "Set FS avaliable structures. Request(" + LogText(ID) + ")");
    }
    co_return MakeAnswer(MakeResult(ResultCode::kInternalError), ID, C);
  }
  if (code == ResultCode::kPreviouslyRegistered) {
    log_.Note(t.registration_repeated.With(LogText(ID)));
  } else if (code == ResultCode::kEmptyParameter) {
    log_.Note(t.registration_incomplete.With(LogText(ID)));
  } else {
    log_.Note(t.registration_done.With(LogText(instance), LogText(ID)));
  }
  co_return MakeAnswer(MakeResult(code), ID, C);
}

Awaitable<AnswerPtr> Broker::RemoveFS(const std::string& FSInstanceGUID, const CallContext& call) {
  const auto registry = OperationRegistry();
  if (!registry) co_return nullptr;
  const ServerTexts& t = policy_.texts;
  const std::string number = NewIdentifier();
  const TCompression C = compression_;
  // The broker's own row serves PX_FEATURE_SERVERS_LIST; it goes only with the broker.
  if (policy_.answers_own_structure && EqualsNoCaseAscii(FSInstanceGUID, settings_.own_guid)) {
    log_.Note("[WARNING] Removal of the server's own instance refused. ID запроса " + number);
    co_return MakeAnswer(MakeResult(ResultCode::kDeleteFailed), number, C);
  }
  RegistryCall ran;
  std::exception_ptr failure;
  try {
    co_await Blocking(call, [&] { registry->Remove(FSInstanceGUID, &ran); });
  } catch (const LoopWorkStopped&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string id = AnswerIdentifier(policy_, ran, number);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const RegistryUnavailableError&) {
      log_.Note(t.registry_unavailable.With(number));
      co_return MakeAnswer(MakeResult(ResultCode::kInternalError), number, C);
    } catch (const std::exception& e) {
      log_.Error(e, kModule,
                 t.removal_error_names_request ? t.removal_error_action.With(id)
                                               : std::string(t.removal_error_action.before));
    }
    if (!t.removal_failed.Empty()) log_.Note(t.removal_failed.With(id));
    co_return MakeAnswer(MakeResult(ResultCode::kDeleteFailed), id, C);
  }
  auto answer = MakeAnswer(MakeResult(ResultCode::kNoErrors), id, C);
  log_.Note(t.removal_done.With(LogText(FSInstanceGUID), id));
  co_return answer;
}

Awaitable<AnswerPtr> Broker::GetStructuresList(const CallContext& call) {
  const auto registry = OperationRegistry();
  if (!registry) co_return nullptr;
  const ServerTexts& t = policy_.texts;
  const std::string number = NewIdentifier();
  const TCompression C = compression_;
  log_.Note(t.list_received.With(number));
  RegistryCall ran;
  std::vector<std::string> names;
  bool unavailable = false;
  try {
    // A failing query is not caught: the client gets it as a SOAP fault.
    co_await Blocking(call, [&] { names = registry->StructureNames(&ran); });
  } catch (const RegistryUnavailableError&) {
    unavailable = true;
  }
  if (unavailable) {
    log_.Note(t.registry_unavailable.With(number));
    co_return MakeAnswer(MakeResult(ResultCode::kInternalError), number, C);
  }
  const std::string id = AnswerIdentifier(policy_, ran, number);
  if (names.empty()) {
    log_.Note(t.list_empty.With(id));
    co_return MakeAnswer(MakeResult(ResultCode::kEmptyParameter), id, C);
  }
  auto answer = MakeAnswer(MakeStructuresList(names), id, C);
  log_.Note(t.list_sent.With(id));
  co_return answer;
}

// ---------------------------------------------------------------------------------------
// Routing

Awaitable<AnswerPtr> Broker::SetClientRequest(const TClientRequest& Value,
                                              const CallContext& call) {
  const auto registry = OperationRegistry();
  if (!registry) co_return nullptr;
  const ServerTexts& t = policy_.texts;
  const TCompression C = Value.Compression;
  const std::string& ID = Value.IDRequest;
  const std::size_t limit = settings_.max_decoded_bytes;
  log_.NoteAround(t.request_received.before, ID, t.request_received.after);
  if (full_log_) LogClientRequestDetail(log_, Value, limit);
  // A FSGUID that cannot be decoded fails the call as a fault.
  const std::string fs_guid =
      policy_.reads_fs_guid ? DecodePayload(Value.FSGUID, C, limit) : std::string();

  // Where the request goes: the broker's own structure, or the feature servers found, in
  // the order they may be tried.
  std::string name;
  // The registry's own list where it routes from memory, never changed while held.
  std::shared_ptr<const std::vector<FeatureServerAddress>> serving;
  bool self = false;
  std::exception_ptr failure;
  try {
    name = DecodePayload(Value.StructureName, C, limit);
    if (policy_.answers_own_structure && name == kSelfStructure) {
      self = true;
    } else {
      auto lookup = [&] {
        if (!fs_guid.empty()) {
          std::vector<FeatureServerAddress> one;
          if (auto found = registry->FindByInstance(fs_guid)) one.push_back(std::move(*found));
          serving = std::make_shared<const std::vector<FeatureServerAddress>>(std::move(one));
        } else {
          serving = registry->ServingStructure(name);
        }
      };
      if (registry->RoutesFromMemory()) {
        lookup();
      } else {
        co_await Blocking(call, lookup);
      }
    }
  } catch (const LoopWorkStopped&) {
    throw;
  } catch (const RegistryUnavailableError&) {
    log_.Note(t.registry_unavailable.With(LogText(ID)));
    co_return MakeAnswer(MakeResult(ResultCode::kInternalError), ID, C);
  } catch (...) {
    if (policy_.routing_failure_is_fault) throw;
    failure = std::current_exception();
  }
  if (failure) co_return RequestFailedAnswer(*this, log_, failure, ID, C);
  if (self) {
    AnswerPtr answer;
    co_await Blocking(call, [&] { answer = SelfStructure(*registry, Value); });
    co_return answer;
  }
  if (!serving || serving->empty()) {
    log_.Note("NOTIFICATION. FS is not available. Request(" + LogText(ID) + ")");
    co_return MakeAnswer(MakeResult(ResultCode::kFsNotAvailable), ID, C);
  }

  // A request addressed to an instance goes there and nowhere else.
  const bool addressed = !fs_guid.empty();
  const std::size_t count = serving->size();
  std::size_t first = 0;
  if (!addressed && count > 1 && settings_.route_policy == RoutePolicy::kRoundRobin) {
    first = NextTurn(name) % count;
  }
  const bool may_pass_on = !addressed && settings_.route_policy == RoutePolicy::kFailover;
  AnswerPtr answer;
  for (std::size_t tried = 0;;) {
    const FeatureServerAddress& address = (*serving)[(first + tried) % count];
    if (full_log_) LogRedirectDetail(log_, address);
    bool unsent = false;
    try {
      answer = co_await CallFeatureServer(Value, address, registry, call, &unsent);
    } catch (const LoopWorkStopped&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return RequestFailedAnswer(*this, log_, failure, ID, C);
    if (!unsent || !may_pass_on || ++tried == count) break;
    log_.Note("Request(" + LogText(ID) +
              ") goes on to the next feature server serving the structure");
  }
  log_.NoteAround(t.request_answered.before, ID, t.request_answered.after);
  if (full_log_ && answer) LogAnswerDetail(log_, *answer, limit);
  co_return answer;
}

Awaitable<AnswerPtr> Broker::CallFeatureServer(const TClientRequest& Value,
                                               const FeatureServerAddress& address,
                                               std::shared_ptr<FeatureServerRegistry> registry,
                                               const CallContext& call, bool* unsent) {
  const std::string& id = Value.IDRequest;
  auto result = [&](ResultCode code) {
    return MakeAnswer(MakeResult(code), Value.IDRequest, Value.Compression);
  };
  // One endpoint, however many registrations name it.
  const std::string wsdl_endpoint = address.url.empty() ? "wsdl " + address.wsdl : std::string();
  const std::string& endpoint = address.url.empty() ? wsdl_endpoint : address.url;
  FeatureServerCalls::Bounds bounds;
  bounds.max_running = settings_.fs_max_calls;
  bounds.max_waiting = static_cast<std::size_t>(std::max(settings_.fs_queue_length, 0));
  bounds.max_wait = std::chrono::milliseconds(settings_.receive_timeout_ms);
  FeatureServerCalls::Refusal refusal{};
  const std::shared_ptr<void> slot = co_await fs_calls_.Take(endpoint, bounds, &refusal);
  if (!slot) {
    const std::string where = LogText(address.url.empty() ? address.wsdl : address.url);
    log_.Note(refusal == FeatureServerCalls::Refusal::kWaitOver
                  ? "[ERROR] Get Structure from feature server. No call to the feature server at " +
                        where + " ended within " + std::to_string(settings_.receive_timeout_ms) +
                        " ms, Request(" + id + ")"
                  : "[ERROR] Get Structure from feature server. Too many calls running to the "
                    "feature server at " +
                        where + ", Request(" + id + ")");
    co_return result(ResultCode::kFeatureServerError);
  }
  const auto started = std::chrono::steady_clock::now();
  // Timed whatever the outcome, once a slot was had.
  struct Timing {
    BrokerMetrics& metrics;
    const TClientRequest& request;
    std::chrono::steady_clock::time_point started;
    ~Timing() {
      try {
        metrics.ObserveForward(DecodePayload(request.StructureName, request.Compression),
                               std::chrono::steady_clock::now() - started);
      } catch (const std::exception&) {
        // A name that cannot be decoded was never forwarded anywhere.
      }
    }
  } timing{metrics_, Value, started};

  const std::shared_ptr<SoapHttpClient> http = fs_client_.Load();
  auto client = MakeStructuresInfoClient(*http, address.url, address.wsdl, address.wsdl_service,
                                         address.wsdl_port, settings_.connect_timeout_ms,
                                         settings_.receive_timeout_ms, settings_.send_timeout_ms,
                                         policy_.edition);
  if (!client) {
    log_.Note("[ERROR] Get Structure from feature server. Feature not available, Request(" +
              LogText(id) + ")");
    co_return result(ResultCode::kFeatureServerError);
  }
  // One stamp for request and answer: the same document with the same compression. Only the
  // server's compression of its own description changes while it runs.
  const TCompression answers = compression_.load();
  const std::shared_ptr<const std::string> stamp =
      px_info_stamp_.Shared(Value.Compression, answers, [this, answers] {
        PxInfoSource source = InfoSource();
        source.Compression = answers;
        return source;
      });
  AnswerPtr answer;
  std::exception_ptr failure;
  try {
    // The request goes out as it came, with the stamp in place of its PXInfo.
    answer = co_await client->Structures(Value, *stamp);
  } catch (const LoopWorkStopped&) {
    // The listener stops: no fault of the feature server's.
    throw;
  } catch (const SoapEncodingError& e) {
    // Our own request could not be written: nothing reached the feature server, which stays
    // registered. The reader refuses such text, so this is a fault of ours.
    log_.Note("[ERROR] The request could not be forwarded: " + std::string(e.what()) +
              ", Request(" + id + ")");
    co_return result(ResultCode::kUndefinedError);
  } catch (const SoapTransportError& e) {
    *unsent = e.RequestUnsent();
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    AnswerPtr failed = result(ResultCode::kFeatureServerError);
    // The eviction writes to the registry: on a worker. A drop (the listener stops) skips it.
    std::function<void()> report = [&] {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        FeatureServerFailed(*registry, address, e);
      }
    };
    co_await call.offload(std::move(report));
    co_return failed;
  }
  if (answer && !answer->XMLDataPacket.empty()) {
    answer->PXInfo = *stamp;
    log_.NoteAround(policy_.texts.forward_success, answer->IDRequest, ")");
    co_return answer;
  }
  log_.Note("[ERROR] Get Structure from feature server. Feature answer = nil, Request(" +
            LogText(id) + ")");
  co_return result(ResultCode::kFeatureServerError);
}

void Broker::FeatureServerFailed(FeatureServerRegistry& registry,
                                 const FeatureServerAddress& address, const std::exception& error) {
  // A feature server whose call fails leaves the registry at once (pxserver).
  if (policy_.evicts_failed_servers) {
    try {
      registry.Remove(address.instance_guid);
      metrics_.CountEviction();
      log_.Note("FS не ответил на запрос клиента и был удален. GUID FS " +
                LogText(address.instance_guid));
    } catch (const std::exception& e) {
      log_.Error(e, kModule, "Delete FS, code " + std::to_string(kRemoveFailed));
    }
  }
  log_.Error(error, kModule, "Get Structure from feature server");
}

// ---------------------------------------------------------------------------------------
// Documents the server answers itself

AnswerPtr Broker::SelfStructure(FeatureServerRegistry& registry, const TClientRequest& Request) {
  std::string text;
  try {
    text = MakeSelfPacket(settings_.own_guid, DataSetToXML(registry.StructureTable(), true, false));
  } catch (const std::exception& e) {
    text = MakeResult(ResultCode::kInternalError);
    log_.Error(e, kModule, "Request(" + LogText(Request.IDRequest) + ") \"Set Self Structure\"");
  }
  return MakeAnswer(text, Request.IDRequest, Request.Compression);
}

bool Broker::AcceptsAdministration(const std::string& peer_host) {
  if (!settings_.admin_networks_bad && settings_.admin_network_list.Empty()) return true;
  if (!settings_.admin_networks_bad && settings_.admin_network_list.Contains(peer_host))
    return true;
  log_.Note("[WARNING] Registration or removal refused for the client at " + peer_host +
            " (not in " + std::string(policy_.texts.admin_networks_key) + ")");
  return false;
}

Awaitable<int> Broker::GetCertificate(std::string& RootCert, std::string& CertFile,
                                      const CallContext& call) {
  // Before the first start there is nothing to hand out (pxdesk).
  if (policy_.nil_until_opened && !HasRegistry()) co_return 1;
  int rc = 0;
  co_await Blocking(call, [&] {
    try {
      RootCert = ReadFileText(settings_.certificate_path + "ca.cer");
      CertFile = ReadFileText(settings_.certificate_path + "test.cer");
    } catch (const std::exception& e) {
      log_.Error(e, kModule, "Get Certificate");
      rc = 1;
    }
  });
  co_return rc;
}

}  // namespace px
