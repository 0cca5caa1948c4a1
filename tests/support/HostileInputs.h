// Requests shaped to cost, shared by the reader's tests and the hostile-input memory run.
#pragma once

#include <string>

namespace px::test {

// An envelope made to cost: n attributes on the envelope, n elements before the Body in an
// undeclared namespace, and n header entries whose prefixed attributes each need their
// namespace looked up, plus a record with n nil markers that are not the schema's. A reader
// that looks namespaces up by walking back over what it has seen spends n² steps on it.
inline std::string CostlyEnvelope(int n) {
  std::string s = "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"";
  for (int i = 0; i < n; ++i) s += " a" + std::to_string(i) + "=\"v\"";
  s += ">";
  for (int i = 0; i < n; ++i) s += "<q:decoy/>";
  s += "<E:Header>";
  for (int i = 0; i < n; ++i) s += "<h:entry q:mustUnderstand=\"1\" q:actor=\"x\"/>";
  s += "</E:Header><E:Body><o:SetClientRequest xmlns:o=\"urn:PlexaServicesIntf-OrvexPlexaWS\">"
       "<Value";
  for (int i = 0; i < n; ++i) s += " z" + std::to_string(i) + ":nil=\"true\"";
  s += "><IDRequest>r</IDRequest></Value></o:SetClientRequest></E:Body></E:Envelope>";
  return s;
}

}  // namespace px::test
