// Reading of SOAP messages as the dispatch and the clients read them: the envelope, the
// operation, every accessor the published operations take, the records and the fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "soap/Contract.h"
#include "soap/SoapEnvelope.h"
#include "soap/SoapErrors.h"

namespace {

constexpr std::string_view kAccessors[] = {"Value",      "ClientRequest", "FSInstanceGUID",
                                           "RootCert",   "CertFile",      "PortType",
                                           "TypeSystem", "return"};

// Each reading may refuse the message on its own; one refusal must not hide the others.
template <typename F>
void Try(F&& f) {
  try {
    f();
  } catch (const px::SoapReadError&) {
  }
}

void ReadEverything(const px::SoapMessage& msg) {
  (void)msg.IsFault();
  Try([&] { (void)msg.FaultCode(); });
  Try([&] { (void)msg.FaultString(); });
  Try([&] { (void)msg.MandatoryHeaderEntry(); });
  (void)msg.Operation();
  (void)msg.OperationNamespace();
  for (std::string_view name : kAccessors) {
    Try([&] {
      const pugi::xml_node node = msg.Param(name);
      Try([&] { (void)msg.IsNil(node); });
      Try([&] { (void)msg.ReadString(node); });
      Try([&] { (void)msg.ReadInt(node); });
      Try([&] { (void)msg.ReadStringArray(node); });
      Try([&] { (void)msg.ReadRecord<px::TFeatureServer>(node); });
      Try([&] { (void)msg.ReadRecord<px::TClientRequest>(node); });
      Try([&] { (void)msg.ReadRecord<px::TServerAnswer>(node); });
    });
  }
  Try([&] { (void)msg.ReadRecord<px::TServerAnswer>(msg.Result()); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  bool copied = false;
  std::string copiedOperation;
  try {
    const px::SoapMessage msg(text);
    copied = true;
    copiedOperation = std::string(msg.Operation());
    ReadEverything(msg);
  } catch (const px::SoapReadError&) {
  }

  // Parsing in place must agree with parsing a copy.
  bool inPlace = false;
  std::string inPlaceOperation;
  try {
    const px::SoapMessage msg(std::string(text), px::SoapMessage::OwnBuffer{});
    inPlace = true;
    inPlaceOperation = std::string(msg.Operation());
  } catch (const px::SoapReadError&) {
  }
  if (copied != inPlace || copiedOperation != inPlaceOperation) std::abort();

  try {
    (void)px::LoadXmlDocument(text);
  } catch (const px::SoapReadError&) {
  }
  return 0;
}
