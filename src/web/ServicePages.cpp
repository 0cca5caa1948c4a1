/*
 * Builds the HTML listing pages and the WS-Inspection XML from the port types the WSDL layer
 * knows. Both pages are made the same way: the base address is taken from the request, PageHead
 * opens the document, PortTypesSection adds the table of interfaces, and the caller closes the
 * body. The type table and the module name are built on first use and then shared by later
 * requests. Everything else is put together for each call, and a ServicePages object holds nothing
 * that a request changes.
 */
#include "web/ServicePages.h"

#include <Poco/URI.h>

#include <array>
#include <filesystem>
#include <pugixml.hpp>
#include <sstream>
#include <utility>

#include "datapacket/DataPacket.h"
#include "util/ProcessPaths.h"
#include "util/Text.h"
#include "xml/XmlText.h"

namespace px {

namespace {

constexpr const char* kCRLF = "\r\n";
constexpr const char* kPageTitle = "Orvex microserver info page";
constexpr const char* kWsilNamespace = "http://schemas.xmlsoap.org/ws/2001/10/inspection/";
constexpr const char* kWsdlNamespace = "http://schemas.xmlsoap.org/wsdl/";

// The rules PageHead writes, in this order, as selector and declarations. The array size must
// equal the number of rows: a smaller size does not compile, and a larger one leaves null pointers
// at the end that PageHead would append as strings. The text goes out unescaped inside an HTML
// comment within the style element, so no rule may contain the sequence that ends either of them.
constexpr std::array<std::pair<const char*, const char*>, 19> kStyleSheet = {{
    {"body",
     "font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 9pt; margin-left: 0px; "
     "margin-top: 0px; margin-right: 0px;"},
    {"h1", "color: #333333; font-size: 18pt; font-style: normal; font-weight: bold;"},
    {"h2", "color: #333333; font-size: 14pt; font-style: normal; font-weight: bold;"},
    {"h3", "color: #333333; font-size: 12pt; font-style: normal; font-weight: bold;"},
    {".h1Style", "color: #333333; font-size: 18pt; font-style: normal; font-weight: bold;"},
    {".TblRow",
     "color: #333333; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 10pt; "
     "font-weight: normal;"},
    {".TblRow1",
     "color: #333333; background-color: #f5f5dc; font-family: Verdana, Arial, Helvetica, "
     "sans-serif; font-size: 9pt; font-weight: normal;"},
    {".TblRow0",
     "color: #333333; background-color: #6a9ddc; font-family: Verdana, Arial, Helvetica, "
     "sans-serif; font-size: 9pt; font-weight: normal;"},
    {".TblHdr",
     "color: #CCCC99; background-color: #333333; font-family: Verdana, Arial, Helvetica, "
     "sans-serif; font-size: 10pt; font-weight: bold; text-align: center;"},
    {".IntfName",
     "color: #660000; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 10pt; "
     "font-weight: bold;"},
    {".MethName",
     "color: #333333; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 8pt; "
     "font-weight: bold; text-decoration: none;"},
    {".ParmName",
     "color: #333333; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 8pt; "
     "text-decoration: none;"},
    {".Namespace",
     "color: #333333; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 9pt; "
     "font-style: italic;"},
    {".WSDL",
     "color: #990000; font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 8pt; "
     "font-weight: bold;"},
    {".MainBkgnd", "background-color : #6a9ddc;"},
    {".Info",
     "font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 12pt; font-weight: bold;"},
    {".NavBar",
     "color: #660000; background-color: #f5f5dc; font-family: Verdana, Arial, Helvetica, "
     "sans-serif; font-size: 8pt; font-weight: bold;text-decoration: none;"},
    {".Off", "color: #A0A0A0;"},
    {".Tip",
     "color: #666666; font-family : Verdana, Arial, Helvetica, sans-serif; font-weight : normal; "
     "font-size : 9pt;"},
}};

// The first value of a query field; "" when absent.
std::string QueryField(const HttpRequest& request, const std::string& name) {
  // The raw query is put behind "/?" so that Poco parses it as the query of a relative address and
  // decodes percent escapes in names and values. For "intf=IOrders&types=1" the field "types"
  // gives "1". An invalid escape makes Poco throw, which the router's Page turns into a 500
  // answer.
  const Poco::URI uri("/?" + request.query);
  for (const auto& [key, value] : uri.getQueryParameters()) {
    // Names are compared with their letter case, so "Types=1" does not set "types".
    if (key == name) return value;
  }
  return {};
}

// Returns the page from its start through the opening body tag; the caller appends the content and
// the closing tags. The module name is escaped because it comes from a file name, which may hold
// characters that are markup in HTML.
std::string PageHead(const std::string& module) {
  std::string s =
      "<html><head><META name=\"serviceInspection\" content=\"inspection.wsil\"><title>";
  s += HtmlEscape(module);
  s += "</title><style type=\"text/css\"><!--";
  s += kCRLF;
  for (const auto& [selector, declarations] : kStyleSheet) {
    s += selector;
    s += " {";
    s += declarations;
    s += "}";
    s += kCRLF;
  }
  s += "--></style>";
  s += kCRLF;
  s += "</head><body>";
  s += kCRLF;
  return s;
}

// The parameters as they appear between the parentheses of a signature, so an int a and a string b
// read "int a, string b". An operation without parameters gives an empty list.
std::string ParameterList(const OperationDesc& op) {
  std::string list;
  bool first = true;
  for (const ParamDesc& p : op.Params) {
    // A parameter without a type name still gets a visible placeholder, so the signature keeps its
    // shape.
    const std::string type = p.Type.empty() ? "????" : std::string(p.Type);
    list += "<span class=\"MethName\">";
    // The separator goes in front of each entry but the first, which avoids a trailing comma.
    list += first ? "" : ", ";
    list += "</span><span class=\"ParmName\">" + HtmlEscape(type) +
            "</span><span class=\"MethName\">&nbsp;" + HtmlEscape(p.Name) + "</span>";
    first = false;
  }
  return list;
}

}  // namespace

// The attributes filled with this result are written in double quotes, the quote character that is
// escaped; keep to that when adding markup.
std::string HtmlEscape(std::string_view text) {
  return XmlEscape(text);
}

std::string ModuleName() {
  // Worked out once, on the first call. stem() drops only the last extension, so "a.b.exe" gives
  // "a.b".
  static const std::string name = std::filesystem::path(ExePath()).stem().string();
  return name;
}

const std::vector<RegisteredType>& RegisteredTypes() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The rows are filled by position and must follow the field order of RegisteredType.
  static const std::vector<RegisteredType> types = [] {
    const std::string own(kTypesNamespace), xsd(kXsdNamespace);
    std::vector<RegisteredType> t = {
        {"std::string", "string", xsd, "", "(tkString)", 0, "string"},
        {"int", "int", xsd, "", "(tkInteger)", 0, "int"},
        {"TClientAction", "TClientAction", own, "", "(tkEnumeration)", 0, "TClientAction"},
        {"TCompression", "TCompression", own, "", "(tkEnumeration)", 0, "TCompression"},
        {"TFeatureServer", "TFeatureServer", own, "TFeatureServer", "", 0, "TFeatureServer"},
        {"TClientRequest", "TClientRequest", own, "TClientRequest", "", 0, "TClientRequest"},
        {"TServerAnswer", "TServerAnswer", own, "TServerAnswer", "", 0, "TServerAnswer"},
        {"std::vector<std::string>", std::string(kStringArrayType), own, "", "(tkDynArray)", 0,
         std::string(kStringArrayType)},
    };
    // Ids follow the position, from 1 for std::string to 8 for the string array. A row inserted in
    // the middle shifts the Ids after it, so new types belong at the end.
    for (size_t i = 0; i < t.size(); ++i) t[i].Id = static_cast<int>(i + 1);
    return t;
  }();
  return types;
}

