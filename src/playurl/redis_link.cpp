#include "playurl/redis_link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <climits>

#include "playurl/redis_sentinel.h"

namespace korva::playurl {

namespace asio = net::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// How often the link looks for a reply later than the read time-out.
constexpr auto kWatchEvery = std::chrono::milliseconds(250);

// Writes one header line of the protocol: kind '*' with 2 gives "*2\r\n". The buffer holds the
// kind, up to 20 digits of a 64-bit size and the two line-end bytes, which the limit passed to
// to_chars keeps free.
void appendNumber(std::string& out, char kind, size_t n) {
  char buf[24];
  buf[0] = kind;
  auto r = std::to_chars(buf + 1, buf + sizeof buf - 2, n);
  *r.ptr++ = '\r';
  *r.ptr++ = '\n';
  out.append(buf, r.ptr);
}

// One command in the protocol's request form: an array of bulk strings.
void appendCommand(std::string& out, std::span<const std::string_view> args) {
  appendNumber(out, '*', args.size());
  for (const auto a : args) {
    appendNumber(out, '$', a.size());
    out.append(a);
    out.append("\r\n");
  }
}

}  // namespace

RedisLink::RedisLink(Executor ex, std::function<bool()> onOwnThread, RedisPoolOptions options)
    : ex_(ex), onOwnThread_(std::move(onOwnThread)), opt_(std::move(options)), sock_(ex), watchdog_(ex) {}

RedisLink::~RedisLink() = default;

net::awaitable<Result<RedisLink::Replies>> RedisLink::Exec(
    std::span<const std::span<const std::string_view>> commands) {
  if (onOwnThread_()) co_return co_await execHere(commands);
  // The caller waits here, so the commands it points to stay valid. co_spawn needs a
  // default-constructible result: Result<T> travels in an optional.
  auto self = shared_from_this();
  auto task = [self, commands]() -> net::awaitable<std::optional<Result<Replies>>> {
    co_return co_await self->execHere(commands);
  };
  auto r = co_await asio::co_spawn(ex_, std::move(task), asio::use_awaitable);
  co_return std::move(*r);
}

net::awaitable<Result<RedisLink::Replies>> RedisLink::execHere(
    std::span<const std::span<const std::string_view>> commands) {
  if (commands.empty()) co_return Replies{};
  for (const auto& args : commands) {
    if (args.empty() || args.size() > static_cast<size_t>(INT_MAX)) co_return Error("redis: invalid command");
  }
  Result<Replies> result = Error("redis: connection closed");
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) { queue(commands, &result, net::detail::Waiter::From(std::move(handler))); },
      asio::use_awaitable);
  co_return std::move(result);
}

void RedisLink::queue(std::span<const std::span<const std::string_view>> commands, Result<Replies>* out,
                      net::detail::Waiter waiter) {
  const auto now = std::chrono::steady_clock::now();
  if (state_ == State::kOpen && pending_.empty() &&
      (now - lastUsed_ >= opt_.TestOnBorrowAfter || RedisClosedWhileIdle(sock_.native_handle()))) {
    fail(Error());  // nothing under way: a fresh connection is dialled below
  }
  if (state_ == State::kOpen && opt_.Master && dialledGen_ != opt_.Master->Generation()) {
    // The master moved: what is under way on the old one fails now rather than at its
    // time-out, and this call goes to the new one.
    fail(pending_.empty() ? Error() : Error("redis: the master changed"), false);
  }
  for (const auto& args : commands) appendCommand(out_, args);
  pending_.Push(commands.size(), Waiting{out, std::move(waiter), now});
  switch (state_) {
    case State::kClosed: {
      state_ = State::kConnecting;
      asio::co_spawn(
          ex_, [self = shared_from_this(), gen = gen_]() { return self->connect(gen); }, asio::detached);
      break;
    }
    case State::kConnecting:
      break;  // written once connected
    case State::kOpen:
      flush();
      break;
  }
}

void RedisLink::flush() {
  // While an asynchronous write runs, new commands just collect in out_; writing them now could
  // put their bytes in the middle of an unfinished command.
  if (state_ != State::kOpen || writing_ || out_.empty()) return;
  // The socket takes small batches at once: no wait for a completion.
  error_code ec;
  size_t n = sock_.write_some(asio::buffer(out_), ec);
  // A full send buffer is no failure: it counts as nothing written, and the whole text goes to the
  // asynchronous write.
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    n = 0;
    ec.clear();
  }
  if (ec) {
    fail(Error("redis: " + ec.message()));
    return;
  }
  out_.erase(0, n);
  if (out_.empty()) return;
  writing_ = true;
  // Moved to a string of its own because the write needs bytes that stay put, while later calls
  // append to out_.
  auto rest = std::make_shared<std::string>(std::move(out_));
  out_.clear();
  asio::async_write(sock_, asio::buffer(*rest),
                    [self = shared_from_this(), rest, gen = gen_](const error_code& wec, size_t) {
                      // Must come before writing_ is touched: after a redial that flag belongs to
                      // the newer connection.
                      if (gen != self->gen_) return;  // that connection is gone
                      self->writing_ = false;
                      if (wec) {
                        self->fail(Error("redis: " + wec.message()));
                        return;
                      }
                      // Sends what was queued during the write; no one else would until the next
                      // call.
                      self->flush();
                    });
}

