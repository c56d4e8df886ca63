/*
 * Pins the exact bytes of the outbound and probe documents by running each tree through the JSON
 * writer and comparing the text. Most tests start from a node with every optional field set and
 * then clear or blank a few, so an expected text shows both what is written and what is left out.
 * The writer sorts keys, so reordering members in the builders changes nothing here, while adding,
 * dropping or renaming one breaks the comparison. The rest covers refusals and their order, the
 * copying template and the session form.
 */
#include "client/protocol/outbound.h"

#include <gtest/gtest.h>

#include <string>

#include "client/base/json_writer.h"

namespace kestrove::protocol {
namespace {

constexpr char kUUID[] = "6f1c1e0a-2d4b-4c3e-9f7a-0b1c2d3e4f5a";
// The builders copy this as plain text and do not decode it, so it has to match the expected
// output letter for letter.
constexpr char kKey[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";

// A node with every optional field set, so the golden texts show which ones each form uses.
OutboundNode fullNode(std::string protocol, std::string security, std::string transport) {
  OutboundNode n;
  n.protocol = std::move(protocol);
  n.host = "node.example";
  n.port = 443;
  // Reads the member, because the parameter of the same name has already been moved from.
  n.credential = n.protocol == "vless" || n.protocol == "vmess" ? kUUID : "secret";
  // The two values differ so that the output shows where a method ends up: as the VMess user's
  // security or as the Shadowsocks method. VLESS and Trojan nodes carry one as well, which proves
  // that it is left out for them.
  n.method = n.protocol == "vmess" ? "aes-128-gcm" : "chacha20-ietf-poly1305";
  n.transport = std::move(transport);
  n.security = std::move(security);
  n.sni = "s.example";
  // Set for every protocol although VLESS alone writes it, so a flow leaking into another protocol
  // would show in the golden texts.
  n.flow = "xtls-rprx-vision";
  n.publicKey = kKey;
  n.shortId = "ab12";
  n.fingerprint = "chrome";
  n.wsPath = "/ws";
  n.wsHost = "w.example";
  // CompileOutbound refuses a node that lacks one of these three flags, so tests of a refusal
  // clear them afterwards.
  n.compatible = true;
  n.tcp = true;
  n.udp = true;
  return n;
}

std::string bytesOf(const Result<JSONValue>& value) {
  // A non-fatal check, since an ASSERT cannot be used in a function that returns a value. The
  // empty text returned on failure matches no expected document, so the caller's comparison fails
  // too.
  EXPECT_TRUE(value.ok());
  if (!value.ok()) return "";
  auto bytes = EncodeJSON(*value);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : "";
}

struct Named {
  const char* name;
  const char* json;
};

// Every protocol with every security and transport, byte for byte.
TEST(CompileOutbound, GoldenBytesForEveryForm) {
  // Keys stand in sorted order rather than in the order the builders add them: a VLESS user is
  // built as id, encryption, flow but reads encryption, flow, id.
  const Named settings[] = {
      {"vless", R"({"vnext":[{"address":"node.example","port":443,"users":[{"encryption":"none",)"
                R"("flow":"xtls-rprx-vision","id":"6f1c1e0a-2d4b-4c3e-9f7a-0b1c2d3e4f5a"}]}]})"},
      {"vmess", R"({"vnext":[{"address":"node.example","port":443,"users":[{"alterId":0,)"
                R"("id":"6f1c1e0a-2d4b-4c3e-9f7a-0b1c2d3e4f5a","security":"aes-128-gcm"}]}]})"},
      {"trojan", R"({"servers":[{"address":"node.example","password":"secret","port":443}]})"},
      {"shadowsocks", R"({"servers":[{"address":"node.example","method":"chacha20-ietf-poly1305",)"
                      R"("password":"secret","port":443}]})"},
  };
  const std::string tls =
      R"("tlsSettings":{"allowInsecure":false,"fingerprint":"chrome","serverName":"s.example"})";
  const std::string reality = R"("realitySettings":{"fingerprint":"chrome","publicKey":")" +
                              std::string(kKey) + R"(","serverName":"s.example","shortId":"ab12"})";
  const std::string ws = R"("wsSettings":{"headers":{"Host":"w.example"},"path":"/ws"})";
  struct Stream {
    const char* security;
    const char* transport;
    std::string json;
  };
  // Sorting decides where each block goes: "realitySettings" falls between "network" and
  // "security", whereas "tlsSettings" and "wsSettings" come after "security". That is why the
  // REALITY rows insert their block earlier than the TLS rows.
  const Stream streams[] = {
      {"none", "tcp", R"({"network":"tcp","security":"none"})"},
      {"none", "ws", R"({"network":"ws","security":"none",)" + ws + "}"},
      {"tls", "tcp", R"({"network":"tcp","security":"tls",)" + tls + "}"},
      {"tls", "ws", R"({"network":"ws","security":"tls",)" + tls + "," + ws + "}"},
      {"reality", "tcp", R"({"network":"tcp",)" + reality + R"(,"security":"reality"})"},
      {"reality", "ws", R"({"network":"ws",)" + reality + R"(,"security":"reality",)" + ws + "}"},
  };
  // Four protocols times six streams give 24 documents. The settings part does not depend on the
  // stream part, so each is written out once and joined here.
  for (const Named& p : settings) {
    for (const Stream& s : streams) {
      SCOPED_TRACE(testing::Message() << p.name << " " << s.security << " " << s.transport);
      std::string want = std::string(R"({"protocol":")") + p.name + R"(","settings":)" + p.json +
                         R"(,"streamSettings":)" + s.json + R"(,"tag":"proxy"})";
      EXPECT_EQ(bytesOf(CompileOutbound(fullNode(p.name, s.security, s.transport))), want);
    }
  }
}

TEST(CompileOutbound, VLESSRealityWithoutFingerprintOrFlow) {
  // Four fields are cleared, with three different outcomes: the fingerprint falls back to the
  // default, the flow becomes an empty text, and the server name and short id vanish.
  OutboundNode n = fullNode("vless", "reality", "tcp");
  n.fingerprint.reset();
  n.flow.reset();
  n.sni.reset();
  n.shortId.reset();
  EXPECT_EQ(
      bytesOf(CompileOutbound(n)),
      R"({"protocol":"vless","settings":{"vnext":[{"address":"node.example","port":443,)"
      R"("users":[{"encryption":"none","flow":"","id":"6f1c1e0a-2d4b-4c3e-9f7a-0b1c2d3e4f5a"}]}]},)"
      R"("streamSettings":{"network":"tcp","realitySettings":{"fingerprint":"hellochrome_120",)"
      R"("publicKey":"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ"},"security":"reality"},)"
      R"("tag":"proxy"})");
}

TEST(CompileOutbound, VMessWebSocketTLSWithoutMethodOrHost) {
  // Without a method the user's security is "auto". Without a host the headers object stays in
  // place but is empty.
  OutboundNode n = fullNode("vmess", "tls", "ws");
  n.method.reset();
  n.wsHost.reset();
  n.fingerprint.reset();
  EXPECT_EQ(
      bytesOf(CompileOutbound(n)),
      R"({"protocol":"vmess","settings":{"vnext":[{"address":"node.example","port":443,)"
      R"("users":[{"alterId":0,"id":"6f1c1e0a-2d4b-4c3e-9f7a-0b1c2d3e4f5a","security":"auto"}]}]},)"
      R"("streamSettings":{"network":"ws","security":"tls","tlsSettings":{"allowInsecure":false,)"
      R"("fingerprint":"hellochrome_120","serverName":"s.example"},)"
      R"("wsSettings":{"headers":{},"path":"/ws"}},"tag":"proxy"})");
}

// "Set" means present, even when empty: an empty text is written, an absent one left out.
TEST(CompileOutbound, SetButEmptyFieldsAreWritten) {
  // The fingerprint matters most here: the empty text must be kept, whereas an unset one would be
  // replaced by the default.
  OutboundNode n = fullNode("vless", "tls", "ws");
  n.sni = "";
  n.wsHost = "";
  n.wsPath = "";
  n.fingerprint = "";
  n.flow = "";
  EXPECT_EQ(
      bytesOf(CompileOutbound(n)),
      R"({"protocol":"vless","settings":{"vnext":[{"address":"node.example","port":443,)"
      R"("users":[{"encryption":"none","flow":"","id":"6f1c1e0a-2d4b-4c3e-9f7a-0b1c2d3e4f5a"}]}]},)"
      R"("streamSettings":{"network":"ws","security":"tls","tlsSettings":{"allowInsecure":false,)"
      R"("fingerprint":"","serverName":""},"wsSettings":{"headers":{"Host":""},"path":""}},)"
      R"("tag":"proxy"})");
}

TEST(CompileOutbound, ShadowsocksWithoutMethodAndPlainTrojan) {
  // In the probe's form an unset method leaves the key out altogether; the session form, tested
  // further down, writes an empty text instead.
  OutboundNode ss = fullNode("shadowsocks", "none", "tcp");
  ss.method.reset();
  EXPECT_EQ(
      bytesOf(CompileOutbound(ss)),
      R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"node.example",)"
      R"("password":"secret","port":443}]},"streamSettings":{"network":"tcp","security":"none"},)"
      R"("tag":"proxy"})");
  // Clearing the method changes nothing for Trojan, whose server entry has no such member either
  // way.
  OutboundNode trojan = fullNode("trojan", "none", "tcp");
  trojan.method.reset();
  EXPECT_EQ(
      bytesOf(CompileOutbound(trojan)),
      R"({"protocol":"trojan","settings":{"servers":[{"address":"node.example",)"
      R"("password":"secret","port":443}]},"streamSettings":{"network":"tcp","security":"none"},)"
      R"("tag":"proxy"})");
}

