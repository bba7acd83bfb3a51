/*
 * Has encrypted settings decrypted by the agent over a Unix socket. DecryptApolloProperties builds
 * a JSON request, doRequestToAgent sends it and gathers the raw answer until Complete accepts it,
 * and DecodeAnswer turns that into properties or the agent's own error. The answer holds plain
 * secrets, so it is kept on the secret heap, the stack copies are wiped, and type errors name
 * fields and kinds rather than contents.
 */
#include "config/quib_agent_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "crypto/secret.h"
#include "logging/logger.h"

namespace korva::config {
namespace {

// Size of the stack buffer, of the reserved answer and of the longest answer alike; a JSON answer
// cut off here then fails to parse.
constexpr size_t kAnswerLimit = 4096;
constexpr const char* kMethod = "/v1/quib_agent/decpryt_configuration_fields";

std::string SysError(const char* op, const std::string& path, int err) {
  return Sprintf("%s unix %s: %s", op, path, std::strerror(err));
}

// The agent's answers carry plain secrets: they are parsed into a document whose every
// text and node is on the secret heap, wiped as it goes.
using SecretJson = nlohmann::basic_json<std::map, std::vector, crypto::SecretString, bool, std::int64_t,
                                        std::uint64_t, double, crypto::SecretAllocator>;

// The member of `obj` named `key`, preferring an exact match and accepting one in other
// letter case; null when absent.
const SecretJson* Member(const SecretJson& obj, std::string_view key) {
  // `obj` must be an object, as key() throws on other kinds. Two passes let an exact match win
  // even when a variant sorts before it: with "Key" and "key" both there, asking for "key" gives
  // the latter.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (i.key() == key) return &*i;
  }
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const auto& k = i.key();
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return &*i;
  }
  return nullptr;
}

// Names only the kind of value found, never the value, which could be a secret.
Error TypeError(std::string_view field, const char* want, const SecretJson& got) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", got.type_name(), field, want);
}

// `Out` is std::string or crypto::Secret. An absent or null member is no error and leaves `out` as
// it was.
template <class Out>
Error StringMember(const SecretJson& obj, std::string_view key, std::string_view field, Out& out) {
  const SecretJson* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(field, "string", *v);
  const auto& text = v->get_ref<const crypto::SecretString&>();
  out = Out(std::string_view(text.data(), text.size()));
  return {};
}

struct Answer {
  std::vector<DecryptedProperty> fields;
  // Set by the presence of an error object, since its code may be absent or 0.
  bool has_error = false;
  int64_t code = 0;
  std::string message;
};

// The method and id are checked for type only. A missing result gives an empty field list. The
// error object is decoded after the result, so a malformed result is reported before the agent's
// own error.
Result<Answer> DecodeAnswer(std::string_view raw) {
  SecretJson j;
  try {
    j = SecretJson::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the bytes it last read; those may be decrypted secrets.
    return Error(WithoutJSONInputQuote(e.what()));
  }
  if (!j.is_object()) return TypeError("decprytConfigurationFieldsResp", "object", j);
  Answer a;
  std::string ignored;
  if (Error e = StringMember(j, "method", "decprytConfigurationFieldsResp.method", ignored)) return e;
  if (Error e = StringMember(j, "id", "decprytConfigurationFieldsResp.id", ignored)) return e;
  if (const SecretJson* r = Member(j, "result"); r && !r->is_null()) {
    if (!r->is_object()) return TypeError("decprytConfigurationFieldsResp.result", "object", *r);
    if (const SecretJson* f = Member(*r, "fields"); f && !f->is_null()) {
      if (!f->is_array()) return TypeError("decprytConfigurationFieldsResp.result.fields", "array", *f);
      for (const auto& item : *f) {
        if (item.is_null()) {
          // A null item still yields an empty property, so the list keeps the agent's count and
          // order.
          a.fields.push_back({});
          continue;
        }
        if (!item.is_object()) return TypeError("decprytConfigurationFieldsResp.result.fields", "object", item);
        DecryptedProperty p;
        if (Error e = StringMember(item, "key", "configurationField.key", p.Key)) return e;
        if (Error e = StringMember(item, "value", "configurationField.value", p.Value)) return e;
        a.fields.push_back(std::move(p));
      }
    }
  }
  if (const SecretJson* er = Member(j, "error"); er && !er->is_null()) {
    if (!er->is_object()) return TypeError("decprytConfigurationFieldsResp.error", "object", *er);
    a.has_error = true;
    if (const SecretJson* c = Member(*er, "code"); c && !c->is_null()) {
      if (!c->is_number_integer()) return TypeError("rpcResponseError.code", "int", *c);
      a.code = c->get<int64_t>();
    }
    if (Error e = StringMember(*er, "message", "rpcResponseError.message", a.message)) return e;
  }
  return a;
}

