/*
 * Checks how the service reads its local configuration: YAML decoded into a ServiceConfig, address
 * lists and MAC texts, the exchange with the decrypting agent, the whole local load, and the
 * monitor that applies log level changes. FakeAgent plays the agent: a test gives it a reply
 * function, the client is pointed at its socket path, and the client's call then drives the
 * agent's thread. It serves one connection, so a second exchange needs a second FakeAgent. The
 * LocalLoad tests rewrite one temporary file before each load or check that depends on new
 * content. Socket and file names carry the process id, so test processes running side by side do
 * not collide.
 */
#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/local_config.h"
#include "config/monitor.h"
#include "config/yaml_config.h"

namespace korva::config {
namespace {

namespace fs = std::filesystem;

TEST(YamlConfig, ScalarRules) {
  struct Case {
    std::string yaml;
    std::string error;  // substring of the expected error, empty for success
  };
  const Case cases[] = {
      {"log:\n  level: 2\n  path: /var/log/korva\n  size: 10\n", ""},
      {"idc_id: 12\n", ""},  // a number is taken as text
      {"idc_id: true\n", ""},
      {"idc_id: ~\n", ""},
      {"log:\n  level: abc\n", "cannot unmarshal"},
      {"log:\n  level: \"1\"\n", "cannot unmarshal"},  // quoted: a text, not an int
      {"log:\n  level: 1.5\n", "cannot unmarshal"},
      {"enable_url_short_token: maybe\n", "cannot unmarshal"},
      {"enable_url_short_token: 1\n", "cannot unmarshal"},
      {"log: 5\n", "cannot unmarshal"},
      {"idc_id: [a, b]\n", "cannot unmarshal"},
      {"log: [\n", "yaml:"},
      {"unknown_key: 1\nother: {a: b}\n", ""},
  };
  for (const auto& c : cases) {
    // A new record for each case, so a value decoded earlier cannot hide a failure or leak into
    // the next one.
    ServiceConfig cfg;
    // An Error tests true when something went wrong, so EXPECT_FALSE(e) below means that decoding
    // succeeded.
    Error e = DecodeServiceConfig(c.yaml, cfg);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.yaml << " -> " << e.text();
    } else {
      EXPECT_NE(e.text().find(c.error), std::string::npos) << c.yaml << " -> " << e.text();
    }
  }
  ServiceConfig cfg;
  // The target field decides how a scalar is read: 012 keeps its leading zero as text, 0x1F
  // becomes the integer 31 (16 + 15), the 12 in the list becomes "12", ~ leaves an empty text, and
  // yes counts as true although the number 1 is refused for a boolean above.
  ASSERT_FALSE(
      DecodeServiceConfig("idc_id: 012\ntrace_port: 0x1F\nisp_operator: ~\nlog:\n  size: 7\n"
                          "apollo:\n  namespaces: [a, 12]\nenable_report_bandwidth: yes\n",
                          cfg));
  EXPECT_EQ(cfg.IDCID, "012");
  EXPECT_EQ(cfg.TracePort, 31);
  EXPECT_EQ(cfg.ISPOperator, "");
  EXPECT_EQ(cfg.Log.Size, 7);
  EXPECT_EQ(cfg.Apollo.Namespaces, (std::vector<std::string>{"a", "12"}));
  EXPECT_TRUE(cfg.EnabelReportBandwidth);
  EXPECT_EQ(cfg.Redis.Port, 0);  // missing keys leave zero values

  ServiceConfig limits;
  ASSERT_FALSE(
      DecodeServiceConfig("zlmp_service:\n  max_pending_per_ip: 8\n  max_pending: 100\n  max_sessions: 5\n  "
                          "gop_cache_kib: 4096\n",
                          limits));
  EXPECT_EQ(limits.ZLMPService.GopCacheKiB.load(), 4096);
  EXPECT_EQ(limits.ZLMPService.MaxPendingPerIP, 8);
  EXPECT_EQ(limits.ZLMPService.MaxPending, 100);
  EXPECT_EQ(limits.ZLMPService.MaxSessions, 5);