TEST(CompileOutbound, RefusesNodesWithoutFullSupport) {
  struct Case {
    const char* name;
    bool compatible, tcp, udp;
  };
  // The first three rows keep the node compatible, so their refusal comes from the TCP and UDP
  // flags. The last row has both flags and fails on compatibility alone.
  const Case cases[] = {{"no UDP", true, true, false},
                        {"no TCP", true, false, true},
                        {"neither", true, false, false},
                        {"not compatible", false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundNode n = fullNode("trojan", "tls", "tcp");
    n.compatible = c.compatible;
    n.tcp = c.tcp;
    n.udp = c.udp;
    auto out = CompileOutbound(n);
    // Must be fatal: the next line reads the error, which exists only when the call failed.
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().firstCode(), ErrorCode::NO_COMPATIBLE_NODES);
  }
}

// User and password are 32 and 31 ASCII characters, one UTF-16 unit each. Both sit well inside
// their limits, so a refusal in the tests below comes from whatever value the case changes.
constexpr char kUser[] = "8b1e0c5d2f9a4b7c8d0e1f2a3b4c5d6e";
constexpr char kPassword[] = "Zm4oEiByFlW2oAE3GFDdH6ovZBOvn7N";

TEST(CompileProbe, GoldenDocument) {
  OutboundNode n = fullNode("trojan", "tls", "tcp");
  // The node supports UDP, yet the inbound still says `"udp":false`: that setting is fixed and
  // does not follow the node.
  EXPECT_EQ(
      bytesOf(CompileProbe(20808, kUser, kPassword, n)),
      R"({"inbounds":[{"listen":"127.0.0.1","port":20808,"protocol":"socks",)"
      R"("settings":{"accounts":[{"pass":"Zm9vYmFyYmF6cXV4LXNvY2tzLXBhc3M",)"
      R"("user":"8b1e0c5d2f9a4b7c8d0e1f2a3b4c5d6e"}],"auth":"password","udp":false},)"
      R"("tag":"health"}],"log":{"access":"none","error":"none","loglevel":"none"},)"
      R"("outbounds":[{"protocol":"trojan","settings":{"servers":[{"address":"node.example",)"
      R"("password":"secret","port":443}]},"streamSettings":{"network":"tcp","security":"tls",)"
      R"("tlsSettings":{"allowInsecure":false,"fingerprint":"chrome","serverName":"s.example"}},)"
      R"("tag":"proxy"}],"routing":{"domainStrategy":"AsIs","rules":[{"inboundTag":["health"],)"
      R"("outboundTag":"proxy","type":"field"}]}})");
}

