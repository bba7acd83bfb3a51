/*
 * Runs a connection's receive loop through to one final close, and lets several tasks write whole
 * messages to it. What the transport reads goes to the owner's read callback; the first error from
 * either ends the loop, which then calls the close callback and closes the socket. Writes hold
 * writeLock down to the transport, so messages never mix. closeLock and `closed` make the final
 * close happen once, while sock_closed_ keeps the transport from being closed twice.
 */
#include "net/client_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <string>

#include "logging/logger.h"

namespace korva::net {

namespace {
using ContextStrand = asio::strand<asio::io_context::executor_type>;
using AnyStrand = asio::strand<asio::any_io_executor>;
}  // namespace

ClientConnection::ClientConnection(asio::any_io_executor strand, const char* tag, bool exitAtWarn,
                                   std::string localText, std::string remoteText)
    : strand_(std::move(strand)),
      tag_(tag),
      exitAtWarn_(exitAtWarn),
      local_text_(std::move(localText)),
      remote_text_(std::move(remoteText)) {}

void ClientConnection::SetName(std::string name) {
  std::lock_guard g(name_mu_);
  name_ = std::move(name);
}

// Returns a copy, so that no reference to name_ outlives the lock.
std::string ClientConnection::Name() const {
  std::lock_guard g(name_mu_);
  return name_;
}

// The executor is type-erased and target() gives null unless the type matches exactly, hence one
// try per kind of strand. For any other executor the answer is false, and StartReceiving spawns
// the loop.
bool ClientConnection::RunningOnStrand() const {
  if (const auto* s = strand_.target<ContextStrand>()) return s->running_in_this_thread();
  if (const auto* s = strand_.target<AnyStrand>()) return s->running_in_this_thread();
  return false;
}

bool ClientConnection::RunningOnShard() const {
  // The shard's thread, inside the strand or not: a shard is one thread.
  if (const auto* s = strand_.target<ContextStrand>())
    return s->get_inner_executor().running_in_this_thread();
  return RunningOnStrand();
}

awaitable<Error> ClientConnection::StartReceiving() {
  // A caller on the strand (the stream servers' receive tasks) runs the loop itself: a
  // task of its own would hold a second coroutine stack for the connection's whole life.
  if (RunningOnStrand()) {
    co_await receiveLoop();
    co_return Error();
  }
  // The loop runs on the strand whatever the caller's executor is. (Named, not a
  // temporary: g++ 12 may destroy a temporary of a co_await expression twice.)
  auto loop = [self = shared_from_this()]() { return self->receiveLoop(); };
  co_await asio::co_spawn(strand_, std::move(loop), asio::use_awaitable);
  co_return Error();
}

awaitable<void> ClientConnection::receiveLoop() {
  // Keeps the connection alive across every suspension, even when the owner drops its last
  // reference meanwhile.
  auto self = shared_from_this();
  const std::string where = std::string(tag_) + " startReceiving";
  klog::client::Debugf("%s %s", where, RemoteAddr);
  Error err;
  for (;;) {
    ReadResult r = co_await readSome();
    if (r.err) {
      err = std::move(r.err);
      break;
    }
    // Reading goes on without a callback, so that a read error still ends the loop and leads to
    // the close.
    if (!handleRead) continue;
    try {
      err = co_await handleRead(r.data);
    } catch (const std::exception& e) {
      err = Error(std::string("exception in read callback: ") + e.what());
    }
    if (err) break;
  }
  if (exitAtWarn_) {
    klog::client::Warnf("%s, %s, %s exit, error: %s", where, Name(), RemoteAddr, mask(err.text()));
  } else {
    klog::client::Debugf("%s, %s, %s exit, error: %s", where, Name(), RemoteAddr, mask(err.text()));
  }
  co_await closeConnection();
}

awaitable<void> ClientConnection::closeConnection() {
  // Held while handleClose runs: a second caller waits for the first to finish, then finds
  // `closed` set.
  auto guard = co_await closeLock.lock();
  if (closed) co_return;
  const std::string where = std::string(tag_) + " closeConnection";
  if (handleClose) {
    try {
      co_await handleClose();
    } catch (const std::exception& e) {
      klog::client::Warnf("%s, %s, %s handleClose failed, %s", where, Name(), RemoteAddr, mask(e.what()));
    }
  }
  // After Close() has ended the loop, this call only logs that the socket was already closed.
  closeSocket(where.c_str());
  closed = true;
}

void ClientConnection::closeSocket(const char* what) {
  if (sock_closed_) {
    std::string text = socketError("close", asio::error::bad_descriptor, true);
    klog::client::Infof("%s, %s, %s exit, error: %s", what, Name(), RemoteAddr, mask(text));
    return;
  }
  // Set before the attempt, so a failed close is logged but not tried again.
  sock_closed_ = true;
  if (error_code ec = closeTransport()) {
    klog::client::Infof("%s, %s, %s exit, error: %s", what, Name(), RemoteAddr,
                        mask(socketError("close", ec, false)));
  }
}

void ClientConnection::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    const std::string what = std::string(self->tag_) + " Close";
    self->closeSocket(what.c_str());
  });
}

awaitable<Error> ClientConnection::SyncSend(std::span<const uint8_t> data) {
  const asio::const_buffer one(data.data(), data.size());
  Error err = co_await send(ConstBuffers(&one, 1));
  if (err) co_return Error(mask(err.text()));
  co_return Error();
}

awaitable<Error> ClientConnection::SyncSend(ConstBuffers pieces) {
  Error err = co_await send(pieces);
  if (err) co_return Error(mask(err.text()));
  co_return Error();
}

awaitable<Error> ClientConnection::send(ConstBuffers pieces) {
  size_t size = 0;
  for (const auto& b : pieces) size += b.size();
  // Returns before the lock, since writeMessage must be given more than zero bytes.
  if (size == 0) co_return Error();
  // One message at a time: each call's bytes reach the peer as one run.
  auto guard = writeLock.try_lock();
  if (!guard.owns_lock()) guard = co_await writeLock.lock();
  co_return co_await writeMessage(pieces, size);
}

std::optional<size_t> ClientConnection::WriteNow(ConstBuffers pieces, AsyncMutex::Guard& hold) {
  if (!RunningOnShard()) return std::nullopt;
  size_t size = 0;
  for (const auto& b : pieces) size += b.size();
  if (size == 0) return 0;
  auto guard = writeLock.try_lock();
  if (!guard.owns_lock()) return std::nullopt;
  std::optional<size_t> n = sendNow(pieces);
  // For a 150-byte message, a count of 120 moves the lock to the caller, who owes the last 30
  // bytes to SendHeld; 0 does so too, with all 150 owed. A count of 150, or nullopt, frees the
  // lock on return.
  if (n && *n < size) hold = std::move(guard);
  return n;
}

awaitable<Error> ClientConnection::SendHeld(ConstBuffers rest, AsyncMutex::Guard hold) {
  size_t size = 0;
  for (const auto& b : rest) size += b.size();
  Error err;
  if (size > 0) err = co_await writeMessage(rest, size);
  // Runs after a failed write too, and when `rest` is empty, so the next message can start.
  hold.unlock();
  if (err) co_return Error(mask(err.text()));
  co_return Error();
}

}  // namespace korva::net
