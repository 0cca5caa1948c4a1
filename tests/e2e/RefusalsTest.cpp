// What the real programs say to a value they cannot use: one table of (program, settings or
// arguments, exit status, text on stderr). Each runs as a process of its own in a home folder
// of its own; a refused settings file is left exactly as the administrator wrote it.
#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport.h"

namespace px::test {
namespace {

namespace fs = std::filesystem;

// One row of the table. The pointers are not owned, so what they point to has to live until the
// last test has run. Ports and the home folder are known at run time only, which is why the texts
// carry placeholders.
struct Refusal {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores, as gtest demands.
  const char* name;
  const char* program;  // PX_SERVER_EXE, ...
  // A null pointer means that the program starts without a settings file, which is itself the case
  // under test for pxdesk.
  const char* ini;      // written to <home>/<program>.ini when not null
  // Placeholders are replaced here too, so "{home}/nowhere" reaches the program as a real path.
  std::vector<std::string> args;
  int status;
  // Expected on stderr, after {home}, {busy} (a port in use) and {free} are replaced.
  std::vector<std::string> says;
};

// gtest prints a parameter through this operator. Without it a failure would show the struct as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Refusal& r) {
  return out << r.name;
}

// Replaces each occurrence and goes on searching behind the inserted text, so a replacement that
// contains the searched text cannot loop. With to = "/tmp/x", "{home}/none: {home}" becomes
// "/tmp/x/none: /tmp/x". The searched text must not be empty, since an empty one is found again at
// each step.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, ExitWithTheCauseOnStderr) {
  const Refusal& c = GetParam();
  TempDir home;
  // A port some other program holds, on every address as the broker binds it.
  Poco::Net::ServerSocket busy(Poco::Net::SocketAddress("0.0.0.0", 0));
  // The system chose the port. The socket has to stay open until the program has ended, so busy
  // lives as long as the test body.
  const std::string busy_port = std::to_string(busy.address().port());
  // Nothing holds this port, so a case that uses {free} is not stopped by the address itself.
  const int free_port = ClosedPort();
  // The same function fills the settings, the arguments and the expected texts, so the path or
  // port a program is given is the one its message must name.
  auto fill = [&](std::string text) {
    text = Replace(Replace(text, "{home}", home.Path().string()), "{busy}", busy_port);
    return Replace(text, "{free}", std::to_string(free_port));
  };

  // The settings file is named after the program, so one line serves both kinds: ".../pxserver"
  // gives pxserver.ini and ".../pxdesk" gives pxdesk.ini.
  const std::string stem = fs::path(c.program).filename().string();
  const fs::path ini = home.Path() / (stem + ".ini");
  std::string written;
  if (c.ini) {
    written = fill(c.ini);
    // Written in binary mode so that the file holds exactly the bytes of written, which the
    // comparison at the end relies on. The temporary stream is closed before the program starts.
    std::ofstream(ini, std::ios::binary) << written;
  }

  // Only stderr is read ("2>&1 >/dev/null" in that order); a program that ran on instead of
  // refusing is ended by timeout and fails with 124.
  std::vector<std::string> args{"-c", "exec timeout -k 5 60 \"$0\" \"$@\" 2>&1 >/dev/null",
                                c.program};
  // sh takes the program as $0 and these as "$@". The quotes in the script keep an argument whole
  // even if the home path holds a space.
  for (const auto& a : c.args) args.push_back(fill(a));
  ProcessOptions options;
  options.SearchPath = true;
  // PX_HOME leads the program to the folder with the settings file. The offscreen platform lets
  // pxdesk start on a machine without a display, and the logs stay inside the home folder, which
  // goes away with the test.
  options.Env = {"PX_HOME=" + home.Path().string(), "QT_QPA_PLATFORM=offscreen",
                 "PX_LOG_DIR=" + (home.Path() / "Logs").string()};
  // exec replaces the shell with timeout, which passes on the program's own exit status, so
  // run.Status can be compared with the table directly.
  const ProcessResult run = RunProcess("sh", args, options);

  EXPECT_EQ(run.Status, c.status) << run.Output;
  // The texts are searched one by one as substrings, so a row can list several messages in
  // whatever order the program prints them.
  for (const std::string& text : c.says) {
    EXPECT_NE(run.Output.find(fill(text)), std::string::npos) << fill(text) << "\n" << run.Output;
  }
  // No library's source location, no bare "stoi".
  EXPECT_EQ(run.Output.find("/usr/include"), std::string::npos) << run.Output;
  EXPECT_EQ(run.Output.find(": stoi"), std::string::npos) << run.Output;
  // A refused value is never overwritten, and nothing else is written either; a good file
  // whose listener failed still gets the defaults of its missing keys.
  const bool refused_value = c.says.front().find(": expected ") != std::string::npos;
  // The comparison applies to rows whose first text contains ": expected ". A taken port, missing
  // certificates or a missing registry folder have none, because their settings are valid and the
  // file may gain default keys.
  if (c.ini && refused_value) {
    EXPECT_EQ(ReadFile(ini), written) << "a refused settings file is never rewritten";
  }
}

