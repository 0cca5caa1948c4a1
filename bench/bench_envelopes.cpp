// bench_envelopes: the request bodies of the forwarding benchmark and the check of its answers.
//
//   bench_envelopes make DIR SIZE...
//       for each SIZE (bytes of XMLDataPacket before encoding) writes into DIR
//         data-SIZE.xml    the XML-like data itself
//         broker-SIZE.xml  OrvexPlexaWS.SetClientRequest for the structure BENCH
//         direct-SIZE.xml  IStructuresInfo.Structures with the same request record
//   bench_envelopes hostile DIR
//       writes into DIR the requests of the hostile-input memory run (hostile_memory.sh):
//         bad-text.xml      SetClientRequest whose IDRequest holds &#1;
//         zlib-bomb.xml     SetClientRequest whose StructureName inflates (zlib) to 256 MiB
//         lzw-bomb.xml      the same through LZW
//         list-bomb.xml     SetFSAvailableStructures whose structure list inflates to 256 MiB
//         attributes.xml    an envelope of 10000 attributes, decoy elements and header
//                           entries (the shape that cost quadratic time), about 0.8 MiB
//         attributes-big.xml  the same with 150000 of each, about 12 MiB
//         tiny-elements.xml GetStructuresList over 63 MiB of empty elements
//         spaces.xml        GetStructuresList followed by 60 MiB of spaces
//         spaces.xml.gz     the same, gzip'ed (about 60 KB), sent with Content-Encoding: gzip
//         bomb.xml.gz       GetStructuresList followed by 1 GiB of spaces, gzip'ed (about 1 MB)
//   bench_envelopes check ANSWER DATA
//       exit 0 when ANSWER (a SOAP response body) carries a TServerAnswer whose decoded
//       XMLDataPacket equals the bytes of DATA; otherwise says why and exits 1.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "HostileInputs.h"
#include "codec/PayloadCodec.h"
#include "soap/Contract.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"

namespace {

constexpr px::TCompression kEncoding = px::TCompression::c_Base64;
constexpr const char* kStructure = "BENCH";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A data packet of roughly the shape feature servers send: a field list and rows of
// attributes with numbers, dates and some Cyrillic text; padded with blanks to the exact size.
std::string MakeData(size_t size) {
  static const char* const kNames[] = {"Гайка М8",  "Bolt M10x40", "Шайба 8",       "Washer 10",
                                       "Кронштейн", "Bracket L",   "Профиль 20x20", "Sleeve"};
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
      "<FIELD attrname=\"ID\" fieldtype=\"i4\"/><FIELD attrname=\"NAME\" fieldtype=\"string\" "
      "WIDTH=\"64\"/><FIELD attrname=\"PRICE\" fieldtype=\"r8\"/><FIELD attrname=\"QTY\" "
      "fieldtype=\"i4\"/><FIELD attrname=\"DATE\" fieldtype=\"date\"/></FIELDS></METADATA>"
      "<ROWDATA>";
  const std::string tail = "</ROWDATA></DATAPACKET>";
  std::string rows;
  unsigned state = 12345;
  for (int id = 1;; ++id) {
    state = state * 1103515245u + 12345u;
    char row[256];
    std::snprintf(row, sizeof row,
                  "<ROW ID=\"%d\" NAME=\"%s\" PRICE=\"%u.%02u\" QTY=\"%u\" DATE=\"2024%02u%02u\"/>",
                  id, kNames[(state >> 8) % 8], (state >> 4) % 10000, state % 100,
                  (state >> 12) % 500, 1 + (state >> 16) % 12, 1 + (state >> 20) % 28);
    if (head.size() + rows.size() + std::string(row).size() + tail.size() > size) break;
    rows += row;
  }
  std::string data = head + rows;
  if (data.size() + tail.size() > size) throw std::runtime_error("size too small for a packet");
  data.append(size - data.size() - tail.size(), ' ');
  return data + tail;
}

// text followed by `spaces` spaces, as one gzip stream written to path a piece at a time.
void WriteGzipWithSpaces(const std::string& path, const std::string& text, std::size_t spaces) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  const std::string blanks(1 << 20, ' ');
  std::string piece = text;
  char buf[1 << 16];
  for (bool last = false; !last;) {
    if (piece.empty()) {
      const std::size_t n = std::min(spaces, blanks.size());
      piece.assign(blanks, 0, n);
      spaces -= n;
    }
    last = spaces == 0;
    z.next_in = reinterpret_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(piece.size());
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.write(buf, static_cast<std::streamsize>(sizeof buf - z.avail_out));
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    piece.clear();
  }
  deflateEnd(&z);
  if (!out) throw std::runtime_error("cannot write " + path);
}

px::TClientRequest MakeRequest(const std::string& data, size_t size) {
  px::TClientRequest r;
  r.ClientAction = px::TClientAction::caRead;
  r.Compression = kEncoding;
  r.StructureName = px::EncodePayload(kStructure, kEncoding);
  r.XMLDataPacket = px::EncodePayload(data, kEncoding);
  r.IDRequest = "bench-";
  r.IDRequest += std::to_string(size);
  return r;
}

