// OperatorSettings: what an operator may change while a server object runs (its window):
// full logging, the encoding of the answers the server builds itself, and the ports of the
// next start; and whether a listener runs. Request threads read them while the window
// writes, so each is an atomic. Both programs' server objects carry one.
#pragma once

#include <atomic>

#include "soap/Contract.h"

namespace px {

class OperatorSettings {
 public:
  bool FullLog() const { return full_log_; }
  void SetFullLog(bool on) { full_log_ = on; }
  TCompression Compression() const { return compression_; }
  void SetCompression(TCompression c) { compression_ = c; }
  int HttpPortSetting() const { return http_port_; }
  void SetHttpPort(int port) { http_port_ = port; }
  int HttpsPortSetting() const { return https_port_; }
  void SetHttpsPort(int port) { https_port_ = port; }

  // A listener became active at the last start; cleared by the stop.
  bool IsStarted() const { return is_started_; }

 protected:
  OperatorSettings(TCompression compression, int http_port, int https_port)
      : compression_(compression), http_port_(http_port), https_port_(https_port) {}
  ~OperatorSettings() = default;

  std::atomic<bool> full_log_{false};
  std::atomic<TCompression> compression_;
  std::atomic<int> http_port_;
  std::atomic<int> https_port_;
  std::atomic<bool> is_started_{false};
};

}  // namespace px
