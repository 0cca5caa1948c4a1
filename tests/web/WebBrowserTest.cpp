// The pages of a real pxserver opened in headless chromium: they load, every link on the
// listing page answers 200, and a screenshot of each lands in the build folder.
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "WebTestSupport.h"
#include "util/Text.h"

namespace px::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";
// Counted for each run of the browser; Open makes two runs, so one page may take up to twice this
// long.
constexpr int kBrowserTimeoutMs = 30000;

struct BrowserRun {
  int Status = -1;  // -1: did not end by itself in time
  std::string Stdout;
};

// Each run gets a new profile folder, so no cache or lock of an earlier run plays a part. The
// folder is declared before the browser process and so is removed after that process has been
// stopped.
BrowserRun RunChromium(const std::vector<std::string>& args) {
  TempDir profile;
  std::vector<std::string> argv = {kChromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--log-level=3",
                                   "--user-data-dir=" + profile.Path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess browser(argv);
  BrowserRun run;
  // The output is read to its end before Stop, since stopping first could cut a DOM dump short.
  run.Stdout = browser.ReadAll(kBrowserTimeoutMs);
  browser.Stop();  // reaps it when it has ended, ends it when it has not
  run.Status = browser.Wait();
  return run;
}

// &amp; comes last in the list: "&amp;lt;" must become the text "&lt;", and undoing &amp; first
// would turn it into "<". The search goes on behind each replacement, so "&amp;amp;" gives "&amp;"
// and not "&".
std::string Unescape(std::string s) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
      s.replace(p, from.size(), to);
    }
  }
  return s;
}

// The addresses of all links in a rendered DOM, as a browser would follow them.
std::vector<std::string> LinksOf(const std::string& dom) {
  std::vector<std::string> links;
  const std::regex href("<a [^>]*href=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), href); it != std::sregex_iterator();
       ++it) {
    // The DOM dump is HTML again, with its attribute values escaped, so the captured text needs
    // unescaping before it is an address.
    const std::string link = Unescape((*it)[1].str());
    // The listing page's structures link is written "/?info " with a trailing blank; a browser
    // drops it, and so must the address compared or fetched here.
    links.emplace_back(TrimAny(link, kXmlSpace));
  }
  return links;
}

// Gives each test a pxserver of its own with a small registry. One address is a plain http one,
// the other a javascript: one that must not become a link, and the type name holds markup
// characters that must come out escaped.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the body can count on a started
    // server.
    if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh test)";
    // Without --home the executable's folder is the home, so running a copy from the temporary
    // folder puts the registry and the logs there and not beside the built program.
    exe_ = dir_.Path() / "pxserver";
    fs::copy_file(PX_SERVER_EXE, exe_);
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{exe_.string(), "--any-port", "/svc"});
    // The running line is awaited before the SQL below, which inserts into tables that the server
    // itself has to have made by then.
    const std::string line = server_->ReadLine(60000);
    ASSERT_NE(line.find("pxserver: running"), std::string::npos) << line;
    httpPort_ = PortsOfRunningLine(line).http;
    RunSql(dir_.Path() / "Orvex.pxdb",
           "INSERT INTO FS_TYPE VALUES ('{B1}', 'Warehouse <main>');"
           "INSERT INTO FS_ADRESS (GUID, URL, TYPE_GUID) VALUES "
           "('{FS-1}', 'http://127.0.0.1:9/soap/IStructuresInfo', '{B1}'),"
           "('{FS-2}', 'javascript:alert(1)', '{B1}');"
           "INSERT INTO FS_STRUCTURE VALUES ('{FS-1}', 'ORDERS'), ('{FS-1}', 'CUSTOMERS'),"
           "('{FS-2}', 'STOCK');");
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }

  // Renders the page to a screenshot in the build folder and returns its DOM.
  std::string Open(const std::string& url, const std::string& screenshotName) {
    const fs::path shot = fs::path(PX_SCREENSHOT_DIR) / screenshotName;
    // A picture left by an earlier run would otherwise satisfy the check below even when this run
    // wrote none.
    fs::remove(shot);
    const BrowserRun pic =
        RunChromium({"--screenshot=" + shot.string(), "--window-size=1200,900", url});
    EXPECT_EQ(pic.Status, 0) << "screenshot of " << url;
    EXPECT_TRUE(ReadFile(shot).starts_with("\x89PNG")) << shot;

    // The DOM comes from a second run of the browser, so the page is requested from the server
    // twice.
    const BrowserRun dom = RunChromium({"--dump-dom", url});
    EXPECT_EQ(dom.Status, 0) << "DOM of " << url;
    return dom.Stdout;
  }

  // Members are destroyed in reverse order: the server, declared last, is stopped before the
  // folder with its executable and database is removed.
  TempDir dir_;
  fs::path exe_;
  int httpPort_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(BrowserTest, ListingPageLoadsAndEveryLinkAnswers) {
  const std::string dom = Open(Base() + "/", "web_listing.png");
  EXPECT_NE(dom.find("pxserver - Orvex microserver info page"), std::string::npos) << dom;
  EXPECT_NE(dom.find("pxserver - PortTypes:"), std::string::npos);

  const std::vector<std::string> links = LinksOf(dom);
  // Two interfaces with a detail link and two WSDL links (RPC/encoded, document/literal)
  // each, the inspection and structures rows.
  EXPECT_EQ(links.size(), 8u);
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    const Poco::URI uri(link);
    // Get below connects to the local server whatever the link says, so a link to another host or
    // port has to stop the test here or it would pass unnoticed.
    ASSERT_EQ(uri.getHost(), "127.0.0.1");
    ASSERT_EQ(uri.getPort(), httpPort_);
    std::string target = uri.getPath().empty() ? "/" : uri.getPath();
    if (!uri.getRawQuery().empty()) target += "?" + uri.getRawQuery();
    const Reply r = Get(httpPort_, target);
    EXPECT_EQ(r.Status, 200);
    EXPECT_FALSE(r.Body.empty());
  }
}

TEST_F(BrowserTest, InformationPageLoads) {
  const std::string dom = Open(Base() + "/?info", "web_info.png");
  EXPECT_NE(dom.find("*** STRUCTURES ***"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td>CUSTOMERS</td>"), std::string::npos);
  EXPECT_NE(dom.find("<td>Warehouse &lt;main&gt;</td>"), std::string::npos);
  // ORDERS and CUSTOMERS belong to the same server, so its address is linked twice; STOCK, whose
  // address is the javascript: one, adds no link.
  EXPECT_EQ(LinksOf(dom), (std::vector<std::string>{"http://127.0.0.1:9/soap/IStructuresInfo",
                                                    "http://127.0.0.1:9/soap/IStructuresInfo"}));
  EXPECT_NE(dom.find("<td>javascript:alert(1)</td>"), std::string::npos);
}

}  // namespace
}  // namespace px::test