// pxserver's settings file: both listeners off, and the lines of the case.
std::string ServerIni(const std::string& lines) {
  // With both listeners off, no port or certificate can cause the failure, so the line under test
  // is what stops the server. The lines land in [PX_CONNECTION], the section opened last.
  return "[PX_CONNECTION]\ndef_port=-1\nSSL_port=-1\n" + lines;
}

const char* const kServer = PX_SERVER_EXE;
const char* const kClient = PX_CLIENT_EXE;
const char* const kSample = PX_SAMPLE_FS;
const char* const kDesk = PX_DESK_EXE;
const std::vector<std::string> kSvc{"/svc"};

// The settings files stay alive for the whole run: the table points into them.
const std::string kPort70000 = "[PX_CONNECTION]\ndef_port=70000\nSSL_port=-1\n";
const std::string kPortAbc = "[PX_CONNECTION]\ndef_port=abc\nSSL_port=-1\n";
const std::string kSslPort70000 = "[PX_CONNECTION]\ndef_port=-1\nSSL_port=70000\n";
const std::string kTimeoutAbc = ServerIni("receive_timeout(s)=abc\n");
const std::string kBogusCompression = ServerIni("compression=c_Bogus\n");
// full_log belongs to [PX], so that section has to come before the text of ServerIni, whose lines
// would put it under [PX_CONNECTION].
const std::string kFullLogYes = "[PX]\nfull_log=yes\n" + ServerIni("");
// An IPv4 prefix has at most 32 bits, so /40 cannot be a network.
const std::string kBadNetworks = ServerIni("admin_networks=10.0.0.0/40\n");
// Two bad values in one file: the row expects a message for both from a single run, so the reading
// must not stop at the first.
const std::string kTwoBad = ServerIni("max_threads=lots\nfs_keep_alive=2\n");
const std::string kPortTaken = "[PX_CONNECTION]\ndef_port={busy}\nSSL_port=-1\n";
// The HTTPS listener must be on here, as it is the one that needs certificates. The server first
// tries to make them, and that fails because the folder does not exist.
const std::string kNoCertificates =
    "[PX]\ncertificate_path={home}/missing\n[PX_CONNECTION]\ndef_port=-1\nSSL_port={free}\n";
// SQLite does not create folders, so a database path below a missing one cannot be opened.
const std::string kNoRegistryFolder = ServerIni("db_path={home}/none/reg.pxdb\n");
// pxdesk words its port rule differently from pxserver: 0 means off here, while the server takes 0
// for 7007. The two rows therefore expect different texts.
const std::string kDeskPort = "[PX_CONNECTION]\ndef_port=70000\n";
const std::string kDeskCompression = "[PX_CONNECTION]\nCompression=c_Bogus\n";

