// Helpers shared by the relay tests: the io context, running a coroutine from the test
// thread, reading back the log, waiting for a condition.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/log_capture.h"
#include "crypto/rsa_helper.h"
#include "logging/logger.h"
#include "net/async.h"
#include "relay/zlmp_message_dispatcher.h"

namespace korva::relay::testing {

namespace asio = net::asio;

// The logger is set up before any thread runs (Init must not race with records being written).
using test_support::InitTestLog;

// The process key pair, made once (start-up makes it in the service), for pullers and sessions.
inline const crypto::RSAHelper& ProcessKey() {
  static bool once = [] {
    if (Error e = crypto::ProcessRSAHelper().GenRSAKey()) throw std::runtime_error(e.text());
    return true;
  }();
  (void)once;
  return crypto::ProcessRSAHelper();
}

// The process io_context on four threads, started once for the whole program.
inline asio::io_context& TestContext() {
  InitTestLog();
  net::StartIoThreads(4);
  return net::IoContext();
}

// Logger and io threads come up before the first test.
class RelayTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { TestContext(); }
};
inline const bool kRelayTestEnvironment =
    (::testing::AddGlobalTestEnvironment(new RelayTestEnvironment), true);

// Runs the coroutine made by `f` on the test context and blocks until it ends.
template <class F>
auto RunCo(F f) {
  return asio::co_spawn(TestContext(), std::move(f), asio::use_future).get();
}

inline net::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(net::kNoThrow);
}

using test_support::LogCapture;

// A consumer that keeps a copy of every message it is handed. Its callback shares the
// record, so a worker still running after a failed test never touches freed memory.
class RecordingConsumer {
 public:
  struct Message {
    int64_t type = 0;
    uint32_t frameType = 0;
    std::vector<uint8_t> bytes;
    bool burstEnd = true;
    uint64_t seq = 0;
    std::string Body() const {
      return bytes.size() < 6 ? std::string() : std::string(bytes.begin() + 6, bytes.end());
    }
  };

  relay::ZLMPConsumerCallbackOnZLMPMessage Callback() {
    return [s = state_](int64_t type, uint32_t frame, std::span<const uint8_t> m) -> net::awaitable<Error> {
      std::lock_guard g(s->mu);
      s->messages.push_back(Message{type, frame, std::vector<uint8_t>(m.begin(), m.end())});
      co_return Error();
    };
  }

  // The same as a consumer of shared frames that handles every message at once, as a live
  // viewer does; also records where bursts end and the messages' numbers.
  relay::ZLMPConsumer Consumer() {
    auto s = state_;
    return relay::ZLMPConsumer({}, [s](const relay::ZLMPDispatchedMessage& m) -> std::optional<Error> {
      std::lock_guard g(s->mu);
      s->messages.push_back(Message{m.msgType, m.frameType,
                                    std::vector<uint8_t>(m.message.begin(), m.message.end()), m.burstEnd,
                                    m.seq});
      return Error();
    });
  }

  std::vector<Message> Messages() {
    std::lock_guard g(state_->mu);
    return state_->messages;
  }
  std::vector<Message> OfType(int64_t type) {
    std::vector<Message> out;
    for (auto& m : Messages()) {
      if (m.type == type) out.push_back(m);
    }
    return out;
  }
  size_t Count(int64_t type) { return OfType(type).size(); }

 private:
  struct State {
    std::mutex mu;
    std::vector<Message> messages;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace korva::relay::testing
