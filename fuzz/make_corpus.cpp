// Writes the generated part of the starting corpus: envelopes from our own writer, payloads
// from our own encoders, and sample INI, data-link and HTTP inputs. Usage:
//   fuzz_make_corpus <corpus folder>     (writes <folder>/<target>/<name>)
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "codec/LZW.h"
#include "codec/PayloadCodec.h"
#include "codec/Utf16.h"
#include "soap/Contract.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "soap/WsdlDocuments.h"

namespace {

// Set once by main before any generator runs; Put builds each path from it.
std::filesystem::path g_root;

// Writes one input as <root>/<target>/<name>, making the folders as needed. Binary mode keeps CRLF
// pairs and zero bytes exactly as given, and truncation lets a rerun replace earlier files. Names
// must differ within a target, or the later input overwrites the earlier one.
void Put(const std::string& target, const std::string& name, std::string_view bytes) {
  const auto dir = g_root / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Also used by position: kTexts[2] is the data packet and kTexts[3] the structure list in the
// functions below. Add new texts at the end, or those uses pick up the wrong one.
const std::vector<std::pair<std::string, std::string>> kTexts = {
    {"empty", ""},
    {"short", "<x/>"},
    {"packet",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
     "<FIELD attrname=\"ID\" fieldtype=\"i4\"/><FIELD attrname=\"NAME\" fieldtype=\"string\" "
     "WIDTH=\"40\"/></FIELDS></METADATA><ROWDATA><ROW ID=\"1\" NAME=\"Заказ\"/><ROW ID=\"2\" "
     "NAME=\"Order &amp; more\"/></ROWDATA></DATAPACKET>"},
    {"structures",
     "<STRUCTURES><STRUCTURE name=\"Orders\"/><STRUCTURE name=\"Клиенты\"/></STRUCTURES>"},
    {"guid", "{11111111-1111-1111-1111-111111111111}"},
};

// Long enough for the LZW coder to fill its table, reset and widen its codes again.
std::string ManyRows() {
  std::string s;
  // The remainders make values that look irregular but are the same on every run: row 2 gets ID
  // 15838 % 10007 = 5831, and row 32 gets V 1024 % 997 = 27. The largest product, 699 * 7919,
  // still fits in an int.
  for (int i = 0; i < 700; ++i)
    s += "<ROW ID=\"" + std::to_string(i * 7919 % 10007) + "\" V=\"" + std::to_string(i * i % 997) +
         "\"/>";
  return s;
}

// Passes each text through the Base64, LZW and zlib encoders, so that the decoders' targets start
// from well-formed input.
void Codecs() {
  // A copy, so the two texts added here leave the positions in kTexts alone.
  auto texts = kTexts;
  texts.emplace_back("rows", ManyRows());
  std::string binary;
  // 37 is odd, so the first 256 steps give each byte value exactly once, zero included (i = 7
  // gives 259 % 256 = 3); the last 44 repeat the start of the sequence.
  for (int i = 0; i < 300; ++i) binary += static_cast<char>(i * 37 % 256);
  texts.emplace_back("binary", binary);
  for (const auto& [name, text] : texts) {
    Put("base64", name, px::Base64Encode(text));
    std::string lzw;
    px::LZWCompress(text, lzw);
    Put("lzw", name, lzw);
    // EncodePayload returns Base64 text, but the zlib_frame target applies Base64 to its input
    // itself. Decoding here leaves the raw stream which that target expects.
    const std::string zlib =
        px::Base64DecodeCounted(px::EncodePayload(text, px::TCompression::c_Base64_ZLib));
    Put("zlib_frame", name, zlib);
    // Stays in Base64, unlike the stream above: the target looks for the frame marker in the text
    // as it arrives.
    Put("zlib_frame", name + ".frame", px::PackZlibFramed(text));
  }
  // Base64 broken by CRLF, LF and leading spaces, with padding before the last group.
  Put("base64", "lines", "PHg+\r\n  PC94Pg==\nQUJD\n");
  // Three separately padded pieces run together with no separator.
  Put("base64", "joined", "QQ==Qg==QUI=");
}

// Encodes the text fields with c and records the same c in Compression, because the receiver
// decodes them by that field. IDRequest stays plain; the dispatch target's service hands it back
// undecoded.
px::TFeatureServer Registration(px::TCompression c) {
  px::TFeatureServer v;
  v.FeatureTypeName = px::EncodePayload("Orders FS", c);
  v.FeatureTypeGUID = px::EncodePayload("{22222222-2222-2222-2222-222222222222}", c);
  v.InstanceGUID = px::EncodePayload("{11111111-1111-1111-1111-111111111111}", c);
  v.URL = px::EncodePayload("http://127.0.0.1:7100/soap/IStructuresInfo", c);
  v.StructureNames = px::EncodePayload(kTexts[3].second, c);
  v.Compression = c;
  v.IDRequest = "reg-1";
  return v;
}

// Follows the same rule as Registration: the fields encoded here and Compression must agree on c.
// FSGUID repeats the InstanceGUID used there, so the request names the server that the
// registration describes.
px::TClientRequest Request(px::TCompression c) {
  px::TClientRequest v;
  v.ClientAction = px::TClientAction::caUpdateOrInsert;
  v.StructureName = px::EncodePayload("Orders", c);
  v.XMLDataPacket = px::EncodePayload(kTexts[2].second, c);
  v.Compression = c;
  v.IDRequest = "req-1";
  v.PXInfo = px::EncodePayload("<PX_INFO/>", c);
  v.FSGUID = px::EncodePayload("{11111111-1111-1111-1111-111111111111}", c);
  return v;
}

// Builds messages for both SOAP styles, adds three single ones, and only then writes them all.
// Each name carries its style and, where payloads are encoded, the compression, which keeps the
// names distinct.
void Envelopes() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const px::SoapStyle style : {px::SoapStyle::Encoded, px::SoapStyle::Literal}) {
    const std::string s = style == px::SoapStyle::Encoded ? "enc" : "lit";
    const std::string ns = style == px::SoapStyle::Encoded
                               ? std::string(px::kOrvexNamespace)
                               : px::LiteralNamespace(px::kOrvexNamespace);
    // The index doubles as the enum value, so kCompressionNames must list its names in the order
    // of TCompression.
    for (size_t ci = 0; ci < px::kCompressionNames.size(); ++ci) {
      const auto c = static_cast<px::TCompression>(ci);
      const std::string cn(px::kCompressionNames[ci]);
      {
        const auto v = Registration(c);
        px::SoapMessageWriter w("SetFSAvailableStructures", ns, style);
        w.AddRecord("Value", &v);
        out.emplace_back("register-" + s + "-" + cn, w.Finish());
      }
      {
        // One request record serves two operations: SetClientRequest takes it as Value, Structures
        // as ClientRequest in another namespace.
        const auto v = Request(c);
        px::SoapMessageWriter w("SetClientRequest", ns, style);
        w.AddRecord("Value", &v);
        out.emplace_back("request-" + s + "-" + cn, w.Finish());
        px::SoapMessageWriter f("Structures", px::kStructuresInfoNamespace, style);
        f.AddRecord("ClientRequest", &v);
        out.emplace_back("structures-" + s + "-" + cn, f.Finish());
      }
      // An answer rather than a request: the envelope target also reads a "return" accessor and a
      // TServerAnswer record.
      px::TServerAnswer a;
      a.XMLDataPacket = px::EncodePayload(kTexts[2].second, c);
      a.Compression = c;
      a.IDRequest = "req-1";
      px::SoapMessageWriter w("SetClientRequestResponse", ns, style);
      w.AddRecord("return", &a);
      out.emplace_back("answer-" + s + "-" + cn, w.Finish());
    }
    {
      // From here on the messages carry no encoded payload, so one per style is enough.
      px::SoapMessageWriter w("RemoveFS", ns, style);
      w.AddString("FSInstanceGUID", "{11111111-1111-1111-1111-111111111111}");
      out.emplace_back("remove-" + s, w.Finish());
    }
    {
      px::SoapMessageWriter w("GetStructuresList", ns, style);
      out.emplace_back("list-" + s, w.Finish());
    }
    {
      px::SoapMessageWriter w("GetCertificate", ns, style);
      // GetCertificate takes both strings by reference, as input and output, so the request
      // carries them even when empty.
      w.AddString("RootCert", "");
      w.AddString("CertFile", "");
      out.emplace_back("certificate-" + s, w.Finish());
    }
    {
      px::SoapMessageWriter w("GetWSDLForPortType", px::kWSDLPublishNamespace, style);
      w.AddString("PortType", "OrvexPlexaWS");
      out.emplace_back("wsdl-" + s, w.Finish());
    }
    {
      // The one message here that uses the writer's array, integer and nil forms.
      px::SoapMessageWriter w("GetPortTypeListResponse", ns, style);
      w.AddStringArray("return", {"OrvexPlexaWS", "IWSDLPublish"});
      w.AddInt("count", 2);
      w.AddNil("nothing");
      out.emplace_back("array-" + s, w.Finish());
    }
  }
  out.emplace_back("fault", px::WriteSoapFault("SOAP-ENV:Server", "It broke & stayed broken"));
  // Written by hand to get a header entry marked mustUnderstand, which the envelope target reads
  // through MandatoryHeaderEntry.
  out.emplace_back("must-understand",
                   "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Header>"
                   "<h:T xmlns:h=\"urn:h\" E:mustUnderstand=\"1\">1</h:T></E:Header><E:Body>"
                   "<RemoveFS/></E:Body></E:Envelope>");
  // The byte E9 is a letter in ISO-8859-1 but is not valid UTF-8 before "<", so the reader has to
  // heed the declared encoding.
  out.emplace_back("latin1",
                   "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><E:Envelope "
                   "xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body><RemoveFS>"
                   "<FSInstanceGUID>caf\xE9</FSInstanceGUID></RemoveFS></E:Body></E:Envelope>");
  // Both targets take a bare message body, so every envelope serves both.
  for (const auto& [name, xml] : out) {
    Put("soap_envelope", name, xml);
    Put("soap_dispatch", name, xml);
  }
}

