#include "broker/Metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <pugixml.hpp>
#include <sstream>

#include "codec/PayloadCodec.h"

namespace px {

namespace {

// A RESULT document is a few hundred bytes; anything much longer carries data, and is not
// decoded just to be counted.
constexpr std::size_t kLongestResult = 4096;

// A label value with backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string Number(double v) {
  // The page format spells these values exactly so, whereas to_chars would write "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest text that reads back as the same double (0.005, not 0.0050000000000000001),
  // as Prometheus' own clients print it: a query on le="0.005" must match.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ec == std::errc() ? end : buf);
}

void Header(std::ostringstream& out, const char* name, const char* help, const char* type) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

}  // namespace

BrokerMetrics::BrokerMetrics(std::size_t max_structures)
    : max_structures_(max_structures), forward_index_(std::make_shared<const HistogramIndex>()) {}

std::size_t BrokerMetrics::StripeOfThisThread() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

void BrokerMetrics::CountRequest(Operation operation, int result) {
  if (result < 0 || result >= kResults) result = kResultFault;
  requests_[StripeOfThisThread()].counts[static_cast<int>(operation)][result].fetch_add(
      1, std::memory_order_relaxed);
}

std::uint64_t BrokerMetrics::Requests(Operation operation, int result) const {
  std::uint64_t n = 0;
  for (const RequestStripe& stripe : requests_) {
    n += stripe.counts[static_cast<int>(operation)][result].load(std::memory_order_relaxed);
  }
  return n;
}

void BrokerMetrics::CountEviction() {
  evictions_.fetch_add(1, std::memory_order_relaxed);
}

void BrokerMetrics::Histogram::Observe(std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::size_t i = 0;
  while (i < kBuckets.size() && seconds > kBuckets[i]) ++i;
  HistogramStripe& stripe = stripes[StripeOfThisThread()];
  stripe.buckets[i].fetch_add(1, std::memory_order_relaxed);
  stripe.sum_ns.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())),
                          std::memory_order_relaxed);
}

std::uint64_t BrokerMetrics::Histogram::Bucket(std::size_t i) const {
  std::uint64_t n = 0;
  for (const HistogramStripe& stripe : stripes)
    n += stripe.buckets[i].load(std::memory_order_relaxed);
  return n;
}

std::uint64_t BrokerMetrics::Histogram::SumNs() const {
  std::uint64_t n = 0;
  for (const HistogramStripe& stripe : stripes) n += stripe.sum_ns.load(std::memory_order_relaxed);
  return n;
}

std::uint64_t BrokerMetrics::Histogram::Count() const {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i <= kBuckets.size(); ++i) n += Bucket(i);
  return n;
}

BrokerMetrics::Histogram& BrokerMetrics::HistogramFor(const std::string& structure) {
  {
    const std::shared_ptr<const HistogramIndex> index = forward_index_.Load();
    const auto it = index->find(structure);
    if (it != index->end()) return *it->second;
  }
  std::lock_guard<std::mutex> lock(forward_mutex_);
  auto it = forward_.find(structure);
  if (it != forward_.end()) return *it->second;
  if (forward_.size() >= max_structures_) return other_;
  Histogram& made = *forward_.emplace(structure, std::make_unique<Histogram>()).first->second;
  auto index = std::make_shared<HistogramIndex>(*forward_index_.Load());
  index->emplace(structure, &made);
  forward_index_.Store(std::move(index));
  return made;
}

void BrokerMetrics::ObserveForward(const std::string& structure, std::chrono::nanoseconds elapsed) {
  HistogramFor(structure).Observe(elapsed);
}

std::size_t BrokerMetrics::TrackedStructures() const {
  std::lock_guard<std::mutex> lock(forward_mutex_);
  return forward_.size();
}

void BrokerMetrics::SetSource(const std::string& name, const std::string& help,
                              const std::string& type, Source source) {
  std::lock_guard<std::mutex> lock(sources_mutex_);
  // Replacing in place keeps the metric's position on the page, which follows the order of first
  // registration.
  for (auto& s : sources_) {
    if (s.name == name) {
      s = {name, help, type, std::move(source)};
      return;
    }
  }
  sources_.push_back({name, help, type, std::move(source)});
}

