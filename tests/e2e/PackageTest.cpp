// The Debian packages as an administrator gets them: built by cpack from this build folder,
// checked with lintian and systemd-analyze, unpacked into a scratch root, and the packaged
// pxserver run as its unit runs it. (Installing and purging on the machine itself is
// scripts/package-check.sh.)
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "TestSupport.h"
#include "soap/OrvexPlexaWSClient.h"
#include "util/Text.h"

namespace px::test {
namespace {

namespace fs = std::filesystem;

// Finds the program through PATH. An empty dir is passed on as it is; cpack is the one call that
// names a folder.
ProcessResult RunTool(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir = "") {
  ProcessOptions options;
  options.SearchPath = true;
  options.Dir = dir;
  return RunProcess(program, args, options);
}

// The first argument after the script becomes $0, so the program's name reaches the shell as data
// and is not spliced into the command text.
bool OnPath(const std::string& program) {
  return RunTool("sh", {"-c", "command -v \"$0\" >/dev/null", program}).Status == 0;
}

// Reads one field from the output of "dpkg-deb -I", which indents control fields by one space. The
// leading newline and space pin the name to the start of a line, so "Depends" does not match
// "Pre-Depends". A missing field gives an empty string. The name goes into the pattern unescaped.
std::string Field(const std::string& info, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(info, m, std::regex("\n " + name + ": ([^\n]*)"))) return "";
  return m[1];
}

// Both packages, built once for every test here.
class DebianPackages : public ::testing::Test {
 protected:
  // Runs once before the first test. It asserts nothing itself: without dpkg-deb it leaves out
  // null, and after a failed build the paths stay empty. SetUp turns both cases into a skip or a
  // failure for the test at hand.
  static void SetUpTestSuite() {
    if (!OnPath("dpkg-deb")) return;
    out = new TempDir;
    const ProcessResult built = RunTool(
        "cpack",
        {"-G", "DEB", "--config", PX_BUILD_DIR "/CPackConfig.cmake", "-B", out->Path().string()},
        PX_BUILD_DIR);
    // Kept so that SetUp can show why a package is missing.
    cpack_output = built.Output;
    for (const auto& e : fs::directory_iterator(out->Path())) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() != ".deb") continue;
      // The underscore after the package name keeps the two apart:
      // "pxbroker-desktop_1.0_amd64.deb" does not start with "pxbroker_".
      if (name.rfind("pxbroker-desktop_", 0) == 0)
        desktop = e.path();
      else if (name.rfind("pxbroker_", 0) == 0)
        broker = e.path();
    }
  }
  // Destroying the TempDir ends the life of the packages and of the trees Extract unpacked beside
  // them, so no test may keep a path beyond the suite.
  static void TearDownTestSuite() {
    delete out;
    out = nullptr;
  }
  // Runs before each test. A skip or a failed assertion here keeps the test body from running, so
  // the bodies can rely on out, broker and desktop being set.
  void SetUp() override {
    if (!OnPath("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed: no package to check";
    ASSERT_FALSE(broker.empty()) << cpack_output;
    ASSERT_FALSE(desktop.empty()) << cpack_output;
  }
  // Unpacks on first use and then reuses the folder. Three tests share "broker", and whichever
  // runs first does the work, so each can also run alone. One name must stand for one package,
  // because an existing folder is returned without a look at deb.
  static fs::path Extract(const fs::path& deb, const std::string& where) {
    const fs::path root = out->Path() / where;
    if (!fs::exists(root)) {
      const ProcessResult x = RunTool("dpkg-deb", {"-x", deb.string(), root.string()});
      EXPECT_EQ(x.Status, 0) << x.Output;
    }
    return root;
  }

  // Static because the suite's setup is static and gtest makes a new fixture object for each test.
  // A pointer lets TearDownTestSuite decide when the folder goes.
  static inline TempDir* out = nullptr;
  static inline std::string cpack_output;
  static inline fs::path broker, desktop;
};

TEST_F(DebianPackages, ControlFieldsAndScripts) {
  // Debian file names have the form name_version_architecture, so the version is looked for
  // between underscores.
  EXPECT_NE(broker.filename().string().find(std::string("_") + PX_VERSION + "_"), std::string::npos)
      << broker;
  const ProcessResult info = RunTool("dpkg-deb", {"-I", broker.string()});
  ASSERT_EQ(info.Status, 0) << info.Output;
  EXPECT_EQ(Field(info.Output, "Version"), PX_VERSION);
  const std::string depends = Field(info.Output, "Depends");
  // Substrings are enough here: "libpoco" matches the library packages whatever suffix follows.
  for (const char* lib : {"libc6", "libsqlite3", "libpoco", "openssl"}) {
    EXPECT_NE(depends.find(lib), std::string::npos) << depends;
  }
  // The headless broker pulls no part of the desktop stack.
  for (const char* gui : {"qt6", "libgl", "libx11", "libegl", "libxkb"}) {
    EXPECT_EQ(ToLowerAscii(depends).find(gui), std::string::npos) << gui << " in " << depends;
  }
  const std::string maintainer = Field(info.Output, "Maintainer");
  EXPECT_EQ(maintainer.find("root@"), std::string::npos) << maintainer;
  EXPECT_EQ(maintainer.find("localhost"), std::string::npos) << maintainer;

  const ProcessResult desktop_info = RunTool("dpkg-deb", {"-I", desktop.string()});
  ASSERT_EQ(desktop_info.Status, 0) << desktop_info.Output;
  EXPECT_NE(Field(desktop_info.Output, "Depends").find("libqt6widgets6"), std::string::npos)
      << desktop_info.Output;

  // Receives the maintainer scripts and the conffiles list. The name must differ from the folders
  // given to Extract, which share the same parent.
  const fs::path control = out->Path() / "control";
  ASSERT_EQ(RunTool("dpkg-deb", {"-e", broker.string(), control.string()}).Status, 0);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    ASSERT_TRUE(fs::exists(control / script)) << script;
    // dpkg executes these scripts directly, so the execute bit matters. "sh -n" below parses a
    // script without running it, so nothing changes on this machine.
    EXPECT_NE(fs::status(control / script).permissions() & fs::perms::owner_exec, fs::perms::none)
        << script;
    const ProcessResult syntax = RunTool("sh", {"-n", (control / script).string()});
    EXPECT_EQ(syntax.Status, 0) << script << ": " << syntax.Output;
  }
  // The settings are a conffile: dpkg keeps an administrator's changes.
  EXPECT_EQ(ReadFile(control / "conffiles"), "/etc/pxbroker/pxserver.ini\n");
}