INSTANTIATE_TEST_SUITE_P(
    Programs, Refusals,
    ::testing::Values(
        Refusal{"ServerPortPastTheRange",
                kServer,
                kPort70000.c_str(),
                kSvc,
                1,
                {"pxserver: {home}/pxserver.ini: [PX_CONNECTION] def_port=70000: expected a port "
                 "number 1..65535, or 0 for 7007, or below 0 for off",
                 "the service did not start"}},
        Refusal{"ServerPortNotANumber",
                kServer,
                kPortAbc.c_str(),
                kSvc,
                1,
                {"[PX_CONNECTION] def_port=abc: expected a port number 1..65535"}},
        Refusal{"ServerHttpsPortPastTheRange",
                kServer,
                kSslPort70000.c_str(),
                kSvc,
                1,
                {"[PX_CONNECTION] SSL_port=70000: expected a port number 1..65535"}},
        Refusal{"ServerTimeoutNotANumber",
                kServer,
                kTimeoutAbc.c_str(),
                kSvc,
                1,
                {"[PX_CONNECTION] receive_timeout(s)=abc: expected a whole number 1..2147483"}},
        Refusal{"ServerUnknownCompression",
                kServer,
                kBogusCompression.c_str(),
                kSvc,
                1,
                {"[PX_CONNECTION] compression=c_Bogus: expected one of c_Base64, c_Base64_LZ or "
                 "c_Base64_ZLib"}},
        Refusal{"ServerFlagNotZeroOrOne",
                kServer,
                kFullLogYes.c_str(),
                kSvc,
                1,
                {"[PX] full_log=yes: expected 0 or 1"}},
        Refusal{"ServerUnreadableNetworks",
                kServer,
                kBadNetworks.c_str(),
                kSvc,
                1,
                {"[PX_CONNECTION] admin_networks=10.0.0.0/40: expected addresses or networks"}},
        Refusal{"ServerNamesEveryBadValue",
                kServer,
                kTwoBad.c_str(),
                kSvc,
                1,
                {"max_threads=lots: expected a whole number 1..10000, or below 1 for 256",
                 "fs_keep_alive=2: expected 0 or 1"}},
        Refusal{"ServerPortTaken",
                kServer,
                kPortTaken.c_str(),
                kSvc,
                1,
                {"pxserver: http listener: cannot listen on port {busy} (bind): Address already "
                 "in use"}},
        Refusal{"ServerCertificatesCannotBeMade",
                kServer,
                kNoCertificates.c_str(),
                kSvc,
                1,
                {"pxserver: https listener: no ca.cer, test.cer and test.key in {home}/missing/; "
                 "they could not be made: {home}/missing/: No such file or directory"}},
        Refusal{"ServerRegistryFolderMissing",
                kServer,
                kNoRegistryFolder.c_str(),
                kSvc,
                1,
                {"pxserver: registry {home}/none/reg.pxdb: cannot be opened (code 100): "
                 "{home}/none: No such file or directory"}},
        Refusal{"ServerHomeMissing",
                kServer,
                nullptr,
                {"/svc", "--home", "{home}/nowhere"},
                2,
                {"pxserver: --home {home}/nowhere: No such file or directory"}},
        Refusal{"ServerHomeWithoutValue",
                kServer,
                nullptr,
                {"/svc", "--home"},
                2,
                {"pxserver: --home needs a value"}},
        Refusal{"ServerHeadlessHasNoWindow",
                PX_SERVER_HEADLESS_EXE,
                nullptr,
                {},
                2,
                {"pxserver: this build has no window"}},
        Refusal{"ClientTimeoutNotANumber",
                kClient,
                nullptr,
                {"--timeout", "abc", "list"},
                2,
                {"pxclient: --timeout abc: expected milliseconds"}},
        Refusal{"ClientCaFileMissing",
                kClient,
                nullptr,
                {"--cacert", "{home}/none.cer", "list"},
                2,
                {"pxclient: --cacert {home}/none.cer: cannot be read: No such file or directory"}},
        Refusal{"ClientUrlPortPastTheRange",
                kClient,
                nullptr,
                {"--url", "http://127.0.0.1:70000", "list"},
                2,
                {"pxclient: --url http://127.0.0.1:70000: expected a port number 1..65535"}},
        Refusal{"ClientDataFileMissing",
                kClient,
                nullptr,
                {"request", "Orders", "--data-file", "{home}/none.xml"},
                2,
                {"pxclient: --data-file {home}/none.xml: cannot be read: No such file"}},
        Refusal{"SampleServerPortPastTheRange",
                kSample,
                nullptr,
                {"--port", "70000"},
                2,
                {"px_sample_fs: expected a port number 0..65535, not \"70000\""}},
        Refusal{"SampleServerWireModeOverTls",
                kSample,
                nullptr,
                {"--mode", "drip", "--cert", "{home}/c.pem", "--key", "{home}/k.pem"},
                2,
                {"px_sample_fs: mode drip serves plain HTTP only (no --cert)"}},
        Refusal{"SampleServerUnknownMode",
                kSample,
                nullptr,
                {"--mode", "trickle"},
                2,
                {"px_sample_fs: unknown mode trickle"}},
        Refusal{"DeskWithoutSettings",
                kDesk,
                nullptr,
                {},
                1,
                {"pxdesk: {home}/pxdesk.ini: no such settings file"}},
        Refusal{"DeskPortPastTheRange",
                kDesk,
                kDeskPort.c_str(),
                {},
                1,
                {"pxdesk: {home}/pxdesk.ini: [PX_CONNECTION] def_port=70000: expected a port "
                 "number 1..65535, or 0 or less for off"}},
        Refusal{"DeskUnknownCompression",
                kDesk,
                kDeskCompression.c_str(),
                {},
                1,
                {"[PX_CONNECTION] Compression=c_Bogus: expected one of c_Base64"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace px::test