TEST(CompileProbe, ParameterLimits) {
  // U+1F600 is two UTF-16 units; a lone surrogate kept in its three-byte form is one.
  std::string astral16;
  // Each pass adds four bytes that form one character, so 16 passes give 64 bytes and 32 units.
  for (int i = 0; i < 16; ++i) astral16 += "\xF0\x9F\x98\x80";
  std::string astral128;
  // 128 characters make 256 units, one more than allowed. A count of characters would have let
  // this password through.
  for (int i = 0; i < 128; ++i) astral128 += "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::int64_t port;
    std::string user;
    std::string password;
    bool valid;
  };
  // The rows take each limit from both sides, such as 1023 and 1024 or 255 and 256, and change one
  // parameter at a time. The last row lands exactly on the lower password limit: 15 letters and
  // one lone surrogate are 16 units.
  const Case cases[] = {
      {"lowest port", 1024, kUser, kPassword, true},
      {"highest port", 65535, kUser, kPassword, true},
      {"port 1023", 1023, kUser, kPassword, false},
      {"port 65536", 65536, kUser, kPassword, false},
      {"negative port", -1, kUser, kPassword, false},
      {"empty user", 20808, "", kPassword, false},
      {"user of 1", 20808, "u", kPassword, true},
      {"user of 255", 20808, std::string(255, 'u'), kPassword, true},
      {"user of 256", 20808, std::string(256, 'u'), kPassword, false},
      {"password of 15", 20808, kUser, std::string(15, 'p'), false},
      {"password of 16", 20808, kUser, std::string(16, 'p'), true},
      {"password of 255", 20808, kUser, std::string(255, 'p'), true},
      {"password of 256", 20808, kUser, std::string(256, 'p'), false},
      {"16 astral characters are 32 units", 20808, kUser, astral16, true},
      {"128 astral characters are 256 units", 20808, kUser, astral128, false},
      {"lone surrogates count one unit each", 20808, kUser, std::string(15, 'p') + "\xED\xA0\x80",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node passes CompileOutbound's checks, so the outcome depends on the parameters alone.
    auto doc = CompileProbe(c.port, c.user, c.password, fullNode("vless", "reality", "tcp"));
    if (c.valid) {
      EXPECT_TRUE(doc.ok());
    } else {
      ASSERT_FALSE(doc.ok());
      EXPECT_EQ(doc.error().firstCode(), ErrorCode::INVALID_INPUT);
    }
  }
}

