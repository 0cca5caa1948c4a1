#include "TestSupport.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "codec/Utf16.h"
#include "util/Files.h"

namespace px::test {

namespace {

// Servers under test keep the terminal's stdin and stderr, so their diagnostics show up in
// the test's output; their stdout is read by the test.
ProcessOptions ServerOptions() {
  ProcessOptions options;
  options.InheritStdin = true;
  options.Output = ChildOutput::CaptureStdout;
  return options;
}

// Holds only a reference: the function lives in TestHttpServer's handler_, which must outlast the
// server's threads.
class FnHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit FnHandler(const TestHttpServer::Handler& fn) : fn_(fn) {}
  void handleRequest(Poco::Net::HTTPServerRequest& req,
                     Poco::Net::HTTPServerResponse& resp) override {
    fn_(req, resp);
  }

 private:
  const TestHttpServer::Handler& fn_;
};

class FnFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit FnFactory(const TestHttpServer::Handler& fn) : fn_(fn) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest&) override {
    // Poco deletes the handler once the request is done, so each request needs a new one.
    return new FnHandler(fn_);
  }

 private:
  const TestHttpServer::Handler& fn_;
};

}  // namespace

// argv must hold at least the program. out_ is taken from process_, so process_ has to be declared
// first in the class.
ChildProcess::ChildProcess(const std::vector<std::string>& argv)
    : process_(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()), ServerOptions()),
      out_(process_.OutputFd()) {}

void ChildProcess::Stop() {
  process_.Stop();
}

// An empty result can mean an empty line, a time-out or the end of output. On a time-out a partial
// line stays in buffer_ for the next call; at the end of output an unfinished last line is
// returned as it is.
std::string ChildProcess::ReadLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      std::string rest;
      rest.swap(buffer_);
      return rest;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

// Uses up one line: "listening on 8080" gives 8080, and any other line, or none in time, gives 0.
int ChildProcess::ReadListeningPort() {
  const std::string line = ReadLine();
  const std::string prefix = "listening on ";
  if (line.rfind(prefix, 0) != 0) return 0;
  return std::atoi(line.c_str() + prefix.size());
}

std::string ChildProcess::ReadAll(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string all;
  // Begins with what ReadLine read but did not return, so no output is lost between the two.
  all.swap(buffer_);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

int ChildProcess::Wait() {
  return process_.Wait();
}

int RunProgram(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.SearchPath = true;
  options.InheritStdin = true;
  options.Output = ChildOutput::Discard;
  return RunProcess(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()), options)
      .Status;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so pattern holds the real path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "px_soap_XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The error code keeps remove_all from throwing out of a destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// log_ is given a path inside dir_, so dir_ must be declared before it.
TestLog::TestLog(const std::string& prefix) : log_(LogOptions{dir_ / "Logs", prefix}) {}

std::string TestLog::Text() {
  LogFile* file = log_.File();
  if (!file) return {};
  std::string text = file->ReadAll();
  // ReadAll keeps the byte-order mark as the text's first character.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  return text;
}

std::string ReadFile(const std::filesystem::path& path) {
  return TryReadFile(path.string()).value_or("");
}

TestHttpServer::TestHttpServer(Handler handler)
    : handler_(std::move(handler)), socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
  // Port 0 lets the system choose, so the real number is read back from the bound socket.
  port_ = socket_.address().port();
  // Poco takes ownership of the factory and the parameters. The handler runs on Poco's threads, so
  // requests can overlap and state it shares with the test needs its own locking.
  server_ = std::make_unique<Poco::Net::HTTPServer>(new FnFactory(handler_), socket_,
                                                    new Poco::Net::HTTPServerParams);
  server_->start();
}

TestHttpServer::~TestHttpServer() {
  // true also ends connections still being served, instead of leaving them to finish.
  server_->stopAll(true);
}

SilentListener::SilentListener() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
  port_ = socket_.address().port();
  thread_ = std::thread([this] {
    while (!stop_) {
      // The 50 ms limit lets the loop look at stop_ again, so the destructor's join is short even
      // if nobody connects.
      if (socket_.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ)) {
        // Kept so that the connection stays open: a client sees it accepted but gets no answer.
        // Dropping the socket would close it.
        accepted_.push_back(socket_.acceptConnection());
      }
    }
  });
}

SilentListener::~SilentListener() {
  stop_ = true;
  thread_.join();
}

// The condition is tested before the clock, so it runs at least once, even with a limit of zero.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A missing folder gives "". Files are joined in the directory's own order, which is unspecified,
// so a test should not rely on the order of text from different files.
std::string LogFilesText(const std::filesystem::path& folder, std::string_view prefix) {
  std::string text;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return text;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    const std::string bytes = ReadFile(entry.path());
    // The first two bytes are the UTF-16 byte-order mark, which is not part of the text.
    if (bytes.size() >= 2) text += Utf16ToUtf8(std::string_view(bytes).substr(2));
  }
  return text;
}

// ": running (http port 8080, https port 8443)" gives 8080 and 8443. "http port " does not match
// inside "https port ", because of the s. A port not named is 0.
RunningPorts PortsOfRunningLine(const std::string& line) {
  RunningPorts ports;
  const auto number_after = [&](const std::string& label) {
    const std::size_t at = line.find(label);
    return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + label.size());
  };
  if (line.find(": running (") == std::string::npos) return ports;
  ports.http = number_after("http port ");
  ports.https = number_after("https port ");
  return ports;
}

// Hands out ports by a counter in a file, locked so that test programs running side by side get
// different ones. The port is not held: the probe socket closes before the return, so a connection
// to it is refused until something listens there.
int ClosedPort() {
  // Ports 20000-31999: below the ephemeral range (32768 up), above the usual services.
  constexpr int kFirst = 20000, kCount = 12000;
  const int fd = ::open("/tmp/px-test-ports", O_RDWR | O_CREAT, 0666);
  if (fd < 0) throw std::runtime_error("cannot open the port counter /tmp/px-test-ports");
  // Whoever made it lets every other user's tests count on with it, whatever their umask.
  (void)::fchmod(fd, 0666);
  ::flock(fd, LOCK_EX);
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  // A new, empty file starts from the process id.
  int next = n > 0 ? std::atoi(buf) : static_cast<int>(::getpid() % kCount);
  int port = 0;
  // ++next also runs after a hit, so the stored number is already past the port taken: 11999 gives
  // port 31999 and stores 0.
  for (int tries = 0; tries < kCount && port == 0; ++tries, ++next) {
    const int candidate = kFirst + (next % kCount);
    try {
      Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("0.0.0.0", candidate));
      port = candidate;
    } catch (const Poco::Exception&) {
      // taken by something else: try the next one
    }
  }
  const std::string text = std::to_string(next % kCount);
  // Emptied first, since a shorter number would leave old digits behind: 0 written over 11999
  // would read 01999. If the counter cannot be saved the port is given up, as the next caller
  // could get it too.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) port = 0;
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (port == 0) throw std::runtime_error("no free test port");
  return port;
}

// Returns "" when [::1] can be bound, otherwise the reason, fit for a skip message.
std::string Ipv6LoopbackMissing() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no IPv6 socket: ") + std::strerror(errno);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Saved before close, which may change errno.
  const int error = errno;
  ::close(fd);
  if (rc != 0) return std::string("cannot bind [::1]: ") + std::strerror(error);
  return {};
}

}  // namespace px::test
