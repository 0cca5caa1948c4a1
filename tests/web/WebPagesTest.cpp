// The web front's routing and pages, over real HTTP and HTTPS on loopback against a broker
// started in this process.
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <map>
#include <pugixml.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "WebTestSupport.h"
#include "host/BrokerHost.h"
#include "net/HttpListener.h"
#include "web/ServerWebFront.h"
#include "web/WebRouter.h"

namespace px::test {
namespace {

// The search resumes behind the inserted text, so a replacement that itself contains from is not
// replaced again. from must not be empty: an empty string is found at every position and the loop
// would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) {
    text.replace(p, from.size(), to);
  }
  return text;
}

// Counts overlapping finds too, because the search moves on by one character: "aa" occurs twice in
// "aaa". The row markers counted in this file cannot overlap themselves.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------
// Expected texts, written out by hand from the page rules.

const std::string kInfoHead =
    "<html> <head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"> "
    "<title>PX INFO PAGE</title></head>\r\n"
    "<body>\r\n"
    "<h2 align=\"center\" style=\"color:#79a0c1\"> *** STRUCTURES *** </h2>"
    "<table border=\"2\" cellpadding=\"0\" cellspacing=\"0\" bordercolor=\"#6a9ddc\" "
    "width=\"100%\">\r\n"
    "<tr>\r\n<th>STRUCTURE_NAME</th>\r\n<th>FS_GUID</th>\r\n<th>FS_TYPE_GUID</th>\r\n"
    "<th>FS_TYPE_NAME</th>\r\n<th>URL</th>\r\n</tr>\r\n";
// An information page is the head, one table row for each joined structure, and this tail; with no
// rows the tail follows the head directly.
const std::string kInfoTail = "</table>\r\n</body></html>";

// The style sheet is compared byte for byte, line ends included. Its braces do not clash with the
// {B} and {LOGO} marks that Page fills in, as neither mark occurs in it.
const std::string kListingHead =
    "<html><head><META name=\"serviceInspection\" content=\"inspection.wsil\"><title>test_web"
    "</title><style type=\"text/css\"><!--\r\n"
    "body {font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 9pt; margin-left: 0px; "
    "margin-top: 0px; margin-right: 0px;}\r\n"
    "h1 {color: #333333; font-size: 18pt; font-style: normal; font-weight: bold;}\r\n"
    "h2 {color: #333333; font-size: 14pt; font-style: normal; font-weight: bold;}\r\n"
    "h3 {color: #333333; font-size: 12pt; font-style: normal; font-weight: bold;}\r\n"
    ".h1Style {color: #333333; font-size: 18pt; font-style: normal; font-weight: bold;}\r\n"
    ".TblRow {color: #333333; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: "
    "10pt; font-weight: normal;}\r\n"
    ".TblRow1 {color: #333333; background-color: #f5f5dc; font-family: Verdana, Arial, "
    "Helvetica, sans-serif; font-size: 9pt; font-weight: normal;}\r\n"
    ".TblRow0 {color: #333333; background-color: #6a9ddc; font-family: Verdana, Arial, "
    "Helvetica, sans-serif; font-size: 9pt; font-weight: normal;}\r\n"
    ".TblHdr {color: #CCCC99; background-color: #333333; font-family: Verdana, Arial, Helvetica, "
    "sans-serif; font-size: 10pt; font-weight: bold; text-align: center;}\r\n"
    ".IntfName {color: #660000; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: "
    "10pt; font-weight: bold;}\r\n"
    ".MethName {color: #333333; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: "
    "8pt; font-weight: bold; text-decoration: none;}\r\n"
    ".ParmName {color: #333333; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: "
    "8pt; text-decoration: none;}\r\n"
    ".Namespace {color: #333333; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: "
    "9pt; font-style: italic;}\r\n"
    ".WSDL {color: #990000; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 8pt; "
    "font-weight: bold;}\r\n"
    ".MainBkgnd {background-color : #6a9ddc;}\r\n"
    ".Info {font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 12pt; font-weight: "
    "bold;}\r\n"
    ".NavBar {color: #660000; background-color: #f5f5dc; font-family: Verdana, Arial, Helvetica, "
    "sans-serif; font-size: 8pt; font-weight: bold;text-decoration: none;}\r\n"
    ".Off {color: #A0A0A0;}\r\n"
    ".Tip {color: #666666; font-family : Verdana, Arial, Helvetica, sans-serif; font-weight : "
    "normal; font-size : 9pt;}\r\n"
    "--></style>\r\n"
    "</head><body>\r\n";

// {LOGO} is the logo cell's content.
const std::string kBanner =
    "<table class=\"MainBkgnd\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">"
    "<tr><td width=\"1\" align=\"center\">{LOGO}</td><td class=\"h1Style\" align=\"center\">"
    "test_web - Orvex microserver info page</td></tr></table>\r\n";

// Has to stand before the two sections below, which append it while they are being initialised:
// constants of one source file are built in the order they are written. The blank after "?info"
// inside the link is part of the expected text.
const std::string kStructuresRow =
    " <tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">"
    "STRUCTURES:&nbsp;&nbsp;<span class=\"Tip\"> Link to PX structures list <a "
    "href=\"{B}/?info \">here</a></span></td></tr>";