  // The log's retention has defaults of its own when missing; 0 switches a bound off.
  EXPECT_EQ(limits.Log.MaxFiles, 100);
  EXPECT_EQ(limits.Log.MaxTotalMiB, 10240);
  EXPECT_EQ(limits.Log.MaxRateKiB, 1024);
  // An explicit 0 must survive as 0 and not be replaced by the default of 100 that a missing
  // max_files gets.
  ServiceConfig retention;
  ASSERT_FALSE(DecodeServiceConfig("log:\n  max_files: 0\n  max_total_mib: 512\n", retention));
  EXPECT_EQ(retention.Log.MaxFiles, 0);
  EXPECT_EQ(retention.Log.MaxTotalMiB, 512);
}

// Unknown keys come back in document order, nested ones with their section in front, as in
// log.sise. An unknown section is named once, without its inner keys, and a known section set to ~
// is not reported.
TEST(YamlConfig, UnknownKeysAreListed) {
  ServiceConfig cfg;
  std::vector<std::string> unknown;
  ASSERT_FALSE(DecodeServiceConfig(
      "trace_prot: 18092\nlog:\n  level: 1\n  sise: 7\nredis:\n  port: 1\n"
      "  sentinels: 'h1:26379, h2:26379'\n  master_name: m\n  sentinel_password: ENC(eA==)\n"
      "  sentinel: h3:1\nzlmp_service: ~\nextra: {a: 1}\n",
      cfg, &unknown));
  EXPECT_EQ(unknown, (std::vector<std::string>{"trace_prot", "log.sise", "redis.sentinel", "extra"}));
  EXPECT_EQ(cfg.Redis.Sentinels, "h1:26379, h2:26379");
  EXPECT_EQ(cfg.Redis.MasterName, "m");
  EXPECT_EQ(cfg.Redis.SentinelPassword, "ENC(eA==)");  // decrypted later, by the agent
  EXPECT_EQ(cfg.Log.Level.load(), 1);                  // the known keys still count
  // The path is relative, so this depends on the working directory of the test run.
  std::ifstream example("config/local.yaml");          // tests run in the source tree
  ASSERT_TRUE(example.good());
  const std::string text((std::istreambuf_iterator<char>(example)), std::istreambuf_iterator<char>());
  // The vector still holds the four names from the first call, so the empty list expected next
  // also requires that decoding drops old entries.
  ASSERT_FALSE(DecodeServiceConfig(text, cfg, &unknown));
  EXPECT_EQ(unknown, std::vector<std::string>{}) << "the example configuration names every key it has";
}

TEST(ParseListeningIP, Table) {
  using V = std::vector<std::string>;
  // Blanks around an address are trimmed, and the empty pieces left by doubled or trailing commas
  // are dropped.
  EXPECT_EQ(parseListeningIP(" 10.0.0.1 , 10.0.0.2,,"), (V{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(parseListeningIP(","), V{});
  EXPECT_EQ(parseListeningIP(""), V{});
  // Blanks alone are a piece that has characters, so it is kept and trimmed to one empty text,
  // unlike "" and ",", which give no entry.
  EXPECT_EQ(parseListeningIP("   "), V{""});
  // Duplicates are kept, in the order given.
  EXPECT_EQ(parseListeningIP("a,a"), (V{"a", "a"}));
}

TEST(HardwareAddr, SkipsInterfacesWithoutOne) {
  EXPECT_EQ(HardwareAddrText({2, "eth0", ARPHRD_ETHER, {0x02, 0xfc, 0, 0, 0, 1}}), "02:fc:00:00:00:01");
  EXPECT_EQ(HardwareAddrText({1, "lo", ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0}}), "");
  EXPECT_EQ(HardwareAddrText({3, "tun0", ARPHRD_NONE, {}}), "");
  // This address and the next are four nonzero bytes, an IPv4 address in form, so checking for
  // nonzero bytes alone would not keep tunnels out.
  EXPECT_EQ(HardwareAddrText({4, "ipip0", ARPHRD_TUNNEL, {10, 0, 0, 1}}), "");
  EXPECT_EQ(HardwareAddrText({5, "gre0", ARPHRD_IPGRE, {10, 0, 0, 2}}), "");
}

// A local agent on a Unix socket that answers each connection with a scripted reply.
class FakeAgent {
 public:
  // `reply(request)` returns the bytes to send, in pieces; an empty list closes at once.
  explicit FakeAgent(std::function<std::vector<std::string>(const std::string&)> reply,
                     std::chrono::milliseconds gap = std::chrono::milliseconds(0))
      : reply_(std::move(reply)), gap_(gap) {
    // The counter gives each agent in this process its own path, since a test may have two alive
    // at once.
    path_ = (fs::temp_directory_path() /
             ("korva-agent-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".sock"))
                .string();
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    // Binding and listening happen before the constructor returns, so a client can connect at
    // once; the connection waits in the backlog until the thread accepts it.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // The destructor's shutdown makes a waiting accept fail, which lets the thread end even when
      // no client ever came.
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A request ends with a newline and may arrive over several reads; a client that closes
      // early ends the loop with whatever was received.
      while (req.find('\n') == std::string::npos) {
        ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0) break;
        req.append(buf, r);
      }
      // Stored before any reply is written, so a test can look at it once the client has its
      // answer.
      request = req;
      for (const auto& piece : reply_(req)) {
        (void)!::write(c, piece.data(), piece.size());
        // The pause makes the pieces likely to reach the client in separate reads, and also delays
        // the close after the last one.
        std::this_thread::sleep_for(gap_);
      }
      // A closed connection shows the client an end of stream; one held open shows it nothing, so
      // only its timeout can end the call.
      if (!hold_open)
        ::close(c);
      else
        held_ = c;
    });
  }
  ~FakeAgent() {
    ::shutdown(fd_, SHUT_RDWR);
    // The thread writes held_, so it may be read only after the join; the listening descriptor is
    // also closed only then.
    thread_.join();
    if (held_ >= 0) ::close(held_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string request;
  // Must be set before a client connects, because the thread looks at it once, right after the
  // reply.
  bool hold_open = false;

 private:
  static inline int counter_ = 0;
  std::function<std::vector<std::string>(const std::string&)> reply_;
  std::chrono::milliseconds gap_;
  std::string path_;
  int fd_ = -1;
  int held_ = -1;
  std::thread thread_;
};

TEST(QuibAgentClient, Exchange) {
  struct Case {
    std::vector<std::string> reply;
    std::string error;  // substring, empty for success
    size_t fields;
  };
  // Well-formed JSON in itself, so the parse error expected for it comes from its length alone.
  std::string big =
      "{\"result\":{\"fields\":[{\"key\":\"k\",\"value\":\"" + std::string(5000, 'x') + "\"}]}}";
  // A reply needs no final newline, and a missing result or missing fields count as success with
  // no fields. An error object wins over a result beside it and is reported as code and message,
  // here "7: bad key".
  const Case cases[] = {
      {{"{\"method\":\"m\",\"id\":\"1\",\"result\":{\"fields\":[{\"key\":\"jwt.secret\",\"value\":\"s\"}]}}"
        "\n"},
       "",
       1},
      {{"{\"result\":{\"fields\":[{\"key\":\"a\",", "\"value\":\"b\"}]}}"}, "", 1},  // in two pieces
      {{"{}"}, "", 0},
      {{"{\"result\":{}}"}, "", 0},
      {{"{\"error\":{\"code\":7,\"message\":\"bad key\"},\"result\":{\"fields\":[]}}"}, "7: bad key", 0},
      {{"{\"result\":{\"fields\":[{\"key\":1}]}}"}, "cannot unmarshal", 0},
      {{"{\"result\":{\"fie"}, "parse error", 0},  // cut short by the agent closing
      {{big}, "parse error", 0},                   // longer than 4096 bytes
      {{}, "EOF", 0},
  };
  for (const auto& c : cases) {
    // The agent is made anew for each case because it answers a single connection.
    FakeAgent agent([&](const std::string&) { return c.reply; }, std::chrono::milliseconds(20));
    QuibAgentClient client;
    client.SetSocketFileName(agent.path());
    auto r = client.DecryptApolloProperties({{"jwt.secret", "ENC(x)"}});
    if (c.error.empty()) {
      // This has to be an ASSERT: r->size() below needs a result that holds a value.
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->size(), c.fields);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

TEST(QuibAgentClient, RequestShapeAndSilentAgent) {
  {
    FakeAgent agent([](const std::string&) { return std::vector<std::string>{"{}"}; });
    QuibAgentClient client;
    client.SetSocketFileName(agent.path());
    // An empty list is still sent to the agent, and it must appear in the request as an empty
    // array, not as null or a missing key.
    ASSERT_TRUE(client.DecryptApolloProperties({}).ok());
    ASSERT_FALSE(agent.request.empty());
    EXPECT_EQ(agent.request.back(), '\n');
    // ordered_json keeps the keys as they were sent; the plain json type would sort them to id,
    // method, params and hide a change of order.
    auto j = nlohmann::ordered_json::parse(agent.request);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"method", "id", "params"}));
    EXPECT_EQ(j["method"], "/v1/quib_agent/decpryt_configuration_fields");
    EXPECT_EQ(j["params"]["fields"], nlohmann::ordered_json::array());
    const std::string id = j["id"].get<std::string>();  // one string: begin and end of two copies do not pair
    EXPECT_TRUE(!id.empty() && std::all_of(id.begin(), id.end(), ::isdigit));
  }
  FakeAgent silent([](const std::string&) { return std::vector<std::string>{}; });
  // Without this the agent would close at once and the client would report EOF, as in the table
  // above, instead of timing out.
  silent.hold_open = true;
  QuibAgentClient client;
  client.SetSocketFileName(silent.path());
  client.SetTimeout(std::chrono::milliseconds(300));
  auto r = client.DecryptApolloProperties({});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("no answer from the agent"), std::string::npos) << r.error().text();

  QuibAgentClient nobody;
  nobody.SetSocketFileName("/nonexistent/agent.sock");
  EXPECT_FALSE(nobody.DecryptApolloProperties({}).ok());
}

class LocalLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = fs::temp_directory_path() / ("korva-cfg-" + std::to_string(::getpid()) + ".yaml");
  }
  // Removing a file that is already gone is no error, which matters because the monitor test
  // deletes it itself.
  void TearDown() override { fs::remove(file_); }
  // The stream is a temporary: it truncates the old content and is flushed and closed by the end
  // of the statement, so the next load sees the whole new text.
  void Write(const std::string& text) { std::ofstream(file_) << text; }
  fs::path file_;
  std::vector<NetInterface> nics_{{1, "lo", ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0}},
                                  {2, "eth0", ARPHRD_ETHER, {0x02, 0xfc, 0, 0, 0, 1}}};
};

