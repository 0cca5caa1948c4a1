// px_sample_fs: a sample feature server. It shows how a feature server is written with the
// broker's SOAP layer: implement IStructuresInfo, serve SOAP at "/soap..." and its WSDL at
// "/wsdl/IStructuresInfo". Its modes let tests play a well-behaved or a broken server.
#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "net/HttpListener.h"
#include "net/TlsServerContext.h"
#include "soap/SoapDispatch.h"
#include "soap/WsdlDocuments.h"
#include "util/SettingsTable.h"
#include "util/Version.h"

namespace {

constexpr const char* kUsage =
    "Usage: px_sample_fs [options]\n"
    "  --port N          port to listen on (0: any free port; default 0)\n"
    "  --host ADDR       address to listen on (default 127.0.0.1; ::1 or [::1] for IPv6)\n"
    "  --mode MODE       echo:  answer with the request's XMLDataPacket, Compression,\n"
    "                           IDRequest and PXInfo (default)\n"
    "                    empty: answer with an empty XMLDataPacket\n"
    "                    fault: answer with a SOAP fault\n"
    "                    close: close the connection without answering\n"
    "  --delay MS        wait MS milliseconds before answering\n"
    "  --threads N       connections served at once (default 256)\n"
    "  --record FILE     append each request body received to FILE\n"
    "  --cert FILE --key FILE   serve HTTPS with this certificate and key (PEM)\n"
    "  --help            show this text\n"
    "  --version         show the version\n"
    "The first line on stdout is \"listening on <port>\". SIGTERM or SIGINT stops it.\n";

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 0;
  std::string Mode = "echo";
  int DelayMs = 0;
  int Threads = 256;
  std::string Record, Cert, Key;
};

// The feature server's own logic: here it just mirrors the request.
class SampleStructuresInfo : public px::IStructuresInfo {
 public:
  explicit SampleStructuresInfo(std::string mode) : mode_(std::move(mode)) {}

  px::AnswerPtr Structures(const px::TClientRequest& request) override {
    if (mode_ == "fault") throw std::runtime_error("Sample feature server refuses the request");
    auto answer = std::make_unique<px::TServerAnswer>();
    if (mode_ == "echo") answer->XMLDataPacket = request.XMLDataPacket;
    answer->Compression = request.Compression;
    answer->IDRequest = request.IDRequest;
    answer->PXInfo = request.PXInfo;
    return answer;
  }

 private:
  std::string mode_;
};

// The HTTP side of the sample: its WSDL, SOAP calls, and the broken behaviours of its modes.
class Handler {
 public:
  Handler(const Options& options, px::IStructuresInfo& impl) : options_(options), impl_(impl) {}

  px::HttpResponse operator()(px::HttpRequest& request) {
    const std::string path = Poco::URI(request.path).getPath();
    if (request.method == "GET" && path == "/wsdl/IStructuresInfo") {
      return {200, "text/xml; charset=utf-8",
              *px::GetWSDLForPortType("IStructuresInfo", px::BaseAddress(request))};
    }
    if (request.method != "POST" || path.rfind("/soap", 0) != 0) return {404, "text/plain", ""};
    if (request.body_too_large) return Http(px::RequestTooLargeResponse(request.body_limit));
    if (!options_.Record.empty()) {
      std::lock_guard lock(record_mutex_);
      std::ofstream(options_.Record, std::ios::binary | std::ios::app) << request.body;
    }
    if (options_.DelayMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.DelayMs));
    }
    if (options_.Mode == "close") {
      px::HttpResponse hang_up;
      hang_up.hang_up = true;
      return hang_up;
    }
    return Http(px::DispatchStructuresInfo(impl_, std::move(request.body)));
  }

 private:
  static px::HttpResponse Http(px::SoapResponse r) {
    return {r.Status, std::move(r.ContentType), std::move(r.Body)};
  }

  const Options& options_;
  px::IStructuresInfo& impl_;
  std::mutex record_mutex_;  // guards appends to the record file
};

int ToInt(const std::string& text, const char* what) {
  try {
    size_t used = 0;
    const int v = std::stoi(text, &used);
    if (used == text.size() && v >= 0) return v;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument(std::string("invalid ") + what + ": " + text +
                              " (expected a whole number 0 or more)");
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (arg == "--version") {
      std::cout << px::VersionLine("px_sample_fs");
      std::exit(0);
    }
    if (i + 1 >= argc) throw std::invalid_argument("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--port")
      o.Port = px::ParsePort(value, true);
    else if (arg == "--host")
      o.Host = value;
    else if (arg == "--mode")
      o.Mode = value;
    else if (arg == "--delay")
      o.DelayMs = ToInt(value, "delay");
    else if (arg == "--threads")
      o.Threads = std::max(2, ToInt(value, "threads"));
    else if (arg == "--record")
      o.Record = value;
    else if (arg == "--cert")
      o.Cert = value;
    else if (arg == "--key")
      o.Key = value;
    else
      throw std::invalid_argument("unknown option " + arg);
  }
  if (o.Mode != "echo" && o.Mode != "empty" && o.Mode != "fault" && o.Mode != "close") {
    throw std::invalid_argument("unknown mode " + o.Mode);
  }
  if (o.Cert.empty() != o.Key.empty()) {
    throw std::invalid_argument("--cert and --key go together");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseArgs(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "px_sample_fs: " << e.what() << "\n" << kUsage;
    return 2;
  }

  // Block the stop signals in every thread; the main thread waits for them below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    px::HttpListener listener(options.Threads);
    if (!options.Cert.empty()) {
      listener.SetTlsContext(px::MakeTlsServerContext(options.Cert, options.Key));
    }
    SampleStructuresInfo impl(options.Mode);
    Handler handler(options, impl);
    // The modes sleep and record to a file: the handler runs on the listener's workers.
    listener.Activate(options.Port, px::OnWorkers([&handler](px::HttpRequest& request) {
                        return handler(request);
                      }),
                      std::size_t{64} << 20, options.Host);
    std::cout << "listening on " << listener.Port() << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    // Requests still in their delay use impl; let them end before it goes.
    listener.Deactivate();
  } catch (const Poco::Exception& e) {
    std::cerr << "px_sample_fs: " << e.displayText() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "px_sample_fs: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
