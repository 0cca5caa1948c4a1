#include "soap/Contract.h"

#include "util/Text.h"

namespace px {

std::optional<TClientAction> ClientActionFromName(std::string_view name) {
  return EnumFromName<TClientAction>(kClientActionNames, name);
}

std::optional<TCompression> CompressionFromName(std::string_view name) {
  return EnumFromName<TCompression>(kCompressionNames, name);
}

Awaitable<AnswerPtr> OrvexPlexaWS::SetClientRequestOnLoop(const TClientRequest& Value,
                                                          const Offload& offload) {
  AnswerPtr answer;
  std::function<void()> blocking = [&] { answer = SetClientRequest(Value); };
  co_await OffloadOrThrow(offload, std::move(blocking));
  co_return answer;
}

}  // namespace px
