// BrokerMetrics: the counters both server programs keep about their work, and their page in
// the Prometheus text format (version 0.0.4). Requests are counted by operation and result,
// calls of feature servers are timed per structure, evictions are counted; anything else
// (registry sizes, open connections, dropped log lines) is read through a source function
// when the page is built.
//
// The request path only touches atomics, and those of a stripe of its own: every thread adds
// to one of a few copies of each counter, on cache lines of their own, and the page adds the
// copies up, so that the loops do not write the same memory on every request. The
// per-structure histogram is found through an index each loop reads without a lock
// (LoopShared) and is created under a lock. The number of structures tracked is capped; calls
// beyond the cap share the structure label "other".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "logging/Log.h"
#include "net/HttpListener.h"
#include "soap/Contract.h"
#include "util/LoopShared.h"

namespace px {

class BrokerMetrics {
 public:
  enum class Operation : int {
    kSetFSAvailableStructures,
    kRemoveFS,
    kGetStructuresList,
    kSetClientRequest,
    kGetCertificate,
  };
  static constexpr int kOperations = 5;

  // The result of one request: a RESULT document's code 0..8, or one of the kinds below.
  static constexpr int kResultData = 9;    // an answer carrying data, not a RESULT document
  static constexpr int kResultNil = 10;    // no answer record
  static constexpr int kResultFault = 11;  // the operation raised (a SOAP fault or a 503)
  static constexpr int kResults = 12;

  // Upper bounds (seconds) of the latency histogram's buckets, +Inf implied.
  static constexpr std::array<double, 12> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10,  30};

  // A value read when the page is built; std::nullopt leaves the metric out.
  using Source = std::function<std::optional<double>()>;

  explicit BrokerMetrics(std::size_t max_structures = 1000);
  BrokerMetrics(const BrokerMetrics&) = delete;
  BrokerMetrics& operator=(const BrokerMetrics&) = delete;

  void CountRequest(Operation operation, int result);
  void ObserveForward(const std::string& structure, std::chrono::nanoseconds elapsed);
  void CountEviction();

  // Adds a gauge or counter read from `source`; a later call with the same name replaces it.
  // `type` is "gauge" or "counter".
  void SetSource(const std::string& name, const std::string& help, const std::string& type,
                 Source source);

  // The sources every server shows: the lines its log dropped, and the connections open on
  // its two listeners. The log and the listeners must outlive this object.
  void AddServerSources(const Log& log, const HttpListener& http, const HttpListener& https);

  // The whole page.
  std::string Render() const;

  // Read back by tests and the page.
  std::uint64_t Requests(Operation operation, int result) const;
  std::uint64_t Evictions() const { return evictions_.load(std::memory_order_relaxed); }
  std::size_t TrackedStructures() const;

  static const char* OperationName(Operation operation);
  static std::string ResultLabel(int result);

 private:
  // Copies of each counter: a thread adds to the one its stripe number picks.
  static constexpr std::size_t kStripes = 4;
  static std::size_t StripeOfThisThread();

  struct alignas(64) HistogramStripe {
    std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets{};  // not cumulative
    std::atomic<std::uint64_t> sum_ns{0};
  };
  struct Histogram {
    std::array<HistogramStripe, kStripes> stripes;
    void Observe(std::chrono::nanoseconds elapsed);
    std::uint64_t Bucket(std::size_t i) const;
    std::uint64_t SumNs() const;
    std::uint64_t Count() const;
  };
  Histogram& HistogramFor(const std::string& structure);
  using HistogramIndex = std::unordered_map<std::string, Histogram*>;

  struct NamedSource {
    std::string name, help, type;
    Source source;
  };

  const std::size_t max_structures_;
  struct alignas(64) RequestStripe {
    std::array<std::array<std::atomic<std::uint64_t>, kResults>, kOperations> counts{};
  };
  std::array<RequestStripe, kStripes> requests_{};
  std::atomic<std::uint64_t> evictions_{0};

  // Guards forward_ and the publishing of forward_index_; the histograms themselves are
  // atomics and never move once made.
  mutable std::mutex forward_mutex_;
  std::unordered_map<std::string, std::unique_ptr<Histogram>> forward_;
  // What the request path reads: the histograms of forward_ by name, a new copy published
  // with each structure added.
  LoopShared<const HistogramIndex> forward_index_;
  Histogram other_;

  mutable std::mutex sources_mutex_;  // guards sources_
  std::vector<NamedSource> sources_;
};

// The published interface of a server object with each call counted in `metrics`: the
// web front hands this to the SOAP dispatch in place of the server object itself.
class MeteredService final : public OrvexPlexaWS {
 public:
  // Both must outlive this object.
  MeteredService(OrvexPlexaWS& inner, BrokerMetrics& metrics) : inner_(inner), metrics_(metrics) {}

  Awaitable<AnswerPtr> SetFSAvailableStructures(const TFeatureServer& Value,
                                                const CallContext& call) override;
  Awaitable<AnswerPtr> RemoveFS(const std::string& FSInstanceGUID,
                                const CallContext& call) override;
  Awaitable<AnswerPtr> GetStructuresList(const CallContext& call) override;
  Awaitable<AnswerPtr> SetClientRequest(const TClientRequest& Value,
                                        const CallContext& call) override;
  Awaitable<int> GetCertificate(std::string& RootCert, std::string& CertFile,
                                const CallContext& call) override;
  bool AcceptsAdministration(const std::string& peer_host) override {
    return inner_.AcceptsAdministration(peer_host);
  }

  // The result an answer stands for (see BrokerMetrics' result constants).
  static int ResultOf(const TServerAnswer* answer);

 private:
  Awaitable<AnswerPtr> Counted(BrokerMetrics::Operation operation, Awaitable<AnswerPtr> call);

  OrvexPlexaWS& inner_;
  BrokerMetrics& metrics_;
};

}  // namespace px
