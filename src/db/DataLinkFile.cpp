/*
 * Turns the text of an OLE DB data-link file into the target of an ODBC connection. The bytes are
 * decoded to UTF-8, the first real line is split into properties by ParseInitString, and
 * DataLinkToOdbc picks a mapping by the provider's name. Both mappings fill an OdbcConnectString
 * through Set, and Text writes it out with the quoting that Parse can read back. A property that
 * has no mapping and is not on a list of ignorable ones raises a DataLinkError, so a setting is
 * not lost silently.
 */
#include "db/DataLinkFile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "codec/Utf16.h"
#include "util/Files.h"
#include "util/Text.h"

namespace px::desk {

namespace {

// The blanks the reader trims around keys and values; a value with one at either end is
// written in braces, so that it reads back whole.
bool IsBlank(char c) {
  return kXmlSpace.find(c) != std::string_view::npos;
}

// Cuts the same characters that IsBlank tests, which keeps the bracing in Text in step with the
// trimming in Parse. The answer is a view into the caller's text, so that text must outlive it.
std::string_view Trim(std::string_view s) {
  return TrimAny(s, kXmlSpace);
}

// A linear search that answers a copy of the first match. Lists built by Set or ParseInitString
// hold a key once whatever its letter case, so there the first match is the only one.
std::optional<std::string> Find(const KeyValueList& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (EqualsNoCaseAscii(k, key)) return v;
  return std::nullopt;
}

// Empty text is not a number here, which is how SetServer refuses "host," with nothing after the
// comma.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whatever is not one of these words counts as true, so "Integrated Security=SSPI" is a request
// for a Windows login while an empty value is not.
bool IsFalse(std::string_view value) {
  const std::string v = ToUpperAscii(Trim(value));
  return v.empty() || v == "FALSE" || v == "NO" || v == "0";
}

// The data-link file's bytes as UTF-8 text.
std::string DecodeText(const std::string& bytes) {
  // The byte-order mark picks the decoder and is cut off. Left in place it would stick to the
  // first line, and "[oledb]" would no longer be recognised there.
  if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0)
    return Utf16ToUtf8(std::string_view(bytes).substr(2));
  if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFE\xFF") == 0)
    return Utf16ToUtf8(std::string_view(bytes).substr(2), true);
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
  // Without a mark the bytes are taken as UTF-8 as they stand, with no check that they are valid.
  return bytes;
}

// Selects the mapping in DataLinkToOdbc; kOther has none and is refused.
enum class Provider { kSqlServer, kOdbc, kOther };

// "SQLOLEDB.1", "SQLNCLI11", "MSOLEDBSQL19.1": the name before the version dot decides.
Provider ClassifyProvider(std::string_view provider) {
  std::string name = ToUpperAscii(Trim(provider));
  // Without a dot, find answers npos and substr keeps the whole name.
  name = name.substr(0, name.find('.'));
  // Accepts the prefix alone or followed by digits only: "SQLNCLI11" leaves "11" and matches,
  // while "SQLNCLIX" leaves "X" and does not.
  auto family = [&name](std::string_view prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    return rest.empty() || AllDigits(rest);
  };
  if (name == "SQLOLEDB" || family("SQLNCLI") || family("MSOLEDBSQL")) return Provider::kSqlServer;
  if (name == "MSDASQL") return Provider::kOdbc;
  return Provider::kOther;
}

// Decides how SetServer writes the port and which encryption keyword MapSqlServer uses, since
// FreeTDS spells both differently from Microsoft's driver.
bool IsFreeTds(const std::string& driver) {
  return ToUpperAscii(driver).find("FREETDS") != std::string::npos;
}

// OLE DB properties that only steer the OLE DB client itself and change nothing on the way
// to the server; they are dropped.
bool IsClientOnlyProperty(std::string_view key) {
  // MapSqlServer refuses a key it neither handles nor finds here, so adding an entry means the
  // setting is dropped without a word to the user.
  static const char* const kKeys[] = {"Persist Security Info",
                                      "Auto Translate",
                                      "Use Procedure for Prepare",
                                      "Tag with column collation when possible",
                                      "Packet Size",
                                      "Connect Timeout",
                                      "Locale Identifier",
                                      "Prompt"};
  return std::any_of(std::begin(kKeys), std::end(kKeys),
                     [key](const char* k) { return EqualsNoCaseAscii(key, k); });
}

// Builds the error without throwing it, so that "throw Refuse(...)" at the call shows the reader
// and the compiler that the path ends there.
DataLinkError Refuse(const std::string& key, const std::string& why) {
  return DataLinkError("The data-link key \"" + key + "\" " + why);
}

// "Data Source" of a SQL Server provider: host, host\instance or host,port, optionally with
// the "tcp:" prefix of the Native Client.
void SetServer(OdbcConnectString& out, const std::string& key, std::string_view source,
               bool freetds) {
  // For example "tcp:db1,1433" loses its prefix and splits into host "db1" and port "1433".
  // FreeTDS then gets Server=db1 and Port=1433, another driver Server=db1,1433.
  source = Trim(source);
  if (source.size() > 4 && EqualsNoCaseAscii(source.substr(0, 4), "tcp:")) source.remove_prefix(4);
  const size_t colon = source.find(':');
  // Without a backslash the second find answers npos, so any colon left after the "tcp:" prefix is
  // refused, as in "np:db1". A colon behind the backslash belongs to the instance part and passes.
  if (colon != std::string_view::npos && colon < source.find('\\'))
    throw Refuse(key, "names a network library other than TCP/IP; only TCP/IP is reachable here");
  std::string_view host = source;
  std::string_view port;
  if (const size_t comma = source.find(','); comma != std::string_view::npos) {
    host = Trim(source.substr(0, comma));
    port = Trim(source.substr(comma + 1));
    // The order of the tests matters: std::stoi runs only on one to five digits, so it can neither
    // meet a non-number nor overflow. "70000" and "0" pass those first tests and are refused by
    // value.
    if (!AllDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535 ||
        std::stoi(std::string(port)) == 0)
      throw Refuse(key, "has a port that is not a number from 1 to 65535");
  }
  if (host.empty()) throw Refuse(key, "names no server");
  // "." and "(local)" mean this machine to the OLE DB providers only.
  std::string server(host);
  if (server == ".") server = "localhost";
  // Only the first seven characters are exchanged, so an instance name survives: "(local)\X"
  // becomes "localhost\X".
  if (server.size() >= 7 && EqualsNoCaseAscii(std::string_view(server).substr(0, 7), "(local)"))
    server = "localhost" + server.substr(7);
  if (port.empty()) {
    out.Set("Server", server);
  } else if (freetds) {
    out.Set("Server", server);
    out.Set("Port", std::string(port));
  } else {
    out.Set("Server", server + "," + std::string(port));
  }
}

// Collects the properties first and writes them afterwards, so the keywords come out in a fixed
// order whatever order the file has, and a refused key stops the mapping before anything is built.
OdbcTarget MapSqlServer(const DataLink& link, const std::string& driver) {
  const bool freetds = IsFreeTds(driver);
  std::optional<std::string> source, catalog, user, password, app, workstation;
  bool encrypt = false;
  for (const auto& [key, value] : link.properties) {
    if (EqualsNoCaseAscii(key, "Provider") || IsClientOnlyProperty(key)) continue;
    if (EqualsNoCaseAscii(key, "Data Source")) {
      source = value;
    } else if (EqualsNoCaseAscii(key, "Initial Catalog")) {
      catalog = value;
    } else if (EqualsNoCaseAscii(key, "User ID")) {
      user = value;
    } else if (EqualsNoCaseAscii(key, "Password")) {
      password = value;
    } else if (EqualsNoCaseAscii(key, "Application Name")) {
      app = value;
    } else if (EqualsNoCaseAscii(key, "Workstation ID")) {
      workstation = value;
    } else if (EqualsNoCaseAscii(key, "Use Encryption for Data")) {
      encrypt = !IsFalse(value);
    } else if (EqualsNoCaseAscii(key, "Integrated Security") ||
               EqualsNoCaseAscii(key, "Trusted_Connection")) {
      // A property that switches the Windows login off asks for nothing and is passed over.
      if (!IsFalse(value))
        throw Refuse(key,
                     "asks for a Windows login, which cannot be carried to ODBC here; give a "
                     "SQL Server login (\"User ID\" and \"Password\") instead");
    } else {
      throw Refuse(key, "has no counterpart in the ODBC connection to SQL Server");
    }
  }
  if (!source || Trim(*source).empty()) throw Refuse("Data Source", "is missing or empty");

  OdbcTarget target;
  OdbcConnectString& out = target.connect;
  out.Set("Driver", driver);
  SetServer(out, "Data Source", *source, freetds);
  // An empty catalog is left out, so the login's own default database applies.
  if (catalog && !catalog->empty()) out.Set("Database", *catalog);
  // Unlike the catalog, a user or password that is present but empty is still written: "Password="
  // in the file gives "PWD=".
  if (user) out.Set("UID", *user);
  if (password) out.Set("PWD", *password);
  if (app && !app->empty()) out.Set("APP", *app);
  if (workstation && !workstation->empty()) out.Set("WSID", *workstation);
  // When encryption is off or not mentioned no keyword is written, which leaves the choice to the
  // driver's own default.
  if (encrypt) {
    if (freetds) {
      out.Set("Encryption", "require");
    } else {
      out.Set("Encrypt", "yes");
    }
  }
  return target;
}

// The "Extended Properties" string is the base of the result; the separate properties only fill in
// what it does not say.
OdbcTarget MapOdbcProvider(const DataLink& link) {
  std::optional<std::string> source, extended, user, password, catalog;
  for (const auto& [key, value] : link.properties) {
    if (EqualsNoCaseAscii(key, "Provider") || EqualsNoCaseAscii(key, "Persist Security Info") ||
        EqualsNoCaseAscii(key, "Prompt"))
      continue;
    if (EqualsNoCaseAscii(key, "Data Source")) {
      source = value;
    } else if (EqualsNoCaseAscii(key, "Extended Properties")) {
      extended = value;
    } else if (EqualsNoCaseAscii(key, "User ID")) {
      user = value;
    } else if (EqualsNoCaseAscii(key, "Password")) {
      password = value;
    } else if (EqualsNoCaseAscii(key, "Initial Catalog")) {
      catalog = value;
    } else {
      throw Refuse(key, "has no counterpart for the OLE DB provider for ODBC");
    }
  }
  OdbcTarget target;
  OdbcConnectString& out = target.connect;
  if (extended && !Trim(*extended).empty()) {
    // Parse would name a key inside the nested string, which means little to someone looking at
    // the data-link file, so the error is replaced by one naming the property that holds the
    // string.
    try {
      out = OdbcConnectString::Parse(*extended);
    } catch (const DataLinkError&) {
      throw Refuse("Extended Properties", "is not a well-formed ODBC connection string");
    }
  }
  // Once the string names its own target, "Data Source" is ignored. Otherwise "Data Source" is
  // taken as the DSN and must not be blank.
  const bool names_target = out.Has("DSN") || out.Has("Driver") || out.Has("FILEDSN");
  if (!names_target) {
    if (!source || Trim(*source).empty())
      throw Refuse("Data Source",
                   "is missing: the OLE DB provider for ODBC needs a DSN there or a driver in "
                   "\"Extended Properties\"");
    out.Set("DSN", std::string(Trim(*source)));
  }
  // The nested string wins: with "UID=a" there and "User ID=b" beside it, UID stays "a".
  if (user && !out.Has("UID")) out.Set("UID", *user);
  if (password && !out.Has("PWD")) out.Set("PWD", *password);
  // The catalog travels beside the string, because ODBC has no connection keyword for it that
  // every driver knows; OdbcConnection sets it as a connection attribute.
  if (catalog) target.catalog = *catalog;
  return target;
}

}  // namespace