TEST_F(LocalLoad, LocalModeCompletesTheRecord) {
  // Echoes each key and puts "plain-" before its value, so a field shows which input it was filled
  // from: e2 comes back as plain-e2.
  auto plain = [](const std::string& req) {
    auto j = nlohmann::json::parse(req);
    nlohmann::json fields = nlohmann::json::array();
    for (auto& f : j["params"]["fields"]) {
      std::string v = f["value"];
      fields.push_back({{"key", f["key"]}, {"value", "plain-" + v}});
    }
    return std::vector<std::string>{nlohmann::json{{"result", {{"fields", fields}}}}.dump()};
  };
  FakeAgent agent(plain);
  // The client is never given a socket path in this test, so the load itself has to take it from
  // quib_agent.sock.
  Write("configuration_center: local\nquib_agent:\n  sock: " + agent.path() +
        "\njwt:\n  secret: e1\nredis:\n  password: e2\nwsserver:\n  cert_path: /c.pem\n  listening_ip: "
        "127.0.0.1\n"
        "zlmp_service:\n  listening_ip: ' 127.0.0.1 ,'\npaas_elb_addr: elb:1\n");
  ServiceConfig cfg;
  QuibAgentClient client;
  ASSERT_FALSE(LoadConfigInto(file_.string(), cfg, nics_, client));
  EXPECT_EQ(cfg.HardwareAddrList, std::vector<std::string>{"02:fc:00:00:00:01"});
  EXPECT_EQ(cfg.Redis.Password, "plain-e2");
  // The single jwt.secret, e1, fills the records for both the stream and the interface keys.
  EXPECT_EQ(cfg.JWTKeyPaasStream.KeyCurrent(), "plain-e1");
  EXPECT_EQ(cfg.JWTKeyInterface.KeyOld(), "plain-e1");
  EXPECT_EQ(cfg.JWTKeyInterface.Key(), "plain-e1");
  EXPECT_EQ(cfg.JWTKeyInterface.Expire, 120);
  EXPECT_EQ(cfg.WsServerInfo.KeyPassword, "plain-");  // asked for even when empty, since cert_path is set
  EXPECT_EQ(cfg.QELAddr.Addr, "elb:1");
  EXPECT_EQ(cfg.ZLMPService.ListeningIPList, std::vector<std::string>{"127.0.0.1"});
  auto req = nlohmann::json::parse(agent.request);
  ASSERT_EQ(req["params"]["fields"].size(), 3u);  // no api.key.password: http.key_password is empty
  EXPECT_EQ(req["params"]["fields"][2]["key"], "key.password");

  // The sentinels' password, asked for only when it is set.
  FakeAgent second(plain);
  // The first agent has used up its one connection, so the file now names the second. There is no
  // cert_path this time, so key.password is not asked for and the third field is the sentinels'
  // password.
  Write("configuration_center: local\nquib_agent:\n  sock: " + second.path() +
        "\njwt:\n  secret: e1\nredis:\n  sentinel_password: e4\nwsserver:\n  listening_ip: 127.0.0.1\n"
        "zlmp_service:\n  listening_ip: 127.0.0.1\n");
  ServiceConfig withSentinels;
  ASSERT_FALSE(LoadConfigInto(file_.string(), withSentinels, nics_, client));
  EXPECT_EQ(withSentinels.Redis.SentinelPassword, "plain-e4");
  req = nlohmann::json::parse(second.request);
  ASSERT_EQ(req["params"]["fields"].size(), 3u);  // with redis.password and jwt.secret, as always
  EXPECT_EQ(req["params"]["fields"][2]["key"], "redis.sentinel_password");
}

