// px_sample_fs: a sample feature server. It shows how a feature server is written with the
// broker's SOAP layer: implement IStructuresInfo, serve SOAP at "/soap..." and its WSDL at
// "/wsdl/IStructuresInfo". Its modes let tests play a well-behaved or a broken server.
#include <Poco/Exception.h>
#include <Poco/URI.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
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
    "                    drip:  read the request, then send an answer of a megabyte ten\n"
    "                           bytes at a time, one piece every --delay MS (default 200)\n"
    "                    1xx-flood: read the request, then send \"102 Processing\" every\n"
    "                           --delay MS (default 200) and never the answer\n"
    "                    stall: take the connection and never read from it nor answer\n"
    "                    (drip, 1xx-flood and stall serve no WSDL and no HTTPS)\n"
    "  --delay MS        wait MS milliseconds before answering\n"
    "  --threads N       connections served at once (default 256)\n"
    "  --record FILE     append each request body received to FILE\n"
    "  --cert FILE --key FILE   serve HTTPS with this certificate and key (PEM)\n"
    "  --help            show this text\n"
    "  --version         show the version\n"
    "The first line on stdout is \"listening on <port>\". SIGTERM or SIGINT stops it.\n";

// Values for options that are not given. Handler keeps a reference to this object, so it must
// outlive the listener's workers. An empty Record turns recording off; after ParseArgs, Cert and
// Key are either both set or both empty.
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

  // The packet is copied as received, without decoding, so Compression has to go back with it for
  // the caller to read it. In "empty" mode only the packet stays unset; the other three fields are
  // still mirrored.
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
    return Http(px::DispatchStructuresInfo(impl_, std::move(request.body),
                                           px::CharsetOf(request.Header("Content-Type"))));
  }

 private:
  static px::HttpResponse Http(px::SoapResponse r) {
    return {r.Status, std::move(r.ContentType), std::move(r.Body)};
  }

  const Options& options_;
  px::IStructuresInfo& impl_;
  std::mutex record_mutex_;  // guards appends to the record file
};

// ---- The modes that misbehave on the wire ----
// The listener only ever writes whole answers, so these are served on plain sockets of their
// own, a thread per connection.

bool IsWireMode(const std::string& mode) {
  return mode == "drip" || mode == "1xx-flood" || mode == "stall";
}

// A listening socket on host (an address; brackets around IPv6 allowed) and port.
int ListenOn(std::string host, int port, bool small_receive_buffer) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw std::runtime_error("cannot listen on " + host + ": " + gai_strerror(rc));
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Kept small, so that a request never read fills it and the sender's buffer soon.
  const int small = 64 * 1024;
  const bool ok =
      fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
      (!small_receive_buffer || setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) == 0) &&
      bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0;
  const int error = errno;
  freeaddrinfo(found);
  if (!ok) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot listen on port " + service + ": " + std::strerror(error));
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request, head and Content-Length body; false when the peer went first.
bool ReadRequest(int fd) {
  std::string data;
  char buf[65536];
  std::size_t head_end = std::string::npos;
  std::size_t need = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::size_t at = head.find("\r\ncontent-length:");
        need = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 17)));
      }
    }
    if (head_end != std::string::npos && data.size() >= need) return true;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

void ServeWire(int fd, const Options& options) {
  const auto interval = std::chrono::milliseconds(options.DelayMs > 0 ? options.DelayMs : 200);
  if (options.Mode == "stall") {
    // Nothing is read: wait for the peer to give up and close.
    pollfd p{fd, POLLRDHUP, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  } else if (ReadRequest(fd)) {
    if (options.Mode == "drip") {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 1000000"
          "\r\n\r\n<?xml version=\"1.0\"?>";
      // The head, then blanks of the body; far slower than any receive time-out allows.
      for (std::size_t at = 0;; at += 10) {
        if (!WriteAll(fd, at < head.size() ? head.substr(at, 10) : std::string(10, ' '))) break;
        std::this_thread::sleep_for(interval);
      }
    } else {
      while (WriteAll(fd, "HTTP/1.1 102 Processing\r\n\r\n")) std::this_thread::sleep_for(interval);
    }
  }
  close(fd);
}

// Serves the wire modes until SIGTERM or SIGINT, then ends the program.
[[noreturn]] void RunWireModes(const Options& options, const sigset_t& stop_signals) {
  const int listen_fd = ListenOn(options.Host, options.Port, options.Mode == "stall");
  std::cout << "listening on " << PortOf(listen_fd) << std::endl;
  std::thread([listen_fd, &options] {
    for (;;) {
      const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return;
      }
      std::thread(ServeWire, fd, std::cref(options)).detach();
    }
  }).detach();
  int signal = 0;
  sigwait(&stop_signals, &signal);
  // The connections' threads may be in the middle of a piece: end with them, at once.
  std::cout.flush();
  std::_Exit(0);
}

// stoi stops at the first character that is not a digit, hence the check of used: "250ms" gives
// 250 with used 3 of 5 and is refused. Text without digits and numbers too big for int make stoi
// throw; the empty catch leads them to the same message.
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
  if (o.Mode != "echo" && o.Mode != "empty" && o.Mode != "fault" && o.Mode != "close" &&
      !IsWireMode(o.Mode)) {
    throw std::invalid_argument("unknown mode " + o.Mode);
  }
  if (o.Cert.empty() != o.Key.empty()) {
    throw std::invalid_argument("--cert and --key go together");
  }
  if (IsWireMode(o.Mode) && !o.Cert.empty()) {
    throw std::invalid_argument("mode " + o.Mode + " serves plain HTTP only (no --cert)");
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
    if (IsWireMode(options.Mode)) RunWireModes(options, stopSignals);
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