int Make(const std::string& dir, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    const size_t size = std::stoul(argv[i]);
    const std::string data = MakeData(size);
    const px::TClientRequest request = MakeRequest(data, size);
    std::string suffix = "-";
    suffix += std::to_string(size);
    suffix += ".xml";
    WriteFile(dir + "/data" + suffix, data);

    px::SoapMessageWriter broker("SetClientRequest", px::kOrvexNamespace);
    broker.AddRecord("Value", &request);
    WriteFile(dir + "/broker" + suffix, broker.Finish());

    px::SoapMessageWriter direct("Structures", px::kStructuresInfoNamespace);
    direct.AddRecord("ClientRequest", &request);
    WriteFile(dir + "/direct" + suffix, direct.Finish());
  }
  return 0;
}

int Hostile(const std::string& dir) {
  auto request = [](px::TClientRequest r) {
    px::SoapMessageWriter w("SetClientRequest", px::kOrvexNamespace);
    w.AddRecord("Value", &r);
    return w.Finish();
  };
  px::TClientRequest bad = MakeRequest("<DATA/>", 0);
  bad.IDRequest = "MARK";
  std::string text = request(bad);
  text.replace(text.find("MARK"), 4, "a&#1;b");
  WriteFile(dir + "/bad-text.xml", text);

  const std::string inflated(std::size_t{256} << 20, 'o');
  for (const auto& [name, c] : {std::pair{"zlib-bomb", px::TCompression::c_Base64_ZLib},
                                std::pair{"lzw-bomb", px::TCompression::c_Base64_LZ}}) {
    px::TClientRequest r = MakeRequest("<DATA/>", 0);
    r.Compression = c;
    r.StructureName = px::EncodePayload(inflated, c);
    WriteFile(dir + "/" + name + ".xml", request(r));
  }
  px::TFeatureServer reg;
  reg.Compression = px::TCompression::c_Base64_ZLib;
  reg.InstanceGUID = px::EncodePayload("{B0B0B0B0-0000-4000-8000-000000000001}", reg.Compression);
  reg.FeatureTypeGUID =
      px::EncodePayload("{B0B0B0B0-0000-4000-8000-000000000002}", reg.Compression);
  reg.WSDL = px::EncodePayload("http://127.0.0.1:9/wsdl/IStructuresInfo", reg.Compression);
  reg.URL = px::EncodePayload("http://127.0.0.1:9/soap/IStructuresInfo", reg.Compression);
  reg.StructureNames = px::EncodePayload(inflated, reg.Compression);
  reg.IDRequest = "list-bomb";
  px::SoapMessageWriter registration("SetFSAvailableStructures", px::kOrvexNamespace);
  registration.AddRecord("Value", &reg);
  WriteFile(dir + "/list-bomb.xml", registration.Finish());

  WriteFile(dir + "/attributes.xml", px::test::CostlyEnvelope(10000));
  WriteFile(dir + "/attributes-big.xml", px::test::CostlyEnvelope(150000));

  std::string tiny =
      "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body>"
      "<o:GetStructuresList xmlns:o=\"urn:PlexaServicesIntf-OrvexPlexaWS\">";
  while (tiny.size() < (std::size_t{63} << 20)) tiny += "<x/>";
  tiny += "</o:GetStructuresList></E:Body></E:Envelope>";
  WriteFile(dir + "/tiny-elements.xml", tiny);

  const std::string list = px::SoapMessageWriter("GetStructuresList", px::kOrvexNamespace).Finish();
  WriteFile(dir + "/spaces.xml", list + std::string(std::size_t{60} << 20, ' '));
  WriteGzipWithSpaces(dir + "/spaces.xml.gz", list, std::size_t{60} << 20);
  WriteGzipWithSpaces(dir + "/bomb.xml.gz", list, std::size_t{1} << 30);
  return 0;
}

int Check(const std::string& answerPath, const std::string& dataPath) {
  const std::string body = ReadFile(answerPath);
  const std::string data = ReadFile(dataPath);
  const px::SoapMessage msg(body);
  if (msg.IsFault()) {
    std::cerr << "SOAP fault " << msg.FaultCode() << ": " << msg.FaultString() << "\n";
    return 1;
  }
  const auto answer = msg.ReadRecord<px::TServerAnswer>(msg.Result());
  if (!answer) {
    std::cerr << "nil answer\n";
    return 1;
  }
  const std::string got = px::DecodePayload(answer->XMLDataPacket, answer->Compression);
  if (got != data) {
    std::cerr << "answer does not carry the payload sent (" << got.size()
              << " bytes: " << got.substr(0, 200) << ")\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "make" && argc >= 4) return Make(argv[2], argc - 3, argv + 3);
    if (command == "check" && argc == 4) return Check(argv[2], argv[3]);
    if (command == "hostile" && argc == 3) return Hostile(argv[2]);
    std::cerr << "Usage: bench_envelopes make DIR SIZE... | hostile DIR | check ANSWER DATA\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "bench_envelopes: " << e.what() << "\n";
    return 1;
  }
}
