/*
 * Builds the inputs of the broker tests and reads back their answers. A test writes an INI file,
 * makes a TestBroker from it, then sends it registrations and requests whose payload fields are
 * encoded in the compression they name. Answers are decoded by the compression they carry
 * themselves, so a test need not remember what it sent.
 */
#include "BrokerTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <pugixml.hpp>

#include "Registrations.h"
#include "certs/CertificateGenerator.h"

namespace px::test {

namespace fs = std::filesystem;

// Both statics are set once, on the first call, and dir comes first because the generator writes
// into it. A failed generation is not retried: each later call reports it again.
const fs::path& SharedCertificates() {
  static TempDir dir;
  static bool made = [] {
    Log quiet;
    CertificateGenerator gen(quiet);
    gen.SetSSLPath((dir.Path() / "PX_SSL").string());
    gen.SetCertDir(dir.Path().string() + "/");
    gen.SetCompany("Test Company");
    gen.SetAuthority("Test Authority");
    gen.SetTarget("localhost");
    gen.SetPassword("test-password");
    return gen.Generate() == 0;
  }();
  EXPECT_TRUE(made) << "certificate generation failed";
  return dir.Path();
}

// Without the key, a test.key already in the target folder stays there.
void CopyCertificates(const fs::path& to, bool withKey) {
  fs::create_directories(to);
  for (const char* name : {"ca.cer", "test.cer", "test.key"}) {
    if (!withKey && std::string(name) == "test.key") continue;
    fs::copy_file(SharedCertificates() / name, to / name, fs::copy_options::overwrite_existing);
  }
}

// log is declared before broker_, so it exists when MakeBroker takes it and outlives the broker.
TestBroker::TestBroker(const std::string& ini_file, const std::string& config_file)
    : log("broker"), broker_(MakeBroker(log, ini_file, config_file, &problems_)) {
  // Without a broker calls_ stays null, so check Made() before calling an operation.
  if (broker_) calls_ = std::make_unique<Calls>(*broker_);
}

// The temporary stream closes at the end of its statement, so the text is on disk before the path
// is returned.
std::string WriteIni(const fs::path& dir, const std::string& text) {
  const fs::path ini = dir / "pxserver.ini";
  std::ofstream(ini, std::ios::binary) << text;
  return ini.string();
}

TFeatureServer Registration(TCompression c, const std::string& instance, const std::string& type,
                            const std::string& url, const std::string& structures,
                            const std::string& typeName) {
  return test::EncodedRegistration({.compression = c,
                                    .id_request = "REG-" + instance,
                                    .instance = instance,
                                    .type_guid = type,
                                    .type_name = typeName,
                                    .url = url,
                                    .structures = structures});
}

// IDRequest stays plain and is the same for each request; set another to tell calls apart in the
// log.
TClientRequest Request(TCompression c, const std::string& structure, const std::string& payload,
                       const std::string& fsguid) {
  TClientRequest r;
  r.Compression = c;
  r.ClientAction = TClientAction::caUpdateOrInsert;
  r.StructureName = EncodePayload(structure, c);
  r.XMLDataPacket = EncodePayload(payload, c);
  r.FSGUID = EncodePayload(fsguid, c);
  r.PXInfo = EncodePayload("<client-info/>", c);
  r.IDRequest = "REQ-1";
  return r;
}

// Names go in unescaped, so they must already be valid attribute text.
std::string StructuresXml(std::initializer_list<std::string> names) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LIST>";
  for (const auto& n : names) xml += "<STRUCTURE name=\"" + n + "\"/>";
  return xml + "</LIST>";
}

std::string Decoded(const std::string& field, TCompression c) {
  return DecodePayload(field, c);
}

// A RESULT with code="7" gives 7; an echoed <DATA/> or a RESULT without a code gives -1.
int ResultCode(const TServerAnswer& answer) {
  const std::string xml = Decoded(answer.XMLDataPacket, answer.Compression);
  pugi::xml_document doc;
  if (!doc.load_string(xml.c_str())) return -1;
  auto root = doc.child("RESULT");
  if (!root) return -1;
  return root.attribute("code").as_int(-1);
}

}  // namespace px::test
