// A Redis server's replies as the link reads them and hands them to the calls under way.
// The first three bytes are the plan: byte 0, bit 0: the link's AUTH goes first; bits 1-3:
// the calls after it, less one; byte 1: which of them send one command (PING) instead of a
// pair (SELECT 0 and SET, GET or EVAL, as a registration or a lookup pipelines them);
// byte 2: the size of the socket reads, less one. The rest is what the server sends.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "playurl/redis_reply_reader.h"

namespace {

using korva::playurl::RedisCallQueue;
using korva::playurl::RedisReply;
using korva::playurl::RedisReplyReader;

// Every value a reply can become must hold what it says: an array's length is its count
// of elements, an error has a text.
void check(const korva::Result<RedisReply>& r, int depth) {
  if (!r.ok()) {
    if (r.error().text().empty()) std::abort();
    return;
  }
  if (depth > 16) std::abort();  // hiredis nests 7 deep at most
  if (r->kind == RedisReply::Kind::kArray) {
    if (r->integer != static_cast<int64_t>(r->elements.size())) std::abort();
    if (r->elements.size() > static_cast<size_t>(korva::playurl::kMaxRedisReplyElements)) std::abort();
    for (const RedisReply& e : r->elements) check(e, depth + 1);
  }
  if (r->str.size() > korva::playurl::kMaxRedisReplyString) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool auth = (data[0] & 1) != 0;
  const size_t calls = ((data[0] >> 1) & 7) + 1;
  const size_t chunk = size_t{data[2]} + 1;
  std::span<const char> rest(reinterpret_cast<const char*>(data) + 3, size - 3);

  RedisCallQueue<size_t> queue;  // the tag: the replies the call asked for
  if (auth) queue.PushFront(1, 1);
  for (size_t i = 0; i < calls; ++i) {
    const size_t want = (data[1] >> i) & 1 ? 1 : 2;
    queue.Push(want, want);
  }
  RedisReplyReader reader;
  size_t answered = 0;
  bool broken = false;
  while (!rest.empty() && !broken) {
    const auto piece = rest.first(std::min(chunk, rest.size()));
    rest = rest.subspan(piece.size());
    if (korva::Error e = reader.Feed(piece)) {
      if (e.text().empty()) std::abort();
      break;
    }
    for (;;) {
      auto next = reader.Next();
      if (!next.ok()) {
        if (next.error().text().empty()) std::abort();
        broken = true;  // the link closes the connection here
        break;
      }
      if (!next.value()) break;
      check(*next.value(), 0);
      auto done = queue.Take(std::move(*next.value()));
      if (!done.ok()) {  // more replies than commands
        if (!queue.empty()) std::abort();
        broken = true;
        break;
      }
      if (done.value()) {
        if (done.value()->got.size() != done.value()->tag || done.value()->want != 0) std::abort();
        ++answered;
      }
    }
  }
  // What is left fails as the link fails it: every call not answered, none twice.
  if (answered + queue.TakeAll().size() != calls + (auth ? 1 : 0)) std::abort();
  return 0;
}