// {B} is the base address.
const std::string kListingSection =
    "<br><table width=\"100%\" border=0 cellpadding=1 cellspacing=0>\r\n"
    "<tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">\r\n"
    "test_web - PortTypes:</td></tr>\r\n<tr><td>&nbsp;</td><td>&nbsp;</td></tr>\r\n"
    "<tr><td width=\"1%\">&nbsp;</td><td width=\"99%\"><ul><li>\r\n"
    "<a class=\"IntfName\" href=\"{B}?intf=OrvexPlexaWS\">OrvexPlexaWS</a>\r\n"
    "<span class=\"WSDL\">[</span><a class=\"WSDL\" href=\"{B}/wsdl/OrvexPlexaWS\">WSDL</a>"
    "<span class=\"WSDL\">]</span>\r\n"
    "<span class=\"WSDL\">[</span><a class=\"WSDL\" href=\"{B}/wsdl/OrvexPlexaWS/literal\">"
    "document/literal</a><span class=\"WSDL\">]</span>\r\n"
    "<ul><li><span class=\"MethName\">SetFSAvailableStructures</span></li></ul>"
    "<ul><li><span class=\"MethName\">RemoveFS</span></li></ul>"
    "<ul><li><span class=\"MethName\">GetStructuresList</span></li></ul>"
    "<ul><li><span class=\"MethName\">SetClientRequest</span></li></ul>"
    "<ul><li><span class=\"MethName\">GetCertificate</span></li></ul>"
    "</li></ul></td></tr>"
    "<tr><td width=\"1%\">&nbsp;</td><td width=\"99%\"><ul><li>\r\n"
    "<a class=\"IntfName\" href=\"{B}?intf=IWSDLPublish\">IWSDLPublish</a>\r\n"
    "<span class=\"WSDL\">[</span><a class=\"WSDL\" href=\"{B}/wsdl/IWSDLPublish\">WSDL</a>"
    "<span class=\"WSDL\">]</span>\r\n"
    "<span class=\"WSDL\">[</span><a class=\"WSDL\" href=\"{B}/wsdl/IWSDLPublish/literal\">"
    "document/literal</a><span class=\"WSDL\">]</span>\r\n"
    "<ul><li><span class=\"MethName\">GetPortTypeList</span></li></ul>"
    "<ul><li><span class=\"MethName\">GetWSDLForPortType</span></li></ul>"
    "<ul><li><span class=\"MethName\">GetTypeSystemsList</span></li></ul>"
    "<ul><li><span class=\"MethName\">GetXSDForTypeSystem</span></li></ul>"
    "</li></ul></td></tr>"
    "<tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">\r\n"
    "WSIL:&nbsp;&nbsp;<span class=\"Tip\">Link to WS-Inspection document of Services <a "
    "href=\"{B}/inspection.wsil\">here</a></span></td></tr>\r\n"
    "<tr><td>&nbsp;</td><td>&nbsp;</td></tr>\r\n" +
    kStructuresRow + "</table>";

// The parameter list follows one pattern: an empty MethName span before the first parameter, a
// span with ", " before a further one, as in GetCertificate, and no such span for
// GetStructuresList, which takes none.
const std::string kDetailSection =
    "<br><table width=\"100%\" border=0 cellpadding=1 cellspacing=0>\r\n"
    "<tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">\r\n"
    "<a href=\"{B}\">test_web</a>&nbsp;&gt;&nbsp;<span class=\"Off\">OrvexPlexaWS</span>"
    "</td></tr>\r\n<tr><td>&nbsp;</td><td>&nbsp;</td></tr>\r\n"
    "<tr><td width=\"1%\">&nbsp;</td><td width=\"99%\"><ul><li>\r\n"
    "<span class=\"IntfName\">OrvexPlexaWS</span>\r\n"
    "<span class=\"WSDL\">[</span><a class=\"WSDL\" href=\"{B}/wsdl/OrvexPlexaWS\">WSDL</a>"
    "<span class=\"WSDL\">]</span>\r\n"
    "<span class=\"WSDL\">[</span><a class=\"WSDL\" href=\"{B}/wsdl/OrvexPlexaWS/literal\">"
    "document/literal</a><span class=\"WSDL\">]</span>\r\n"
    "&nbsp;<span class=\"Namespace\">(urn:PlexaServicesIntf-OrvexPlexaWS)</span>\r\n"
    "<table>\r\n"
    "<tr><td width=\"10%\" class=\"MethName\">&nbsp;</td><td class=\"ParmName\">TServerAnswer "
    "</td><td><span class=\"MethName\">SetFSAvailableStructures(</span><span "
    "class=\"MethName\"></span><span class=\"ParmName\">TFeatureServer</span><span "
    "class=\"MethName\">&nbsp;Value</span><span class=\"MethName\">)</span></td></tr>\r\n"
    "<tr><td width=\"10%\" class=\"MethName\">&nbsp;</td><td class=\"ParmName\">TServerAnswer "
    "</td><td><span class=\"MethName\">RemoveFS(</span><span class=\"MethName\"></span><span "
    "class=\"ParmName\">string</span><span class=\"MethName\">&nbsp;FSInstanceGUID</span><span "
    "class=\"MethName\">)</span></td></tr>\r\n"
    "<tr><td width=\"10%\" class=\"MethName\">&nbsp;</td><td class=\"ParmName\">TServerAnswer "
    "</td><td><span class=\"MethName\">GetStructuresList(</span><span "
    "class=\"MethName\">)</span></td></tr>\r\n"
    "<tr><td width=\"10%\" class=\"MethName\">&nbsp;</td><td class=\"ParmName\">TServerAnswer "
    "</td><td><span class=\"MethName\">SetClientRequest(</span><span class=\"MethName\"></span>"
    "<span class=\"ParmName\">TClientRequest</span><span class=\"MethName\">&nbsp;Value</span>"
    "<span class=\"MethName\">)</span></td></tr>\r\n"
    "<tr><td width=\"10%\" class=\"MethName\">&nbsp;</td><td class=\"ParmName\">int </td><td>"
    "<span class=\"MethName\">GetCertificate(</span><span class=\"MethName\"></span><span "
    "class=\"ParmName\">string</span><span class=\"MethName\">&nbsp;RootCert</span><span "
    "class=\"MethName\">, </span><span class=\"ParmName\">string</span><span "
    "class=\"MethName\">&nbsp;CertFile</span><span class=\"MethName\">)</span></td></tr>\r\n"
    "</table>\r\n"
    "</li></ul></td></tr>" +
    kStructuresRow + "</table>";

