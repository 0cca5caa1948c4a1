/*
 * Turns the text of a SOAP request into a SOAP response, with failures on the way answered as
 * faults. DispatchSoap works in two steps: Read parses the envelope, checks it and copies the
 * arguments into a ReadCall, then Perform awaits the matching operation and writes its answer.
 * Errors raised under Guarded or GuardedNow are rethrown as OperationFailure, which is how FaultOf
 * tells them from errors met while reading the request or writing the answer. The style StyleOf
 * finds in the request's namespace travels with the call, so the answer goes back in the same
 * style. DispatchStructuresInfo follows the same sequence without suspending, for an interface
 * whose one operation is Structures.
 */
#include "soap/SoapDispatch.h"

#include <exception>
#include <new>
#include <optional>

#include "soap/ShapedRecord.h"
#include "soap/SoapErrors.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "soap/WsdlDocuments.h"
#include "xml/XmlErrors.h"
#include "xml/XmlText.h"

namespace px {

namespace {

// An error raised by the operation itself, as opposed to one met while reading the request.
struct OperationFailure {
  std::string Message;
  int Status = 500;
  // Held as a bare pointer and copied along when the failure is thrown, so it must point at a
  // string literal or something else that lives as long as the program.
  const char* Code = "SOAP-ENV:Server";
};

// The failure an operation's error stands for.
OperationFailure FailureOf(std::exception_ptr error) {
  // Rethrowing lets the handlers sort the error by type. They are tried from the top, so the one
  // for std::exception has to stay below the specific ones or it would take their errors. Both
  // "cannot serve this now" cases give 503; an error of unknown type still gets a message and the
  // defaults.
  try {
    std::rethrow_exception(std::move(error));
  } catch (const ServiceUnavailableError& e) {
    return OperationFailure{e.what(), 503};
  } catch (const LoopWorkStopped& e) {
    return OperationFailure{e.what(), 503};
  } catch (const PayloadTooLargeError& e) {
    // The client sent it: a field that stands for more than we decode.
    return OperationFailure{e.what(), 500, "SOAP-ENV:Client"};
  } catch (const std::exception& e) {
    return OperationFailure{e.what()};
  } catch (...) {
    return OperationFailure{"unknown error"};
  }
}

// The fault a failure deserves.
SoapResponse FaultOf(std::exception_ptr error) {
  // Handlers are tried in order, so a more specific type must stand above std::exception.
  // OperationFailure has its own handler because it does not derive from std::exception. A
  // SoapReadError thrown inside an operation arrives here already wrapped, so it becomes a server
  // fault instead of "Cannot read the request", which would blame the client for it.
  try {
    std::rethrow_exception(std::move(error));
  } catch (const SoapVersionMismatchError& e) {
    return SoapFaultResponse("SOAP-ENV:VersionMismatch",
                             std::string("Cannot read the request: ") + e.what());
  } catch (const SoapReadError& e) {
    return SoapFaultResponse("SOAP-ENV:Client",
                             std::string("Cannot read the request: ") + e.what());
  } catch (const XmlReadError& e) {
    return SoapFaultResponse("SOAP-ENV:Client",
                             std::string("Cannot read the request: ") + e.what());
  } catch (const SoapRefusedError& e) {
    return SoapFaultResponse("SOAP-ENV:Client", e.what());
  } catch (const OperationFailure& e) {
    return SoapFaultResponse(e.Code, e.Message, e.Status);
  } catch (const SoapEncodingError& e) {
    return SoapFaultResponse("SOAP-ENV:Server",
                             std::string("Cannot write the answer: ") + e.what());
  } catch (const std::bad_alloc&) {
    // A fixed text, since what() of bad_alloc says little that helps a caller.
    return SoapFaultResponse("SOAP-ENV:Server", "Out of memory");
  } catch (const std::exception& e) {
    return SoapFaultResponse("SOAP-ENV:Server", e.what());
  }
}

// The style a request came in, told by the namespace of its operation element: the
// document/literal description puts its wrapper elements in a namespace of their own.
SoapStyle StyleOf(std::string_view operation_namespace) {
  // Made once: this is asked of every request.
  static const std::vector<std::string> literal = [] {
    std::vector<std::string> namespaces;
    for (const PortTypeDesc& pt : PortTypeDescriptions()) {
      namespaces.push_back(LiteralNamespace(pt.Namespace));
    }
    return namespaces;
  }();
  // The match is exact. A namespace that is not in the list, an empty or misspelt one included,
  // counts as Encoded and is not refused here.
  for (const std::string& candidate : literal) {
    if (operation_namespace == candidate) return SoapStyle::Literal;
  }
  return SoapStyle::Encoded;
}

// Where an answer's operation element lives: the port type's namespace, or its literal one.
std::string AnswerNamespace(std::string_view ns, SoapStyle style) {
  return style == SoapStyle::Literal ? LiteralNamespace(ns) : std::string(ns);
}

template <typename R>
R RecordParam(const SoapMessage& msg, std::string_view name) {
  // Value-initialised, so a plain member that the reading leaves untouched is zero and not
  // indeterminate.
  R record{};
  msg.ReadRecordInto(msg.Param(name), record);
  return record;
}

std::string AnswerResponse(std::string_view op, std::string_view ns, SoapStyle style,
                           const AnswerPtr& answer) {
  std::string name;
  // Eight is the length of "Response": RemoveFS, itself 8 long, becomes the 16 characters of
  // RemoveFSResponse without a second allocation.
  name.reserve(op.size() + 8);
  name.append(op).append("Response");
  // Kept in a local declared before the writer, so the view handed to the writer stays valid until
  // Finish. For an encoded answer it stays empty and ns is used directly.
  const std::string literal = style == SoapStyle::Literal ? LiteralNamespace(ns) : std::string();
  SoapMessageWriter w(name, style == SoapStyle::Literal ? std::string_view(literal) : ns, style);
  w.AddRecordByReference("return", answer.get());
  return w.Finish();
}

// The answer of an operation that returns one string. Unlike AnswerResponse it takes no namespace:
// the document operations answer in the publishing namespace, or in its literal counterpart.
std::string StringResponse(std::string_view op, SoapStyle style, const std::string& value) {
  SoapMessageWriter w(std::string(op) + "Response", AnswerNamespace(kWSDLPublishNamespace, style),
                      style);
  w.AddString("return", value);
  return w.Finish();
}

std::string ListResponse(std::string_view op, SoapStyle style,
                         const std::vector<std::string>& items) {
  SoapMessageWriter w(std::string(op) + "Response", AnswerNamespace(kWSDLPublishNamespace, style),
                      style);
  w.AddStringArray("return", items);
  return w.Finish();
}

// A new value needs an entry in OperationNamed, a case in Read for its arguments and a case in
// Perform. Without the entry requests for it are refused as unknown; without the case in Perform
// the call ends in the logic_error there.
enum class Operation {
  kSetFSAvailableStructures,
  kRemoveFS,
  kGetStructuresList,
  kSetClientRequest,
  kGetCertificate,
  kGetPortTypeList,
  kGetTypeSystemsList,
  kGetWSDLForPortType,
  kGetXSDForTypeSystem,
};

// A request read and checked: the operation and its arguments, the message itself already
// freed (a forwarded request may wait seconds on a feature server, and the parsed envelope
// is not needed meanwhile).
struct ReadCall {
  // Read fills the first three fields by position when it builds the call, so their order matters.
  Operation operation;
  std::string name;  // as the request named it
  SoapStyle style = SoapStyle::Encoded;
  TFeatureServer registration{};
  TClientRequest request{};
  // Their meaning depends on the operation. first is the FSInstanceGUID, RootCert, PortType or
  // TypeSystem parameter; second is used for CertFile alone. Both stay empty for the other
  // operations.
  std::string first{}, second{};  // string arguments
};

// Names are compared exactly, case included: "RemoveFS" is found, "removefs" gives nullopt, which
// Read turns into an unknown operation fault.
std::optional<Operation> OperationNamed(std::string_view op) {
  static const std::pair<std::string_view, Operation> kOperations[] = {
      {"SetFSAvailableStructures", Operation::kSetFSAvailableStructures},
      {"RemoveFS", Operation::kRemoveFS},
      {"GetStructuresList", Operation::kGetStructuresList},
      {"SetClientRequest", Operation::kSetClientRequest},
      {"GetCertificate", Operation::kGetCertificate},
      {"GetPortTypeList", Operation::kGetPortTypeList},
      {"GetTypeSystemsList", Operation::kGetTypeSystemsList},
      {"GetWSDLForPortType", Operation::kGetWSDLForPortType},
      {"GetXSDForTypeSystem", Operation::kGetXSDForTypeSystem},
  };
  for (const auto& [name, operation] : kOperations) {
    if (name == op) return operation;
  }
  return std::nullopt;
}

// Parses the request and reads its arguments; the fault of a request that cannot be made
// goes into refusal. Throws what the reading meets (turned into a fault by the caller).
std::optional<ReadCall> Read(OrvexPlexaWS& service, std::string body,
                             const SoapCallContext& context, SoapResponse& refusal) {
  SoapText text(std::move(body), context.max_xml_nodes, context.charset);
  // A client's request in our own shape is read straight from its text.
  {
    ShapedCall shaped;
    // Belongs to this attempt alone. If the text does not have the expected shape, or names
    // another operation or accessor, whatever was already read into it is dropped with the block
    // and the general parse below starts afresh.
    ReadCall call{};
    call.operation = Operation::kSetClientRequest;
    if (ReadShapedRecord(text.View(), shaped, call.request) &&
        shaped.operation == "SetClientRequest" && shaped.accessor == "Value") {
      // Copied into a string of its own, because the request text is gone once Read returns.
      call.name = shaped.operation;
      call.style = StyleOf(shaped.operation_namespace);
      return call;
    }
  }
  // The text is given away here, so the direct attempt above has to come first. The message dies
  // when Read returns; whatever the operation needs must therefore be copied into the call.
  const SoapMessage msg(std::move(text));
  if (msg.IsFault()) {
    refusal = SoapFaultResponse("SOAP-ENV:Client", "A fault is not a request");
    return std::nullopt;
  }
  // Checked before the operation is looked up: a header entry the sender marked as mandatory and
  // we do not understand stops the request, whatever it asks for.
  if (const std::string entry = msg.MandatoryHeaderEntry(); !entry.empty()) {
    refusal = SoapFaultResponse("SOAP-ENV:MustUnderstand",
                                "Header entry " + SanitizeXmlText(entry) + " was not understood");
    return std::nullopt;
  }
  const std::optional<Operation> operation = OperationNamed(msg.Operation());
  if (!operation) {
    refusal = SoapFaultResponse("SOAP-ENV:Client",
                                "Unknown operation \"" + SanitizeXmlText(msg.Operation()) + "\"");
    return std::nullopt;
  }
  ReadCall call{*operation, std::string(msg.Operation()), StyleOf(msg.OperationNamespace())};
  switch (*operation) {
    case Operation::kSetFSAvailableStructures:
    case Operation::kRemoveFS:
      // Registration and removal only from peers the service accepts.
      if (!service.AcceptsAdministration(context.peer_host)) {
        throw SoapRefusedError("Registration and removal are not accepted from this address");
      }
      if (*operation == Operation::kRemoveFS) {
        call.first = msg.ReadString(msg.Param("FSInstanceGUID"));
      } else {
        call.registration = RecordParam<TFeatureServer>(msg, "Value");
      }
      break;
    case Operation::kSetClientRequest:
      call.request = RecordParam<TClientRequest>(msg, "Value");
      break;
    case Operation::kGetCertificate:
      call.first = msg.ReadString(msg.Param("RootCert"));
      call.second = msg.ReadString(msg.Param("CertFile"));
      break;
    case Operation::kGetWSDLForPortType:
      call.first = msg.ReadString(msg.Param("PortType"));
      break;
    case Operation::kGetXSDForTypeSystem:
      call.first = msg.ReadString(msg.Param("TypeSystem"));
      break;
    // These take no arguments, so whatever parameters the request carries are not looked at.
    case Operation::kGetStructuresList:
    case Operation::kGetPortTypeList:
    case Operation::kGetTypeSystemsList:
      break;
  }
  return call;
}

// An operation's own errors as OperationFailure; errors met writing the answer stay what
// they are.
template <typename T>
Awaitable<T> Guarded(Awaitable<T> operation) {
  // Callers wrap just the service call and write the answer outside, so a SoapEncodingError from
  // the writer keeps its type and FaultOf can report "Cannot write the answer".
  std::exception_ptr failure;
  try {
    co_return co_await std::move(operation);
  } catch (...) {
    failure = std::current_exception();
  }
  throw FailureOf(failure);
}

// Guarded for work that does not suspend: runs f at once, hands back its result unchanged and
// rethrows its errors as OperationFailure.
template <typename F>
auto GuardedNow(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    throw FailureOf(std::current_exception());
  }
}

// Runs the published operation and writes its response.
Awaitable<std::string> Perform(OrvexPlexaWS& service, ReadCall& call, const CallContext& context,
                               std::string_view base, ContractEdition edition) {
  // This coroutine holds service, call, context and the text behind base by reference across its
  // waits. They must outlive it; DispatchSoap keeps the call, the context and the address in its
  // own frame until the await ends.
  const std::string_view ns = kOrvexNamespace;
  switch (call.operation) {
    case Operation::kSetFSAvailableStructures: {
      const AnswerPtr answer =
          co_await Guarded(service.SetFSAvailableStructures(call.registration, context));
      co_return AnswerResponse(call.name, ns, call.style, answer);
    }
    case Operation::kRemoveFS: {
      const AnswerPtr answer = co_await Guarded(service.RemoveFS(call.first, context));
      co_return AnswerResponse(call.name, ns, call.style, answer);
    }
    case Operation::kGetStructuresList: {
      const AnswerPtr answer = co_await Guarded(service.GetStructuresList(context));
      co_return AnswerResponse(call.name, ns, call.style, answer);
    }
    case Operation::kSetClientRequest: {
      const AnswerPtr answer = co_await Guarded(service.SetClientRequest(call.request, context));
      co_return AnswerResponse(call.name, ns, call.style, answer);
    }
    case Operation::kGetCertificate: {
      const int rc = co_await Guarded(service.GetCertificate(call.first, call.second, context));
      SoapMessageWriter w("GetCertificateResponse", AnswerNamespace(ns, call.style), call.style);
      w.AddInt("return", rc);
      // The strings are written as they stand after the call, next to the result code, so changes
      // the service made to them reach the client.
      w.AddString("RootCert", call.first);
      w.AddString("CertFile", call.second);
      co_return w.Finish();
    }
    case Operation::kGetPortTypeList:
      co_return ListResponse(call.name, call.style, GetPortTypeList());
    case Operation::kGetTypeSystemsList:
      co_return ListResponse(call.name, call.style, GetTypeSystemsList());
    case Operation::kGetWSDLForPortType: {
      // A missing document is raised inside the guarded lambda, so it counts as the operation's
      // own failure: asking for port type "Foo" when there is none gives a SOAP-ENV:Server fault
      // with status 500 and the text No port type named "Foo".
      const std::string doc = GuardedNow([&] {
        auto wsdl = GetWSDLForPortType(call.first, base, edition);
        if (!wsdl) throw std::runtime_error("No port type named \"" + call.first + "\"");
        return std::move(*wsdl);
      });
      co_return StringResponse(call.name, call.style, doc);
    }
    case Operation::kGetXSDForTypeSystem: {
      const std::string doc = GuardedNow([&] {
        auto xsd = GetXSDForTypeSystem(call.first, edition);
        if (!xsd) throw std::runtime_error("No type system named \"" + call.first + "\"");
        return std::move(*xsd);
      });
      co_return StringResponse(call.name, call.style, doc);
    }
  }
  // Each case above returns, so this is reached just for a value without a case. It also keeps the
  // coroutine from running off its end without a result.
  throw std::logic_error("unknown operation");
}

}  // namespace