TEST_F(LocalLoad, Failures) {
  ServiceConfig cfg;
  QuibAgentClient client;
  // A lone comma splits into no address at all, so this counts as empty although the wsserver
  // address is set.
  Write("zlmp_service:\n  listening_ip: ','\nwsserver:\n  listening_ip: a\n");
  EXPECT_EQ(LoadConfigInto(file_.string(), cfg, nics_, client).text(), "listening_ip is empty");
  std::vector<NetInterface> only_lo{nics_[0]};
  // The same file still has its empty listening_ip, yet the missing MAC is what gets reported:
  // that check comes first.
  EXPECT_EQ(LoadConfigInto(file_.string(), cfg, only_lo, client).text(), "no mac");
  Write("configuration_center: local\nquib_agent:\n  sock: /nonexistent.sock\n");
  // This file has no listening_ip either, so the error naming the socket shows that the agent is
  // asked before the addresses are checked.
  EXPECT_NE(LoadConfigInto(file_.string(), cfg, nics_, client).text().find("/nonexistent.sock"),
            std::string::npos);
  EXPECT_NE(LoadConfigInto("/nonexistent.yaml", cfg, nics_, client).text().find("No such file"),
            std::string::npos);
  // Remote mode asks the agent nothing here.
  Write(
      "configuration_center: Local\nquib_agent:\n  sock: /nonexistent.sock\nzlmp_service:\n  listening_ip: "
      "a\n"
      "wsserver:\n  listening_ip: b\n");
  // "Local" with a capital letter does not select local mode, so the unreachable socket goes
  // unused and the load succeeds.
  EXPECT_FALSE(LoadConfigInto(file_.string(), cfg, nics_, client));
}