// Each entry returned has a Desc that is not null, which PortTypesSection relies on when it reads
// the operations. Desc is borrowed from the WSDL layer, not copied.
std::vector<PortTypeInfo> WsdlPublisher::PortTypes() const {
  std::vector<PortTypeInfo> out;
  for (const std::string& name : GetPortTypeList()) {
    const PortTypeDesc* desc = FindPortType(name);
    // A listed name without a description is left out rather than passed on with a null Desc.
    if (!desc) continue;
    PortTypeInfo info;
    info.Name = std::string(desc->Name);
    info.ExtName = info.Name;
    info.Namespace = std::string(desc->Namespace);
    info.Desc = desc;
    out.push_back(std::move(info));
  }
  return out;
}

// Writes one service element per port type, each pointing at its WSDL document: with a port type
// IOrders the location is the base address followed by "/wsdl/IOrders". Without port types the
// result is still a complete document with an empty root.
std::string ServicePages::InspectionDocument(const std::string& base) const {
  pugi::xml_document doc;
  auto root = doc.append_child("inspection");
  root.append_attribute("xmlns") = kWsilNamespace;
  for (const PortTypeInfo& pt : publisher_.PortTypes()) {
    auto service = root.append_child("service");
    if (!pt.Documentation.empty()) {
      service.append_child("abstract").text() = SanitizeXmlText(pt.Documentation).c_str();
    }
    service.append_child("name").text() = (pt.ExtName.empty() ? pt.Name : pt.ExtName).c_str();
    auto description = service.append_child("description");
    description.append_attribute("referencedNamespace") = kWsdlNamespace;
    // The host part comes from the request: keep the document well-formed whatever it holds.
    description.append_attribute("location") = SanitizeXmlText(base + "/wsdl/" + pt.Name).c_str();
  }
  std::ostringstream out;
  // pugixml's own declaration is switched off because the one with the encoding is put in front by
  // hand below; with both, the document would not be well-formed.
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + out.str();
}

