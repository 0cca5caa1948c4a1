#include "soap/SoapDispatch.h"

#include <exception>
#include <functional>
#include <new>
#include <optional>

#include "soap/SoapErrors.h"
#include "soap/WsdlDocuments.h"
#include "xml/XmlText.h"

namespace px {

namespace {

// An error raised by the operation itself, as opposed to one met while reading the request.
struct OperationFailure {
  std::string Message;
  int Status = 500;
  const char* Code = "SOAP-ENV:Server";
};

// The failure an operation's error (the exception in flight) stands for.
OperationFailure FailureOf(std::exception_ptr error) {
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

template <typename F>
auto Invoke(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    throw FailureOf(std::current_exception());
  }
}

// A handler reads its arguments from the message and returns the call to make. The message
// is freed before the call runs: a forwarded request may wait seconds on a feature server,
// and the parsed envelope is not needed meanwhile.
using Call = std::function<std::string()>;
using Handler = std::function<Call(const SoapMessage&)>;

// The style a request came in, told by the namespace of its operation element: the
// document/literal description puts its wrapper elements in a namespace of their own.
SoapStyle StyleOf(const SoapMessage& msg) {
  for (const PortTypeDesc& pt : PortTypeDescriptions()) {
    if (msg.OperationNamespace() == LiteralNamespace(pt.Namespace)) return SoapStyle::Literal;
  }
  return SoapStyle::Encoded;
}

// Where an answer's operation element lives: the port type's namespace, or its literal one.
std::string AnswerNamespace(std::string_view ns, SoapStyle style) {
  return style == SoapStyle::Literal ? LiteralNamespace(ns) : std::string(ns);
}

using Finder = std::function<Handler(std::string_view, SoapStyle)>;

// Parse, handler: the call to make, or (in answer) the fault of a request that cannot be made.
Call Prepare(std::string body, const Finder& find, std::size_t max_xml_nodes,
             SoapResponse& answer) {
  const SoapMessage msg(std::move(body), SoapMessage::OwnBuffer{}, max_xml_nodes);
  if (msg.IsFault()) {
    answer = SoapFaultResponse("SOAP-ENV:Client", "A fault is not a request");
    return nullptr;
  }
  if (const std::string entry = msg.MandatoryHeaderEntry(); !entry.empty()) {
    answer = SoapFaultResponse("SOAP-ENV:MustUnderstand",
                               "Header entry " + SanitizeXmlText(entry) + " was not understood");
    return nullptr;
  }
  const Handler handler = find(msg.Operation(), StyleOf(msg));
  if (!handler) {
    answer = SoapFaultResponse("SOAP-ENV:Client",
                               "Unknown operation \"" + SanitizeXmlText(msg.Operation()) + "\"");
    return nullptr;
  }
  return handler(msg);
}

// The fault a failure (the exception in flight) deserves.
SoapResponse FaultOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const SoapVersionMismatchError& e) {
    return SoapFaultResponse("SOAP-ENV:VersionMismatch",
                             std::string("Cannot read the request: ") + e.what());
  } catch (const SoapReadError& e) {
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
    return SoapFaultResponse("SOAP-ENV:Server", "Out of memory");
  } catch (const std::exception& e) {
    return SoapFaultResponse("SOAP-ENV:Server", e.what());
  }
}

// Parse, handler, call; every failure becomes the fault it deserves.
SoapResponse Guarded(std::string body, const Finder& find,
                     std::size_t max_xml_nodes = kDefaultMaxXmlNodes) {
  try {
    SoapResponse r;
    const Call call = Prepare(std::move(body), find, max_xml_nodes, r);
    if (call) r.Body = call();
    return r;
  } catch (...) {
    return FaultOf(std::current_exception());
  }
}

template <typename R>
R RecordParam(const SoapMessage& msg, std::string_view name) {
  auto rec = msg.ReadRecord<R>(msg.Param(name));
  return rec ? std::move(*rec) : R{};
}

std::string AnswerResponse(std::string_view op, std::string_view ns, SoapStyle style,
                           const AnswerPtr& answer) {
  SoapMessageWriter w(std::string(op) + "Response", AnswerNamespace(ns, style), style);
  w.AddRecord("return", answer.get());
  return w.Finish();
}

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

// Registration and removal only from peers the service accepts.
void CheckAdministration(OrvexPlexaWS& s, const std::string& peer_host) {
  if (!s.AcceptsAdministration(peer_host)) {
    throw SoapRefusedError("Registration and removal are not accepted from this address");
  }
}

// A SetClientRequest read for a call on an event loop.
struct LoopForward {
  std::optional<TClientRequest> value;
  SoapStyle style = SoapStyle::Encoded;
};

