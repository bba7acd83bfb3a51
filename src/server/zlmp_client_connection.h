// What a client connection of either stream server is, between its transport (a
// net::ClientConnection: TCP, or WebSocket over TLS) and the client's ZLMPSession. It
// forwards received bytes to the session, sends the session's bytes, takes a session slot
// and enters the server's table once the client's token is accepted, and ties the end of
// the session to the end of the connection. ZLMPConnection (the TCP server's, token in the
// handshake request) and ZLMPWebsocketConnection (the WebSocket server's, token in the
// upgrade) add only their token check and its moment.
//
// Lifetime: the receive task holds the connection; the table holds it while it is
// identified; the session reaches the transport directly and the connection only weakly,
// so nothing keeps a closed connection alive.
//
// Threads: the token check, the table entry, the close and the session's tasks run on the
// transport's strand.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "logging/error.h"
#include "net/async.h"
#include "net/client_connection.h"
#include "playurl/play_token_info.h"
#include "relay/zlmp_session.h"
#include "server/conn_limiter.h"
#include "server/conn_table.h"

namespace korva::server {

class ZLMPClientConnection : public std::enable_shared_from_this<ZLMPClientConnection> {
 public:
  virtual ~ZLMPClientConnection() = default;
  ZLMPClientConnection(const ZLMPClientConnection&) = delete;
  ZLMPClientConnection& operator=(const ZLMPClientConnection&) = delete;

  // The handshake answer's result for a node that has no room for another session: the
  // viewer can tell the refusal from a failure of the network, and may try another node.
  static constexpr int64_t kHandshakeResultNoRoom = 503;

  // The transport's callbacks.
  net::awaitable<Error> handleRead(std::span<const uint8_t> data);
  net::awaitable<void> handleClose();
  // The session's callbacks.
  net::awaitable<Error> sendData(std::span<const uint8_t> data);
  void handleZLMPSessionNotifyStop();
  // A disconnect request: closes the connection, its session ending as kicked.
  void Kick();

  std::string Name() const;
  // Set once the token has been accepted, before the connection enters the table, and
  // never changed afterwards.
  const std::string& PlayMode() const { return playMode; }
  const playurl::SharedTokenInfo& TokenInfo() const { return tokenInfo; }
  const std::shared_ptr<net::ClientConnection>& Transport() const { return transport; }
  const std::shared_ptr<relay::ZLMPSession>& Session() const { return zlmpSession; }

 protected:
  // `tag`: the origin of the connection's log lines ("[ZLMPConnection]"); `nameInfix`:
  // the protocol part of the connection name ("-zlmp-").
  ZLMPClientConnection(std::shared_ptr<net::ClientConnection> transport, const char* tag,
                       const char* nameInfix, zlmpConnTable& table, SessionLimiter& sessions,
                       ConnTicket pending);

  // Makes the session (`protocolType` "zlmp" or "wss") on the transport's strand and
  // connects transport, session and this connection; the session's parseToken is left to
  // the caller. Call once, right after construction.
  Error wire(const std::string& protocolType);
  // Starts the receive task, which holds the connection until it ends.
  void startReceiving();

  // The token has been accepted: takes a session slot (the refusal is returned, and is
  // for the client what a bad token is), gives back the slot among connections without a
  // handshake, names the connection (name, transport and session) and enters it in the
  // table; the session shares the connection's copy of the token. On the strand, once.
  Error identify(const playurl::PlayTokenInfo& info, const std::string& mode);

  // Called first by handleClose, on the strand: the subclass's own clean-up.
  virtual void closing() {}

  std::string tagged(const char* what) const { return std::string(tag_) + what; }

  std::shared_ptr<net::ClientConnection> transport;
  std::shared_ptr<relay::ZLMPSession> zlmpSession;
  std::atomic<bool> kicked{false};  // Kick was called
  // On the strand: the accept's slot among the connections without a handshake, until the
  // token is accepted; then the session's slot.
  ConnTicket pendingTicket;

 private:
  const char* tag_;
  const char* nameInfix_;
  mutable std::mutex nameMu;  // the name is read by the session's tasks for their log lines
  std::string name;
  std::string playMode;
  playurl::SharedTokenInfo tokenInfo;
  zlmpConnTable& connTable;
  SessionLimiter& sessions;
  ConnTicket sessionTicket;
};

}  // namespace korva::server