void RedisLink::fail(const Error& err, bool suspect) {
  if (err && suspect && opt_.Master) opt_.Master->Suspect();
  ++gen_;
  state_ = State::kClosed;
  writing_ = false;
  error_code ignored;
  sock_.close(ignored);
  watchdog_.cancel();
  reader_.reset();
  out_.clear();
  for (auto& p : pending_.TakeAll()) {
    if (p.tag.out == nullptr) continue;
    *p.tag.out = err;
    std::move(p.tag.waiter).Resume();
  }
}

void RedisLink::deliver(Pending& p) {
  if (p.tag.out == nullptr) {  // the link's AUTH
    if (!p.got.empty() && !p.got.front().ok()) fail(p.got.front().error());
    return;
  }
  *p.tag.out = std::move(p.got);
  std::move(p.tag.waiter).Resume();  // posted: the caller resumes after this read's replies are handed out
}

void RedisLink::watch(uint64_t gen) {
  watchdog_.expires_after(kWatchEvery);
  watchdog_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
    if (ec || gen != self->gen_) return;
    // The oldest call, wherever it stands: the link's own AUTH goes ahead of the calls
    // queued while it dialled, and those calls' time runs from when they were made.
    auto oldest = std::chrono::steady_clock::time_point::max();
    for (const auto& p : self->pending_.calls()) oldest = std::min(oldest, p.tag.since);
    if (!self->pending_.empty() && std::chrono::steady_clock::now() - oldest >= self->opt_.ReadWriteTimeout) {
      self->fail(Error("redis: read time-out"));
      return;
    }
    self->watch(gen);
  });
}

net::awaitable<void> RedisLink::connect(uint64_t gen) {
  auto self = shared_from_this();
  ++dials_;
  const RedisMaster::Address at =
      opt_.Master ? opt_.Master->Current() : RedisMaster::Address{opt_.Host, opt_.Port, 0};
  dialledGen_ = at.Generation;
  tcp::endpoint ep;
  error_code ec;
  const auto address = asio::ip::make_address(at.Host, ec);
  if (at.Port < 0 || at.Port > 65535) {
    fail(Error("redis: invalid port"));
    co_return;
  }
  if (!ec) {
    ep = tcp::endpoint(address, static_cast<uint16_t>(at.Port));
  } else {
    tcp::resolver resolver(ex_);
    auto [rec, results] = co_await resolver.async_resolve(at.Host, std::to_string(at.Port), net::kNoThrow);
    if (gen != gen_) co_return;
    if (rec || results.empty()) {
      fail(Error(rec ? rec.message() : std::string("no such host")));
      co_return;
    }
    ep = results.begin()->endpoint();
  }
  tcp::socket s(ex_);
  auto done = co_await net::WithTimeout(s.async_connect(ep, net::kNoThrow), opt_.ConnectTimeout);
  if (gen != gen_) co_return;  // closed meanwhile
  if (!done) {
    fail(Error("Connection timed out"));
    co_return;
  }
  if (auto [cec] = *done; cec) {
    fail(Error(cec.message()));
    co_return;
  }
  s.set_option(tcp::no_delay(true), ec);
  SetRedisKeepAlive(s.native_handle(), opt_.KeepAlive);
  s.non_blocking(true, ec);
  sock_ = std::move(s);
  reader_.emplace();
  lastUsed_ = std::chrono::steady_clock::now();
  if (!opt_.Password.empty()) {
    // Ahead of everything queued while dialling.
    std::vector<std::string_view> auth{"AUTH"};
    if (!opt_.UserName.empty()) auth.push_back(opt_.UserName);
    auth.push_back(opt_.Password.view());
    std::string head;
    appendCommand(head, auth);
    out_.insert(0, head);
    pending_.PushFront(1, Waiting{nullptr, {}, lastUsed_});
  }
  state_ = State::kOpen;
  watch(gen);
  asio::co_spawn(
      ex_, [self, gen]() { return self->readLoop(gen); }, asio::detached);
  flush();
}

net::awaitable<void> RedisLink::readLoop(uint64_t gen) {
  auto self = shared_from_this();
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf), net::kNoThrow);
    if (gen != gen_) co_return;
    if (ec) {
      fail(Error(ec == asio::error::eof ? std::string("Server closed the connection") : ec.message()));
      co_return;
    }
    if (Error fe = reader_->Feed(std::span<const char>(buf, n))) {
      fail(fe);
      co_return;
    }
    lastUsed_ = std::chrono::steady_clock::now();
    for (;;) {
      auto next = reader_->Next();
      if (!next.ok()) {
        fail(next.error());
        co_return;
      }
      if (!next.value()) break;
      Result<RedisReply>& reply = *next.value();
      if (opt_.Master && !reply.ok() && IsReadOnlyError(reply.error())) opt_.Master->Suspect();
      auto done = pending_.Take(std::move(reply));
      if (!done.ok()) {  // a reply nobody asked for: the order is lost
        fail(done.error());
        co_return;
      }
      if (done.value()) {
        deliver(*done.value());
        if (gen != gen_) co_return;  // a refused AUTH closed it
      }
    }
  }
}

}  // namespace korva::playurl
