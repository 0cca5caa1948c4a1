// Helpers for the SOAP tests: child processes, temporary folders and small loopback servers.
#pragma once

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/Log.h"
#include "util/Subprocess.h"

namespace px::test {

// A program started with an argument vector (no shell), its stdout on a pipe. Going out of
// scope stops it (SIGTERM, then SIGKILL) so that no test leaves a process behind.
class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv);

  // The next line of stdout, waiting at most timeoutMs; "" at end or on time-out.
  std::string ReadLine(int timeoutMs = 15000);
  // The port from a first line "listening on <port>"; 0 when it did not come.
  int ReadListeningPort();
  // Everything left on stdout until the program ends; its exit status (-1 when killed).
  std::string ReadAll(int timeoutMs = 60000);
  int Wait();
  void Stop();
  // Sends sig to the program; false when it has ended.
  bool Signal(int sig) { return process_.Signal(sig); }

 private:
  BackgroundProcess process_;
  int out_;  // the program's stdout, owned by process_
  std::string buffer_;
};

// Asks condition again every few milliseconds until it holds or within has passed; whether
// it held. For state another thread or process changes without telling anyone.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds within = std::chrono::seconds(10));

// Runs a program to its end; returns its exit status.
int RunProgram(const std::vector<std::string>& argv);

// A unique folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  // The path of name inside the folder, as text.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A log of a test's own, in a folder of its own: hand it to what writes, read what it wrote.
class TestLog {
 public:
  explicit TestLog(const std::string& prefix = "test");
  operator Log&() { return log_; }  // NOLINT: stands for the log wherever one is asked for
  Log& Get() { return log_; }
  // Everything written so far (UTF-8), the byte-order mark dropped.
  std::string Text();
  const TempDir& Folder() const { return dir_; }

 private:
  TempDir dir_;
  Log log_;
};

std::string ReadFile(const std::filesystem::path& path);
// The log files in folder whose names begin with prefix, each decoded from UTF-16LE (its
// byte-order mark dropped), one after the other; "" when the folder does not exist.
std::string LogFilesText(const std::filesystem::path& folder, std::string_view prefix = "");

// A Poco HTTP server on 127.0.0.1 at a free port, answering with a function.
class TestHttpServer {
 public:
  using Handler =
      std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;
  explicit TestHttpServer(Handler handler);
  ~TestHttpServer();
  int Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  Handler handler_;
  Poco::Net::ServerSocket socket_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
  int port_ = 0;
};

// Accepts connections on 127.0.0.1 and never says a word.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int Port() const { return port_; }

 private:
  Poco::Net::ServerSocket socket_;
  std::vector<Poco::Net::StreamSocket> accepted_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int port_ = 0;
};

// The ports a server program started with --any-port got, from its first line of output
// ("pxserver: running (http port N, https port M); ..."); 0 for a listener that is off or a
// line that is not such a line.
struct RunningPorts {
  int http = 0;
  int https = 0;
};
RunningPorts PortsOfRunningLine(const std::string& line);

// A port for a program that takes its port from a setting (where 0 means "the default", not
// "any"): one that nothing listens on, handed out once across every test process of this
// machine (a counter under a file lock) and below the kernel's range for port-0 binds, so
// neither another test nor an ephemeral socket can take it between the pick and the bind.
// Where our own listener is bound directly, tests pass port 0 and read the port back.
int ClosedPort();

// Why this machine cannot listen on IPv6 loopback (::1), with the system's reason; "" when
// it can. IPv6 tests skip with it, so that a machine without IPv6 reports them as not run.
std::string Ipv6LoopbackMissing();

}  // namespace px::test