// Builds a whole expected page from the shared head, the banner and one section. The logo goes
// into the banner first; the base address is then filled in over the complete text, since the
// marks for it are spread through the section. A section may also be longer than a constant, as
// when the types table is appended to it.
std::string Page(const std::string& section, const std::string& base, const std::string& logo) {
  return ReplaceAll(kListingHead + ReplaceAll(kBanner, "{LOGO}", logo) + section + "</body></html>",
                    "{B}", base);
}

// A call without arguments, so the method element is empty. The routing cases also post it to
// paths that are not SOAP paths, where it is just a body that does not read "info".
const std::string kEnvelope =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
    "<NS1:GetStructuresList xmlns:NS1=\"urn:PlexaServicesIntf-OrvexPlexaWS\"/>"
    "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// ---------------------------------------------------------------------------------------
// Routing

enum class Answer { Info, Listing, Soap, WsdlDocument, WsdlListing, Inspection };

// One request and the kind of answer it must get. Name shows up in the failure trace, as several
// cases share a target and differ in the body alone.
struct RouteCase {
  const char* Name;
  std::string Method;
  std::string Target;
  std::string Body;
  Answer Expected;
};

// Every kind of answer has status 200, so the status alone cannot tell a wrong route. The content
// type and a text typical of the page decide: the information page, for one, names a charset and
// the listing does not.
void ExpectAnswer(const RouteCase& c, const Reply& r) {
  switch (c.Expected) {
    case Answer::Info:
      EXPECT_EQ(r.Status, 200);
      EXPECT_EQ(r.ContentType, "text/html; charset=utf-8");
      // The head is enough to recognise the page; its rows are compared in full by the InfoPage
      // tests.
      EXPECT_TRUE(r.Body.starts_with(kInfoHead)) << r.Body.substr(0, 200);
      break;
    case Answer::Listing:
      EXPECT_EQ(r.Status, 200);
      EXPECT_EQ(r.ContentType, "text/html");
      EXPECT_TRUE(r.Body.starts_with(kListingHead)) << r.Body.substr(0, 200);
      EXPECT_NE(r.Body.find("test_web - Orvex microserver info page"), std::string::npos);
      break;
    case Answer::Soap:
      EXPECT_EQ(r.Status, 200);
      EXPECT_NE(r.ContentType.find("text/xml"), std::string::npos);
      EXPECT_NE(r.Body.find("GetStructuresListResponse"), std::string::npos) << r.Body;
      break;
    case Answer::WsdlDocument:
      EXPECT_EQ(r.Status, 200);
      EXPECT_NE(r.ContentType.find("text/xml"), std::string::npos);
      EXPECT_NE(r.Body.find("<portType name=\"OrvexPlexaWS\">"), std::string::npos);
      break;
    case Answer::WsdlListing:
      EXPECT_EQ(r.Status, 200);
      EXPECT_EQ(r.ContentType, "text/html");
      // This page has the same content type as the service listing, so its heading is what tells
      // the two apart.
      EXPECT_NE(r.Body.find("test_web - WSDL documents"), std::string::npos);
      break;
    case Answer::Inspection:
      EXPECT_EQ(r.Status, 200);
      EXPECT_EQ(r.ContentType, "text/xml");
      EXPECT_NE(r.Body.find("<inspection "), std::string::npos);
      break;
  }
}

