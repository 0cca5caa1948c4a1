// The listener's framing of a request: the head parsed by Boost.Beast as the listener parses
// it, then our checks of its Transfer-Encoding, Content-Length, Host and target, and the
// chunked body read by our decoder, once whole and once in pieces of every input's own size.
// Both readings must agree, and the decoder never uses more than it was given.
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/ChunkedBody.h"
#include "net/RequestHead.h"

namespace http = boost::beast::http;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;  // HttpListenerLimits::max_head_bytes

// Reads body with pieces of at most piece bytes; the status and the data read.
std::pair<px::ChunkedBody::Status, std::string> Decode(std::string_view body, size_t piece) {
  px::ChunkedBody chunks;
  std::string out;
  size_t at = 0;
  while (at < body.size() && chunks.Current() == px::ChunkedBody::Status::NeedMore) {
    const std::string_view in = body.substr(at, piece);
    const size_t before = out.size();
    const size_t used = chunks.Feed(in, out);
    if (used > in.size() || out.size() - before > used) std::abort();
    if (used == 0 && chunks.Current() == px::ChunkedBody::Status::NeedMore) std::abort();
    at += used;
  }
  return {chunks.Current(), std::move(out)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  boost::beast::error_code ec;
  const size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& req = parser.get();
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : req) fields.emplace_back(f.name_string(), f.value());
  const px::RequestHead head = px::CheckRequestHead(req.method_string(), req.target(),
                                                    req.version() == 10 ? 10 : 11, fields);
  if (head.refusal != 0) {
    if (head.refusal != 400 && head.refusal != 501) std::abort();
    return 0;
  }
  if (head.path.empty()) std::abort();
  if (!head.chunked) return 0;
  const std::string_view body = input.substr(used);
  const auto whole = Decode(body, body.size() + 1);
  const auto pieces = Decode(body, 1 + size % 7);
  if (whole != pieces) std::abort();
  return 0;
}
