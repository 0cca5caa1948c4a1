// Calling a server object's operations from a test: each runs to its end on a loop of the
// test thread's own, and the blocking work an operation hands off runs inline.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "soap/Contract.h"
#include "soap/SoapClient.h"

namespace px::test {

// The context of a call a test makes: from peer (empty: unknown), blocking work run on the
// calling thread.
inline CallContext InlineCall(std::string peer = "") {
  CallContext call;
  call.peer_host = std::move(peer);
  call.offload = [](std::function<void()> work) -> Awaitable<bool> {
    work();
    co_return true;
  };
  return call;
}

// Runs work (an operation, say) to its end on this thread's loop; its result or exception.
template <class T>
T Run(Awaitable<T> work) {
  thread_local BlockingLoop loop;
  return loop.Run(std::move(work));
}

// A server object's operations as a client in the same process would call them: each made to
// its end on the calling thread, from peer.
class Calls {
 public:
  explicit Calls(OrvexPlexaWS& server, std::string peer = "")
      : server_(server), call_(InlineCall(std::move(peer))) {}
  AnswerPtr SetFSAvailableStructures(const TFeatureServer& value) {
    return Run(server_.SetFSAvailableStructures(value, call_));
  }
  AnswerPtr RemoveFS(const std::string& instance) { return Run(server_.RemoveFS(instance, call_)); }
  AnswerPtr GetStructuresList() { return Run(server_.GetStructuresList(call_)); }
  AnswerPtr SetClientRequest(const TClientRequest& value) {
    return Run(server_.SetClientRequest(value, call_));
  }
  int GetCertificate(std::string& root, std::string& cert) {
    return Run(server_.GetCertificate(root, cert, call_));
  }

 private:
  OrvexPlexaWS& server_;
  CallContext call_;
};

}  // namespace px::test