// Sends the same table of requests to the HTTP and the HTTPS port of one broker, as both must
// route alike.
TEST(WebRouting, EveryPathOnBothPortsGoesWhereItBelongs) {
  TestBroker broker(/*withHttps=*/true);
  // Sized for the limit of 100 bytes: "info" and 96 blanks fill it exactly, so "tail" is not
  // looked at and the body reads "info". With one blank fewer the "t" is byte 100, the trimmed
  // text is no longer "info", and the listing is the answer.
  const std::string blanks96(96, ' ');
  // The table fixes an order of precedence. A /soap or /wsdl path wins over an info query, while
  // an info query wins over /inspection.wsil and other paths. On a POST to the root the body
  // decides, so an envelope sent to "/?info" gets the listing. Path names match in any letter
  // case, but the word info just in lower case.
  const std::vector<RouteCase> cases = {
      {"root", "GET", "/", "", Answer::Listing},
      {"query info", "GET", "/?info", "", Answer::Info},
      {"capital Info", "GET", "/?Info", "", Answer::Listing},
      {"upper INFO", "GET", "/?INFO", "", Answer::Listing},
      {"info=1", "GET", "/?info=1", "", Answer::Listing},
      {"other path with info", "GET", "/any/page.html?info", "", Answer::Info},
      {"other path", "GET", "/any/page.html", "", Answer::Listing},
      {"wsil with info", "GET", "/inspection.wsil?info", "", Answer::Info},
      {"body info", "POST", "/", "info", Answer::Info},
      {"body info in blanks", "POST", "/", " \r\n\tinfo \r\n", Answer::Info},
      {"body Info", "POST", "/", "Info", Answer::Listing},
      {"envelope beats query", "POST", "/?info", kEnvelope, Answer::Listing},
      {"envelope to root", "POST", "/", kEnvelope, Answer::Listing},
      // Only the first 100 bytes count.
      {"text past 100 bytes", "POST", "/", "info" + blanks96 + "tail", Answer::Info},
      {"text within 100 bytes", "POST", "/", "info" + blanks96.substr(1) + "tail", Answer::Listing},
      {"soap", "POST", "/soap/OrvexPlexaWS", kEnvelope, Answer::Soap},
      {"SOAP upper case", "POST", "/SOAP/OrvexPlexaWS?info", kEnvelope, Answer::Soap},
      {"wsdl document", "GET", "/wsdl/OrvexPlexaWS", "", Answer::WsdlDocument},
      {"WSDL upper case", "GET", "/WSDL/OrvexPlexaWS?info", "", Answer::WsdlDocument},
      {"wsdl listing", "GET", "/wsdl", "", Answer::WsdlListing},
      {"Wsdl/ listing", "GET", "/Wsdl/", "", Answer::WsdlListing},
      {"inspection", "GET", "/inspection.wsil", "", Answer::Inspection},
  };
  for (const bool https : {false, true}) {
    const int port = https ? broker.HttpsPort() : broker.HttpPort();
    for (const RouteCase& c : cases) {
      SCOPED_TRACE(std::string(https ? "https: " : "http: ") + c.Name);
      Call call;
      call.Method = c.Method;
      call.Target = c.Target;
      call.Body = c.Body;
      // The SOAP headers go along with the SOAP cases alone; the envelopes posted to the root are
      // sent without them, and the body and path have to settle the route. The quotes are part of
      // the SOAPAction value.
      if (c.Expected == Answer::Soap) {
        call.Headers["SOAPAction"] = "\"urn:PlexaServicesIntf-OrvexPlexaWS#GetStructuresList\"";
        call.Headers["Content-Type"] = "text/xml; charset=utf-8";
      }
      ExpectAnswer(c, Fetch(port, https, call));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Information page

class InfoPage : public ::testing::Test {
 protected:
  // A new broker for each test, so rows inserted or tables dropped by one test do not reach
  // another.
  TestBroker broker_{/*withHttps=*/false};
};

TEST_F(InfoPage, EmptyRegistryHasOnlyTheHeaderRow) {
  // The broker's own structure has no address row, so the join leaves it out.
  const Reply r = Get(broker_.HttpPort(), "/?info");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "text/html; charset=utf-8");
  // The whole body is compared, so a row that should not be there would show as well as a missing
  // one.
  EXPECT_EQ(r.Body, kInfoHead + kInfoTail);
}

TEST_F(InfoPage, ShowsTheJoinedRegistryEscapedWithSafeLinks) {
  // Each address stands for one case. {A1} has two structures and gives two rows; {A2} has a
  // scheme that must stay text; {A3} has a WSDL but no URL and gets an empty cell; {A4} names a
  // type that does not exist; {A5} needs escaping inside its link; {A6} has its scheme in capitals
  // and must still be linked.
  RunSql(broker_.DbPath(),
         "INSERT INTO FS_TYPE VALUES ('{T1}', 'Warehouse');"
         "INSERT INTO FS_TYPE VALUES ('{T2}', 'Billing <\"main\"> & co');"
         "INSERT INTO FS_ADRESS (GUID, URL, WSDL, WSDL_SERVICE, WSDL_PORT, TYPE_GUID) VALUES "
         "('{A1}', 'http://10.0.0.5:8080/soap/IStructuresInfo', NULL, NULL, NULL, '{T1}'),"
         "('{A2}', 'javascript:alert(\"x\")', NULL, NULL, NULL, '{T2}'),"
         "('{A3}', NULL, 'http://10.0.0.7/wsdl/IStructuresInfo', 'S', NULL, '{T1}'),"
         "('{A4}', 'http://10.0.0.8/soap', NULL, NULL, NULL, '{T-GONE}'),"
         "('{A5}', 'https://fs5.example/soap?a=1&b=\"2\"', NULL, NULL, NULL, '{T2}'),"
         "('{A6}', 'HTTP://FS6/soap', NULL, NULL, NULL, '{T1}');"
         "INSERT INTO FS_STRUCTURE (GUID, NAME) VALUES ('{A1}', 'ORDERS'), ('{A1}', 'CUSTOMERS'),"
         "('{A2}', '<b>bold</b>'), ('{A3}', 'STOCK'), ('{A4}', 'GHOST'), ('{A5}', 'Quotes'),"
         "('{A6}', 'Yarn'), ('{NO-ADDRESS}', 'ORPHAN');");

  // Rows in byte order of the structure name; GHOST (type row missing) and ORPHAN (no
  // address) are not joined.
  const std::string expected =
      kInfoHead +
      "<tr>\r\n<td>&lt;b&gt;bold&lt;/b&gt;</td>\r\n<td>{A2}</td>\r\n<td>{T2}</td>\r\n"
      "<td>Billing &lt;&quot;main&quot;&gt; &amp; co</td>\r\n"
      "<td>javascript:alert(&quot;x&quot;)</td>\r\n</tr>\r\n"
      "<tr>\r\n<td>CUSTOMERS</td>\r\n<td>{A1}</td>\r\n<td>{T1}</td>\r\n<td>Warehouse</td>\r\n"
      "<td><a href=\"http://10.0.0.5:8080/soap/IStructuresInfo\">"
      "http://10.0.0.5:8080/soap/IStructuresInfo</A></td>\r\n</tr>\r\n"
      "<tr>\r\n<td>ORDERS</td>\r\n<td>{A1}</td>\r\n<td>{T1}</td>\r\n<td>Warehouse</td>\r\n"
      "<td><a href=\"http://10.0.0.5:8080/soap/IStructuresInfo\">"
      "http://10.0.0.5:8080/soap/IStructuresInfo</A></td>\r\n</tr>\r\n"
      "<tr>\r\n<td>Quotes</td>\r\n<td>{A5}</td>\r\n<td>{T2}</td>\r\n"
      "<td>Billing &lt;&quot;main&quot;&gt; &amp; co</td>\r\n"
      "<td><a href=\"https://fs5.example/soap?a=1&amp;b=&quot;2&quot;\">"
      "https://fs5.example/soap?a=1&amp;b=&quot;2&quot;</A></td>\r\n</tr>\r\n"
      "<tr>\r\n<td>STOCK</td>\r\n<td>{A3}</td>\r\n<td>{T1}</td>\r\n<td>Warehouse</td>\r\n"
      "<td></td>\r\n</tr>\r\n"
      "<tr>\r\n<td>Yarn</td>\r\n<td>{A6}</td>\r\n<td>{T1}</td>\r\n<td>Warehouse</td>\r\n"
      "<td><a href=\"HTTP://FS6/soap\">HTTP://FS6/soap</A></td>\r\n</tr>\r\n" +
      kInfoTail;

  // The rows were written to the database file while the broker was running, so the page has to
  // read the store when it is asked for and not show what was there at the start.
  const Reply r = Get(broker_.HttpPort(), "/?info");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "text/html; charset=utf-8");
  EXPECT_EQ(r.Body, expected);
  // The comparison above covers these three already; they stay useful when it fails, as they tell
  // broken escaping, a script link and a wrong join apart from a mere change of layout.
  EXPECT_EQ(r.Body.find("<b>"), std::string::npos);
  EXPECT_EQ(r.Body.find("href=\"javascript"), std::string::npos);
  EXPECT_EQ(r.Body.find("GHOST"), std::string::npos);
}

// The page is made long, with 400 structures, so that two requests have a good chance to overlap;
// output mixed between them would show as a wrong row count or as a difference between the bodies.
TEST_F(InfoPage, TwoPagesAtOnceAreBothComplete) {
  std::string sql = "INSERT INTO FS_TYPE VALUES ('{T}', 'Bulk');";
  const int kServers = 40, kPerServer = 10;
  for (int s = 0; s < kServers; ++s) {
    const std::string guid = "{FS-" + std::to_string(s) + "}";
    sql += "INSERT INTO FS_ADRESS (GUID, URL, TYPE_GUID) VALUES ('" + guid + "', 'http://fs" +
           std::to_string(s) + "/soap', '{T}');";
    for (int i = 0; i < kPerServer; ++i) {
      sql += "INSERT INTO FS_STRUCTURE VALUES ('" + guid + "', 'S" + std::to_string(s) + "_" +
             std::to_string(i) + "');";
    }
  }
  // All the inserts are collected into one script and run in one call, before either request is
  // sent.
  RunSql(broker_.DbPath(), sql);

  // Both elements exist before the threads start, and each thread writes its own, so the vector
  // does not move under them and no lock is needed.
  std::vector<Reply> replies(2);
  // Holds each thread until the other has arrived as well; without it the first request could be
  // over before the second thread was running.
  std::latch start(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop variable changes, and ends, while the threads still
    // run; the rest is shared by reference and outlives them thanks to the join below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      replies[i] = Get(broker_.HttpPort(), "/?info");
    });
  }
  for (auto& t : threads) t.join();

  for (const Reply& r : replies) {
    EXPECT_EQ(r.Status, 200);
    EXPECT_TRUE(r.Body.starts_with(kInfoHead));
    EXPECT_TRUE(r.Body.ends_with(kInfoTail));
    // The header row begins with the same marker as the data rows, hence the one extra: 1 + 40 *
    // 10 = 401. The 1u makes the sum unsigned like the count it is compared with.
    EXPECT_EQ(Count(r.Body, "<tr>\r\n"), 1u + kServers * kPerServer);
    // The header row has no link, so here it is exactly 400, one for each structure.
    EXPECT_EQ(Count(r.Body, "<td><a href=\"http://fs"), 1u * kServers * kPerServer);
  }
  EXPECT_EQ(replies[0].Body, replies[1].Body);
}