TEST(CompileProbe, ParametersAreCheckedBeforeTheNode) {
  // With UDP off the node would be refused in its own right, so the first call below has two
  // faults and the code it returns shows which check runs first.
  OutboundNode incompatible = fullNode("vless", "tls", "tcp");
  incompatible.udp = false;
  auto badPort = CompileProbe(80, kUser, kPassword, incompatible);
  ASSERT_FALSE(badPort.ok());
  EXPECT_EQ(badPort.error().firstCode(), ErrorCode::INVALID_INPUT);
  // The same node with a valid port gets past the parameter checks, and now its own error comes
  // through.
  auto badNode = CompileProbe(20808, kUser, kPassword, incompatible);
  ASSERT_FALSE(badNode.ok());
  EXPECT_EQ(badNode.error().firstCode(), ErrorCode::NO_COMPATIBLE_NODES);
}

// Any record with the same member names gives the same fields.
TEST(OutboundNodeOf, CopiesTheConnectionFields) {
  // `id` has no counterpart in OutboundNode. The template names the members it reads, so a record
  // may carry others.
  struct Record {
    std::string id = "x";
    std::string protocol = "vmess";
    std::string host = "h";
    std::int64_t port = 8443;
    std::string credential = kUUID;
    std::optional<std::string> method;
    std::string transport = "ws";
    std::string security = "tls";
    std::optional<std::string> sni = "s";
    std::optional<std::string> flow;
    std::optional<std::string> publicKey;
    std::optional<std::string> shortId;
    std::optional<std::string> fingerprint = "hellochrome_120";
    std::optional<std::string> wsPath = "/p";
    std::optional<std::string> wsHost;
    bool compatible = true;
    bool tcp = true;
    bool udp = false;
  };
  // The template fills OutboundNode by position, and many of its fields share a type, so two
  // swapped ones would still compile. Checking distinct values from the start, middle and end of
  // the list helps to catch that. The strings are copied, so the temporary record may go away
  // after this line.
  OutboundNode n = OutboundNodeOf(Record{});
  EXPECT_EQ(n.protocol, "vmess");
  EXPECT_EQ(n.port, 8443);
  EXPECT_EQ(n.sni, "s");
  EXPECT_FALSE(n.method.has_value());
  EXPECT_EQ(n.wsPath, "/p");
  EXPECT_TRUE(n.tcp);
  EXPECT_FALSE(n.udp);
}

