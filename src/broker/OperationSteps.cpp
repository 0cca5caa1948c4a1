#include "broker/OperationSteps.h"

#include <pugixml.hpp>

#include "logging/AppLog.h"
#include "soap/StructuresInfoClient.h"

namespace px {

FeatureServerRegistration DecodeRegistration(const TFeatureServer& value) {
  const TCompression c = value.Compression;
  FeatureServerRegistration r;
  r.instance_guid = DecodePayload(value.InstanceGUID, c);
  r.type_guid = DecodePayload(value.FeatureTypeGUID, c);
  r.address.wsdl = DecodePayload(value.WSDL, c);
  r.address.wsdl_port = DecodePayload(value.Port, c);
  r.address.wsdl_service = DecodePayload(value.Service, c);
  r.address.url = DecodePayload(value.URL, c);
  return r;
}

bool RegistrationIncomplete(const FeatureServerRegistration& r, bool full_log,
                            const MissingPartNotes& notes) {
  const FeatureServerAddress& a = r.address;
  bool missing = false;
  auto check = [&](bool part_missing, std::string_view note) {
    const bool write = notes.sticky ? (missing = missing || part_missing) : part_missing;
    missing = missing || part_missing;
    if (write && full_log) LogNote(std::string(note), 0);
  };
  check(r.instance_guid.empty(), notes.instance);
  check(r.type_guid.empty(), notes.type);
  check(a.url.empty() && (a.wsdl.empty() || a.wsdl_service.empty() || a.wsdl_port.empty()),
        notes.address);
  return missing;
}

std::vector<std::string> ParseStructureNames(const std::string& list) {
  pugi::xml_document doc;
  auto parsed =
      doc.load_buffer(list.data(), list.size(), pugi::parse_default & ~pugi::parse_doctype);
  if (!parsed) {
    throw std::runtime_error(std::string("StructureNames is not a well-formed XML document: ") +
                             parsed.description());
  }
  auto root = doc.document_element();
  if (!root) throw std::runtime_error("StructureNames has no root element");
  std::vector<std::string> names;
  for (auto child : root.children("STRUCTURE")) {
    names.emplace_back(child.attribute("name").value());
  }
  return names;
}

void LogClientRequestDetail(const TClientRequest& request) {
  const TCompression c = request.Compression;
  LogNote("\r\nClient Request:\r\nCompression: " + std::string(EnumName(c)) + "\r\n" +
              "ClientAction: " + std::string(EnumName(request.ClientAction)) + "\r\n" +
              "StructureName: " + LogText(PayloadForLog(DecodePayload(request.StructureName, c))) +
              "\r\n" + "XMLDataPacket: " + PayloadForLog(DecodePayload(request.XMLDataPacket, c)) +
              "\r\n",
          0);
}

void LogRedirectDetail(const FeatureServerAddress& address) {
  LogNote("\r\nRedirect to FS:\r\nURL: " + LogText(address.url) + "\r\n" + "WSDL: " +
              LogText(address.wsdl) + "\r\n" + "WSDL_SERVICE" + LogText(address.wsdl_service) +
              "\r\n" + "WSDL_PORT: " + LogText(address.wsdl_port) + "\r\n",
          0);
}

void LogAnswerDetail(const TServerAnswer& answer) {
  LogNote("\r\nAnswer:\r\nCompression: " + std::string(EnumName(answer.Compression)) + "\r\n" +
              "IDRequest(from FS): " + LogText(answer.IDRequest) + "\r\n" + "XMLDataPacket " +
              PayloadForLog(DecodePayload(answer.XMLDataPacket, answer.Compression)) + "\r\n",
          0);
}

AnswerPtr CallFeatureServer(const FeatureServerCall& call, TClientRequest request,
                            const FeatureServerAddress& address) {
  const TCompression c = request.Compression;
  const std::string id = request.IDRequest;
  try {
    auto client = CreateStructuresInfoClient(
        *call.http, address.url, address.wsdl, address.wsdl_service, address.wsdl_port,
        call.connect_timeout_ms, call.receive_timeout_ms, call.send_timeout_ms, call.edition);
    if (!client) {
      LogNote(call.not_available_note + LogText(id) + ")", 0);
      return call.make_result(ResultCode::kFeatureServerError);
    }
    request.PXInfo = EncodePayload(ToUtf8Payload(call.px_info), c);
    AnswerPtr answer = client->Structures(request);
    if (answer && !answer->XMLDataPacket.empty()) {
      answer->PXInfo = EncodePayload(ToUtf8Payload(call.px_info), c);
      LogNote(call.success_note + LogText(answer->IDRequest) + ")", 0);
      return answer;
    }
    LogNote(call.empty_answer_note + LogText(id) + ")", 0);
    return call.make_result(ResultCode::kFeatureServerError);
  } catch (const std::exception& e) {
    auto answer = call.make_result(ResultCode::kFeatureServerError);
    if (call.on_failure) call.on_failure(e);
    return answer;
  }
}

}  // namespace px