// forward set: SetClientRequest is not called but read into it.
Handler FindOrvexOrPublish(OrvexPlexaWS& s, std::string_view op, SoapStyle st,
                           std::string_view base, ContractEdition edition,
                           const std::string& peer_host, LoopForward* forward = nullptr) {
  const std::string_view ns = kOrvexNamespace;
  if (op == "SetFSAvailableStructures") {
    return [&s, op, ns, st, &peer_host](const SoapMessage& m) -> Call {
      CheckAdministration(s, peer_host);
      return [&s, op = std::string(op), ns, st, v = RecordParam<TFeatureServer>(m, "Value")] {
        return AnswerResponse(op, ns, st, Invoke([&] { return s.SetFSAvailableStructures(v); }));
      };
    };
  }
  if (op == "RemoveFS") {
    return [&s, op, ns, st, &peer_host](const SoapMessage& m) -> Call {
      CheckAdministration(s, peer_host);
      return [&s, op = std::string(op), ns, st, guid = m.ReadString(m.Param("FSInstanceGUID"))] {
        return AnswerResponse(op, ns, st, Invoke([&] { return s.RemoveFS(guid); }));
      };
    };
  }
  if (op == "GetStructuresList") {
    return [&s, op, ns, st](const SoapMessage&) -> Call {
      return [&s, op = std::string(op), ns, st] {
        return AnswerResponse(op, ns, st, Invoke([&] { return s.GetStructuresList(); }));
      };
    };
  }
  if (op == "SetClientRequest") {
    return [&s, op, ns, st, forward](const SoapMessage& m) -> Call {
      if (forward) {
        // Made on the loop by the caller: the argument and the answer's style are all it needs.
        forward->value = RecordParam<TClientRequest>(m, "Value");
        forward->style = st;
        return [] { return std::string(); };
      }
      return [&s, op = std::string(op), ns, st, v = RecordParam<TClientRequest>(m, "Value")] {
        return AnswerResponse(op, ns, st, Invoke([&] { return s.SetClientRequest(v); }));
      };
    };
  }
  if (op == "GetCertificate") {
    return [&s, ns, st](const SoapMessage& m) -> Call {
      return [&s, ns, st, root = m.ReadString(m.Param("RootCert")),
              cert = m.ReadString(m.Param("CertFile"))]() mutable {
        const int rc = Invoke([&] { return s.GetCertificate(root, cert); });
        SoapMessageWriter w("GetCertificateResponse", AnswerNamespace(ns, st), st);
        w.AddInt("return", rc);
        w.AddString("RootCert", root);
        w.AddString("CertFile", cert);
        return w.Finish();
      };
    };
  }
  if (op == "GetPortTypeList") {
    return [op, st](const SoapMessage&) -> Call {
      return [op = std::string(op), st] { return ListResponse(op, st, GetPortTypeList()); };
    };
  }
  if (op == "GetTypeSystemsList") {
    return [op, st](const SoapMessage&) -> Call {
      return [op = std::string(op), st] { return ListResponse(op, st, GetTypeSystemsList()); };
    };
  }
  if (op == "GetWSDLForPortType") {
    return [op, st, base, edition](const SoapMessage& m) -> Call {
      return [op = std::string(op), st, base, edition, name = m.ReadString(m.Param("PortType"))] {
        const auto wsdl = Invoke([&] {
          auto doc = GetWSDLForPortType(name, base, edition);
          if (!doc) throw std::runtime_error("No port type named \"" + name + "\"");
          return *doc;
        });
        return StringResponse(op, st, wsdl);
      };
    };
  }
  if (op == "GetXSDForTypeSystem") {
    return [op, st, edition](const SoapMessage& m) -> Call {
      return [op = std::string(op), st, edition, name = m.ReadString(m.Param("TypeSystem"))] {
        const auto xsd = Invoke([&] {
          auto doc = GetXSDForTypeSystem(name, edition);
          if (!doc) throw std::runtime_error("No type system named \"" + name + "\"");
          return *doc;
        });
        return StringResponse(op, st, xsd);
      };
    };
  }
  return nullptr;
}

}  // namespace

SoapResponse SoapFaultResponse(std::string_view faultcode, std::string_view faultstring,
                               int status) {
  SoapResponse r;
  r.Status = status;
  r.Body = WriteSoapFault(faultcode, faultstring);
  return r;
}

SoapResponse RequestTooLargeResponse(std::size_t limit) {
  return SoapFaultResponse("SOAP-ENV:Client",
                           "Request body exceeds the limit of " + std::to_string(limit) + " bytes",
                           413);
}

SoapResponse DispatchSoap(OrvexPlexaWS& service, std::string body, std::string_view baseAddress,
                          ContractEdition edition, const SoapCallContext& context) {
  return Guarded(
      std::move(body),
      [&](std::string_view op, SoapStyle style) {
        return FindOrvexOrPublish(service, op, style, baseAddress, edition, context.peer_host);
      },
      context.max_xml_nodes);
}

Awaitable<SoapResponse> DispatchSoapOnLoop(OrvexPlexaWS& service, std::string body,
                                           std::string baseAddress, ContractEdition edition,
                                           SoapCallContext context, Offload offload) {
  LoopForward forward;
  SoapResponse r;
  Call call;
  try {
    call = Prepare(
        std::move(body),
        [&](std::string_view op, SoapStyle style) {
          return FindOrvexOrPublish(service, op, style, baseAddress, edition, context.peer_host,
                                    &forward);
        },
        context.max_xml_nodes, r);
  } catch (...) {
    co_return FaultOf(std::current_exception());
  }
  if (!call) co_return r;
  std::exception_ptr failure;
  try {
    if (forward.value) {
      AnswerPtr answer;
      try {
        answer = co_await service.SetClientRequestOnLoop(*forward.value, offload);
      } catch (...) {
        throw FailureOf(std::current_exception());
      }
      r.Body = AnswerResponse("SetClientRequest", kOrvexNamespace, forward.style, answer);
    } else {
      // Every other operation may block: on a worker.
      std::function<void()> blocking = [&] { r.Body = call(); };
      co_await OffloadOrThrow(offload, std::move(blocking));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return FaultOf(failure);
  co_return r;
}

SoapResponse DispatchStructuresInfo(IStructuresInfo& impl, std::string body) {
  return Guarded(std::move(body), [&](std::string_view op, SoapStyle st) -> Handler {
    if (op != "Structures") return nullptr;
    return [&impl, st](const SoapMessage& m) -> Call {
      return [&impl, st, req = RecordParam<TClientRequest>(m, "ClientRequest")] {
        return AnswerResponse("Structures", kStructuresInfoNamespace, st,
                              Invoke([&] { return impl.Structures(req); }));
      };
    };
  });
}

}  // namespace px
