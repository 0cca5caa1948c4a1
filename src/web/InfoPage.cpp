/*
 * Renders a data set as one HTML page with a single table: a heading row, then one row per record.
 * Cell text passes through HtmlEscape, and web addresses in the URL column become links.
 */
#include "web/InfoPage.h"

#include "util/Text.h"
#include "web/ServicePages.h"

namespace px {

namespace {

// Only web addresses become links; anything else (javascript: and the like) stays text.
bool IsWebAddress(const std::string& value) {
  return StartsWithNoCaseAscii(value, "http://") || StartsWithNoCaseAscii(value, "https://");
}

}  // namespace

std::string BuildInfoPage(const DataSet& rows) {
  static constexpr const char* kTitles[] = {"STRUCTURE_NAME", "FS_GUID", "FS_TYPE_GUID",
                                            "FS_TYPE_NAME", "URL"};
  std::string s =
      "<html> <head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"> "
      "<title>PX INFO PAGE</title></head>\r\n";
  s += "<body>\r\n";
  s += "<h2 align=\"center\" style=\"color:#79a0c1\"> *** STRUCTURES *** </h2>";
  s += "<table border=\"2\" cellpadding=\"0\" cellspacing=\"0\" bordercolor=\"#6a9ddc\" "
       "width=\"100%\">\r\n";
  s += "<tr>\r\n";
  for (size_t i = 0; i < rows.Fields.size(); ++i) {
    s += "<th>";
    // Headings go by position, not by field name: a sixth column gets an empty heading, and the
    // bound keeps the index inside kTitles.
    if (i < 5) s += kTitles[i];
    s += "</th>\r\n";
  }
  s += "</tr>\r\n";
  for (const DataRow& row : rows.Rows) {
    s += "<tr>\r\n";
    for (size_t i = 0; i < rows.Fields.size(); ++i) {
      const std::string value = row[i].AsString();
      const std::string text = HtmlEscape(value);
      s += "<td>";
      // Unlike the headings, the link column is found by its exact field name, wherever it stands.
      // The test looks at the raw value, while only the escaped text goes into the page.
      if (rows.Fields[i].Name == "URL" && IsWebAddress(value)) {
        s += "<a href=\"" + text + "\">" + text + "</A>";
      } else {
        s += text;
      }
      s += "</td>\r\n";
    }
    s += "</tr>\r\n";
  }
  s += "</table>\r\n</body></html>";
  return s;
}

}  // namespace px
