// The Debian package as an administrator gets it: built by cpack from this build folder,
// unpacked into a scratch root, its unit and scripts read, and the packaged pxserver run.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "TestSupport.h"
#include "soap/OrvexPlexaWSClient.h"

namespace px::test {
namespace {

namespace fs = std::filesystem;

ProcessResult RunTool(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir = "") {
  ProcessOptions options;
  options.SearchPath = true;
  options.Dir = dir;
  return RunProcess(program, args, options);
}

bool OnPath(const std::string& program) {
  return RunTool("sh", {"-c", "command -v \"$0\" >/dev/null", program}).Status == 0;
}

TEST(DebianPackage, HoldsTheProgramsAndAUnitAndItsPxserverServes) {
  if (!OnPath("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed: no package to check";
  TempDir out;
  const ProcessResult built = RunTool(
      "cpack",
      {"-G", "DEB", "--config", PX_BUILD_DIR "/CPackConfig.cmake", "-B", out.Path().string()},
      PX_BUILD_DIR);
  ASSERT_EQ(built.Status, 0) << built.Output;
  fs::path deb;
  for (const auto& e : fs::directory_iterator(out.Path())) {
    if (e.path().extension() == ".deb") deb = e.path();
  }
  ASSERT_FALSE(deb.empty()) << built.Output;
  EXPECT_NE(deb.filename().string().find(std::string("_") + PX_VERSION + "_"), std::string::npos)
      << deb;

  // The control part: version, dependencies computed from the shared libraries, scripts.
  const ProcessResult info = RunTool("dpkg-deb", {"-I", deb.string()});
  ASSERT_EQ(info.Status, 0) << info.Output;
  EXPECT_TRUE(std::regex_search(info.Output, std::regex(R"(\n Version: )" PX_VERSION R"(\n)")))
      << info.Output;
  std::smatch depends;
  ASSERT_TRUE(std::regex_search(info.Output, depends, std::regex(R"(\n Depends: ([^\n]*))")))
      << info.Output;
  for (const char* lib : {"libc6", "libsqlite3", "libpoco", "openssl"}) {
    EXPECT_NE(depends[1].str().find(lib), std::string::npos) << depends[1];
  }
  const fs::path control = out.Path() / "control";
  ASSERT_EQ(RunTool("dpkg-deb", {"-e", deb.string(), control.string()}).Status, 0);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    ASSERT_TRUE(fs::exists(control / script)) << script;
    EXPECT_NE(fs::status(control / script).permissions() & fs::perms::owner_exec, fs::perms::none)
        << script;
    const ProcessResult syntax = RunTool("sh", {"-n", (control / script).string()});
    EXPECT_EQ(syntax.Status, 0) << script << ": " << syntax.Output;
  }

  // The files.
  const fs::path root = out.Path() / "root";
  const ProcessResult extracted = RunTool("dpkg-deb", {"-x", deb.string(), root.string()});
  ASSERT_EQ(extracted.Status, 0) << extracted.Output;
  const fs::path dir = root / "opt/pxbroker";
  for (const char* program : {"pxserver", "pxdesk", "pxclient", "px_sample_fs", "pxlog"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / program)) << program;
  }
  const fs::path unit = root / "lib/systemd/system/pxbroker.service";
  ASSERT_TRUE(fs::is_regular_file(unit));
  const std::string text = ReadFile(unit);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"((^|\n)User=pxbroker\n)"))) << text;
  EXPECT_TRUE(
      std::regex_search(text, std::regex(R"((^|\n)ExecStart=/opt/pxbroker/pxserver /svc\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"((^|\n)WantedBy=multi-user\.target\n)")))
      << text;

  // The packaged (stripped) pxserver runs as a service beside its own files.
  const int http = ClosedPort(), https = ClosedPort();
  std::ofstream(dir / "pxserver.ini")
      << "[PX_CONNECTION]\ndef_port=" << http << "\nSSL_port=" << https << "\n";
  ChildProcess server({(dir / "pxserver").string(), "/svc"});
  const std::string running = server.ReadLine(30000);
  ASSERT_NE(running.find("pxserver: running"), std::string::npos) << running;
  OrvexPlexaWSClient client("http://127.0.0.1:" + std::to_string(http) + "/soap/OrvexPlexaWS",
                            20000);
  const AnswerPtr list = client.GetStructuresList();
  ASSERT_TRUE(list);
  EXPECT_NE(DecodePayload(list->XMLDataPacket, list->Compression).find("PX_FEATURE_SERVERS_LIST"),
            std::string::npos);
  server.Stop();
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_TRUE(fs::exists(dir / "Orvex.pxdb"));
  EXPECT_TRUE(fs::is_directory(dir / "Logs"));
}

}  // namespace
}  // namespace px::test
