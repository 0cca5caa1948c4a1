// Writing one HTTP message (head and body) to a plain or a TLS stream, the same way for the
// listeners' answers and the feature-server client's requests.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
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

// Sets the deadline of the operations that follow on stream; none for a zero deadline.
inline void SetDeadline(boost::beast::tcp_stream& stream, std::chrono::milliseconds deadline) {
  if (deadline.count() > 0) {
    stream.expires_after(deadline);
  } else {
    stream.expires_never();
  }
}

// What a write hands the socket at once at most, as Asio's own writes do: one larger send
// costs the kernel more on loopback than it saves (a fifth more system time per call of
// 100 KiB, measured).
inline constexpr std::size_t kSendNowBytes = 65536;

// Sends what the socket takes of head and body at once, without waiting: the bytes sent; 0
// with ec clear when the socket takes nothing now.
inline std::size_t SendNow(int socket, std::string_view head, std::string_view body,
                           boost::system::error_code& ec) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  for (;;) {
    const ssize_t sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
    }
    return 0;
  }
}

// Writes head, then body, as one message, within deadline (none when zero); head is used as
// scratch. A plain stream gets both in one gathered write, and what its socket takes at once
// (up to kSendNowBytes) is written there and then: Asio would hand even a write that finished at
// once to the loop as a handler of its own, and Beast arms and cancels the deadline's timer around
// it. Only what the socket cannot take yet is waited for. A TLS stream gets two single-buffer
// writes: the head with as much of the body as fills its record (copied onto head), then the rest
// of the body as it stands. A buffer sequence is never handed to a TLS stream: Beast's
// ssl_stream sizes a write by its first buffer, and once asio::async_write has sent the
// head that buffer is empty, so nothing is written, no error is raised, and async_write
// takes the zero-byte write for the end of the message.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> WriteMessage(Stream& stream, std::string& head,
                                                               std::string_view body,
                                                               std::chrono::milliseconds deadline) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  auto& lowest = boost::beast::get_lowest_layer(stream);
  if constexpr (kIsTlsStream<Stream>) {
    SetDeadline(lowest, deadline);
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
    const std::size_t now_of_body =
        head.size() < kSendNowBytes ? std::min(kSendNowBytes - head.size(), body.size()) : 0;
    const std::size_t sent =
        SendNow(lowest.socket().native_handle(), head, body.substr(0, now_of_body), ec);
    if (ec || sent == head.size() + body.size()) co_return ec;
    const std::size_t of_head = std::min(sent, head.size());
    const std::array<asio::const_buffer, 2> rest{asio::buffer(head) + of_head,
                                                 asio::buffer(body) + (sent - of_head)};
    SetDeadline(lowest, deadline);
    co_await asio::async_write(stream, rest, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec;
}

}  // namespace px