// Dropping a table that the page joins makes its query fail while the broker goes on running. The
// answer must be a plain 500, and that failure must stay with its own request.
TEST_F(InfoPage, FailingStoreAnswers500AndTheServerKeepsServing) {
  RunSql(broker_.DbPath(), "DROP TABLE FS_TYPE;");
  const Reply failed = Get(broker_.HttpPort(), "/?info");
  EXPECT_EQ(failed.Status, 500);
  EXPECT_NE(failed.ContentType.find("text/plain"), std::string::npos);
  EXPECT_TRUE(failed.Body.starts_with("Internal Server Error")) << failed.Body;

  // The listing still answers after the failure, and a second information request fails in the
  // same way instead of hanging or ending the server.
  EXPECT_EQ(Get(broker_.HttpPort(), "/").Status, 200);
  EXPECT_EQ(Get(broker_.HttpPort(), "/?info").Status, 500);
}

// Puts the web front on a listener of the test's own, because a broker that was not started offers
// no port to ask. A stopped broker is told apart from a failing store: 503 here, 500 there.
TEST(InfoPageOfAStoppedBroker, AnswersUnavailable) {
  TempDir dir;
  TestLog log;
  const std::string ini = dir / "pxserver.ini";
  {
    // The inner block closes the stream, and so writes the text out, before MakeBroker is given
    // the file.
    std::ofstream out(ini);
    out << "[PX_CONNECTION]\ndb_path=" << (dir / "registry.pxdb") << "\n";
  }
  const auto broker = MakeBroker(log, ini);  // never started: no registry to show
  ASSERT_NE(broker, nullptr) << log.Text();
  HttpListener listener(8);
  // Port 0 lets the system pick a free port, which the requests below read back with Port(). The
  // front is built on *broker, so the broker has to outlive the listener; being declared first, it
  // is destroyed last.
  listener.Activate(0, ServerWebFront(*broker, true), 1u << 20);

  const Reply info = Get(listener.Port(), "/?info");
  EXPECT_EQ(info.Status, 503);
  EXPECT_NE(info.Body.find("The service is stopped"), std::string::npos) << info.Body;

  // The listing page needs no server; without one there is no logo either.
  const Reply listing = Get(listener.Port(), "/");
  EXPECT_EQ(listing.Status, 200);
  // The logo cell holds a lone &nbsp; here, where a running broker with logo settings shows a
  // linked image.
  EXPECT_EQ(listing.Body,
            Page(kListingSection, "http://127.0.0.1:" + std::to_string(listener.Port()), "&nbsp;"));
  listener.Deactivate();
}

