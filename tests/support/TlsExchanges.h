// Client requests of every size sent with curl (a client not written here), for the tests
// that prove both programs carry large messages over HTTPS: answers and requests of one TLS
// record and far more, two exchanges on one kept-alive connection, and a client that reads
// slowly.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace px::test {

// The sizes of payload the table sends: around one TLS record (16 KiB) and far beyond.
struct PayloadSize {
  const char* name;
  std::size_t bytes;
};
const std::vector<PayloadSize>& TlsPayloadSizes();
inline void PrintTo(const PayloadSize& size, std::ostream* os) {
  *os << size.name;
}

// Bytes of the given length that differ from position to position.
std::string PayloadPattern(std::size_t bytes);

// What one curl run of exchanges brought back.
struct CurlExchanges {
  int status = -1;                     // curl's exit status (18: the transfer was cut short)
  std::vector<int> http_status;        // of each exchange
  std::vector<int> new_connections;    // connections each exchange opened (0: reused)
  std::vector<std::string> data_back;  // each answer's XMLDataPacket, Base64-decoded
  std::string errors;                  // what curl said on stderr
};

// Posts a SetClientRequest for structure with data (c_Base64) to url `times` times on one
// curl run, so on one kept-alive connection; trusts ca_file. rate_limit ("" none, e.g. "2M")
// makes curl read the answers slowly.
CurlExchanges PostClientRequests(const std::string& url, const std::string& ca_file,
                                 const std::string& structure, const std::string& data, int times,
                                 const std::string& rate_limit = "");

// GETs url with curl, trusting ca_file: curl's exit status and the body.
std::pair<int, std::string> CurlGet(const std::string& url, const std::string& ca_file);

}  // namespace px::test
