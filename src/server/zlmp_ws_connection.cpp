#include "server/zlmp_ws_connection.h"

// g++ 12 sees Asio's coroutine-frame allocation and its sized delete side by side once a
// coroutine here is inlined, and takes them for a mismatched pair (they match).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "logging/format.h"
#include "logging/logger.h"
#include "net/websocket_upgrade.h"
#include "playurl/anonymous_ip.h"
#include "playurl/token_check.h"

namespace korva::playurl {

// The token's mode parts in the Debug line of the check, as their field names and values.
void AppendValue(std::string& out, const PlayTokenInfo::LiveInfo& v, bool) {
  out += Sprintf("{StreamType:%d}", v.StreamType);
}

void AppendValue(std::string& out, const PlayTokenInfo::RecordInfo& v, bool) {
  out += Sprintf("{PlaybackType:%s StartTime:%s EndTime:%s FilePath:%s StartPos:%d}", v.PlaybackType,
                 v.StartTime, v.EndTime, v.FilePath, v.StartPos);
}

}  // namespace korva::playurl

namespace korva::server {

ZLMPWebsocketConnection::ZLMPWebsocketConnection(std::shared_ptr<net::WebsocketConnection> conn,
                                                 std::string playMode, std::string tok,
                                                 ZLMPWsConnManager& table, SessionLimiter& sessions,
                                                 ConnTicket pending)
    : ZLMPClientConnection(conn, "[ZLMPWebsocketConnection]", "-ws-", table, sessions, std::move(pending)),
      wsConn(std::move(conn)),
      routePlayMode(std::move(playMode)),
      token(std::move(tok)) {}

net::awaitable<Error> ZLMPWebsocketConnection::parseToken(std::string deviceID, std::string tok) {
  const char* tag = "[ZLMPWebsocketConnection]parseToken";
  auto checked = co_await playurl::CheckPlayToken(tag, std::move(deviceID), routePlayMode, std::move(tok));
  if (!checked.ok()) co_return checked.error();  // the caller words the line
  if (Error e = identify(checked->Info, routePlayMode)) co_return e;
  token = std::move(checked->Token);
  const playurl::PlayTokenInfo& ti = *TokenInfo();
  if (checked->Short) klog::client::Infoln(tag, Name());
  klog::client::Debugln(tag, Name(), routePlayMode, Sprintf("%+v", ti.Live), Sprintf("%+v", ti.Vod),
                        Sprintf("%+v", ti.Download));
  // Only the masked peer address reaches the log.
  klog::client::Debugln(tag, Name(), wsConn->RemoteAddr);
  co_return Error();
}

net::awaitable<Result<std::shared_ptr<ZLMPWebsocketConnection>>> NewZLMPWebsocketConnection(
    net::HTTPContext& ctx, std::string deviceID, std::string playMode, std::string token,
    ZLMPWsConnManager& table, SessionLimiter& sessions, zlmpWsConnTimeouts timeouts) {
  const char* tag = "NewZLMPWebsocketConnection";
  ConnTicket pending;
  if (auto hold = std::static_pointer_cast<ConnTicket>(ctx.TakeAdmission())) pending = std::move(*hold);
  // No room for another session now: refused before the upgrade with a status the viewer can
  // tell from a network failure (one that still finds none after its token's check is
  // closed as a refused token).
  if (!sessions.Room()) {
    uint64_t skipped = 0;
    if (sessions.RefusalLog().Allow(skipped)) {
      klog::client::Warnf("%s refused, too many sessions (limit %d; %d more refused since the last line)",
                          tag, sessions.Max(), skipped);
    }
    ctx.Respond(net::http::status::service_unavailable);
    ctx.CloseAfterResponse();
    co_return Error("too many sessions");
  }
  auto stream = ctx.TakeTLSStream();
  if (!stream) co_return Error("websocket: not a TLS connection");
  const auto leftover = ctx.Leftover().cdata();
  const std::string early(static_cast<const char*>(leftover.data()), leftover.size());
  auto up = co_await net::UpgradeWebsocket(std::move(*stream), std::move(ctx.Request()), early);
  if (!up.ok()) {
    klog::client::Warnf("%s Upgrade failed, %s", tag, up.error());
    co_return up.error();
  }
  std::shared_ptr<net::WebsocketConnection> transport = std::move(up).value();
  transport->RemoteAddr = playurl::ConvertIPAddrToAnonymousIPAddr(transport->RealRemoteAddr());
  transport->ReadTimeout = timeouts.ReadTimeout;
  transport->WriteTimeout = timeouts.WriteTimeout;
  auto c = std::make_shared<ZLMPWebsocketConnection>(transport, playMode, token, table, sessions,
                                                     std::move(pending));
  if (Error e = c->wire("wss")) {
    transport->Close();
    co_return e;
  }
  if (Error e = co_await c->parseToken(deviceID, token)) {
    klog::client::Warnf("%s %s parseToken failed, %s", tag, c->Name(), e);
    transport->Close();
    co_return e;
  }
  // The request has been checked: the session takes mode, device and token from it.
  relay::zlmpSessionInfo& info = c->zlmpSession->sessionInfo;
  info.playMode = playMode;
  info.streamName = c->TokenInfo()->DeviceID;
  info.token = c->token;
  info.tokenInfo = c->TokenInfo();  // shares the connection's copy
  info.initialized = true;
  c->startReceiving();
  co_return c;
}

}  // namespace korva::server