// Each round consumes one part and leaves pos behind its ";", so the loop always moves forward.
// The first "=" ends the key; later ones belong to the value.
OdbcConnectString OdbcConnectString::Parse(std::string_view text) {
  OdbcConnectString result;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end_of_part = text.find_first_of(";=", pos);
    if (end_of_part == std::string_view::npos || text[end_of_part] == ';') {
      // Blank parts, such as the one after a trailing ";", are passed over; other text without "="
      // is an error.
      if (!Trim(text.substr(pos, end_of_part - pos)).empty())
        throw DataLinkError("An ODBC connection string has a part without \"=\"");
      pos = end_of_part == std::string_view::npos ? text.size() : end_of_part + 1;
      continue;
    }
    const std::string key(Trim(text.substr(pos, end_of_part - pos)));
    pos = end_of_part + 1;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    std::string value;
    if (pos < text.size() && text[pos] == '{') {
      ++pos;
      for (;;) {
        if (pos >= text.size())
          throw DataLinkError("The ODBC value of \"" + key + "\" has no closing brace");
        // Inside braces only "}" is special. "{a}}b}" reads as "a}b": the doubled brace adds one
        // and goes on, the single one ends the value.
        if (text[pos] == '}') {
          if (pos + 1 < text.size() && text[pos + 1] == '}') {
            value += '}';
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        value += text[pos++];
      }
      while (pos < text.size() && IsBlank(text[pos])) ++pos;
      if (pos < text.size() && text[pos] != ';')
        throw DataLinkError("The ODBC value of \"" + key + "\" has text after its closing brace");
    } else {
      // An unbraced value runs to the next ";" or, through std::min, to the end of the text when
      // there is none.
      const size_t semi = std::min(text.find(';', pos), text.size());
      value = std::string(Trim(text.substr(pos, semi - pos)));
      pos = semi;
    }
    if (pos < text.size()) ++pos;  // the ';'
    if (key.empty()) throw DataLinkError("An ODBC connection string has a value without a key");
    // ODBC takes the first of repeated keywords.
    if (!result.Has(key)) result.Set(key, value);
  }
  return result;
}

// A replaced value keeps the keyword's place and first spelling, so a login set later takes over
// the entry already there instead of adding a second one that ODBC would ignore.
void OdbcConnectString::Set(const std::string& key, const std::string& value) {
  for (auto& [k, v] : pairs_) {
    if (EqualsNoCaseAscii(k, key)) {
      v = value;
      return;
    }
  }
  pairs_.emplace_back(key, value);
}

std::optional<std::string> OdbcConnectString::Get(std::string_view key) const {
  return Find(pairs_, key);
}

std::string OdbcConnectString::Text() const {
  std::string text;
  for (const auto& [key, value] : pairs_) {
    // The conditions mirror what Parse would otherwise lose: a ";" would end the value early, and
    // blanks at the ends would be trimmed.
    const bool braces = EqualsNoCaseAscii(key, "Driver") ||
                        value.find_first_of(";{}") != std::string::npos ||
                        (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back())));
    if (!text.empty()) text += ';';
    text += key;
    text += '=';
    if (!braces) {
      text += value;
      continue;
    }
    // The value "a;b}" comes out as "{a;b}}}": the opening brace, the text with its own brace
    // doubled, and the closing brace.
    text += '{';
    for (char c : value) {
      text += c;
      if (c == '}') text += '}';
    }
    text += '}';
  }
  return text;
}

