// The data-link file reader on any file bytes (UTF-16 with either byte order, UTF-8), the
// mapping of its properties to ODBC, and the ODBC connection string reader. A connection
// string we write must read back as the same keyword/value pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/DataLinkFile.h"

namespace {

void CheckRoundTrip(const px::desk::OdbcConnectString& s) {
  px::desk::OdbcConnectString back;
  try {
    back = px::desk::OdbcConnectString::Parse(s.Text());
  } catch (const px::desk::DataLinkError&) {
    std::abort();  // we wrote a string we cannot read
  }
  if (back.Pairs() != s.Pairs()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const px::desk::DataLink link = px::desk::ReadDataLinkBytes(bytes, "fuzz.udl");
    for (const char* driver : {"FreeTDS", "ODBC Driver 18 for SQL Server"}) {
      try {
        CheckRoundTrip(px::desk::DataLinkToOdbc(link, driver).connect);
      } catch (const px::desk::DataLinkError&) {
      }
    }
  } catch (const px::desk::DataLinkError&) {
  }

  try {
    CheckRoundTrip(px::desk::OdbcConnectString::Parse(bytes));
  } catch (const px::desk::DataLinkError&) {
  }
  return 0;
}