// An answer is complete once it ends its line or forms one whole JSON value.
bool Complete(const crypto::SecretString& data) {
  if (data.find('\n') != crypto::SecretString::npos) return true;
  // The text {"id":"1" is not yet a JSON value and reading goes on; with the closing brace it is
  // accepted, even without a line feed.
  return SecretJson::accept(data);
}

}  // namespace

Result<crypto::SecretString> QuibAgentClient::doRequestToAgent(const std::string& request) {
  constexpr const char* kTag = "[QuibAgentClient] doRequestToAgent";
  auto fail = [&](std::string text) -> Result<crypto::SecretString> {
    Error e(std::move(text));
    klog::Warnf("%s failed, %s", kTag, e);
    return e;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` leaves room for the ending NUL, which the zeroed structure supplies: with Linux's 108
  // bytes of sun_path the longest path has 107.
  if (socketFileName.size() >= sizeof(addr.sun_path)) {
    return fail(Sprintf("dial unix %s: socket path too long", socketFileName));
  }
  std::memcpy(addr.sun_path, socketFileName.data(), socketFileName.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(SysError("dial", socketFileName, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(SysError("dial", socketFileName, errno));
  }
  // One deadline for all waits of the exchange, set once the connection stands, so an agent that
  // trickles bytes cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  auto wait = [&](short events) -> Error {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Errorf("no answer from the agent at %s within %d ms", socketFileName, timeout_.count());
      }
      pollfd p{fd, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      // Also taken on a hang-up or socket error, which the send or recv that follows then reports.
      // After a timeout (0) or EINTR the loop comes round and measures the time left again.
      if (r > 0) return {};
      if (r < 0 && errno != EINTR) return Error(SysError("poll", socketFileName, errno));
    }
  };

  std::string out = request + "\n";
  size_t sent = 0;
  while (sent < out.size()) {
    if (Error e = wait(POLLOUT)) return fail(e.text());
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error where SIGPIPE would end the process;
    // MSG_DONTWAIT keeps a false wake-up from blocking past the deadline.
    ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(SysError("write", socketFileName, errno));
    }
    sent += static_cast<size_t>(w);
  }

  // The answer holds plain secrets: read into one buffer on the secret heap, never grown,
  // and the stack buffer wiped on every way out.
  crypto::SecretString answer;
  answer.reserve(kAnswerLimit);
  char buf[kAnswerLimit];
  struct Wiper {
    char* p;
    ~Wiper() { crypto::Wipe(p, kAnswerLimit); }
  } wiper{buf};
  while (answer.size() < kAnswerLimit) {
    if (Error e = wait(POLLIN)) return fail(e.text());
    // Asking for no more than the space left keeps the append within the reserved capacity, so the
    // secret is not moved to a second buffer.
    ssize_t r = ::recv(fd, buf, kAnswerLimit - answer.size(), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(SysError("read", socketFileName, errno));
    }
    if (r == 0) break;
    answer.append(buf, static_cast<size_t>(r));
    if (Complete(answer)) break;
  }
  if (answer.empty()) return fail(Sprintf("read unix %s: EOF", socketFileName));
  return answer;
}

Result<std::vector<DecryptedProperty>> QuibAgentClient::DecryptApolloProperties(
    const std::vector<ApolloProperty>& properties) {
  constexpr const char* kTag = "[QuibAgentClient] DecryptApolloProperties";
  nlohmann::ordered_json req;
  req["method"] = kMethod;
  req["id"] = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Made an array explicitly: with no properties the request then carries [] where a default value
  // would be null.
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const auto& p : properties) {
    nlohmann::ordered_json f;
    f["key"] = p.Key;
    f["value"] = p.Value;
    fields.push_back(std::move(f));
  }
  req["params"]["fields"] = std::move(fields);
  std::string text;
  // dump throws on text that is not valid UTF-8.
  try {
    text = req.dump();
  } catch (const nlohmann::json::exception& e) {
    Error err(e.what());
    klog::Warnf("%s failed, %s", "[QuibAgentClient] doRequestToAgent", err);
    klog::Warnf("%s failed, %s", kTag, err);
    return err;
  }
  auto raw = doRequestToAgent(text);
  if (!raw.ok()) {
    klog::Warnf("%s failed, %s", kTag, raw.error());
    return raw.error();
  }
  auto answer = DecodeAnswer(std::string_view(raw->data(), raw->size()));
  crypto::WipeStackBelow();  // what the parser left in its frames
  if (!answer.ok()) {
    klog::Warnf("%s failed, %s", kTag, answer.error());
    return answer.error();
  }
  if (answer->has_error) {
    klog::Warnf("%s failed, %d: %s", kTag, answer->code, answer->message);
    return Errorf("%d: %s", answer->code, answer->message);
  }
  return std::move(answer->fields);
}

QuibAgentClient& ProcessQuibAgentClient() {
  static QuibAgentClient* client = new QuibAgentClient();
  return *client;
}

}  // namespace korva::config
