// Load generator of the play-URL API: C keep-alive clients, each a thread with a blocking
// socket, post get_live_url requests with a new short token each, one at a time, for a
// fixed time, and report requests per second and latency. Not a Google Benchmark program.
//
//   api_load --port P --key KEY [--clients C] [--seconds S] [--warmup W] [--host H]
//
// Prints one JSON object: {"clients":..,"all_requests":..,"requests":..,"errors":..,"seconds":..,"rps":..,
// "p50_ms":..,"p99_ms":..,"max_ms":..}. Only answers with code 1000 count as requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/hmac.h"
#include "crypto/jwt.h"

namespace {

using Clock = std::chrono::steady_clock;

// Values used when the command line leaves an option out. port and key have no usable default, so
// main refuses to run until both are given.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string key;
  int clients = 1;
  double seconds = 8;
  double warmup = 1;
};

// Each client thread gets its own instance and is its sole writer. main reads it only after
// joining that thread, so the fields need neither locks nor atomics.
struct ClientResult {
  uint64_t all = 0;  // warm-up included
  uint64_t requests = 0;
  uint64_t errors = 0;
  std::vector<uint32_t> latency_us;
};

// Opens one blocking connection and hands the descriptor to the caller, who must close it. A
// failed connect closes the socket here and returns -1.
int Connect(const Options& o) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(o.port));
  ::inet_pton(AF_INET, o.host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY a small request could be held back by Nagle's algorithm, which would show
  // up as latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Signs one JWT that expires 3600 seconds from now, written as a UTC time. main calls this once
// and all clients share the result, so the token covers runs shorter than an hour.
std::string Bearer(const std::string& key) {
  std::time_t t = std::time(nullptr) + 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  nlohmann::ordered_json claims = {{"zlsExp", buf}};
  return korva::crypto::JwtSignHS256(key, claims).value();
}

// A short token that lives a few seconds: the bench leaves nothing behind for long.
std::string ShortToken(const std::string& key, int client, uint64_t n) {
  // Client index, request counter and clock ticks together keep ids distinct between threads and
  // between runs.
  const std::string id = "bench" + std::to_string(client) + "x" + std::to_string(n) + "x" +
                         std::to_string(Clock::now().time_since_epoch().count());
  const std::string signing = id + "_" + std::to_string(std::time(nullptr) + 5) + "_";
  auto mac = korva::crypto::HmacSign(korva::crypto::HmacAlg::kSHA256, key, signing);
  // The token is the signed text followed by the first 32 hex digits, which is 16 of the 32 bytes
  // of the SHA-256 MAC.
  return signing + korva::crypto::HexLower(mac.value()).substr(0, 32);
}

// One answer: the head up to the blank line, then Content-Length bytes.
bool ReadAnswer(int fd, std::string& buf, std::string& body) {
  size_t head_end;
  // buf may already hold bytes from the previous call, so it is searched before the first recv.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  size_t len = 0;
  const std::string_view head(buf.data(), head_end);
  if (auto p = head.find("Content-Length: "); p != std::string_view::npos) {
    // 16 is the length of "Content-Length: ", and strtoul stops at the carriage return. The number
    // is parsed before the next loop because an append may reallocate buf and leave head dangling.
    // Without the header len stays 0 and the body is empty.
    len = std::strtoul(head.data() + p + 16, nullptr, 10);
  }
  // With the blank line at offset 100 and a length of 250, the answer ends at 100 + 4 + 250 = 354.
  const size_t total = head_end + 4 + len;
  while (buf.size() < total) {
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  body.assign(buf, head_end + 4, len);
  // Only this answer is removed; bytes beyond it stay for the next call.
  buf.erase(0, total);
  return true;
}

void RunClient(const Options& o, int id, const std::string& bearer, Clock::time_point start,
               Clock::time_point end, ClientResult& out) {
  int fd = Connect(o);
  if (fd < 0) {
    ++out.errors;
    return;
  }
  std::string buf, body, req;
  // Reserving up front keeps vector growth out of the timed loop: 8 seconds give room for 400,000
  // samples. It is a capacity, not a limit.
  out.latency_us.reserve(static_cast<size_t>(o.seconds * 50000));
  for (uint64_t n = 0;; ++n) {
    // The clock starts before the token is signed and the JSON built, so the latency includes that
    // client work.
    const auto t0 = Clock::now();
    // The deadline is checked only between requests, so one begun just before end still completes
    // and counts.
    if (t0 >= end) break;
    const std::string token = ShortToken(o.key, id, n);
    const std::string json =
        R"({"device_id":"bench-cam)" + std::to_string(id) +
        R"(","channel_id":1,"access_mode":"zlmp","protocol_type":"ZLMP","link_key":"lk","inner_addr":"127.0.0.1:1",)"
        R"("inner_url":"","user_id":"bench","tenant_id":"t","url_expire_seconds":5,"url_once":false,"url_token":")" +
        token + R"(","need_create_url":true,"max_play_duration":0,"stream_type":0})";
    req = "POST /v1/paas/media/device/get_live_url HTTP/1.1\r\nHost: " + o.host +
          "\r\nAuthorization: Bearer " + bearer +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
          "\r\n\r\n" + json;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
        !ReadAnswer(fd, buf, body)) {
      ++out.errors;
      ::close(fd);
      fd = Connect(o);
      if (fd < 0) return;
      // A partial answer from the old connection must not be parsed as the start of the next one.
      buf.clear();
      continue;
    }
    const auto t1 = Clock::now();
    ++out.all;
    // The start time decides: a request begun in warm-up counts in all but gives no latency
    // sample, even if it ends after start.
    if (t0 < start) continue;  // warm-up
    if (body.find("\"code\":1000") == std::string::npos) {
      ++out.errors;
      continue;
    }
    ++out.requests;
    out.latency_us.push_back(
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--port")
      o.port = std::atoi(v.c_str());
    else if (k == "--host")
      o.host = v;
    else if (k == "--key")
      o.key = v;
    else if (k == "--clients")
      o.clients = std::max(1, std::atoi(v.c_str()));
    else if (k == "--seconds")
      o.seconds = std::atof(v.c_str());
    else if (k == "--warmup")
      o.warmup = std::atof(v.c_str());
    else {
      std::fprintf(stderr, "api_load: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.port <= 0 || o.key.empty()) {
    std::fprintf(stderr, "usage: api_load --port P --key KEY [--clients C] [--seconds S] [--warmup W]\n");
    return 2;
  }
  const std::string bearer = Bearer(o.key);
  // Both time points are fixed before the first thread starts, so all clients measure the same
  // window and thread start-up falls into the warm-up.
  const auto start =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  // Sized once, because the threads keep references to the elements and a resize would invalidate
  // them.
  std::vector<ClientResult> results(static_cast<size_t>(o.clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; ++i) {
    threads.emplace_back([&, i] { RunClient(o, i, bearer, start, end, results[static_cast<size_t>(i)]); });
  }
  for (auto& t : threads) t.join();
  uint64_t all_requests = 0, requests = 0, errors = 0;
  std::vector<uint32_t> all;
  for (auto& r : results) {
    all_requests += r.all;
    requests += r.requests;
    errors += r.errors;
    all.insert(all.end(), r.latency_us.begin(), r.latency_us.end());
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    // For 150 samples, p = 0.99 gives 148.5, cut to index 148, the 149th smallest. The min keeps
    // the index inside the array.
    size_t idx = std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())));
    return all[idx] / 1000.0;
  };
  std::printf(
      "{\"clients\":%d,\"all_requests\":%llu,\"requests\":%llu,\"errors\":%llu,\"seconds\":%.3f,\"rps\":%.1f,"
      "\"p50_ms\":%.3f,"
      "\"p99_ms\":%.3f,\"max_ms\":%.3f}\n",
      o.clients, static_cast<unsigned long long>(all_requests), static_cast<unsigned long long>(requests),
      static_cast<unsigned long long>(errors), o.seconds, static_cast<double>(requests) / o.seconds,
      pct(0.50), pct(0.99), all.empty() ? 0.0 : all.back() / 1000.0);
  // Failure means errors without one success; a run with some errors and some good answers still
  // exits 0.
  return errors && !requests ? 1 : 0;
}