// The helper's session form: its own tag and address, the interface binding, every optional
// text written even when unset, and no defaults or compatibility flags of its own.
TEST(CompileSessionOutbound, DiffersFromTheProbeFormOnlyWhereItMust) {
  // Built with "interface" first, but the writer puts "domainStrategy" ahead of it in the expected
  // texts.
  const JSONValue sockopt = JSONValue::object(
      {{"interface", JSONValue::string("eth0")}, {"domainStrategy", JSONValue::string("UseIP")}});
  struct Case {
    const char* name;
    OutboundNode node;
    const char* json;
  };
  // The host stays empty, since the session form takes the address from its argument. The three
  // support flags keep their default of false, which CompileOutbound would refuse.
  OutboundNode bare;
  bare.protocol = "vless";
  bare.credential = kUUID;
  bare.port = 443;
  bare.transport = "ws";
  bare.security = "reality";
  OutboundNode vmess = bare;
  vmess.protocol = "vmess";
  vmess.security = "tls";
  // Set but empty on purpose: the probe's form would write this empty text as the user's security,
  // while the session form must turn it into "auto".
  vmess.method = "";
  // Leaves the method unset, so the expected text shows the session form writing `"method":""`
  // where the probe's form drops the key.
  OutboundNode ss;
  ss.protocol = "shadowsocks";
  ss.credential = "secret";
  ss.port = 8388;
  ss.transport = "tcp";
  ss.security = "none";
  const Case cases[] = {
      {"every optional unset", bare,
       R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443,"users":[)"
       R"({"encryption":"none","flow":"","id":"6f1c1e0a-2d4b-4c3e-9f7a-0b1c2d3e4f5a"}]}]},)"
       R"("streamSettings":{"network":"ws","realitySettings":{"fingerprint":"","publicKey":"",)"
       R"("serverName":"","shortId":""},"security":"reality","sockopt":{"domainStrategy":"UseIP",)"
       R"("interface":"eth0"},"wsSettings":{"headers":{"Host":""},"path":""}},"tag":"node-3"})"},
      {"vmess with an empty method", vmess,
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"192.0.2.1","port":443,"users":[)"
       R"({"alterId":0,"id":"6f1c1e0a-2d4b-4c3e-9f7a-0b1c2d3e4f5a","security":"auto"}]}]},)"
       R"("streamSettings":{"network":"ws","security":"tls","sockopt":{"domainStrategy":"UseIP",)"
       R"("interface":"eth0"},"tlsSettings":{"allowInsecure":false,"fingerprint":"",)"
       R"("serverName":""},"wsSettings":{"headers":{"Host":""},"path":""}},"tag":"node-3"})"},
      {"shadowsocks without a method", ss,
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"192.0.2.1","method":"",)"
       R"("password":"secret","port":8388}]},"streamSettings":{"network":"tcp","security":"none",)"
       R"("sockopt":{"domainStrategy":"UseIP","interface":"eth0"}},"tag":"node-3"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No compatibility flags are set: the session form does not look at them.
    EXPECT_EQ(bytesOf(CompileSessionOutbound(c.node, "node-3", "192.0.2.1", sockopt)), c.json);
  }
  // A full node keeps its host out of the document.
  const std::string full =
      bytesOf(CompileSessionOutbound(fullNode("trojan", "tls", "tcp"), "node-0", "::1", sockopt));
  // The full node does have "node.example" as its host, so this would fail if the builder used the
  // node's own host. The server name "s.example" is still written, but it does not contain the
  // text searched for.
  EXPECT_EQ(full.find("node.example"), std::string::npos);
  // An IPv6 address goes in exactly as given, without brackets.
  EXPECT_NE(full.find(R"("address":"::1")"), std::string::npos);
}

}  // namespace
}  // namespace kestrove::protocol
