// Reading of SOAP messages as the dispatch and the clients read them: the envelope, the
// operation, every accessor the published operations take, the records and the fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "soap/Contract.h"
#include "soap/SoapErrors.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "xml/XmlDocument.h"
#include "xml/XmlErrors.h"

namespace {

constexpr std::string_view kAccessors[] = {"Value",      "ClientRequest", "FSInstanceGUID",
                                           "RootCert",   "CertFile",      "PortType",
                                           "TypeSystem", "return"};

// Each reading may refuse the message on its own; one refusal must not hide the others.
// What each reading gives, or why it refused, is added to out.
template <typename F>
void Try(std::string& out, F&& f) {
  try {
    out += f();
  } catch (const px::SoapReadError& e) {
    out += '!';
    out += e.what();
  }
  out += '\n';
}

template <typename R>
std::string Fields(const std::unique_ptr<R>& record) {
  if (!record) return "null";
  std::string s;
  for (const auto& p : px::RecordLayout<R>::Props) {
    if (p.Kind == px::PropKind::String) s += (*record).*p.Str + "|";
  }
  return s;
}

std::string ReadEverything(const px::SoapMessage& msg) {
  std::string out = std::to_string(msg.IsFault()) + std::string(msg.Operation()) + "\n" +
                    std::string(msg.OperationNamespace()) + "\n";
  Try(out, [&] { return msg.FaultCode(); });
  Try(out, [&] { return msg.FaultString(); });
  Try(out, [&] { return msg.MandatoryHeaderEntry(); });
  for (std::string_view name : kAccessors) {
    Try(out, [&] {
      const pugi::xml_node node = msg.Param(name);
      std::string read;
      Try(read, [&] { return std::to_string(msg.IsNil(node)); });
      Try(read, [&] { return msg.ReadString(node); });
      Try(read, [&] { return std::to_string(msg.ReadInt(node)); });
      Try(read, [&] {
        std::string items;
        for (const std::string& item : msg.ReadStringArray(node)) items += item + "|";
        return items;
      });
      Try(read, [&] { return Fields(msg.ReadRecord<px::TFeatureServer>(node)); });
      Try(read, [&] { return Fields(msg.ReadRecord<px::TClientRequest>(node)); });
      Try(read, [&] { return Fields(msg.ReadRecord<px::TServerAnswer>(node)); });
      return read;
    });
  }
  Try(out, [&] { return Fields(msg.ReadRecord<px::TServerAnswer>(msg.Result())); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Parsing in place (long plain texts set aside, not parsed) must read exactly what
  // parsing a copy reads, or refuse it too. (The parser's offset in a refusal may differ:
  // with nothing to read, it points at either end.)
  std::string copied = "refused";
  try {
    const px::SoapMessage msg(text);
    copied = ReadEverything(msg);
  } catch (const px::SoapReadError&) {
  }
  std::string in_place = "refused";
  try {
    const px::SoapMessage msg(std::string(text), px::SoapMessage::OwnBuffer{});
    in_place = ReadEverything(msg);
  } catch (const px::SoapReadError&) {
  }
  if (copied != in_place) std::abort();

  try {
    (void)px::LoadXmlDocument(text);
  } catch (const px::XmlReadError&) {
  }
  return 0;
}
