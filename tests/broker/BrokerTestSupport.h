// Shared set-up for the server object's tests: a temporary folder with an INI file, a log,
// pre-made certificates, and SOAP calls over loopback.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "broker/Broker.h"
#include "soap/OrvexPlexaWSClient.h"

namespace px::test {

// Certificates made once per test program with the real openssl tool.
const std::filesystem::path& SharedCertificates();
void CopyCertificates(const std::filesystem::path& to, bool withKey = true);

// The text of the process log (UTF-8), empty without a log.
std::string LogText();

std::string WriteIni(const std::filesystem::path& dir, const std::string& text);

// Request fields encoded with c.
TFeatureServer Registration(TCompression c, const std::string& instance, const std::string& type,
                            const std::string& url, const std::string& structures,
                            const std::string& typeName = "Type");
TClientRequest Request(TCompression c, const std::string& structure,
                       const std::string& payload = "<DATA/>", const std::string& fsguid = "");
std::string StructuresXml(std::initializer_list<std::string> names);

// The RESULT code of an answer document, -1 when it is not a RESULT document.
int ResultCode(const TServerAnswer& answer);
std::string Decoded(const std::string& field, TCompression c);

}  // namespace px::test
