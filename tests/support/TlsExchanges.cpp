/*
 * Builds SOAP requests, has the external curl program send them over HTTPS, and turns its files
 * and output back into values a test can compare. PostClientRequests writes one envelope to a
 * temporary folder, repeats the URL on a single curl command line, then reads the status lines and
 * one answer file per exchange. Both the structure and the data travel as Base64, and the answer's
 * packet is decoded the same way, so the caller sees plain bytes at both ends. Failures come back
 * as values in the result, for the test to judge.
 */
#include "TlsExchanges.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <pugixml.hpp>
#include <sstream>

#include "TestSupport.h"
#include "util/Subprocess.h"

namespace px::test {

namespace {

// Line length 0 turns off Poco's line breaks, so the text stays in one piece. close() writes the
// last group and its padding, so it must come before str(): 4 bytes give 8 characters.
std::string Base64(const std::string& bytes) {
  std::ostringstream out;
  Poco::Base64Encoder encoder(out);
  encoder.rdbuf()->setLineLength(0);
  encoder << bytes;
  encoder.close();
  return out.str();
}

// Reads through the stream buffer, since formatted extraction would drop whitespace bytes from the
// decoded data.
std::string FromBase64(const std::string& text) {
  std::istringstream in(text);
  Poco::Base64Decoder decoder(in);
  return std::string(std::istreambuf_iterator<char>(decoder), {});
}

// Neither argument needs XML escaping, because the Base64 alphabet has no markup characters.
std::string Envelope(const std::string& structure, const std::string& data) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<soap:Body><m:SetClientRequest xmlns:m=\"urn:PlexaServicesIntf-OrvexPlexaWS\"><Value>"
         "<Compression>c_Base64</Compression><IDRequest>large</IDRequest>"
         "<StructureName>" +
         Base64(structure) + "</StructureName><XMLDataPacket>" + Base64(data) +
         "</XMLDataPacket></Value></m:SetClientRequest></soap:Body></soap:Envelope>";
}

// The text of the first element named XMLDataPacket, wherever it is.
std::string DataPacketOf(const std::string& answer) {
  // Failures return a marker in angle brackets. PayloadPattern yields only letters, so a marker
  // cannot equal such a payload and shows up readably in a failed comparison.
  pugi::xml_document doc;
  if (!doc.load_buffer(answer.data(), answer.size())) return "<unreadable answer>";
  const pugi::xml_node node =
      doc.find_node([](pugi::xml_node n) { return std::string_view(n.name()) == "XMLDataPacket"; });
  return node ? FromBase64(node.text().get()) : "<no XMLDataPacket>";
}

}  // namespace

// Sizes count raw bytes, before Base64 adds a third: 1024 bytes travel as 1368 characters.
const std::vector<PayloadSize>& TlsPayloadSizes() {
  static const std::vector<PayloadSize> sizes = {{"OneKiB", 1024},
                                                 {"JustUnderOneRecord", 16384 - 700},
                                                 {"JustOverOneRecord", 16384 + 300},
                                                 {"SixtyFourKiB", 65536},
                                                 {"TwoMiB", std::size_t{2} << 20}};
  return sizes;
}

std::string PayloadPattern(std::size_t bytes) {
  std::string s(bytes, '\0');
  // Neighbours differ by 7 or 8 letters, and each row of 26 starts one letter later (index 0 is A,
  // 26 is B), so the pattern repeats only after 676 bytes and shifted or lost blocks show.
  for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
  return s;
}

CurlExchanges PostClientRequests(const std::string& url, const std::string& ca_file,
                                 const std::string& structure, const std::string& data, int times,
                                 const std::string& rate_limit) {
  TempDir dir;
  const std::string request = (dir.Path() / "request.xml").string();
  // The temporary stream closes at the end of this statement, so the file is complete before curl
  // opens it.
  std::ofstream(request, std::ios::binary) << Envelope(structure, data);
  std::vector<std::string> args{
      "-sS",
      "--cacert",
      ca_file,
      "-H",
      "Content-Type: text/xml",
      "-H",
      "SOAPAction: \"urn:PlexaServicesIntf-OrvexPlexaWS#SetClientRequest\"",
      "--data-binary",
      "@" + request,
      "--max-time",
      "60",
      "-w",
      "%{http_code} %{num_connects}\\n"};
  if (!rate_limit.empty()) args.insert(args.end(), {"--limit-rate", rate_limit});
  for (int i = 0; i < times; ++i) {
    args.push_back(url);
    // curl pairs each -o with a URL in order, so every exchange gets its own answer file.
    args.insert(args.end(), {"-o", (dir.Path() / ("answer" + std::to_string(i))).string()});
  }
  ProcessOptions options;
  options.SearchPath = true;
  options.Output = ChildOutput::Capture;
  const ProcessResult run = RunProcess("curl", args, options);
  CurlExchanges result;
  result.status = run.Status;
  // The "-w" lines ("<status> <connections>"), among whatever curl said on stderr.
  std::istringstream lines(run.Output);
  for (std::string line; std::getline(lines, line);) {
    int code = 0, connects = 0;
    char rest = 0;
    // A result of exactly 2 means nothing follows the second number: "200 1" counts, "200 1x"
    // yields 3 and goes to errors.
    if (std::sscanf(line.c_str(), "%3d %d%c", &code, &connects, &rest) == 2) {
      result.http_status.push_back(code);
      result.new_connections.push_back(connects);
    } else {
      result.errors += line + "\n";
    }
  }
  // Adds an entry for every exchange asked for; an answer file that is absent reads as empty and
  // becomes the unreadable marker.
  for (int i = 0; i < times; ++i) {
    std::ifstream in(dir.Path() / ("answer" + std::to_string(i)), std::ios::binary);
    result.data_back.push_back(DataPacketOf(std::string(std::istreambuf_iterator<char>(in), {})));
  }
  return result;
}

std::pair<int, std::string> CurlGet(const std::string& url, const std::string& ca_file) {
  ProcessOptions options;
  options.SearchPath = true;
  options.Output = ChildOutput::Capture;
  const ProcessResult run =
      RunProcess("curl", {"-sS", "--cacert", ca_file, "--max-time", "30", url}, options);
  return {run.Status, run.Output};
}

}  // namespace px::test
