// The data-link file ("MSSQL.udl", INI key "work_UDL"): an OLE DB data-link file as Windows
// writes it, read here and turned into an ODBC connection string, since pxdesk reaches
// SQL Server through ODBC instead of OLE DB.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace px::desk {

// A data-link file that cannot be read, or whose content the ODBC side cannot carry. The
// message names the file or the key, never a password.
class DataLinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Keyword/value pairs in order, keys looked up without regard to letter case.
using KeyValueList = std::vector<std::pair<std::string, std::string>>;

// An ODBC connection string as its ordered keyword/value pairs.
class OdbcConnectString {
 public:
  // Reads "key=value;key={value with ; inside}" (a "}}" inside braces is one "}").
  static OdbcConnectString Parse(std::string_view text);

  // Replaces the value of a keyword written in any letter case, or appends the keyword.
  void Set(const std::string& key, const std::string& value);
  std::optional<std::string> Get(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
  const KeyValueList& Pairs() const { return pairs_; }

  // The string handed to SQLDriverConnect. A value holding ";", "{" or "}" or with blanks
  // at either end is wrapped in braces with "}" doubled; the driver name always is.
  std::string Text() const;

 private:
  KeyValueList pairs_;
};

// The init string of a data-link file: its OLE DB properties in the order written.
struct DataLink {
  KeyValueList properties;
  std::optional<std::string> Get(std::string_view key) const;
};

// Splits an OLE DB init string: "key=value" parts separated by ";", values in single or
// double quotes may hold ";" and "=" and their own quote doubled; keys and unquoted values
// lose surrounding blanks. Empty parts are skipped.
DataLink ParseInitString(std::string_view init_string);

// Reads a data-link file: UTF-16LE with its byte-order mark (as Windows writes it), or UTF-8
// with or without one; the "[oledb]" line and comment lines (";") are skipped and the first
// other line is the init string.
DataLink ReadDataLinkFile(const std::string& path);
// The same for the file's bytes already in memory; path only names the file in messages.
DataLink ReadDataLinkBytes(const std::string& bytes, const std::string& path);

// Where the ODBC connection goes: the connection string, and the catalog to make current
// before connecting (the OLE DB provider for ODBC carries "Initial Catalog" that way).
struct OdbcTarget {
  OdbcConnectString connect;
  std::string catalog;
};

// Maps a data-link to ODBC. The SQL Server providers (SQLOLEDB, SQLNCLI*, MSOLEDBSQL*) go to
// the SQL Server ODBC driver named by `odbc_driver` (INI key "odbc_driver"); the provider
// for ODBC (MSDASQL) passes its DSN or its "Extended Properties" string through. Whatever
// cannot be carried over is refused with a DataLinkError naming the key.
OdbcTarget DataLinkToOdbc(const DataLink& link, const std::string& odbc_driver = "FreeTDS");

}  // namespace px::desk