// ---------------------------------------------------------------------------------------
// Service listing page

class ListingPage : public ::testing::Test {
 protected:
  // The two logo settings contain '&' and double quotes on purpose: both end up inside attributes,
  // where an unescaped quote would end the value early.
  TestBroker broker_{
      /*withHttps=*/true,
      {"logo_link=https://vendor.example/?a=1&b=2", "logo_image=/img/logo.png?v=\"1\""}};
  // The same two settings as the page must write them: "&" as "&amp;" in the link and each quote
  // as "&quot;" in the image source.
  const std::string logo_ =
      "<a href=\"https://vendor.example/?a=1&amp;b=2\"><img src=\"/img/logo.png?v=&quot;1&quot;\" "
      "border=\"0\" alt=\"\"></a>";

  // The base address the page links to: the scheme of the port it was served on.
  std::string BaseFor(bool https) {
    // The page takes its base address from the Host header, so the name differs by port: the HTTPS
    // requests go out to localhost, the plain ones to 127.0.0.1.
    return https ? "https://localhost:" + std::to_string(broker_.HttpsPort())
                 : "http://127.0.0.1:" + std::to_string(broker_.HttpPort());
  }
  int PortFor(bool https) { return https ? broker_.HttpsPort() : broker_.HttpPort(); }
};

TEST_F(ListingPage, RootListsThePortTypesOnBothPorts) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    const Reply r = Get(PortFor(https), "/", https);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.ContentType, "text/html");
    // Comparing the whole page on both ports also proves that the links keep the scheme of the
    // request: a page served over HTTPS must not lead back to plain HTTP.
    EXPECT_EQ(r.Body, Page(kListingSection, BaseFor(https), logo_));
  }
}

TEST_F(ListingPage, IntfShowsOneInterfaceInDetail) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    const Reply r = Get(PortFor(https), "/?intf=OrvexPlexaWS", https);
    EXPECT_EQ(r.Status, 200);
    // Covers the signatures as well: the result type, the method, and each parameter with its type
    // in the order of the contract.
    EXPECT_EQ(r.Body, Page(kDetailSection, BaseFor(https), logo_));
  }

  const Reply pub = Get(PortFor(false), "/?intf=IWSDLPublish");
  EXPECT_NE(pub.Body.find("<span class=\"Off\">IWSDLPublish</span>"), std::string::npos);
  EXPECT_NE(pub.Body.find("&nbsp;<span class=\"Namespace\">(urn:WSDLPub-IWSDLPublish)</span>"),
            std::string::npos);
  EXPECT_NE(pub.Body.find("<td class=\"ParmName\">string </td><td><span class=\"MethName\">"
                          "GetWSDLForPortType(</span><span class=\"MethName\"></span><span "
                          "class=\"ParmName\">string</span><span class=\"MethName\">&nbsp;"
                          "PortType</span><span class=\"MethName\">)</span></td>"),
            std::string::npos);
  // The detail view shows the chosen interface alone; the other port type must not appear in it,
  // not even in a link.
  EXPECT_EQ(pub.Body.find("OrvexPlexaWS"), std::string::npos);

  // Anything that is not a published port type gives the full listing.
  for (const char* other : {"/?intf=IStructuresInfo", "/?intf=Nothing", "/?intf="}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(Get(PortFor(false), other).Body, Page(kListingSection, BaseFor(false), logo_));
  }
}