std::optional<std::string> DataLink::Get(std::string_view key) const {
  return Find(properties, key);
}

// Walks the text as OdbcConnectString::Parse does, with quotes in place of braces and the last of
// repeated keys winning instead of the first. Quoting lets a whole ODBC string be one value:
// Extended Properties="DSN=x;UID=y" is a single property.
DataLink ParseInitString(std::string_view text) {
  DataLink link;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end_of_key = text.find_first_of(";=", pos);
    if (end_of_key == std::string_view::npos || text[end_of_key] == ';') {
      // A part without "=" is not a property; it is not quoted here since it may be the tail
      // of a badly written password.
      if (!Trim(text.substr(pos, end_of_key - pos)).empty())
        throw DataLinkError("The data-link init string has a part without \"=\"");
      pos = end_of_key == std::string_view::npos ? text.size() : end_of_key + 1;
      continue;
    }
    const std::string key(Trim(text.substr(pos, end_of_key - pos)));
    if (key.empty()) throw DataLinkError("The data-link init string has a value without a key");
    pos = end_of_key + 1;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    std::string value;
    // A quote counts only as the first character of the value; further in, it is ordinary text.
    if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
      const char quote = text[pos++];
      for (;;) {
        if (pos >= text.size())
          throw DataLinkError("The data-link value of \"" + key + "\" has no closing quote");
        if (text[pos] == quote) {
          // Only the quote that opened the value can be doubled, so 'it''s' reads as "it's" while
          // a double quote inside it is copied as it is.
          if (pos + 1 < text.size() && text[pos + 1] == quote) {
            value += quote;
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        value += text[pos++];
      }
      while (pos < text.size() && IsBlank(text[pos])) ++pos;
      if (pos < text.size() && text[pos] != ';')
        throw DataLinkError("The data-link value of \"" + key +
                            "\" has text after its closing quote");
    } else {
      // An unquoted value may hold "=": "Password=a=b" gives "a=b".
      const size_t semi = std::min(text.find(';', pos), text.size());
      value = std::string(Trim(text.substr(pos, semi - pos)));
      pos = semi;
    }
    if (pos < text.size()) ++pos;  // the ';'
    // The later value replaces the earlier one in its old place. This keeps each key in the list
    // once, which the lookup in Get relies on.
    bool replaced = false;
    for (auto& [k, v] : link.properties) {
      if (EqualsNoCaseAscii(k, key)) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) link.properties.emplace_back(key, std::move(value));
  }
  return link;
}