// Has two forms. When intf names one of the ports, only that one is shown, with its namespace and
// full signatures; otherwise every port is listed with its operation names and a link to its
// detail form. An intf that matches nothing therefore falls back to the full list instead of an
// error. Without ports the section is empty, links included.
std::string ServicePages::PortTypesSection(const std::vector<PortTypeInfo>& ports,
                                           std::string_view intf, const std::string& base,
                                           const std::string& module, bool ownPage) const {
  if (ports.empty()) return {};
  // Escaped once here, since both go into link addresses and text many times below. The base
  // address depends on the request and must not reach the page raw.
  const std::string b = HtmlEscape(base), m = HtmlEscape(module);
  const PortTypeInfo* detail = nullptr;
  for (const PortTypeInfo& pt : ports) {
    // Compared unescaped and in any letter case, so "iorders" finds IOrders. detail points into
    // ports, and the loop below recognises the entry by that address.
    if (EqualsNoCaseAscii(pt.Name, intf)) detail = &pt;
  }

  std::string s = "<br><table width=\"100%\" border=0 cellpadding=1 cellspacing=0>\r\n";
  s += "<tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">\r\n";
  if (detail) {
    // The detail form has a way back: the module name links to the base address without a query,
    // which leads to the full list.
    s += "<a href=\"" + b + "\">" + m + "</a>&nbsp;&gt;&nbsp;<span class=\"Off\">" +
         HtmlEscape(detail->Name) + "</span>";
  } else {
    s += m + " - PortTypes:";
  }
  s += "</td></tr>\r\n<tr><td>&nbsp;</td><td>&nbsp;</td></tr>\r\n";

  for (const PortTypeInfo& pt : ports) {
    // This compares addresses, so pt has to stay a reference; with a copy no entry would match and
    // the detail form would come out empty.
    if (detail && &pt != detail) continue;
    const std::string name = HtmlEscape(pt.Name);
    s += "<tr><td width=\"1%\">&nbsp;</td><td width=\"99%\"><ul>";
    if (detail) {
      s += "<li>\r\n<span class=\"IntfName\">" + name + "</span>\r\n";
    } else {
      // The link returns here through the query: "?intf=IOrders" is read by ServiceInfo and passed
      // in as intf, which selects the detail form.
      s +=
          "<li>\r\n<a class=\"IntfName\" href=\"" + b + "?intf=" + name + "\">" + name + "</a>\r\n";
    }
    s += "<span class=\"WSDL\">[</span><a class=\"WSDL\" href=\"" + b + "/wsdl/" + name +
         "\">WSDL</a><span class=\"WSDL\">]</span>\r\n";
    // The same operations for stacks that only take document/literal descriptions.
    s += "<span class=\"WSDL\">[</span><a class=\"WSDL\" href=\"" + b + "/wsdl/" + name +
         "/literal\">document/literal</a><span class=\"WSDL\">]</span>\r\n";
    if (detail)
      s += "&nbsp;<span class=\"Namespace\">(" + HtmlEscape(pt.Namespace) + ")</span>\r\n";
    if (!pt.Documentation.empty()) {
      s += "<table><tr><td width=\"2%\">&nbsp;</td><td>\r\n";
      s += "<span class=\"Tip\">" + HtmlEscape(pt.Documentation) + "</span></td></tr></table>\r\n";
    }
    const auto& ops = pt.Desc->Operations;
    if (!ops.empty()) {
      if (detail) {
        s += "<table>\r\n";
        for (const OperationDesc& op : ops) {
          // An operation without a result type is shown as void, so the column is never blank.
          const std::string result = op.Result.empty() ? "void " : HtmlEscape(op.Result) + " ";
          const std::string signature = "<span class=\"MethName\">" + HtmlEscape(op.Name) +
                                        "(</span>" + ParameterList(op) +
                                        "<span class=\"MethName\">)</span>";
          s += "<tr><td width=\"10%\" class=\"MethName\">&nbsp;</td><td class=\"ParmName\">" +
               result + "</td><td>" + signature + "</td></tr>\r\n";
        }
        s += "</table>\r\n";
      } else {
        for (const OperationDesc& op : ops) {
          s += "<ul><li><span class=\"MethName\">" + HtmlEscape(op.Name) + "</span></li></ul>";
        }
      }
    }
    s += "</li></ul></td></tr>";
  }

  // The inspection document covers all services, so its link appears only with the full list.
  if (!detail) {
    s += "<tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">\r\n";
    s += "WSIL:&nbsp;&nbsp;<span class=\"Tip\">Link to WS-Inspection document of Services <a "
         "href=\"" +
         b + "/inspection.wsil\">here</a></span>";
    s += "</td></tr>\r\n<tr><td>&nbsp;</td><td>&nbsp;</td></tr>\r\n";
  }
  if (ownPage) {
    s += " <tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">";
    // The query "info" is what the router's default action compares with after trimming, so the
    // blank at the end of the address does not matter.
    s += "STRUCTURES:&nbsp;&nbsp;<span class=\"Tip\"> Link to PX structures list <a href=\"" + b +
         "/?info \">here</a></span></td></tr>";
  }
  s += "</table>";
  return s;
}