TEST_F(DebianPackages, FilesLieWhereDebianExpectsThem) {
  const fs::path root = Extract(broker, "broker");
  EXPECT_TRUE(fs::is_regular_file(root / "usr/sbin/pxserver"));
  for (const char* tool : {"pxclient", "pxlog", "px_sample_fs"}) {
    EXPECT_TRUE(fs::is_regular_file(root / "usr/bin" / tool)) << tool;
  }
  EXPECT_TRUE(fs::is_regular_file(root / "etc/pxbroker/pxserver.ini"));
  EXPECT_TRUE(fs::is_regular_file(root / "usr/share/doc/pxbroker/copyright"));
  EXPECT_TRUE(fs::is_regular_file(root / "usr/share/doc/pxbroker/changelog.gz"));
  EXPECT_FALSE(fs::exists(root / "opt"));

  const fs::path desk = Extract(desktop, "desktop");
  EXPECT_TRUE(fs::is_regular_file(desk / "usr/bin/pxserver-desktop"));
  EXPECT_TRUE(fs::is_regular_file(desk / "usr/bin/pxdesk"));
  EXPECT_TRUE(fs::is_regular_file(desk / "usr/share/doc/pxbroker-desktop/copyright"));

  const std::string unit = ReadFile(root / "lib/systemd/system/pxbroker.service");
  for (const char* line : {"User=pxbroker", "ProtectSystem=strict",
                           "ReadWritePaths=/var/lib/pxbroker /var/log/pxbroker",
                           "CapabilityBoundingSet=", "ExecReload=/bin/kill -HUP $MAINPID",
                           "Environment=PX_LOG_DIR=/var/log/pxbroker",
                           "ExecStart=/usr/sbin/pxserver /svc --home /var/lib/pxbroker --config "
                           "/etc/pxbroker/pxserver.ini",
                           "WantedBy=multi-user.target"}) {
    // Matches the whole line, from line start to newline, so "CapabilityBoundingSet=" passes with
    // an empty value and not with a list after it. The inner replace escapes "$" and ".", turning
    // $MAINPID into \$MAINPID. A new entry with other regex characters, such as "+" or "(", needs
    // them added to the class.
    EXPECT_TRUE(std::regex_search(
        unit, std::regex(std::string("(^|\n)") +
                         std::regex_replace(line, std::regex(R"([$.])"), R"(\$&)") + "\n")))
        << line << "\n"
        << unit;
  }
}