void Files() {
  Put("structure_names", "two", kTexts[3].second);
  Put("structure_names", "empty-root", "<STRUCTURES/>");
  // Combines a declaration, CRLF line ends, another root name, an element that is not STRUCTURE, a
  // single-quoted name with an entity, and a nested STRUCTURE.
  Put("structure_names", "declared",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<LIST>\r\n <STRUCTURE name=\"A\"/>\r\n"
      " <OTHER name=\"B\"/>\r\n <STRUCTURE name='C &amp; D'><STRUCTURE name=\"E\"/></STRUCTURE>"
      "\r\n</LIST>\r\n");

  Put("ini_file", "pxserver.ini",
      "[PX]\r\ni_guid={33333333-3333-3333-3333-333333333333}\r\nfull_log=1\r\n"
      "cert_password=60291735\r\n\r\n[PX_CONNECTION]\r\ndb_path=Orvex.pxdb\r\ndef_port=7007\r\n"
      "SSL_port=-1\r\nconnect_timeout(s)=30\r\ncompression=c_Base64_ZLib\r\n");
  // Covers both comment marks, spaces around names and values, mixed case, a number beyond 32
  // bits, an empty section and a line with no key.
  Put("ini_file", "comments",
      "; written by hand\n# another comment\n[ px_connection ]\n  DEF_PORT = 8080  \n"
      "max_request_mb=99999999999\nwork_UDL=MSSQL.udl\nodbc_driver = FreeTDS\n[empty]\n=x\n");

  // These vary in quoting: a semicolon and a doubled quote inside double quotes, a nested ODBC
  // string with a doubled closing brace, and single quotes.
  const std::string udl[] = {
      "Provider=SQLOLEDB.1;Persist Security Info=True;User ID=px;Password=\"p;w\"\"d\";"
      "Initial Catalog=Orvex;Data Source=db.example,1433",
      "Provider=MSOLEDBSQL19.1;Integrated Security=SSPI;Data Source=(local)\\SQLEXPRESS",
      "Provider=MSDASQL.1;Extended Properties=\"DRIVER={FreeTDS};SERVER=db;PORT=1433;"
      "DATABASE={a;b}}c}\";User ID=u",
      "Provider=SQLNCLI11;Data Source=tcp:.;Use Encryption for Data=True;Application Name='px'",
  };
  for (size_t i = 0; i < std::size(udl); ++i) {
    // The byte order mark is put in front as raw bytes, after the conversion, since only the text
    // goes through Utf8ToUtf16LE.
    Put("data_link", "utf16-" + std::to_string(i) + ".udl",
        "\xFF\xFE" + px::Utf8ToUtf16LE("[oledb]\r\n; Everything after this line is an OLE DB "
                                       "initstring\r\n" +
                                       udl[i] + "\r\n"));
  }
  Put("data_link", "utf8.udl", "\xEF\xBB\xBF[oledb]\n" + udl[0] + "\n");
  // A plain ODBC string with no [oledb] section, and a space between the comma and the port.
  Put("data_link", "odbc.txt", "DRIVER={ODBC Driver 18 for SQL Server};SERVER=db, 1433;UID=u");

  Put("http_head", "soap-post",
      "POST /soap/IPlexaServices HTTP/1.1\r\nHost: 127.0.0.1:7007\r\n"
      "Content-Type: text/xml; charset=\"utf-8\"\r\n"
      "SOAPAction: \"urn:PlexaServicesIntf-OrvexPlexaWS#GetStructuresList\"\r\n"
      "Content-Length: 21\r\n\r\n<E:Envelope></E:Envelope>");
  // A 5-byte chunk, a 3-byte chunk with an extension, the closing zero chunk and then a trailer
  // field.
  Put("http_head", "chunked-gzip",
      "POST /soap HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
      "Content-Encoding: gzip, deflate\r\nConnection: keep-alive\r\n\r\n"
      "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n");
  // The colons inside the bracketed IPv6 address must not be taken for the one before the port.
  Put("http_head", "get-wsdl",
      "GET /wsdl/IStructuresInfo?x=1 HTTP/1.0\r\nHost: [::1]:7008\r\nAccept: */*\r\n\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "Usage: fuzz_make_corpus <corpus folder>\n";
    return 2;
  }
  // Must come before the generators: with an empty root, Put would write relative to the current
  // folder.
  g_root = argv[1];
  Codecs();
  Envelopes();
  Files();
  return 0;
}
