// Reading of SOAP messages as the dispatch and the clients read them: the envelope, the
// operation, every accessor the published operations take, the records and the fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "soap/Contract.h"
#include "soap/ShapedRecord.h"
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

// Every property, the enumerations too.
template <typename R>
std::string AllFields(const R& record) {
  std::string s;
  for (const auto& p : px::RecordLayout<R>::Props) {
    switch (p.Kind) {
      case px::PropKind::String:
        s += record.*p.Str;
        break;
      case px::PropKind::ClientAction:
        s += px::EnumName(record.*p.Action);
        break;
      case px::PropKind::Compression:
        s += px::EnumName(record.*p.Comp);
        break;
    }
    s += '|';
  }
  return s;
}

// A call or an answer in our own shape is read straight from its text: whatever that reading
// takes, the parser must take too and read the same way.
template <typename R>
void CheckShaped(std::string_view text) {
  std::optional<px::SoapText> prepared;
  try {
    prepared.emplace(std::string(text));
  } catch (const px::SoapReadError&) {
    return;
  }
  px::ShapedCall call;
  R shaped{};
  if (!px::ReadShapedRecord(prepared->View(), call, shaped)) return;
  try {
    const px::SoapMessage msg(std::string(text), px::SoapMessage::OwnBuffer{});
    const std::unique_ptr<R> by_name = msg.ReadRecord<R>(msg.Param(call.accessor));
    const std::unique_ptr<R> as_result = msg.ReadRecord<R>(msg.Result());
    if (msg.IsFault() || !msg.MandatoryHeaderEntry().empty() || msg.Operation() != call.operation ||
        msg.OperationNamespace() != call.operation_namespace || !by_name || !as_result ||
        AllFields(*by_name) != AllFields(shaped) || AllFields(*as_result) != AllFields(shaped)) {
      std::abort();
    }
  } catch (const px::SoapReadError&) {
    std::abort();  // the parser refuses what the shaped reading took
  }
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

  CheckShaped<px::TClientRequest>(text);
  CheckShaped<px::TServerAnswer>(text);

  try {
    (void)px::LoadXmlDocument(text);
  } catch (const px::XmlReadError&) {
  }
  return 0;
}