TEST_F(DebianPackages, LintianFindsNoError) {
  if (!OnPath("lintian")) GTEST_SKIP() << "lintian is not installed";
  const ProcessResult lint = RunTool("lintian", {"--fail-on", "error", "--tag-display-limit", "0",
                                                 broker.string(), desktop.string()});
  EXPECT_EQ(lint.Status, 0) << lint.Output;
  // An error line may follow a newline or open the output, and this check and the next cover one
  // case each.
  EXPECT_EQ(lint.Output.find("\nE: "), std::string::npos) << lint.Output;
  EXPECT_NE(lint.Output.rfind("E: ", 0), 0u) << lint.Output;
}

TEST_F(DebianPackages, TheUnitIsRatedFourOrBetter) {
  if (!OnPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  const fs::path root = Extract(broker, "broker");
  // Offline mode rates the unit file itself, so the service need not be installed. The scale runs
  // from 0 to 10, and lower means less exposed.
  const ProcessResult rated = RunTool(
      "systemd-analyze",
      {"security", "--offline=true", (root / "lib/systemd/system/pxbroker.service").string()});
  std::smatch m;
  // m points into rated.Output, so that string has to outlive the use of m[1] below.
  ASSERT_TRUE(std::regex_search(
      rated.Output, m, std::regex(R"(Overall exposure level for pxbroker\.service: ([0-9.]+))")))
      << rated.Output;
  EXPECT_LE(std::stod(m[1]), 4.0) << rated.Output;
}

// The packaged (stripped, headless) pxserver run as the unit runs it: a read-only settings
// file, its own state and log folders.
TEST_F(DebianPackages, ThePackagedBrokerServesFromItsFolders) {
  const fs::path root = Extract(broker, "broker");
  // Three separate folders, so a file that lands in the wrong one is noticed by the checks at the
  // end.
  TempDir state, logs, etc;
  const int http = ClosedPort(), https = ClosedPort();
  const fs::path config = etc.Path() / "pxserver.ini";
  std::ofstream(config) << ReadFile(root / "etc/pxbroker/pxserver.ini")
                        << "[PX_CONNECTION]\ndef_port=" << http << "\nSSL_port=" << https << "\n";
  // Mode bits do not stop root from writing, so the text is also kept here and compared after the
  // run.
  fs::permissions(config, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string config_text = ReadFile(config);

  // env sets the variable for this child alone and then replaces itself with pxserver, so the
  // child process is the server itself.
  ChildProcess server({"/usr/bin/env", "PX_LOG_DIR=" + logs.Path().string(),
                       (root / "usr/sbin/pxserver").string(), "/svc", "--home",
                       state.Path().string(), "--config", config.string()});
  const std::string running = server.ReadLine(30000);
  ASSERT_NE(running.find("pxserver: running (http port " + std::to_string(http)), std::string::npos)
      << running;
  OrvexPlexaWSClient client("http://127.0.0.1:" + std::to_string(http) + "/soap/OrvexPlexaWS",
                            20000);
  const AnswerPtr list = client.GetStructuresList();
  ASSERT_TRUE(list);
  EXPECT_NE(DecodePayload(list->XMLDataPacket, list->Compression).find("PX_FEATURE_SERVERS_LIST"),
            std::string::npos);
  // The files are examined after the server has exited, so whatever it writes while stopping is
  // included. Status 0 is part of the test: a stop must be an orderly end.
  server.Stop();
  EXPECT_EQ(server.Wait(), 0);

  EXPECT_EQ(ReadFile(config), config_text) << "the conffile is never written";
  EXPECT_TRUE(fs::exists(state.Path() / "Orvex.pxdb"));
  EXPECT_TRUE(fs::exists(state.Path() / "ca.cer"));
  // The generated i_guid lands in the state folder's own pxserver.ini, which is how the settings
  // given with --config can stay untouched.
  EXPECT_NE(ReadFile(state.Path() / "pxserver.ini").find("i_guid="), std::string::npos);
  EXPECT_FALSE(fs::exists(state.Path() / "Logs"));
  bool logged = false;
  for (const auto& e : fs::directory_iterator(logs.Path()))
    logged = logged || e.path().filename().string().rfind("Log_PX_Service_", 0) == 0;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace px::test
