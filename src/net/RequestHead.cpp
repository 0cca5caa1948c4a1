/*
 * Turns a request's method, target, version and fields into a RequestHead that either describes
 * the body framing and the split target or carries a refusal status. The checks run in a fixed
 * order, framing first, then Host, then the target form, and the first one that fails decides the
 * answer. The same authority check serves the Host field, absolute targets and CONNECT. Nothing is
 * kept between calls; the helpers work on views of the caller's strings, and what ends up in the
 * result is copied.
 */
#include "net/RequestHead.h"

#include <algorithm>
#include <cctype>

#include "util/Text.h"

namespace px {

namespace {

// Starts from a fresh RequestHead, so a refusal never carries the framing or target parts that
// were already filled in.
RequestHead Refused(int status, std::string reason) {
  RequestHead head;
  head.refusal = status;
  head.reason = std::move(reason);
  return head;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The codings of every Transfer-Encoding field, in order, lower case, parameters dropped.
// An empty element counts: "chunked," does not end in chunked.
std::vector<std::string> TransferCodings(
    const std::vector<std::pair<std::string, std::string>>& fields, bool& present) {
  // Repeated fields are joined into one list: "gzip" in one field and "chunked" in the next give
  // {"gzip", "chunked"}. Each matching field adds at least one element, even when its value is
  // empty, so the list is never empty once present is true.
  std::vector<std::string> codings;
  present = false;
  for (const auto& [name, value] : fields) {
    if (!EqualsNoCaseAscii(name, "Transfer-Encoding")) continue;
    present = true;
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      item = item.substr(0, item.find(';'));
      codings.push_back(Lower(Trim(item)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings;
}

bool IsHostChar(unsigned char c) {
  // unreserved, sub-delims and '%' of a reg-name
  return std::isalnum(c) ||
         std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// True for an empty string too, which lets IsAuthority accept "host:" with no port digits.
bool IsDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// host [":" port], host a name, an IPv4 address or an IPv6 address in brackets. No user
// information: "user@host" is refused.
bool IsAuthority(std::string_view a) {
  std::string_view port;
  if (a.starts_with('[')) {
    // "[]" has its closing bracket at index 1 and is refused as an empty address.
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view inside = a.substr(1, close - 1);
    if (!std::all_of(inside.begin(), inside.end(),
                     [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; })) {
      return false;
    }
    const std::string_view after = a.substr(close + 1);
    if (after.empty()) return true;
    if (after[0] != ':') return false;
    port = after.substr(1);
  } else {
    // Splitting at the first colon refuses an IPv6 address without brackets: "fe80::1" leaves ":1"
    // as the port, which is not all digits.
    const std::size_t colon = a.find(':');
    const std::string_view host = a.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostChar)) return false;
    if (colon == std::string_view::npos) return true;
    port = a.substr(colon + 1);
  }
  return port.size() <= 5 && IsDigits(port);
}

void SplitQuery(std::string_view target, RequestHead& head) {
  // Only the first '?' separates: "/a?b?c" gives path "/a" and query "b?c".
  const std::size_t q = target.find('?');
  head.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) head.query = std::string(target.substr(q + 1));
}

}  // namespace

RequestHead CheckRequestHead(std::string_view method, std::string_view target, unsigned version,
                             const std::vector<std::pair<std::string, std::string>>& fields) {
  // The body's framing.
  bool has_transfer_encoding = false;
  const std::vector<std::string> codings = TransferCodings(fields, has_transfer_encoding);
  const bool has_content_length = std::any_of(fields.begin(), fields.end(), [](const auto& f) {
    return EqualsNoCaseAscii(f.first, "Content-Length");
  });
  RequestHead head;
  if (has_transfer_encoding) {
    if (has_content_length) {
      return Refused(400, "Transfer-Encoding and Content-Length together cannot frame a body");
    }
    if (version < 11) return Refused(400, "Transfer-Encoding is not HTTP/1.0");
    // back() needs a non-empty list, which TransferCodings guarantees whenever the field is
    // present.
    if (codings.back() != "chunked") {
      return Refused(400, "Transfer-Encoding must end in chunked");
    }
    std::string before;
    // The last element is the final chunked, so the loop stops before it. "gzip, deflate, chunked"
    // leaves "gzip, deflate" in before, while an empty element in the middle matches no known
    // coding and gets 501.
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
      const std::string& c = codings[i];
      if (c == "chunked") return Refused(400, "Transfer-Encoding names chunked more than once");
      // The compressions we undo for Content-Encoding as well.
      if (c != "gzip" && c != "x-gzip" && c != "deflate") {
        return Refused(501, "Transfer-Encoding \"" + c + "\" is not supported");
      }
      before += (before.empty() ? "" : ", ") + c;
    }
    head.chunked = true;
    head.codings = std::move(before);
  }

  // The Host field: required in HTTP/1.1, never twice, a host and port when given.
  int hosts = 0;
  for (const auto& [name, value] : fields) {
    if (!EqualsNoCaseAscii(name, "Host")) continue;
    ++hosts;
    // An empty Host value is accepted and still counts as the one required field.
    if (!value.empty() && !IsAuthority(value)) return Refused(400, "The Host field is malformed");
  }
  if (hosts > 1) return Refused(400, "More than one Host field");
  if (hosts == 0 && version >= 11) return Refused(400, "An HTTP/1.1 request needs a Host field");

  // The request target: a path, "*" for OPTIONS, an absolute http(s) address, or the
  // authority of CONNECT (which is refused later as a method we do not serve).
  if (target.starts_with('/')) {
    SplitQuery(target, head);
  } else if (target == "*") {
    if (method != "OPTIONS") return Refused(400, "Only OPTIONS may ask for \"*\"");
    head.path = "*";
  } else if (StartsWithNoCaseAscii(target, "http://") ||
             StartsWithNoCaseAscii(target, "https://")) {
    std::string_view rest = target.substr(target.find("://") + 3);
    // Without a delimiter find_first_of returns npos; the min clamps it to the length, because
    // remove_prefix below must not go past the end.
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, end);
    if (!IsAuthority(authority)) return Refused(400, "The request target's host is malformed");
    head.authority = std::string(authority);
    rest.remove_prefix(end);
    rest = rest.substr(0, rest.find('#'));
    if (rest.starts_with('?') || rest.empty()) {
      head.path = "/";
      if (!rest.empty()) head.query = std::string(rest.substr(1));
    } else {
      SplitQuery(rest, head);
    }
  } else if (method == "CONNECT" && IsAuthority(target)) {
    // The whole host and port go into path; authority stays empty, as it is filled for absolute
    // targets only.
    head.path = std::string(target);
  } else {
    return Refused(400, "The request target is malformed");
  }
  return head;
}

}  // namespace px