// Builds the response of a fault; the other faults made here come through it. status is the HTTP
// status and is independent of faultcode: a client fault may go out with 500 or 413.
SoapResponse SoapFaultResponse(std::string_view faultcode, std::string_view faultstring,
                               int status) {
  SoapResponse r;
  r.Status = status;
  r.Body = WriteSoapFault(faultcode, faultstring);
  return r;
}

// Status 413 tells an HTTP client the reason even if it does not read the fault. limit is in bytes
// and appears in the text as a plain number.
SoapResponse RequestTooLargeResponse(std::size_t limit) {
  return SoapFaultResponse("SOAP-ENV:Client",
                           "Request body exceeds the limit of " + std::to_string(limit) + " bytes",
                           413);
}

// The strings and the context are taken by value so that they live in the coroutine's frame while
// the operation waits. service is a reference and must outlive the call. For a RemoveFS request,
// Read yields kRemoveFS with the GUID in first, Perform awaits the removal, and the body returned
// holds a RemoveFSResponse element.
Awaitable<SoapResponse> DispatchSoap(OrvexPlexaWS& service, std::string body,
                                     std::string baseAddress, ContractEdition edition,
                                     SoapCallContext context) {
  SoapResponse response;
  std::exception_ptr failure;
  std::optional<ReadCall> call;
  try {
    // Ends in one of three ways: a call to perform, no call and a finished fault in response, or
    // an exception kept in failure. The checks below take them apart in that order of need, so
    // call is dereferenced just when it holds a value.
    call = Read(service, std::move(body), context, response);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return FaultOf(failure);
  if (!call) co_return response;
  try {
    // Lives in this block across the await, since Perform keeps a reference to it.
    const CallContext call_context{context.peer_host, context.offload};
    response.Body = co_await Perform(service, *call, call_context, baseAddress, edition);
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed operation gets a new response from FaultOf; the one prepared above is discarded, so
  // no half-made answer goes out.
  if (failure) co_return FaultOf(failure);
  co_return response;
}

// Runs on the caller's thread until Structures returns. Everything, reading and writing included,
// happens inside the try, so errors go through the same FaultOf as in DispatchSoap.
SoapResponse DispatchStructuresInfo(IStructuresInfo& impl, std::string body,
                                    std::string_view charset) {
  try {
    // Takes over the body's buffer. There is no call context here, so the default node limit
    // applies.
    const SoapMessage msg(std::move(body), SoapMessage::OwnBuffer{}, kDefaultMaxXmlNodes, charset);
    if (msg.IsFault()) return SoapFaultResponse("SOAP-ENV:Client", "A fault is not a request");
    if (const std::string entry = msg.MandatoryHeaderEntry(); !entry.empty()) {
      return SoapFaultResponse("SOAP-ENV:MustUnderstand",
                               "Header entry " + SanitizeXmlText(entry) + " was not understood");
    }
    if (msg.Operation() != "Structures") {
      return SoapFaultResponse("SOAP-ENV:Client",
                               "Unknown operation \"" + SanitizeXmlText(msg.Operation()) + "\"");
    }
    const SoapStyle style = StyleOf(msg.OperationNamespace());
    // The parameter is named ClientRequest in this interface, where SetClientRequest has Value for
    // the same record type.
    const TClientRequest request = RecordParam<TClientRequest>(msg, "ClientRequest");
    // Only the implementation's own errors are wrapped: a ServiceUnavailableError from it becomes
    // an OperationFailure with 503, and FaultOf passes that status on.
    const AnswerPtr answer = GuardedNow([&] { return impl.Structures(request); });
    SoapResponse r;
    r.Body = AnswerResponse("Structures", kStructuresInfoNamespace, style, answer);
    return r;
  } catch (...) {
    return FaultOf(std::current_exception());
  }
}

}  // namespace px
