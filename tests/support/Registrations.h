// Registrations as a feature server sends them, every text encoded in the registration's
// compression.
#pragma once

#include <string>
#include <vector>

#include "codec/PayloadCodec.h"
#include "soap/Contract.h"

namespace px::test {

// A registration's list of structures: <LIST><STRUCTURE name="..."/>...</LIST>.
inline std::string StructureList(const std::vector<std::string>& names) {
  std::string xml = "<LIST>";
  for (const auto& name : names) xml += "<STRUCTURE name=\"" + name + "\"/>";
  return xml + "</LIST>";
}

// What a registration says, as plain text.
struct RegistrationTexts {
  TCompression compression = TCompression::c_Base64;
  std::string id_request;
  std::string instance;
  std::string type_guid;
  std::string type_name;
  std::string url;
  std::string structures;  // the list, e.g. as StructureList makes it
};

inline TFeatureServer EncodedRegistration(const RegistrationTexts& t) {
  const TCompression c = t.compression;
  TFeatureServer r;
  r.Compression = c;
  r.IDRequest = t.id_request;
  r.InstanceGUID = EncodePayload(t.instance, c);
  r.FeatureTypeGUID = EncodePayload(t.type_guid, c);
  r.FeatureTypeName = EncodePayload(t.type_name, c);
  r.URL = EncodePayload(t.url, c);
  r.StructureNames = EncodePayload(t.structures, c);
  return r;
}

}  // namespace px::test