DataLink ReadDataLinkFile(const std::string& path) {
  const std::optional<std::string> bytes = TryReadFile(path);
  if (!bytes) throw DataLinkError("The data-link file \"" + path + "\" cannot be read");
  return ReadDataLinkBytes(*bytes, path);
}

// Only the first line that is not blank, a comment or the section heading is parsed; whatever
// follows it is not looked at.
DataLink ReadDataLinkBytes(const std::string& bytes, const std::string& path) {
  const std::string text = DecodeText(bytes);

  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The line is a view into text, which lives until the return; ParseInitString copies what it
    // keeps.
    const std::string_view line = Trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == ';' || EqualsNoCaseAscii(line, "[oledb]")) continue;
    return ParseInitString(line);
  }
  // An empty file ends here too, as does one with nothing but the heading and comments.
  throw DataLinkError("The data-link file \"" + path + "\" holds no connection line");
}

// The driver name is needed only on the SQL Server branch, so a link through MSDASQL works with
// none configured.
OdbcTarget DataLinkToOdbc(const DataLink& link, const std::string& odbc_driver) {
  const std::optional<std::string> provider = link.Get("Provider");
  if (!provider || Trim(*provider).empty())
    throw Refuse("Provider", "is missing; the data-link file must name its provider");
  switch (ClassifyProvider(*provider)) {
    case Provider::kSqlServer:
      if (Trim(odbc_driver).empty())
        throw DataLinkError("No ODBC driver for SQL Server is configured (key \"odbc_driver\")");
      return MapSqlServer(link, odbc_driver);
    case Provider::kOdbc:
      return MapOdbcProvider(link);
    case Provider::kOther:
      break;
  }
  throw Refuse("Provider", "names \"" + std::string(Trim(*provider)) +
                               "\", which is neither a SQL Server provider nor MSDASQL");
}

}  // namespace px::desk