// The table of RegisteredTypes, in Id order. The Address column shows the Id, a plain number and
// not a memory address.
std::string ServicePages::TypesSection() const {
  const auto& types = RegisteredTypes();
  if (types.empty()) return {};
  std::string s =
      "<a name=\"types\"></a><center><h3>Registered Types</h3><table cellpadding=2 cellspacing=1 "
      "border=0><tr><td class=\"TblHdr\">Type</td><td class=\"TblHdr\">XML Name</td><td "
      "class=\"TblHdr\">Namespace</td><td class=\"TblHdr\">Class</td><td "
      "class=\"TblHdr\">Address</td><td class=\"TblHdr\">ExtName</td></tr>";
  bool odd = true;
  for (const RegisteredType& t : types) {
    // Row colours alternate, starting with TblRow1; the class is repeated on each cell of the row.
    const std::string open = std::string("<td class=\"") + (odd ? "TblRow1" : "TblRow0") + "\">";
    // Class name and kind share one column because each row fills just one of them: TFeatureServer
    // shows its class name, int shows "(tkInteger)".
    s += "<tr>" + open + HtmlEscape(t.TypeName) + "</td>" + open + HtmlEscape(t.XMLName) + "</td>" +
         open + HtmlEscape(t.Namespace) + "</td>" + open + HtmlEscape(t.ClassName) + " " +
         HtmlEscape(t.Kind) + "</td>" + open + std::to_string(t.Id) + "</td>" + open +
         HtmlEscape(t.ExtName) + "</td></tr>";
    odd = !odd;
  }
  s += "</table></center>";
  return s;
}

