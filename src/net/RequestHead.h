// What the listener checks in a request's head before it reads a body: how the body is
// framed (Transfer-Encoding and Content-Length), the Host field, and the form of the request
// target. A request two readers could frame differently (one by Content-Length, one by
// chunks) is refused rather than guessed at, so that nothing in front of us can be made to
// see one request where we see two.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace px {

struct RequestHead {
  // 0: the head is fine. Otherwise the status to answer without reading the body (400 for a
  // head that cannot be framed or is malformed, 501 for a transfer coding we do not know),
  // after which the connection closes.
  int refusal = 0;
  std::string reason;  // the refusal's text, for the answer's body
  // The body comes in chunks (Transfer-Encoding ends in "chunked").
  bool chunked = false;
  // The transfer codings applied before chunked, in the order they were applied
  // ("gzip"); they are undone after the chunks, before any Content-Encoding.
  std::string codings;
  // The target's path (still percent-encoded; "*" for OPTIONS *) and raw query.
  std::string path;
  std::string query;
  // For an absolute-form target (http://host:port/path), its authority: it stands in for
  // the Host field. Empty for the other forms.
  std::string authority;
};

// fields: the head's fields as they came, in order. version: 10 or 11.
RequestHead CheckRequestHead(std::string_view method, std::string_view target, unsigned version,
                             const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace px
