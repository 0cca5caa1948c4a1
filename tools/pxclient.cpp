// pxclient: talks to a broker from the command line — registers and removes feature servers,
// lists structures, sends requests and fetches the broker's certificates.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "soap/OrvexPlexaWSClient.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "util/Files.h"
#include "util/SettingsTable.h"
#include "util/Version.h"

namespace {

// Turns one command line into at most one SOAP call to the broker, and the answer into text and an
// exit status. Run reads the global options, then the command with its own options, encodes the
// payload fields and either prints the envelope or makes the call through OrvexPlexaWSClient.
// PrintAnswer decodes what came back and picks the status. Usage errors travel as
// std::invalid_argument up to main, which maps exceptions to exit codes.
constexpr const char* kUsage = R"(Usage: pxclient [options] COMMAND [arguments]

Options:
  --url URL          broker address (default http://127.0.0.1:7007); the path
                     /soap/OrvexPlexaWS is added when the address has none
  --encoding NAME    c_Base64, c_Base64_LZ or c_Base64_ZLib (default c_Base64_ZLib)
  --cacert FILE      trust this CA for HTTPS (the broker's ca.cer)
  --insecure         accept any HTTPS certificate
  --timeout MS       connect, send and receive time-out (default 30000)
  --id TEXT          request identifier (default pxclient-<pid>)
  --verbose          also print the answer's identifiers, encoding and PXInfo
  --envelope         print the SOAP request instead of sending it (for curl or wrk)
  --help             show this text
  --version          show the version

Commands:
  register --instance GUID --type GUID [--type-name NAME]
           (--fs-url URL | --wsdl URL --service NAME --port NAME)
           (--structure NAME ... | --structures-file FILE)
      register a feature server; FILE is an XML document whose root holds
      <STRUCTURE name="..."/> elements
  register --file FILE
      the same with every field from an XML file:
      <FeatureServer FeatureTypeName=".." FeatureTypeGUID=".." InstanceGUID=".."
          URL=".." WSDL=".." Service=".." Port=".."><STRUCTURE name=".."/>...</FeatureServer>
  remove GUID               remove a feature server instance
  list                      list the registered structures
  request STRUCTURE [--data TEXT | --data-file FILE] [--fsguid GUID] [--action NAME]
      send a request for a structure and print the decoded answer
  certs [--out DIR]         print the broker's CA and server certificates, or write
                            ca.cer and test.cer into DIR

Exit status:
  0  the broker answered with data or with RESULT code 0
  1  the broker answered with a RESULT code other than 0 (or could not hand out its
     certificates)
  2  usage error: unknown option or command, missing value, unreadable input file
  3  the call failed: transport error, SOAP fault, or no answer record
)";

// A cursor over the arguments that Run's loops share, so each continues where the last one
// stopped. Next takes whatever comes next, even text starting with "--"; its parameter only
// completes the error, as in "missing --url value".
struct Args {
  std::vector<std::string> items;
  size_t pos = 0;
  bool Has() const { return pos < items.size(); }
  std::string Next(const std::string& what) {
    if (!Has()) throw std::invalid_argument("missing " + what);
    return items[pos++];
  }
};

// A usage error naming the argument and the file and the system's reason.
[[noreturn]] void Unreadable(const std::string& what, const std::string& path) {
  // Saved first, because building the message can itself change errno. A value of 0 means no
  // reason was recorded, and EIO stands in for it.
  const int error = errno;
  throw std::invalid_argument(what + " " + path +
                              ": cannot be read: " + std::strerror(error ? error : EIO));
}

// errno is cleared before the read so that a failure cannot be blamed on an error left over from
// an earlier call.
std::string ReadFileOrThrow(const std::string& path, const std::string& what) {
  errno = 0;
  std::optional<std::string> text = px::TryReadFile(path);
  if (!text) Unreadable(what, path);
  return std::move(*text);
}

// A port in the URL must be one: a number past 65535 would reach another port.
void CheckUrlPort(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  // Without a slash after the host, find gives npos; the length is then still larger than the rest
  // of the string, and substr takes all of it.
  const std::string authority = url.substr(host, url.find('/', host) - host);
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  // A last colon before the closing bracket belongs to an IPv6 address: "[::1]" has it at 2 and
  // the bracket at 4, so there is no port to check.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return;
  try {
    px::ParsePort(authority.substr(colon + 1), false);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("--url " + url + ": " + e.what());
  }
}

// Built through pugixml and not by joining strings, so that names holding "&", "<" or quotes are
// escaped. No names give a root element without children.
std::string StructuresDocument(const std::vector<std::string>& names) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto root = doc.append_child("STRUCTURES");
  for (const auto& n : names) root.append_child("STRUCTURE").append_attribute("name") = n.c_str();
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

// Prints an answer; returns the exit status it stands for.
int PrintAnswer(const px::TServerAnswer* answer, bool verbose) {
  // No record at all is kept apart from a record with an empty packet: the first is a failed call
  // with status 3, the second counts as data with status 0.
  if (!answer) {
    std::cerr << "pxclient: the broker answered with no record (is it started?)\n";
    return 3;
  }
  // Decoded with the encoding the answer names, which need not be the one chosen with --encoding.
  const std::string text = px::DecodePayload(answer->XMLDataPacket, answer->Compression);
  std::cout << text << (text.empty() || text.back() == '\n' ? "" : "\n");
  // These details go to stderr, so stdout carries the payload alone and can be piped.
  if (verbose) {
    std::cerr << "IDRequest: " << answer->IDRequest << "\n"
              << "Compression: " << px::EnumName(answer->Compression) << "\n"
              << "PXInfo: " << px::DecodePayload(answer->PXInfo, answer->Compression) << "\n";
  }
  pugi::xml_document doc;
  // Text that is not XML, or has no RESULT element at the top, is plain data and gives 0. as_int
  // yields 0 for a missing or non-numeric code, so such a RESULT also counts as success; a code of
  // 5 gives 1.
  if (doc.load_string(text.c_str()) && doc.child("RESULT")) {
    return doc.child("RESULT").attribute("code").as_int() == 0 ? 0 : 1;
  }
  return 0;
}

int Run(int argc, char** argv) {
  std::string url = "http://127.0.0.1:7007", cacert, id = "pxclient-" + std::to_string(getpid());
  px::TCompression enc = px::TCompression::c_Base64_ZLib;
  bool insecure = false, verbose = false, envelopeOnly = false;
  int timeout = 30000;

  Args args;
  for (int i = 1; i < argc; ++i) args.items.emplace_back(argv[i]);
  // Options before the command.
  while (args.Has() && args.items[args.pos].rfind("--", 0) == 0) {
    // The loop ends at the first argument without "--", which becomes the command. Global options
    // placed later are not known there: "request X --verbose" fails as an unknown request option.
    const std::string opt = args.Next("option");
    if (opt == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (opt == "--version") {
      std::cout << px::VersionLine("pxclient");
      return 0;
    } else if (opt == "--url") {
      url = args.Next("--url value");
    } else if (opt == "--encoding") {
      auto c = px::CompressionFromName(args.Next("--encoding value"));
      if (!c) throw std::invalid_argument("unknown encoding");
      enc = *c;
    } else if (opt == "--cacert") {
      cacert = args.Next("--cacert value");
      errno = 0;
      // Tested while the options are read, so an unreadable file ends as a usage error with its
      // name and reason, before the client is created.
      if (::access(cacert.c_str(), R_OK) != 0) Unreadable("--cacert", cacert);
    } else if (opt == "--insecure") {
      insecure = true;
    } else if (opt == "--timeout") {
      const std::string value = args.Next("--timeout value");
      const std::optional<long long> ms = px::ParseInteger(value);
      // The upper limit is the largest 32-bit int, so the cast below keeps the value.
      if (!ms || *ms < 1 || *ms > 2147483647)
        throw std::invalid_argument("--timeout " + value +
                                    ": expected milliseconds, a whole number 1..2147483647");
      timeout = static_cast<int>(*ms);
    } else if (opt == "--id") {
      id = args.Next("--id value");
    } else if (opt == "--verbose") {
      verbose = true;
    } else if (opt == "--envelope") {
      envelopeOnly = true;
    } else {
      throw std::invalid_argument("unknown option " + opt);
    }
  }
  const std::string command = args.Next("command");
  // Run after the loop, so only the last --url given is checked.
  CheckUrlPort(url);
  if (url.find("/soap") == std::string::npos) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/soap/OrvexPlexaWS";
  }
  px::OrvexPlexaWSClient client(url, timeout, cacert, insecure);

  // Prints the request for --envelope. The fill callback writes the operation's parameters and
  // must run before Finish hands out the text. It returns 0 so that a command can return its
  // result directly as the exit status.
  auto emit = [&](const char* operation, auto fill) {
    px::SoapMessageWriter w(operation, px::kOrvexNamespace);
    fill(w);
    std::cout << w.Finish();
    return 0;
  };

  if (command == "register") {
    px::TFeatureServer fs;
    fs.Compression = enc;
    fs.IDRequest = id;
    // Collected as plain text and encoded only after the loop, when every option has had its
    // chance to replace a value. Apart from the type name, these start empty, and an option left
    // out is sent as the encoding of an empty string.
    std::string typeName = "Feature server", instance, type, fsUrl, wsdl, service, port, list;
    std::vector<std::string> names;
    while (args.Has()) {
      const std::string opt = args.Next("register option");
      if (opt == "--instance")
        instance = args.Next("--instance value");
      else if (opt == "--type")
        type = args.Next("--type value");
      else if (opt == "--type-name")
        typeName = args.Next("--type-name value");
      else if (opt == "--fs-url")
        fsUrl = args.Next("--fs-url value");
      else if (opt == "--wsdl")
        wsdl = args.Next("--wsdl value");
      else if (opt == "--service")
        service = args.Next("--service value");
      else if (opt == "--port")
        port = args.Next("--port value");
      else if (opt == "--structure")
        names.push_back(args.Next("--structure value"));
      else if (opt == "--structures-file")
        list = ReadFileOrThrow(args.Next("file name"), "--structures-file");
      else if (opt == "--file") {
        // The file sets all seven fields at once, and a missing attribute makes its field empty,
        // the default type name included. Order therefore matters: "--file F --port P" sends P,
        // while "--port P --file F" sends the file's port. Structure names are added to those
        // already collected.
        const std::string xml = ReadFileOrThrow(args.Next("file name"), "--file");
        pugi::xml_document doc;
        if (!doc.load_string(xml.c_str()))
          throw std::invalid_argument("registration file is not XML");
        auto root = doc.document_element();
        typeName = root.attribute("FeatureTypeName").value();
        type = root.attribute("FeatureTypeGUID").value();
        instance = root.attribute("InstanceGUID").value();
        fsUrl = root.attribute("URL").value();
        wsdl = root.attribute("WSDL").value();
        service = root.attribute("Service").value();
        port = root.attribute("Port").value();
        for (auto s : root.children("STRUCTURE")) names.emplace_back(s.attribute("name").value());
      } else {
        throw std::invalid_argument("unknown register option " + opt);
      }
    }
    // A non-empty --structures-file wins over names given one by one, and its text is sent without
    // being parsed here.
    if (list.empty()) list = StructuresDocument(names);
    // Each of these fields must use the encoding announced in fs.Compression, or the receiver
    // could not decode them. The identifier stays plain.
    fs.FeatureTypeName = px::EncodePayload(typeName, enc);
    fs.FeatureTypeGUID = px::EncodePayload(type, enc);
    fs.InstanceGUID = px::EncodePayload(instance, enc);
    fs.URL = px::EncodePayload(fsUrl, enc);
    fs.WSDL = px::EncodePayload(wsdl, enc);
    fs.Service = px::EncodePayload(service, enc);
    fs.Port = px::EncodePayload(port, enc);
    fs.StructureNames = px::EncodePayload(list, enc);
    if (envelopeOnly)
      return emit("SetFSAvailableStructures", [&](auto& w) { w.AddRecord("Value", &fs); });
    // The returned pointer is a temporary that lives to the end of this statement, so the record
    // stays valid while PrintAnswer reads it.
    return PrintAnswer(client.SetFSAvailableStructures(fs).get(), verbose);
  }
  if (command == "remove") {
    // Passed on as typed, unlike the instance GUID in register, which is encoded: this call has no
    // Compression field to name an encoding.
    const std::string guid = args.Next("instance GUID");
    if (envelopeOnly)
      return emit("RemoveFS", [&](auto& w) { w.AddString("FSInstanceGUID", guid); });
    return PrintAnswer(client.RemoveFS(guid).get(), verbose);
  }
  if (command == "list") {
    if (envelopeOnly) return emit("GetStructuresList", [](auto&) {});
    return PrintAnswer(client.GetStructuresList().get(), verbose);
  }
  if (command == "request") {
    px::TClientRequest r;
    r.Compression = enc;
    r.IDRequest = id;
    // The structure name must come right after the command. In "request --data T X" the name would
    // be "--data", and T would then be refused as an unknown option.
    std::string structure = args.Next("structure name"), data, fsguid;
    while (args.Has()) {
      const std::string opt = args.Next("request option");
      // --data and --data-file fill the same string, so the last one given counts.
      if (opt == "--data")
        data = args.Next("--data value");
      else if (opt == "--data-file")
        data = ReadFileOrThrow(args.Next("file name"), "--data-file");
      else if (opt == "--fsguid")
        fsguid = args.Next("--fsguid value");
      else if (opt == "--action") {
        auto a = px::ClientActionFromName(args.Next("--action value"));
        if (!a) throw std::invalid_argument("unknown client action");
        r.ClientAction = *a;
      } else {
        throw std::invalid_argument("unknown request option " + opt);
      }
    }
    // As in register, the payload fields follow r.Compression, and both are set from enc.
    r.StructureName = px::EncodePayload(structure, enc);
    r.XMLDataPacket = px::EncodePayload(data, enc);
    r.FSGUID = px::EncodePayload(fsguid, enc);
    if (envelopeOnly) return emit("SetClientRequest", [&](auto& w) { w.AddRecord("Value", &r); });
    return PrintAnswer(client.SetClientRequest(r).get(), verbose);
  }
  if (command == "certs") {
    std::string out;
    while (args.Has()) {
      const std::string opt = args.Next("certs option");
      if (opt == "--out")
        out = args.Next("--out value");
      else
        throw std::invalid_argument("unknown certs option " + opt);
    }
    // GetCertificate fills both strings. For --envelope they are still empty, and the request is
    // printed with empty parameters.
    std::string root, cert;
    if (envelopeOnly) {
      return emit("GetCertificate", [&](auto& w) {
        w.AddString("RootCert", root);
        w.AddString("CertFile", cert);
      });
    }
    // A non-zero result returns before anything is printed or opened, so certificates from an
    // earlier run stay untouched.
    const int rc = client.GetCertificate(root, cert);
    if (rc != 0) {
      std::cerr << "pxclient: the broker could not hand out its certificates (result " << rc
                << ")\n";
      return 1;
    }
    // On stdout the CA certificate comes first and the server certificate follows directly. With
    // --out each gets its own file, replacing one of the same name.
    if (out.empty()) {
      std::cout << root << cert;
    } else {
      std::ofstream(out + "/ca.cer", std::ios::binary) << root;
      std::ofstream(out + "/test.cer", std::ios::binary) << cert;
    }
    return 0;
  }
  // Each command block above returns, so only an unmatched name gets here.
  throw std::invalid_argument("unknown command " + command);
}

}  // namespace

// The order of the handlers matters: std::invalid_argument is itself a std::exception, and behind
// the general handler a usage error would give 3 instead of 2. An invalid_argument from anywhere
// below Run is reported as a usage error too.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << "pxclient: " << e.what()
              << "\nUsage: pxclient [options] COMMAND [arguments] (see pxclient --help)\n";
    return 2;
  } catch (const px::SoapFault& e) {
    std::cerr << "pxclient: SOAP fault " << e.FaultCode << ": " << e.FaultString << "\n";
    return 3;
  } catch (const std::exception& e) {
    std::cerr << "pxclient: " << e.what() << "\n";
    return 3;
  }
}
