// The real pxserver started without an argument: it opens its window (offscreen here, as
// the environment of the test says), serves SOAP, and SIGTERM closes it cleanly.
#include <Poco/Net/SSLManager.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "BrokerTestSupport.h"
#include "codec/Utf16.h"

namespace px::test {
namespace {

namespace fs = std::filesystem;

TEST(DesktopProgram, ServesFromItsWindowAndStopsCleanlyOnSigterm) {
  Poco::Net::initializeSSL();
  TempDir dir;
  const fs::path exe = dir.Path() / "pxserver";
  fs::copy_file(PX_SERVER_EXE, exe);
  // Certificates beside the program, where it looks by default: nothing to generate.
  CopyCertificates(dir.Path());
  ASSERT_STREQ(std::getenv("QT_QPA_PLATFORM"), "offscreen");
  // The window prints nothing: the ports the system picked are read from its log.
  ChildProcess program({exe.string(), "--any-port"});
  const auto log_text = [&] { return LogFilesText(dir.Path() / "Logs"); };
  int http = 0, https = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = log_text();
        std::smatch plain, secure;
        if (!std::regex_search(log, plain, std::regex("WSDL сервис, порт (\\d+)")) ||
            !std::regex_search(log, secure, std::regex("WSDL сервис \\(SSL\\), порт (\\d+)")))
          return false;
        http = std::stoi(plain[1]);
        https = std::stoi(secure[1]);
        return true;
      },
      std::chrono::seconds(30)))
      << "the window never logged its listeners\n"
      << log_text();
  EXPECT_GT(http, 0);
  EXPECT_GT(https, 0);
  OrvexPlexaWSClient client("http://127.0.0.1:" + std::to_string(http) + "/soap/OrvexPlexaWS",
                            5000);
  AnswerPtr list;
  const bool answered = WaitUntil(
      [&] {
        try {
          list = client.GetStructuresList();
        } catch (const std::exception&) {
          // not listening yet
        }
        return list != nullptr;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(answered) << "the window's listener never answered";
  EXPECT_NE(Decoded(list->XMLDataPacket, list->Compression).find("PX_FEATURE_SERVERS_LIST"),
            std::string::npos);

  program.Stop();  // SIGTERM; SIGKILL only if it has not ended within the grace time
  EXPECT_EQ(program.Wait(), 0);

  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(dir.Path() / "Logs")) logs.push_back(entry);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(std::regex_match(logs[0].filename().string(),
                               std::regex(R"(log_PX__\d\d\.\d\d\.\d{4}_\d\d-\d\d-\d\d\.01\.txt)")))
      << logs[0];
  const std::string raw = ReadFile(logs[0]);
  ASSERT_GE(raw.size(), 2u);
  const std::string log = Utf16ToUtf8(raw.substr(2));
  for (const std::string& line :
       {"[NOTE] Успешно запущен WSDL сервис, порт " + std::to_string(http),
        "[NOTE] Успешно запущен WSDL сервис (SSL), порт " + std::to_string(https),
        std::string("[NOTE] Сервисы PX успешно запущены"),
        std::string("[NOTE] Остановлены все WSDL сервисы")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST(DesktopProgram, WithoutADisplayItExitsAtOnceInsteadOfAborting) {
  TempDir dir;
  const fs::path exe = dir.Path() / "pxserver";
  fs::copy_file(PX_SERVER_EXE, exe);
  // The child inherits this process's environment: take the display away for its start.
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
    unsetenv(name);
  }
  int status = 0;
  {
    ChildProcess program({exe.string()});
    program.ReadAll();
    status = program.Wait();
  }
  for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
  EXPECT_EQ(status, 2);
  EXPECT_FALSE(fs::exists(dir.Path() / "Logs")) << "nothing was started";
  EXPECT_FALSE(fs::exists(dir.Path() / "pxserver.ini"));
}

}  // namespace
}  // namespace px::test
