// A request as the listener reads it off a connection: Boost.Beast's request parser with the
// listener's limits, fed in two pieces so that a head split across reads is covered too.
// It reads only Beast and the limits below, not the listener's code, so the listener can
// change without touching this target.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace http = boost::beast::http;

namespace {

// Keep in step with the listener: the largest head it reads, and the body limit
// (max_request_mb, 64 by default). The small limit runs the refusal path as well.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;  // HttpListenerLimits::max_head_bytes
constexpr std::uint64_t kBodyLimit = 64ull << 20;
constexpr std::uint64_t kSmallBodyLimit = 64;

void Parse(std::string_view input, size_t split, std::uint64_t body_limit) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(body_limit);
  parser.eager(true);

  boost::beast::error_code ec;
  size_t used = 0;
  // As a read loop does it: the unconsumed rest of the first piece stays in front of the next.
  for (size_t have : {split, input.size()}) {
    while (used < have && !parser.is_done()) {
      const size_t n = parser.put(boost::asio::buffer(input.data() + used, have - used), ec);
      used += n;
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return;
      if (n == 0) break;
    }
  }
  // A connection closed before it sent anything is no request at all.
  if (used == 0) return;
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec) return;
  }
  if (!parser.is_header_done()) return;

  // What the listener takes from the head.
  const auto& req = parser.get();
  const std::string method(req.method_string());
  const std::string target(req.target());
  if (method.empty() || target.empty()) std::abort();
  for (const auto& field : req) {
    (void)field.name_string();
    (void)field.value();
  }
  (void)req[http::field::content_encoding];
  (void)req[http::field::host];
  (void)req["SOAPAction"];
  (void)req.keep_alive();
  (void)req.payload_size();
  if (parser.is_done() && req.body().size() > body_limit) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The split point comes from the input's length so that one input parses the same each run.
  const size_t split = size == 0 ? 0 : (size * 7 / 13);
  Parse(input, size, kBodyLimit);
  Parse(input, split, kBodyLimit);
  Parse(input, size, kSmallBodyLimit);
  return 0;
}