void BrokerMetrics::AddServerSources(const Log& log, const HttpListener& http,
                                     const HttpListener& https) {
  // The lambdas keep references and read them whenever the page is built; nothing is sampled here.
  SetSource("px_log_lines_dropped_total",
            "Log lines dropped because the log writer could not keep up.", "counter",
            [&log]() -> std::optional<double> { return static_cast<double>(log.LinesDropped()); });
  SetSource("px_open_connections", "Client connections open on both listeners.", "gauge",
            [&http, &https]() -> std::optional<double> {
              return static_cast<double>(http.OpenConnections() + https.OpenConnections());
            });
}

// Render casts 0..kOperations-1 to Operation, so a new enumerator needs a case here and a larger
// kOperations.
const char* BrokerMetrics::OperationName(Operation operation) {
  switch (operation) {
    case Operation::kSetFSAvailableStructures:
      return "SetFSAvailableStructures";
    case Operation::kRemoveFS:
      return "RemoveFS";
    case Operation::kGetStructuresList:
      return "GetStructuresList";
    case Operation::kSetClientRequest:
      return "SetClientRequest";
    case Operation::kGetCertificate:
      return "GetCertificate";
  }
  return "unknown";
}

std::string BrokerMetrics::ResultLabel(int result) {
  if (result == kResultData) return "data";
  if (result == kResultNil) return "nil";
  if (result == kResultFault) return "fault";
  return std::to_string(result);
}

std::string BrokerMetrics::Render() const {
  std::ostringstream out;

  Header(out, "px_requests_total",
         "Requests answered, by operation and result (RESULT code, data, nil or fault).",
         "counter");
  for (int op = 0; op < kOperations; ++op) {
    for (int r = 0; r < kResults; ++r) {
      const std::uint64_t n = Requests(static_cast<Operation>(op), r);
      if (n == 0) continue;
      out << "px_requests_total{operation=\"" << OperationName(static_cast<Operation>(op))
          << "\",result=\"" << ResultLabel(r) << "\"} " << n << '\n';
    }
  }

  Header(out, "px_forward_duration_seconds",
         "Time of calls forwarded to feature servers, by structure.", "histogram");
  auto write = [&out](const std::string& label, const Histogram& h) {
    const std::string name = LabelValue(label);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= kBuckets.size(); ++i) {
      cumulative += h.Bucket(i);
      out << "px_forward_duration_seconds_bucket{structure=\"" << name << "\",le=\""
          << (i < kBuckets.size() ? Number(kBuckets[i]) : "+Inf") << "\"} " << cumulative << '\n';
    }
    out << "px_forward_duration_seconds_sum{structure=\"" << name << "\"} "
        << Number(static_cast<double>(h.SumNs()) / 1e9) << '\n';
    out << "px_forward_duration_seconds_count{structure=\"" << name << "\"} " << cumulative << '\n';
  };
  {
    std::lock_guard<std::mutex> lock(forward_mutex_);
    std::vector<const std::string*> names;
    names.reserve(forward_.size());
    for (const auto& [name, h] : forward_) names.push_back(&name);
    std::sort(names.begin(), names.end(), [](auto* a, auto* b) { return *a < *b; });
    for (const std::string* name : names) write(*name, *forward_.at(*name));
  }
  if (other_.Count() > 0) write("other", other_);

  Header(out, "px_feature_server_evictions_total",
         "Feature servers removed from the registry because a call to them failed.", "counter");
  out << "px_feature_server_evictions_total " << Evictions() << '\n';

  std::vector<NamedSource> sources;
  {
    std::lock_guard<std::mutex> lock(sources_mutex_);
    sources = sources_;
  }
  for (const auto& s : sources) {
    std::optional<double> value;
    try {
      if (s.source) value = s.source();
    } catch (const std::exception&) {
      // A source that cannot answer now (a stopped registry) leaves its metric out.
    }
    if (!value) continue;
    Header(out, s.name.c_str(), s.help.c_str(), s.type.c_str());
    out << s.name << ' ' << Number(*value) << '\n';
  }
  return out.str();
}

// ---------------------------------------------------------------------------------------