// The logo cell's content: the image, as a link when a link address is set. Without an image
// the cell stays blank rather than showing a broken picture.
std::string ServicePages::LogoCell() const {
  if (options_.logo_image.empty()) return "&nbsp;";
  // The address comes from the settings and is escaped to stay inside its attribute.
  std::string img = "<img src=\"" + HtmlEscape(options_.logo_image) + "\" border=\"0\" alt=\"\">";
  if (options_.logo_link.empty()) return img;
  return "<a href=\"" + HtmlEscape(options_.logo_link) + "\">" + img + "</a>";
}

HttpResponse ServicePages::ServiceInfo(const HttpRequest& request) const {
  const std::string base = BaseAddress(request);
  // The path is decoded before the comparison, and letter case is ignored. Any other path that
  // arrives here gets the listing page.
  if (EqualsNoCaseAscii(Poco::URI(request.path).getPath(), "/inspection.wsil")) {
    return {200, "text/xml", InspectionDocument(base)};
  }

  std::string types;
  // Only the exact value "1" adds the table; "types=true" leaves it out.
  if (QueryField(request, "types") == "1") {
    try {
      types = TypesSection();
    } catch (const std::exception&) {
      types.clear();  // the table is an extra; the page goes out without it
    }
  }
  const std::string module = ModuleName();
  const std::string ports =
      PortTypesSection(publisher_.PortTypes(), QueryField(request, "intf"), base, module,
                       /*ownPage=*/true);

  // The sections were built above, so an exception from the port types leaves before any of the
  // page is put together.
  std::string page = PageHead(module);
  page +=
      "<table class=\"MainBkgnd\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" "
      "width=\"100%\"><tr><td width=\"1\" align=\"center\">";
  page += LogoCell();
  page += "</td><td class=\"h1Style\" align=\"center\">" + HtmlEscape(module) + " - " + kPageTitle +
          "</td></tr></table>";
  page += kCRLF;
  page += ports;
  page += types;
  page += "</body></html>";
  return {200, "text/html", page};
}

// Reads nothing from the query; the request only decides the base address of the links. With
// ownPage false the link to the structures list is left out.
HttpResponse ServicePages::WsdlListing(const HttpRequest& request) const {
  const std::string base = BaseAddress(request);
  const std::string module = ModuleName();
  std::string page = PageHead(module);
  page +=
      "<table class=\"MainBkgnd\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" "
      "width=\"100%\"><tr><td class=\"h1Style\" align=\"center\">" +
      HtmlEscape(module) + " - WSDL documents</td></tr></table>";
  page += kCRLF;
  page += PortTypesSection(publisher_.PortTypes(), "", base, module, /*ownPage=*/false);
  page += "</body></html>";
  return {200, "text/html", page};
}

}  // namespace px