TEST_F(LocalLoad, MonitorAppliesOnlyValidChangedLevels) {
  logging::Logger::Options o;
  o.flush_daemon = false;
  o.program = "cfgtest";
  auto dir = fs::temp_directory_path() / ("korva-mon-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  logging::Logger logger(std::move(o));
  logger.Init(1, dir.string(), true, 1 << 20);
  ServiceConfig cfg;
  // Starting from 1 makes the first step a real change, which gives the "old:1, new:0" line
  // searched for below.
  cfg.Log.Level = 1;
  configMonitorWrapper mon(cfg, logger);
  mon.Start(file_.string());
  struct Step {
    std::string yaml;
    bool ok;
    int64_t level;
  };
  // The steps build on each other: 0 is applied, 7 and -1 are ignored without an error, x fails to
  // decode, and the level stays 0 through all three. The 3 comes last because it raises the
  // threshold and silences lower messages from then on.
  const Step steps[] = {{"log:\n  level: 0\n", true, 0},
                        {"log:\n  level: 7\n", true, 0},
                        {"log:\n  level: -1\n", true, 0},
                        {"log:\n  level: x\n", false, 0},
                        {"log:\n  level: 3\n", true, 3}};
  for (const auto& s : steps) {
    Write(s.yaml);
    // doCheck is called directly, so a step does not wait for the monitor's own timing; the record
    // and the logger must then agree on the level.
    EXPECT_EQ(!mon.doCheck(), s.ok) << s.yaml;
    EXPECT_EQ(cfg.Log.Level.load(), s.level) << s.yaml;
    EXPECT_EQ(logger.MinSeverity(), s.level) << s.yaml;
  }
  fs::remove(file_);
  // A vanished file is an error, but the last applied level stays in force.
  EXPECT_TRUE(mon.doCheck());
  EXPECT_EQ(cfg.Log.Level.load(), 3);
  logger.Release();
  std::ifstream in(dir / "cfgtest.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find(" [configMonitorWrapper]doCheckLogLevel log level change, old:1, new:0"),
            std::string::npos);
  EXPECT_EQ(log.find("old:0, new:3"), std::string::npos);  // written after WARN took effect: dropped
  EXPECT_NE(log.find("[configMonitorWrapper]doCheck Unmarshal fail, yaml"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korva::config
