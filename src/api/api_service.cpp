#include "api/api_service.h"

// g++ 12 sees Asio's coroutine-frame allocation and its sized delete side by side once a
// handler coroutine is inlined at -O2, and takes them for a mismatched pair (they match).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/authorization.h"
#include "api/requests.h"
#include "logging/format.h"
#include "logging/log_limit.h"
#include "logging/logger.h"
#include "logging/plain.h"
#include "metrics/metrics.h"
#include "net/socket_ops.h"
#include "net/tls_certificate_loader.h"
#include "playurl/anonymous_ip.h"

namespace korva::api {

namespace http = net::http;
using net::awaitable;
using net::HTTPContext;

namespace {

constexpr std::string_view kContentType = "application/json;charset=UTF-8";

const Error& errBodyTooLarge() {
  static const Error e("http: request body too large");
  return e;
}

// The Redis link of the API thread running the caller; null elsewhere (the Redis write
// then goes through the blocking pool).
thread_local playurl::RedisLink* t_redisLink = nullptr;

// Routes' handlers hold the service for as long as a request runs.
template <auto Method>
net::HTTPHandler Bind(const std::shared_ptr<ApiService>& svc) {
  // The capture lives in the closure, not in the coroutine frame, so the handler object itself
  // must stay alive until the coroutine has finished.
  return [svc](HTTPContext& ctx) -> awaitable<void> {
    co_await ((*svc).*Method)(ctx);
    // Counted after the handler has returned, when status and body are set; work queued with
    // AfterResponse is not part of it.
    metrics::CountApiRequest(ctx.Path(), ctx.Response().result_int(), ctx.Response().body());
  };
}

}  // namespace

void writeJSONResponse(HTTPContext& ctx, const errorCode& code, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = code.code;
  j["msg"] = code.msg;
  j["data"] = data;
  // The replace handler turns invalid UTF-8 into U+FFFD. With the default handler dump would throw
  // on such text, and the request would end without this answer.
  ctx.Respond(static_cast<http::status>(code.httpStatusCode),
              j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n", kContentType);
}

net::HTTPRouter ApiService::Router() {
  // Throws std::bad_weak_ptr unless a shared_ptr already owns the service, so build it with
  // make_shared as ProcessApiService does.
  auto self = shared_from_this();
  net::HTTPRouter r;
  r.Handle(http::verb::post, "/v1/paas/korva/disconnect", Bind<&ApiService::handleDisconnect>(self));
  r.Handle(http::verb::post, "/v1/paas/media/device/get_live_url", Bind<&ApiService::handleGetLiveURL>(self));
  r.Handle(http::verb::post, "/v1/paas/media/device/get_vod_url", Bind<&ApiService::handleGetVodURL>(self));
  r.Handle(http::verb::post, "/v1/paas/media/device/get_download_url",
           Bind<&ApiService::handleGetDownloadURL>(self));
  r.Handle(http::verb::post, "/v1/paas/media/device/get_talk_url", Bind<&ApiService::handleGetTalkURL>(self));
  return r;
}

Error ApiService::getBodyFromRequest(HTTPContext& ctx, std::string_view& body) {
  const std::string_view authorization = ctx.Request()[http::field::authorization];
  const UnixTime now = ToUnixTime(std::chrono::system_clock::now());
  const config::JWTKeyConfig::Keys keys = cfg_.JWTKeyInterface.Get();  // one set, however it rotates
  if (Error e = doVerifyAuthrization(authorization, keys.KeyCurrent.view(), now)) {
    klog::Warnf("%s failed, doVerifyAuthrization by new failed, %s", "getBodyFromRequest", e);
    if (Error old = doVerifyAuthrization(authorization, keys.KeyOld.view(), now)) {
      klog::Warnf("%s failed, doVerifyAuthrization by old failed, %s", "getBodyFromRequest", old);
      // The answer keeps its code and says why, as the log does: the old key's reason
      // when that key verified the token (a claim failed), else the current key's.
      const Error& why = failedAfterSignature(old) ? old : e;
      errorCode refused = ErrorCodes().TokenExpired;
      refused.msg = why.text();
      writeJSONResponse(ctx, refused, nullptr);
      return old;
    }
  }
  if (ctx.BodyTooLarge()) {
    ctx.Respond(http::status::unprocessable_entity);
    return errBodyTooLarge();
  }
  if (const Error& e = ctx.BodyReadError()) {
    ctx.Respond(http::status::unprocessable_entity);
    return e;
  }
  body = ctx.Request().body();
  return {};
}

template <class Rec>
Error ApiService::populateModelFromRequest(HTTPContext& ctx, Rec& out) {
  std::string_view body;
  if (Error e = getBodyFromRequest(ctx, body)) return e;
  if (Error e = decodeBody(body, out)) {
    ctx.Respond(http::status::unprocessable_entity);
    return e;
  }
  return {};
}

awaitable<Error> ApiService::saveToken(const std::string& deviceID, int64_t channelID,
                                       playurl::URLRequestParams req) {
  // t_redisLink is read on the thread that runs this coroutine, so it must be a worker's for the
  // write to use that worker's link. deviceID is a reference, and the caller has to keep the
  // string alive until the await ends.
  Error e = co_await cache_.AddToken(deviceID, channelID, std::move(req), t_redisLink);
  if (e) klog::Warnf("%s AddToken failed, %s", "[api] saveToken", e);
  co_return e;
}

template <class Rec>
awaitable<void> ApiService::handleGetURL(HTTPContext& ctx, std::string_view playMode, const char* tag) {
  // Runs one get-URL request in a fixed order: token and body, the short-token switch, field
  // checks, cache write, answer. The first step that fails writes the answer and ends the request,
  // so later steps can rely on a decoded and checked record.
  Rec rec;
  if (Error e = populateModelFromRequest(ctx, rec)) {
    klog::Warnf("%s failed, %s", tag, e);
    co_return;
  }
  // Comes after decoding, so with short tokens switched off a bad token still gets TokenExpired
  // and a bad body 422; only a readable request sees 501.
  if (!cfg_.EnableUrlShortToken) {
    ctx.Respond(http::status::not_implemented);
    co_return;
  }
  const auto& codes = ErrorCodes();
  if (Error e = checkValid(rec)) {
    klog::Warnf("%s failed, %s", tag, e);
    writeJSONResponse(ctx, codes.IllegalParams, ToJSON(handleGetURLResp{}));
    co_return;
  }
  // Copied out now because rec is moved into req below, and these values are still needed for the
  // cache key, the log lines and the URL.
  const std::string deviceID = rec.DeviceID;
  const int64_t channelID = rec.ChannelID;
  const std::string protocolType = rec.ProtocolType;
  const std::string token = rec.URLToken;
  const bool needURL = rec.NeedCreateURL;
  playurl::URLRequestParams req;
  req.PlayMode = std::string(playMode);
  // Just one of the parameter members is filled, the one that matches PlayMode. The last branch
  // has no type check of its own, so a new record type needs its own branch above it.
  if constexpr (std::is_same_v<Rec, playurl::LiveURLRequestParams>) {
    req.LiveParams = std::move(rec);
  } else if constexpr (std::is_same_v<Rec, playurl::VodURLRequestParams>) {
    req.VodParams = std::move(rec);
  } else if constexpr (std::is_same_v<Rec, playurl::DownloadURLRequestParams>) {
    req.DownloadParams = std::move(rec);
  } else {
    req.TalkParams = std::move(rec);
  }
  // Saved before any URL is built, so a client never receives a play URL whose token failed to be
  // stored.
  Error saved = co_await saveToken(deviceID, channelID, std::move(req));
  if (saved) {
    klog::Warnln(tag, "saveToken failed", Sprintf("%s-%d", deviceID, channelID), saved);
    writeJSONResponse(ctx, codes.Internal, ToJSON(handleGetURLResp{}));
    co_return;
  }
  handleGetURLResp resp;
  // Without NeedCreateURL the answer is still Success, with a default-constructed response as its
  // data.
  if (needURL)
    resp = createPlayURL(cfg_.ZLMPService, cfg_.WsServerInfo, protocolType, playMode, deviceID, token);
  klog::Infoln(tag, Sprintf("%s-%d", deviceID, channelID), "success");
  writeJSONResponse(ctx, codes.Success, ToJSON(resp));
}

awaitable<void> ApiService::handleGetLiveURL(HTTPContext& ctx) {
  co_await handleGetURL<playurl::LiveURLRequestParams>(ctx, playurl::kPlayModeLive, "[api] handleGetLiveURL");
}

awaitable<void> ApiService::handleGetVodURL(HTTPContext& ctx) {
  co_await handleGetURL<playurl::VodURLRequestParams>(ctx, playurl::kPlayModeVod, "[api] handleGetVodURL");
}

awaitable<void> ApiService::handleGetDownloadURL(HTTPContext& ctx) {
  co_await handleGetURL<playurl::DownloadURLRequestParams>(ctx, playurl::kPlayModeDownload,
                                                           "[api] handleGetDownloadURL");
}

awaitable<void> ApiService::handleGetTalkURL(HTTPContext& ctx) {
  co_await handleGetURL<playurl::TalkURLRequestParams>(ctx, playurl::kPlayModeTalk, "[api] handleGetTalkURL");
}

awaitable<void> ApiService::handleDisconnect(HTTPContext& ctx) {
  const char* tag = "[api] handleDisconnect";
  handleDisconnectReq req;
  if (Error e = populateModelFromRequest(ctx, req)) {
    klog::Warnf("%s failed, %s", tag, e);
    co_return;
  }
  MqVodDisconectMessageData msg;
  for (const auto& ch : req.Channels) {
    msg.Channels.push_back({ch.DeviceID, std::to_string(ch.ChannelID), ch.UserID});
  }
  // The tables are searched and the closes posted before the answer, so that it can say how
  // many it closed; the closes themselves do not hold it up.
  const size_t closed = disconnect_.HandleVodDisconect(msg);
  writeJSONResponse(ctx, ErrorCodes().Success, nlohmann::ordered_json{{"closed", closed}});
  co_return;
}

// ---------------------------------------------------------------------------------------

namespace {

// The API's own threads. Each runs an io_context of its own that serves whole connections
// (handed out in turn at accept) and has its own Redis link, so a request's work, its
// Redis write included, stays on one thread: no hand-over to another thread on its way.
// A registration still wakes its waiting viewers wherever they run.
class apiThreads {
 public:
  void Start(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto& w = workers_.emplace_back(std::make_unique<worker>());
      w->link = playurl::URLTokenCache().NewRedisLink(w->ctx.get_executor());
      w->thread = std::thread([w = w.get(), i] {
        pthread_setname_np(pthread_self(), ("korva-api-" + std::to_string(i)).c_str());
        t_redisLink = w->link.get();
        w->ctx.run();
      });
    }
  }
  // The context of the next connection (on the acceptor's strand only).
  net::asio::any_io_executor Next() { return workers_[next_++ % workers_.size()]->ctx.get_executor(); }
  void Stop() {
    for (auto& w : workers_) {
      w->guard.reset();
      w->ctx.stop();
    }
    for (auto& w : workers_) {
      if (w->thread.joinable()) w->thread.join();
    }
  }

 private:
  struct worker {
    net::asio::io_context ctx{1};
    // Keeps run() from returning while the worker has no connection; without it the thread would
    // end at once.
    net::asio::executor_work_guard<net::asio::io_context::executor_type> guard{ctx.get_executor()};
    std::shared_ptr<playurl::RedisLink> link;
    std::thread thread;
  };
  std::vector<std::unique_ptr<worker>> workers_;
  size_t next_ = 0;
};

// Never destroyed: a stopped context keeps what was queued on it until exit.
apiThreads& ApiThreads() {
  static auto* t = new apiThreads();
  return *t;
}

// KORVA_API_THREADS when set, else half the CPUs the process may use, 1 to 8: a registration
// costs about 0.2 core-ms, so one thread answers some 5 000 a second; each thread is one
// more Redis connection, and an idle one costs nothing but its wait.
size_t ApiThreadCount() {
  if (const char* v = std::getenv("KORVA_API_THREADS"); v != nullptr && *v != '\0') {
    const long n = std::strtol(v, nullptr, 10);
    if (n > 0) return static_cast<size_t>(std::min(n, 64L));
  }
  return std::clamp<size_t>(net::UsableCpuCount() / 2, 1, 8);
}

// The API's connections at once, held for each connection's life: idle keep-alive
// connections cannot take every descriptor of the process.
class apiConnections {
 public:
  explicit apiConnections(int64_t max) : max_(max > 0 ? max : kDefaultMaxConnections) {}
  Result<std::shared_ptr<void>> Admit(const net::tcp::endpoint& peer) {
    if (count_.fetch_add(1) >= max_) {
      count_.fetch_sub(1);
      uint64_t skipped = 0;
      if (refusals_.Allow(skipped)) {
        klog::Warnf("%s %s refused, too many connections (limit %d; %d more refused since the last line)",
                    "[api]accept", playurl::ConvertIPAddrToAnonymousIPAddr(net::EndpointText(peer)), max_,
                    skipped);
      }
      return Error("too many API connections");
    }
    return std::shared_ptr<void>(this, [](apiConnections* self) { self->count_.fetch_sub(1); });
  }

  static constexpr int64_t kDefaultMaxConnections = 1024;

 private:
  const int64_t max_;
  std::atomic<int64_t> count_{0};
  logging::EverySecond refusals_;
};

apiConnections& ApiConnections() {
  static auto* c = new apiConnections(config::Global().HttpInfo.MaxConnections);
  return *c;
}

// `readTimeout` is also how long a kept-alive connection may wait idle for its next request.
net::HTTPServerOptions ApiServerOptions(net::Duration readTimeout) {
  net::HTTPServerOptions opt;
  opt.Tag = "[api]";
  opt.ReadTimeout = readTimeout;
  opt.BodyLimit = kMaxBodyBytes;
  opt.ConnectionExecutor = [] { return ApiThreads().Next(); };
  opt.Admit = [](const net::tcp::endpoint& peer) { return ApiConnections().Admit(peer); };
  return opt;
}

std::shared_ptr<ApiService> ProcessApiService() {
  // Built once, on first use, and never destroyed. The service keeps references to the
  // configuration and the token cache, so both must live as long as the process.
  static auto* svc = new std::shared_ptr<ApiService>(std::make_shared<ApiService>(
      config::Global(), playurl::URLTokenCache(), mqMsgHandlerVodDisconect(DisconnectTables())));
  return *svc;
}

// Binds here and now (from the start-up's thread, while the io threads run), so the service
// never says it started with the API missing.
Result<std::shared_ptr<net::HTTPServer>> listenNow(std::shared_ptr<net::HTTPServer> srv, std::string host,
                                                   int64_t port) {
  auto listen = [srv, host, port]() -> awaitable<Error> { co_return co_await srv->Listen(host, port); };
  Error e = net::asio::co_spawn(net::IoContext(), std::move(listen), net::asio::use_future).get();
  if (e) return e;
  return srv;
}

awaitable<void> serveHTTP(std::shared_ptr<net::HTTPServer> srv, std::string failed) {
  Error err = co_await srv->Serve();
  plog::Fatal(failed, err);
}

Error startHttp(const std::string& host, int64_t port, const std::string& address) {
  net::HTTPServerOptions opt = ApiServerOptions(std::chrono::seconds(60));
  auto srv = listenNow(net::HTTPServer::New(ProcessApiService()->Router(), std::move(opt)), host, port);
  if (!srv.ok()) return srv.error();
  plog::Printf("http server %s started\n", address);
  klog::Infof("http server %s started", address);
  auto s = srv.value();
  net::Spawn(
      net::IoContext(), [s]() { return serveHTTP(s, ""); }, "[api]startApiService");
  plog::Println("API service started successfully");
  return {};
}

Error starHttpsServer(const std::string& host, int64_t port, const std::string& address) {
  const config::httpConfig& http = config::Global().HttpInfo;
  std::printf("starHttpsServer CertPath %s KeyPath %s\n", http.CertPath.c_str(), http.KeyPath.c_str());
  std::fflush(stdout);
  klog::Infoln("starHttpsServer", "CertPath", http.CertPath, "KeyPath", http.KeyPath);
  auto cert =
      net::TLSCertificateLoader().LoadFromPemFile(http.CertPath, http.KeyPath, http.KeyPassword.view());
  if (!cert.ok())
    return Errorf("http.cert_path/key_path: starHttpsServer certloader.LoadFromPemFile %v", cert.error());
  auto tls = net::NewTLSServerContext(cert.value());
  if (!tls.ok()) return Errorf("http.cert_path/key_path: starHttpsServer tls.Listen failed, %v", tls.error());
  net::HTTPServerOptions opt = ApiServerOptions(std::chrono::seconds(30));
  opt.TLSContext = tls.value();
  auto srv = listenNow(net::HTTPServer::New(ProcessApiService()->Router(), std::move(opt)), host, port);
  if (!srv.ok())
    return Errorf("http.lan_addr/http.listening_port: starHttpsServer tls.Listen failed, %v", srv.error());
  plog::Printf("starHttpsServer server %s started\n", address);
  klog::Infof("starHttpsServer server %s started", address);
  auto s = srv.value();
  net::Spawn(
      net::IoContext(), [s]() { return serveHTTP(s, "starHttpsServer ServeTLS failed, "); },
      "[api]starHttpsServer");
  plog::Println("starHttpsServer started successfully");
  return {};
}

}  // namespace

Error startApiService() {
  const config::httpConfig& http = config::Global().HttpInfo;
  const std::string address = Sprintf("%s:%d", http.LanAddr, http.Port);
  std::string host = http.LanAddr;
  const int64_t port = http.Port;
  ApiThreads().Start(ApiThreadCount());
  const bool plain = http.LanAddr.rfind("127.", 0) == 0 || http.CertPath.empty();
  Error e = plain ? startHttp(host, port, address) : starHttpsServer(host, port, address);
  if (e && e.text().rfind("http.", 0) != 0) return Errorf("http.lan_addr/http.listening_port: %v", e);
  return e;
}

void stopApiService() {
  // Stops the workers only; the listener runs on net::IoContext(). A connection accepted after
  // this would be given to a stopped context and never served.
  ApiThreads().Stop();
}

}  // namespace korva::api