// Cuts the types table out of the page by subtracting the known listing around it, then takes the
// table apart row by row. The piece that was cut out is used again below to check the detail view.
TEST_F(ListingPage, TypesOneAddsTheRegisteredTypesTable) {
  const std::string listing = Page(kListingSection, BaseFor(false), logo_);
  const Reply r = Get(PortFor(false), "/?types=1");
  ASSERT_EQ(r.Status, 200);

  // The page is the listing with the table between the port types and the end.
  const std::string end = "</body></html>";
  // The listing without its closing tags: what the page must begin with when a table is put in
  // just ahead of them.
  const std::string before = listing.substr(0, listing.size() - end.size());
  // These are ASSERTs because the lengths below are unsigned: on a page without this beginning and
  // end, the subtraction could wrap or cut out the wrong piece.
  ASSERT_TRUE(r.Body.starts_with(before));
  ASSERT_TRUE(r.Body.ends_with("</table></center>" + end));
  const std::string types =
      r.Body.substr(before.size(), r.Body.size() - before.size() - end.size());
  const std::string header =
      "<a name=\"types\"></a><center><h3>Registered Types</h3><table cellpadding=2 cellspacing=1 "
      "border=0><tr><td class=\"TblHdr\">Type</td><td class=\"TblHdr\">XML Name</td><td "
      "class=\"TblHdr\">Namespace</td><td class=\"TblHdr\">Class</td><td "
      "class=\"TblHdr\">Address</td><td class=\"TblHdr\">ExtName</td></tr>";
  ASSERT_TRUE(types.starts_with(header));

  // Rows alternate TblRow1, TblRow0, ... and carry every type of the contract.
  const std::regex row(
      "<tr><td class=\"(TblRow[01])\">([^<]*)</td><td class=\"\\1\">([^<]*)</td><td "
      "class=\"\\1\">([^<]*)</td><td class=\"\\1\">([^<]*)</td><td class=\"\\1\">([0-9]+)</td>"
      "<td class=\"\\1\">([^<]*)</td></tr>");
  const std::string tail = "</table></center>";
  const std::string rows = types.substr(header.size(), types.size() - header.size() - tail.size());
  // Keeps the Namespace, Class and ExtName cells under the XML name, in that order. The pattern's
  // groups are 1 for the row class and 2 to 7 for the cells. A name that occurs twice keeps its
  // last row.
  std::map<std::string, std::vector<std::string>> byXmlName;
  std::set<std::string> ids;
  std::string matched;
  int n = 0;
  for (auto it = std::sregex_iterator(rows.begin(), rows.end(), row); it != std::sregex_iterator();
       ++it, ++n) {
    // The iterator skips over text that the pattern does not match, so the matches are joined up
    // and compared with the input afterwards; anything between two rows would make the two differ.
    matched += it->str();
    // n counts from 0, so the first row is TblRow1, the second TblRow0. The \1 in the pattern
    // already holds each cell to the class of its row's first cell.
    EXPECT_EQ((*it)[1].str(), n % 2 == 0 ? "TblRow1" : "TblRow0");
    byXmlName[(*it)[3].str()] = {(*it)[4].str(), (*it)[5].str(), (*it)[7].str()};
    // A set drops repeated values, so it ends up with n entries just when no two rows share an
    // address.
    ids.insert((*it)[6].str());
  }
  EXPECT_EQ(matched, rows) << "the table holds nothing but type rows";
  EXPECT_EQ(ids.size(), static_cast<size_t>(n)) << "identifiers are distinct";
  for (const char* record : {"TFeatureServer", "TClientRequest", "TServerAnswer"}) {
    ASSERT_TRUE(byXmlName.count(record)) << record;
    EXPECT_EQ(byXmlName[record][0], "urn:PlexaServicesIntf");
    // The Class cell is made of a class name, a blank and a kind. A record has no kind and leaves
    // "TClientRequest " with its trailing blank; an enumeration has no class name and leaves "
    // (tkEnumeration)" with a leading one.
    EXPECT_EQ(byXmlName[record][1], std::string(record) + " ");  // a class: no kind
    EXPECT_EQ(byXmlName[record][2], record);
  }
  for (const char* enumeration : {"TClientAction", "TCompression"}) {
    ASSERT_TRUE(byXmlName.count(enumeration)) << enumeration;
    EXPECT_EQ(byXmlName[enumeration][1], " (tkEnumeration)");
  }
  ASSERT_TRUE(byXmlName.count("string"));
  EXPECT_EQ(byXmlName["string"][0], "http://www.w3.org/2001/XMLSchema");

  // With the detail view too.
  const Reply detail = Get(PortFor(false), "/?intf=OrvexPlexaWS&types=1");
  // Reuses the exact table text of the first request, so the addresses in it have to stay the same
  // from one request to the next.
  EXPECT_EQ(detail.Body, Page(kDetailSection + types, BaseFor(false), logo_));

  // The value must be exactly "1": "11" begins with it and still gives the plain listing, as do an
  // empty value and a word.
  for (const char* other : {"/?types=0", "/?types=yes", "/?types=11", "/?types="}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(Get(PortFor(false), other).Body, listing);
  }
}

