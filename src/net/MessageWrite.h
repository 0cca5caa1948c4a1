// Writing one HTTP message (head and body) to a plain or a TLS stream, the same way for the
// listeners' answers and the feature-server client's requests.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace px {

// The data one TLS record carries at most.
inline constexpr std::size_t kTlsRecordBytes = 16384;

template <class Stream>
inline constexpr bool kIsTlsStream = false;
template <class Next>
inline constexpr bool kIsTlsStream<boost::beast::ssl_stream<Next>> = true;

// Writes head, then body, as one message; head is used as scratch. A plain stream gets both
// in one gathered write. A TLS stream gets two single-buffer writes: the head with as much
// of the body as fills its record (copied onto head), then the rest of the body as it
// stands. A buffer sequence is never handed to a TLS stream: Beast's ssl_stream sizes a
// write by its first buffer, and once asio::async_write has sent the head that buffer is
// empty, so nothing is written, no error is raised, and async_write takes the zero-byte
// write for the end of the message.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> WriteMessage(Stream& stream, std::string& head,
                                                               std::string_view body) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  if constexpr (kIsTlsStream<Stream>) {
    const std::size_t room = head.size() < kTlsRecordBytes ? kTlsRecordBytes - head.size() : 0;
    const std::size_t first = std::min(room, body.size());
    head.append(body.data(), first);
    body.remove_prefix(first);
    co_await asio::async_write(stream, asio::buffer(head),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !body.empty())
      co_await asio::async_write(stream, asio::buffer(body),
                                 asio::redirect_error(asio::use_awaitable, ec));
  } else {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec;
}

}  // namespace px