int MeteredService::ResultOf(const TServerAnswer* answer) {
  if (!answer) return BrokerMetrics::kResultNil;
  // The length compared is that of the packet as sent, before any decoding.
  if (answer->XMLDataPacket.size() > kLongestResult) return BrokerMetrics::kResultData;
  try {
    // A forwarded answer is the common case and is no RESULT document: with plain Base64 the
    // first bytes tell, without decoding and parsing the whole answer on every request.
    if (answer->Compression == TCompression::c_Base64) {
      // Base64 decodes in groups of four characters, so the prefix is rounded down to whole
      // groups: 128 characters give 96 bytes, and a packet of 50 is cut to 48, giving 36.
      const std::size_t prefix = std::min<std::size_t>(answer->XMLDataPacket.size(), 128) & ~3u;
      const std::string head =
          Base64Decode(std::string_view(answer->XMLDataPacket).substr(0, prefix));
      if (head.find("<RESULT") == std::string::npos) return BrokerMetrics::kResultData;
    }
    const std::string text = DecodePayload(answer->XMLDataPacket, answer->Compression);
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) return BrokerMetrics::kResultData;
    const pugi::xml_node result = doc.child("RESULT");
    if (!result) return BrokerMetrics::kResultData;
    // A missing code attribute reads as -1 and falls to data below. So does a code above 8, which
    // could otherwise be taken for one of the special kinds such as kResultNil.
    const int code = result.attribute("code").as_int(-1);
    return code >= 0 && code <= 8 ? code : BrokerMetrics::kResultData;
  } catch (const std::exception&) {
    // An answer that cannot be decoded still goes to the client, so counting it must not throw:
    // Counted calls this after the inner call has already succeeded.
    return BrokerMetrics::kResultData;
  }
}

Awaitable<AnswerPtr> MeteredService::Counted(BrokerMetrics::Operation operation,
                                             Awaitable<AnswerPtr> call) {
  AnswerPtr answer;
  try {
    answer = co_await std::move(call);
  } catch (...) {
    // Any exception is counted as a fault and passed on unchanged, so a call that ends adds one
    // count on either path.
    metrics_.CountRequest(operation, BrokerMetrics::kResultFault);
    throw;
  }
  metrics_.CountRequest(operation, ResultOf(answer.get()));
  co_return answer;
}

// This and the next three wrappers are not coroutines: they pass their references straight to the
// inner call, so the arguments must live until the returned awaitable has finished.
Awaitable<AnswerPtr> MeteredService::SetFSAvailableStructures(const TFeatureServer& Value,
                                                              const CallContext& call) {
  return Counted(BrokerMetrics::Operation::kSetFSAvailableStructures,
                 inner_.SetFSAvailableStructures(Value, call));
}

Awaitable<AnswerPtr> MeteredService::RemoveFS(const std::string& FSInstanceGUID,
                                              const CallContext& call) {
  return Counted(BrokerMetrics::Operation::kRemoveFS, inner_.RemoveFS(FSInstanceGUID, call));
}

Awaitable<AnswerPtr> MeteredService::GetStructuresList(const CallContext& call) {
  return Counted(BrokerMetrics::Operation::kGetStructuresList, inner_.GetStructuresList(call));
}

Awaitable<AnswerPtr> MeteredService::SetClientRequest(const TClientRequest& Value,
                                                      const CallContext& call) {
  return Counted(BrokerMetrics::Operation::kSetClientRequest, inner_.SetClientRequest(Value, call));
}

// Returns a number and not an answer record, so it cannot go through Counted and repeats its
// pattern here.
Awaitable<int> MeteredService::GetCertificate(std::string& RootCert, std::string& CertFile,
                                              const CallContext& call) {
  constexpr auto op = BrokerMetrics::Operation::kGetCertificate;
  int rc = 0;
  try {
    rc = co_await inner_.GetCertificate(RootCert, CertFile, call);
  } catch (...) {
    metrics_.CountRequest(op, BrokerMetrics::kResultFault);
    throw;
  }
  // Any non-zero return is counted as code 1, so that a value such as 10 does not show up as
  // "nil"; the caller still receives the original rc.
  metrics_.CountRequest(op, rc == 0 ? 0 : 1);
  co_return rc;
}

}  // namespace px