// Looks at the one part of the page that the client itself supplies. The host name ends up inside
// href attributes, so it must either be refused or be escaped.
TEST_F(ListingPage, BaseAddressComesFromTheHostHeaderEscaped) {
  Call call;
  call.Host = "example.test";
  const Reply plain = Fetch(PortFor(false), false, call);
  EXPECT_NE(
      plain.Body.find("href=\"http://example.test:" + std::to_string(PortFor(false)) + "/?info \""),
      std::string::npos);

  // Markup cannot be a host: such a Host field is refused before any page is made.
  call.Host = "x\"><script>alert(1)</script>";
  const Reply hostile = Fetch(PortFor(false), false, call);
  EXPECT_EQ(hostile.Status, 400);
  // The refusal must not repeat the Host text either, as the error page would then carry the
  // markup itself.
  EXPECT_EQ(hostile.Body.find("<script>"), std::string::npos);

  // A host may hold '&', which the page escapes.
  call.Host = "x&y'z";
  const Reply escaped = Fetch(PortFor(false), false, call);
  EXPECT_EQ(escaped.Status, 200);
  EXPECT_NE(escaped.Body.find("href=\"http://x&amp;y'z:" + std::to_string(PortFor(false)) +
                              "/inspection.wsil\""),
            std::string::npos)
      << escaped.Body;
}

// ---------------------------------------------------------------------------------------
// WS-Inspection document and the WSDL listing

TEST_F(ListingPage, InspectionDocumentInAnyLetterCase) {
  for (const bool https : {false, true}) {
    for (const char* path : {"/inspection.wsil", "/INSPECTION.WSIL", "/Inspection.Wsil"}) {
      SCOPED_TRACE(std::string(https ? "https " : "http ") + path);
      const Reply r = Get(PortFor(https), path, https);
      ASSERT_EQ(r.Status, 200);
      EXPECT_EQ(r.ContentType, "text/xml");
      pugi::xml_document doc;
      // Later checks read from the parsed tree, so a document that is not well formed ends the
      // test here. A missing node or attribute further down reads as an empty string in pugixml
      // and fails its comparison.
      ASSERT_TRUE(doc.load_string(r.Body.c_str()));
      const pugi::xml_node root = doc.document_element();
      EXPECT_STREQ(root.name(), "inspection");
      EXPECT_STREQ(root.attribute("xmlns").value(),
                   "http://schemas.xmlsoap.org/ws/2001/10/inspection/");
      std::vector<std::string> names;
      for (pugi::xml_node s : root.children("service")) {
        const std::string name = s.child_value("name");
        names.push_back(name);
        const pugi::xml_node d = s.child("description");
        EXPECT_STREQ(d.attribute("referencedNamespace").value(),
                     "http://schemas.xmlsoap.org/wsdl/");
        // Each location is a full address with the scheme and host of the request, so a client
        // that read the document over HTTPS goes on over HTTPS.
        EXPECT_EQ(std::string(d.attribute("location").value()), BaseFor(https) + "/wsdl/" + name);
      }
      // Both port types must be there in the order of publishing, and nothing else: the vectors
      // are compared whole.
      EXPECT_EQ(names, (std::vector<std::string>{"OrvexPlexaWS", "IWSDLPublish"}));
    }
  }
}

TEST_F(ListingPage, WsdlListingLinksEveryDocument) {
  const Reply r = Get(PortFor(false), "/wsdl");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "text/html");
  // The link to the structures list belongs to the service listing, not to this page.
  EXPECT_EQ(r.Body.find("STRUCTURES:"), std::string::npos);

  // Takes just the links of class WSDL, so other anchors on the page do not count.
  const std::regex wsdlLink("class=\"WSDL\" href=\"([^\"]*)\"");
  std::vector<std::string> links;
  for (auto it = std::sregex_iterator(r.Body.begin(), r.Body.end(), wsdlLink);
       it != std::sregex_iterator(); ++it) {
    links.push_back((*it)[1].str());
  }
  const std::string base = BaseFor(false);
  // Has to stop the test on a difference: the loop below cuts base.size() characters off each
  // link, which makes sense for links that begin with the base address.
  ASSERT_EQ(links, (std::vector<std::string>{
                       base + "/wsdl/OrvexPlexaWS", base + "/wsdl/OrvexPlexaWS/literal",
                       base + "/wsdl/IWSDLPublish", base + "/wsdl/IWSDLPublish/literal"}));
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    // For the link ending in "/wsdl/OrvexPlexaWS/literal" path is "OrvexPlexaWS/literal" and name
    // "OrvexPlexaWS". Without a further slash find gives npos and substr keeps the whole path, so
    // both forms of a document are checked for the same port type.
    const std::string path = link.substr(base.size() + std::string("/wsdl/").size());
    const std::string name = path.substr(0, path.find('/'));
    const Reply doc = Get(PortFor(false), link.substr(base.size()));
    EXPECT_EQ(doc.Status, 200);
    EXPECT_NE(doc.Body.find("<portType name=\"" + name + "\">"), std::string::npos);
  }
  // An unknown name is an error here, unlike "?intf=", which falls back to the full listing:
  // whoever asks for a document must not be handed a page in its place.
  EXPECT_EQ(Get(PortFor(false), "/wsdl/NoSuchPort").Status, 404);
}

}  // namespace
}  // namespace px::test
