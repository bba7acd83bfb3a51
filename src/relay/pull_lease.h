// A session's hold on the stream it relays, whichever way it is pulled: a seat at the
// shared live puller of its device channel and stream type, or a puller of its own (vod,
// download, talk). The session starts and stops it the same way in every mode.
//
//   lease = NewPullLease(mode, ...);          // the one place the mode decides
//   co_await lease->Start(consumerName, cb, ex);
//   lease->Puller()                           // commands upstream, the media password
//   co_await lease->Stop();                   // once, at the end
#pragma once

#include <memory>
#include <string>

#include "crypto/rsa_helper.h"
#include "logging/error.h"
#include "net/async.h"
#include "playurl/play_token_info.h"
#include "relay/zlmp_message_dispatcher.h"
#include "relay/zlmp_puller.h"

namespace korva::relay {

class PullLease {
 public:
  virtual ~PullLease() = default;
  // Registers the consumer and starts pulling (a shared puller already pulling is joined).
  // The puller is known (Puller) before the first message reaches the consumer.
  virtual net::awaitable<Error> Start(std::string consumerName, ZLMPConsumer cb,
                                      net::asio::any_io_executor consumerExecutor) = 0;
  // Leaves the puller: unregisters the consumer, and stops a puller of its own (a shared
  // one stops when its last consumer has left).
  virtual net::awaitable<void> Stop() = 0;
  std::shared_ptr<ZLMPPuller> Puller() const { return puller; }

 protected:
  std::shared_ptr<ZLMPPuller> puller;
  std::string consumer;
};

// What a lease needs of the session: the decoded token (shared), the token to present
// upstream (a shared puller's registration takes it), the session's name (a puller of its
// own is named after it) and the key pair; `ctx` runs a puller of its own.
std::unique_ptr<PullLease> NewPullLease(const std::string& playMode,
                                        const playurl::SharedTokenInfo& tokenInfo, std::string token,
                                        const std::string& sessionName, const crypto::RSAHelper& rsaHelper,
                                        net::asio::io_context& ctx);

}  // namespace korva::relay
