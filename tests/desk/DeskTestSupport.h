// Helpers of the pxdesk tests: temporary folders, data-link files written as Windows writes
// them, a SQLite registry reached through the SQLite ODBC driver, and the log's text.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ServerCalls.h"
#include "TestSupport.h"
#include "codec/Utf16.h"
#include "db/OdbcConnection.h"
#include "desk/DeskHost.h"
#include "logging/Log.h"

namespace px::desk::test {

using TempFolder = px::test::TempDir;

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

enum class Encoding { kUtf16LeBom, kUtf8, kUtf8Bom };

// A data-link file: lines joined with CR LF; UTF-16LE with its byte-order mark is what the
// Windows data-link dialog writes.
inline void WriteDataLink(const std::string& path, const std::vector<std::string>& lines,
                          Encoding encoding = Encoding::kUtf16LeBom) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  switch (encoding) {
    case Encoding::kUtf16LeBom:
      WriteBytes(path, "\xFF\xFE" + Utf8ToUtf16LE(text));
      break;
    case Encoding::kUtf8:
      WriteBytes(path, text);
      break;
    case Encoding::kUtf8Bom:
      WriteBytes(path, "\xEF\xBB\xBF" + text);
      break;
  }
}

// A data-link file for the OLE DB provider for ODBC that reaches an SQLite file through
// Debian's SQLite ODBC driver.
inline void WriteSqliteDataLink(const std::string& udl_path, const std::string& db_path) {
  WriteDataLink(udl_path, {"[oledb]", "; Everything after this line is an OLE DB initstring",
                           "Provider=MSDASQL.1;Persist Security Info=False;Extended "
                           "Properties=\"Driver=SQLite3;Database=" +
                               db_path + "\""});
}

// The registry tables in an SQLite file, as SQL Server would hold them after the check.
inline void CreateRegistryTables(const std::string& udl_path) {
  auto connection = OpenOdbcConnection(ConnectionParams{udl_path, "", "", ""}, "FreeTDS");
  auto query = connection->CreateQuery();
  for (const char* sql :
       {"CREATE TABLE FS_TYPE (GUID varchar(38) NOT NULL, NAME varchar(50) NOT NULL)",
        "CREATE TABLE FS_STRUCTURE (GUID varchar(38) NOT NULL, NAME varchar(300) NOT NULL)",
        "CREATE TABLE FS_ADRESS (GUID varchar(38) NOT NULL, URL varchar(300), WSDL "
        "varchar(300), WSDL_SERVICE varchar(100), WSDL_PORT varchar(100), TYPE_GUID "
        "varchar(38) NOT NULL)"}) {
    query->SetSql(sql);
    query->Execute();
  }
}

// pxdesk's server object as a test holds it: made from an INI file as the program makes it
// (through SQLite's ODBC driver behind the data-link file the INI names), logging to log; its
// operations called as a client in the process would call them, everything else through ->.
class TestDesk {
 public:
  TestDesk(const std::string& ini_file, Log& log) : made_(MakeDeskServer(log, ini_file)) {
    if (made_.server) calls_ = std::make_unique<px::test::Calls>(*made_.server);
  }
  Broker* operator->() { return made_.server.get(); }
  Broker& Object() { return *made_.server; }
  bool Made() const { return made_.server != nullptr; }
  // Whether a start got past the pool (the object then answers its operations).
  bool IsActive() const { return made_.server && made_.server->HasRegistry(); }
  const ConnectionPool* Pool() const { return made_.registry ? made_.registry->Pool() : nullptr; }

  AnswerPtr SetFSAvailableStructures(const TFeatureServer& v) {
    return calls_->SetFSAvailableStructures(v);
  }
  AnswerPtr RemoveFS(const std::string& instance) { return calls_->RemoveFS(instance); }
  AnswerPtr GetStructuresList() { return calls_->GetStructuresList(); }
  AnswerPtr SetClientRequest(const TClientRequest& v) { return calls_->SetClientRequest(v); }
  int StartService() { return made_.server->StartService(); }
  int StopService() { return made_.server->StopService(); }
  bool IsStarted() const { return made_.server->IsStarted(); }
  int HttpPort() const { return made_.server->HttpPort(); }
  int RunningCalls(const std::string& url) const { return made_.server->RunningCalls(url); }

 private:
  DeskServer made_;
  std::unique_ptr<px::test::Calls> calls_;
};

inline int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size()))
    ++count;
  return count;
}

// The five lines of an error report as LogError writes them, up to the class line.
inline std::string ErrorReport(const std::string& module, const std::string& action) {
  return "[ERROR] \r\n> Module: " + module + "\r\n> Action: " + action + "\r\n> Class: ";
}

}  // namespace px::desk::test
