/*
 * Checks the subscription parse from single links up to whole bodies, and then the filtering that
 * follows it. Small builders produce links that are compatible under the full option set, so a
 * case usually changes one detail and its result can be traced to that detail. Expected hashes,
 * reasons and names are mostly literals, so a change of wording or byte order in the parser shows
 * up as a failure. Link tests call the link parser directly, while body tests share a fixture
 * whose options may be changed before the parse.
 */
#include "client/desktop/core/panel/subscription.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/base/encoding.h"
#include "client/desktop/core/panel/sharelink.h"
#include "client/base/testing/error_codes.h"

namespace kestrove::desktop {
namespace {

// Upper case on purpose: the expected connection texts hold the lower-case form, which shows that
// the parser normalises the id.
constexpr std::string_view kUUID = "0F8E4B9A-1C2D-4E3F-8A7B-6C5D4E3F2A1B";
// 43 is what 32 bytes take in base64 without padding: 256 bits at 6 bits a character, rounded up.
// The quarantine cases show that a shorter key is refused.
constexpr std::string_view kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 43 characters

// `confirmed` defaults to true because an unconfirmed build marks even a well-formed link as
// incompatible, which would hide what a test is after. `authoritativeEmpty` stays false, so an
// empty body is refused unless a test sets it.
SubscriptionOptions allCapabilities(bool confirmed = true) {
  SubscriptionOptions options;
  options.capabilities = {"vless-tls", "vless-reality", "vmess-ws-tls", "trojan-tls",
                          "shadowsocks-aead"};
  options.confirmed = confirmed;
  options.source = "v2board-explicit-v1";
  return options;
}

std::string b64(std::string_view bytes) {
  return base64Encode(bytes, Base64Form::Standard);
}

std::string vmess(std::string_view json) {
  return "vmess://" + b64(json);
}

// A VMess object inside the template, with `extra` members added (a leading comma included).
std::string vmessWith(std::string_view extra) {
  // Members such as "scy", "host", "path", "sni" and "fp" are left out, so the parser's defaults
  // apply until `extra` supplies them. With `,"aid":1` the object ends in `"tls":"tls","aid":1}`.
  return vmess(R"({"add":"v.example.com","port":443,"id":")" + std::string(kUUID) +
               R"(","net":"ws","tls":"tls")" + std::string(extra) + "}");
}

// `rest` follows the query unchanged, so it carries its own "#" when it holds a name. The builder
// adds no "security" of its own, and an empty query therefore tests the default.
std::string vless(std::string_view query, std::string_view rest = "") {
  return "vless://" + std::string(kUUID) + "@h.example.com:443?" + std::string(query) +
         std::string(rest);
}

// `more` continues the query and must start with "&". The short id mixes letter cases because it
// has to come through as written, unlike the user id.
std::string reality(std::string_view more = "") {
  return vless("security=reality&sni=www.example.com&pbk=" + std::string(kKey) + "&sid=0a1B" +
               std::string(more));
}

// The position is fixed at 0; tests that look at `order` or at numbered default names call the
// parser themselves with another index.
Result<ParsedLink> link(std::string_view line,
                        const SubscriptionOptions& options = allCapabilities()) {
  return parseShareLink(line, 0, options);
}

// The canonical connection texts are a wire contract: stored ids and the operator's policy name
// nodes by their SHA-256. These texts are written out by hand, never produced by the code.
TEST(NodeIdentity, ConnectionTextsAreByteForByte) {
  struct Case {
    std::string line;
    bool confirmed;
    std::string_view text;
    std::string_view id;
  };
  // In the first case the port given as text becomes the number 443, the host is lowered, the
  // empty "sni" takes the value of "host", and the empty "fp" becomes "hellochrome_120". Each of
  // these reaches the hashed text, so changing a default would also change the ids of existing
  // nodes.
  const Case cases[] = {
      {vmess(
           R"({"v":"2","ps":"香港 01","add":"Edge.Example.net","port":"443","id":")" +
           std::string(kUUID) +
           R"(","aid":0,"scy":"auto","net":"ws","type":"none","host":"cdn.example.net","path":"/ws","tls":"tls","sni":"","fp":""})"),
       true,
       R"({"protocol":"vmess","host":"edge.example.net","port":443,"credential":"0f8e4b9a-1c2d-4e3f-8a7b-6c5d4e3f2a1b","transport":"ws","security":"tls","tcp":true,"udp":true,"ipv6":"unknown","method":"auto","sni":"cdn.example.net","wsHost":"cdn.example.net","wsPath":"/ws","fingerprint":"hellochrome_120"})",
       "8b463e1237f1d9e8baf9d6e68e4388f8fa8aafb3dd86c59a6379c156a7be94b5"},
      {"vless://" + std::string(kUUID) +
           "@R.Example.org:443?security=reality&sni=www.example.com&pbk=" + std::string(kKey) +
           "&sid=0a1B&flow=xtls-rprx-vision#r",
       true,
       R"({"protocol":"vless","host":"r.example.org","port":443,"credential":"0f8e4b9a-1c2d-4e3f-8a7b-6c5d4e3f2a1b","transport":"tcp","security":"reality","tcp":true,"udp":true,"ipv6":"unknown","sni":"www.example.com","flow":"xtls-rprx-vision","publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","shortId":"0a1B","fingerprint":"hellochrome_120"})",
       "ef389120efce9b22775f43c07ca99390ebe590d37258d0bc584b2e4570e416e4"},
      // The same link naming the default fingerprint: the fingerprint moves ahead of the key.
      {"vless://" + std::string(kUUID) +
           "@r.example.org:443?security=reality&sni=www.example.com&pbk=" + std::string(kKey) +
           "&sid=0a1B&flow=xtls-rprx-vision&fp=hellochrome_120",
       true,
       R"({"protocol":"vless","host":"r.example.org","port":443,"credential":"0f8e4b9a-1c2d-4e3f-8a7b-6c5d4e3f2a1b","transport":"tcp","security":"reality","tcp":true,"udp":true,"ipv6":"unknown","sni":"www.example.com","flow":"xtls-rprx-vision","fingerprint":"hellochrome_120","publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","shortId":"0a1B"})",
       "9e81dba97012afe3b140330f57767aff21c2ec0d8a5950e5b352b91013c70c93"},
      // Escaped password holding "@", a quotation mark and a backslash; bracketed IPv6 host.
      {"trojan://p%40s%22s%5C@[2001:DB8:0::1]:8443?sni=t.example.com&fp=chrome#T", true,
       R"({"protocol":"trojan","host":"2001:db8::1","port":8443,"credential":"p@s\"s\\","transport":"tcp","security":"tls","tcp":true,"udp":true,"ipv6":"unknown","sni":"t.example.com","flow":"","fingerprint":"chrome"})",
       "c1fc13f977e8c4bf9ded378e77bcf8c69e78e678be77e233f2a525afa678e40a"},
      {"ss://" + b64("aes-256-gcm:secret") + "@192.0.2.7:8388#SS", true,
       R"({"protocol":"shadowsocks","host":"192.0.2.7","port":8388,"credential":"secret","transport":"tcp","security":"none","tcp":true,"udp":true,"ipv6":"unknown","method":"aes-256-gcm"})",
       "4c2e02965b3e17d38497dbc453c5000ff1d442fa3b6a79792842a7564dc862ff"},
      // No TLS: no fingerprint member; unconfirmed capabilities are part of the identity.
      {"vless://" + std::string(kUUID) + "@[::ffff:192.0.2.128]:443?security=none", false,
       R"({"protocol":"vless","host":"::ffff:c000:280","port":443,"credential":"0f8e4b9a-1c2d-4e3f-8a7b-6c5d4e3f2a1b","transport":"tcp","security":"none","tcp":false,"udp":false,"ipv6":"unknown","sni":"::ffff:c000:280","flow":""})",
       "6e9ebd457f909fa4cb7bf1f477c9036c4b16860a55c8103d20b23f910454f49d"},
      {"hysteria2://secret@h.example.com:443?sni=x#名", true,
       R"("hysteria2://secret@h.example.com:443?sni=x#名")",
       "c99759b2d2a9111071a1e4de46f06893194ec07bc139729119c69b4a8724e47a"},
  };
  // The text is compared before the hash because a differing text shows which byte moved, while a
  // differing hash shows only that something did.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = link(c.line, allCapabilities(c.confirmed));
    ASSERT_TRUE(got.ok()) << got.error().describe();
    EXPECT_EQ(got->connectionText, c.text);
    EXPECT_EQ(got->node.id, c.id);
    EXPECT_EQ(got->node.connectionFingerprint, c.id);
    EXPECT_TRUE(got->node.Validate().ok());
    // The placeholder is left out since its text is the link itself as a JSON string. For the
    // other nodes, writing the text again from the stored fields must give the same bytes, so the
    // id can be recomputed without the link.
    if (got->node.protocol != "unsupported") {
      EXPECT_EQ(connectionJSON(got->namedFingerprint, got->node), c.text);
    }
  }
}

TEST(NodeIdentity, WhatChangesTheIdAndWhatDoesNot) {
  // A failed parse is reported with EXPECT, because gtest's ASSERT macros need a function that
  // returns void. Without that report, two links that both failed would compare as equal empty
  // strings.
  auto id = [](std::string_view line, const SubscriptionOptions& options = allCapabilities(),
               std::int64_t index = 0) {
    auto node = parseSubscriptionLine(line, index, options);
    EXPECT_TRUE(node.ok()) << line;
    return node.ok() ? node->id : std::string();
  };
  // Letter case of the user id, the name and the position do not count.
  std::string lower(kUUID);
  // The cast matters because `tolower` is undefined for negative values other than EOF, and plain
  // `char` may be signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string tls = vless("security=tls&sni=a.example.com");
  EXPECT_EQ(id(tls), id("vless://" + lower + "@h.example.com:443?security=tls&sni=a.example.com"));
  EXPECT_EQ(id(tls), id(tls + "#renamed", allCapabilities(), 7));
  // Naming the default fingerprint: same id with TLS, another id with REALITY.
  EXPECT_EQ(id(tls), id(tls + "&fp=hellochrome_120"));
  // A named fingerprint is written before the public key and a defaulted one after the short id,
  // so the two REALITY texts differ. A plain TLS node has no key members to move past, and its
  // text stays the same.
  EXPECT_NE(id(reality()), id(reality("&fp=hellochrome_120")));
  // Switching the build's capability confirmation changes every id.
  EXPECT_NE(id(tls), id(tls, allCapabilities(false)));
  EXPECT_NE(id(vmessWith("")), id(vmessWith(""), allCapabilities(false)));
}

TEST(ParseShareLink, FillsTheNodeFromEachForm) {
  auto got =
      link(vmessWith(R"(,"ps":"🇯🇵 Tokyo","scy":"chacha20-poly1305","path":"/p","fp":"chrome")"));
  ASSERT_TRUE(got.ok());
  const ProxyNode& v = got->node;
  EXPECT_EQ(v.name, "🇯🇵 Tokyo");
  EXPECT_EQ(v.group, "全部节点");
  // The name starts with a flag, yet the region is still unset: parsing a link leaves it alone,
  // and `UsableNodes` fills it later.
  EXPECT_FALSE(v.region.has_value());
  EXPECT_EQ(v.protocol, "vmess");
  EXPECT_EQ(v.host, "v.example.com");
  EXPECT_EQ(v.port, 443);
  EXPECT_EQ(v.method, "chacha20-poly1305");
  EXPECT_EQ(v.transport, "ws");
  EXPECT_EQ(v.security, "tls");
  EXPECT_EQ(v.sni, "v.example.com");  // falls back to "add"
  EXPECT_EQ(v.wsHost, "v.example.com");
  EXPECT_EQ(v.wsPath, "/p");
  EXPECT_EQ(v.fingerprint, "chrome");
  EXPECT_TRUE(v.compatible);
  EXPECT_FALSE(v.incompatibility.has_value());
  EXPECT_TRUE(v.tcp);
  EXPECT_TRUE(v.udp);
  EXPECT_EQ(v.ipv6, "unknown");
  EXPECT_EQ(v.source, "v2board-explicit-v1");
  // For VMess these members are absent, whereas a VLESS link without a flow stores an empty
  // string. The difference is part of the identity: the VLESS text contains `"flow":""` and the
  // VMess text has no such member.
  EXPECT_FALSE(v.flow.has_value());
  EXPECT_FALSE(v.publicKey.has_value());

  // Index 4 gives the name "VMess 5" because default names count from 1, while `order` keeps the
  // zero-based position.
  auto defaults = parseShareLink(vmessWith(""), 4, allCapabilities());
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->node.name, "VMess 5");
  EXPECT_EQ(defaults->node.order, 4);
  EXPECT_EQ(defaults->node.method, "auto");
  EXPECT_EQ(defaults->node.wsPath, "/");

  // Without a fragment, a URL link is named by position too: index 2 gives "节点 3".
  auto r = parseShareLink(reality(), 2, allCapabilities());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->node.name, "节点 3");
  EXPECT_EQ(r->node.security, "reality");
  EXPECT_EQ(r->node.publicKey, kKey);
  EXPECT_EQ(r->node.shortId, "0a1B");
  EXPECT_EQ(r->node.flow, "");
  EXPECT_EQ(r->node.fingerprint, "hellochrome_120");
  // The node carries the default fingerprint, but the query did not name it. This flag is the one
  // place that keeps the difference, and the connection text cannot be written correctly without
  // it.
  EXPECT_FALSE(r->namedFingerprint);
  EXPECT_TRUE(r->node.compatible);

  // Shadowsocks written with a plain password instead of base64.
  auto ss = link("ss://aes-128-gcm:pa%3Ass@ss.example.com:8388#%E9%A6%99%E6%B8%AF");
  ASSERT_TRUE(ss.ok());
  EXPECT_EQ(ss->node.method, "aes-128-gcm");
  // "%3A" is a colon inside the password. The method still ends at the first colon, and the rest,
  // decoded, is the credential.
  EXPECT_EQ(ss->node.credential, "pa:ss");
  EXPECT_EQ(ss->node.name, "香港");
  EXPECT_EQ(ss->node.security, "none");
  // Shadowsocks runs without TLS here, so the TLS fields stay unset instead of being filled with
  // defaults, and its connection text has no members for them.
  EXPECT_FALSE(ss->node.fingerprint.has_value());
  EXPECT_FALSE(ss->node.sni.has_value());

  // "peer" is read as another name for "sni" when "sni" is missing. When both are given and
  // differ, the link becomes incompatible.
  auto peer = link(vless("security=tls&peer=p.example.com"));
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer->node.sni, "p.example.com");
}

TEST(ParseShareLink, HostForms) {
  struct Case {
    std::string line;
    std::string_view host;  // empty: quarantined
  };
  const std::string u(kUUID);
  // The prefix "fe80::1%" is 8 characters, and 8 + 245 = 253 is the longest host that can be
  // stored. The last case below uses 246 and is refused.
  const std::string zoned = "fe80::1%" + std::string(245, 'z');  // 253 characters
  const Case cases[] = {
      {"vless://" + u + "@[2001:DB8::1]:443?security=tls", "2001:db8::1"},
      {"vless://" + u + "@[::ffff:192.0.2.128]:443?security=tls", "::ffff:c000:280"},
      {"vless://" + u + "@[fe80::1%25eth0]:443?security=tls", ""},  // no zones in URL forms
      {"vless://" + u + "@2001:db8::1:443?security=tls", ""},
      {"vless://" + u + "@" + std::string(253, 'a') + ":443?security=tls",
       std::string_view(
           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
           "aaaaaaaaaaaaaaaaaaa")},
      {"vless://" + u + "@" + std::string(254, 'a') + ":443?security=tls", ""},
      {vmessWith("").replace(0, 0, ""), "v.example.com"},
      {vmess(R"({"add":"[2001:DB8::1]","port":443,"id":")" + u + R"(","net":"ws","tls":"tls"})"),
       "2001:db8::1"},
      {vmess(R"({"add":"::FFFF:192.0.2.128","port":443,"id":")" + u +
             R"(","net":"ws","tls":"tls"})"),
       "::ffff:192.0.2.128"},
      {vmess(R"({"add":"fe80::1%Eth0","port":443,"id":")" + u + R"(","net":"ws","tls":"tls"})"),
       "fe80::1%eth0"},
      {vmess(R"({"add":"fe80::1%eth/0","port":443,"id":")" + u + R"(","net":"ws","tls":"tls"})"),
       ""},
      {vmess(R"({"add":")" + std::string(254, 'a') + R"(","port":443,"id":")" + u +
             R"(","net":"ws","tls":"tls"})"),
       ""},
      // An address with a zone may take 256 characters, but a stored host at most 253.
      {vmess(R"({"add":")" + zoned + R"(","port":443,"id":")" + u + R"(","net":"ws","tls":"tls"})"),
       zoned},
      {vmess(R"({"add":"fe80::1%)" + std::string(246, 'z') + R"(","port":443,"id":")" + u +
             R"(","net":"ws","tls":"tls"})"),
       ""},
  };
  for (const Case& c : cases) {
    // Some of these lines hold hosts of over 250 characters, so the trace is cut to keep failures
    // readable.
    SCOPED_TRACE(c.line.substr(0, 120));
    auto got = link(c.line);
    if (c.host.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().firstCode(), ErrorCode::SUBSCRIPTION_INVALID);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().describe();
      EXPECT_EQ(got->node.host, c.host);
      // A host the parser accepts must also pass the node's own validation, so the two length
      // limits cannot drift apart unnoticed.
      EXPECT_TRUE(got->node.Validate().ok());
    }
  }
}

// A later applicable reason replaces an earlier one in the order of the checks; "not confirmed"
// only stands alone.
TEST(ParseShareLink, IncompatibilityReasons) {
  // Given when a VMess member leaves the template. The accepted spellings are narrow: "aid" may be
  // 0, "0" or [0] but not false, and "allowInsecure" may be false, "0" or 0.0 but not "false" or
  // null. An empty "scy" or "type" counts as the default, while a null "scy" does not.
  constexpr std::string_view kVMess =
      "仅支持 VMess AEAD / WebSocket / TLS 模板，禁止弱化 TLS 或忽略证书固定";
  constexpr std::string_view kCipher = "不支持的 Shadowsocks 加密方法";
  // Covers a transport other than tcp, an "encryption" other than "none" and a security mode the
  // protocol does not take. An unknown mode such as "xtls" is stored as "none", while Trojan with
  // REALITY keeps "reality" in the node although it is refused.
  constexpr std::string_view kCombination = "不支持的传输或安全组合";
  // Needs both "sni" and "peer" with different values; equal values pass.
  constexpr std::string_view kServerName = "TLS serverName 字段冲突";
  // Parameters that would change the transport or weaken TLS. Spelling out a harmless value is
  // accepted: "headerType=none", "insecure=false" and "allowInsecure=0" leave the node compatible,
  // while "insecure=1" does not.
  constexpr std::string_view kParameter = "不支持的安全或传输参数";
  // The same flow is judged per protocol: "xtls-rprx-vision" passes for VLESS over TLS and is
  // refused for Trojan.
  constexpr std::string_view kFlow = "不支持的 flow";
  // Applies to VMess and URL links alike, and replaces the reasons found before it: "aid":2
  // together with "fp":"qq" reports the fingerprint.
  constexpr std::string_view kFingerprint = "未验证的 TLS 指纹";
  // Depends on the build as well as the link, so the table below does not use it; the two links
  // parsed with `noReality` at the end do.
  constexpr std::string_view kTemplate = "此协议模板尚未通过部署验证";
  constexpr std::string_view kUnconfirmed = "尚未确认节点 TCP / UDP 能力";
  // An empty `security` means that the row does not check the node's security field. `confirmed`
  // belongs to the options and not to the link, so one link can appear under both settings.
  struct Case {
    std::string line;
    std::string_view reason;  // empty: compatible
    bool confirmed = true;
    std::string_view security = {};
  };
  SubscriptionOptions noReality = allCapabilities();
  noReality.capabilities = {"vless-tls", "vmess-ws-tls", "trojan-tls", "shadowsocks-aead"};
  // Several rows hold more than one problem to fix the order of the checks. With "host=x&flow=bad"
  // the parameter reason is set first and the flow reason replaces it; with "flow=bad&fp=qq" the
  // fingerprint reason comes last. The unconfirmed reason works the other way round: "type=ws" in
  // an unconfirmed build still reports the combination.
  const Case cases[] = {
      {vmessWith(R"(,"aid":0)"), ""},
      {vmessWith(R"(,"aid":"0")"), ""},
      {vmessWith(R"(,"aid":[0])"), ""},
      {vmessWith(R"(,"aid":1)"), kVMess},
      {vmessWith(R"(,"aid":false)"), kVMess},
      {vmessWith(R"(,"scy":"none")"), kVMess},
      {vmessWith(R"(,"scy":null)"), kVMess},  // present, and not a text
      {vmessWith(R"(,"scy":"")"), ""},
      {vmessWith(R"(,"type":"http")"), kVMess},
      {vmessWith(R"(,"type":"")"), ""},
      {vmessWith(R"(,"alpn":"h2")"), kVMess},
      {vmessWith(R"(,"allowInsecure":false)"), ""},
      {vmessWith(R"(,"allowInsecure":"0")"), ""},
      {vmessWith(R"(,"allowInsecure":0.0)"), ""},
      {vmessWith(R"(,"allowInsecure":"false")"), kVMess},
      {vmessWith(R"(,"allowInsecure":null)"), kVMess},
      {vmessWith(R"(,"pcs":"ab")"), kVMess},
      {vmessWith(R"(,"fp":"qq")"), kFingerprint},
      {vmessWith(R"(,"aid":2,"fp":"qq")"), kFingerprint},
      {vmess(R"({"add":"v.example.com","port":443,"id":")" + std::string(kUUID) +
             R"(","net":"tcp","tls":"tls"})"),
       kVMess},
      {"ss://" + b64("rc4-md5:pw") + "@s.example.com:1", kCipher},
      {vless(""), kCombination, true, "none"},  // no "security": none
      {vless("security=tls&type=ws"), kCombination, true, "tls"},
      {vless("security=tls&type=tcp&headerType=none"), "", true, "tls"},
      {vless("security=xtls"), kCombination, true, "none"},
      {vless("security="), kCombination, true, "none"},
      {vless("security=tls&encryption=none"), ""},
      {vless("security=tls&encryption=aes"), kCombination},
      {vless("security=tls&sni=a.example.com&peer=b.example.com"), kServerName},
      {vless("security=tls&sni=a.example.com&peer=a.example.com"), ""},
      {vless("security=tls&sni=a.example.com&peer=b.example.com&host=x"), kParameter},
      {vless("security=tls&insecure=false&allowInsecure=0"), ""},
      {vless("security=tls&insecure=1"), kParameter},
      {vless("security=tls&headerType=http"), kParameter},
      {vless("security=tls&quicSecurity=aes"), kParameter},
      {vless("security=tls&serviceName=grpc"), kParameter},
      {vless("security=tls&flow=xtls-rprx-vision"), ""},
      {vless("security=tls&flow=xtls-rprx-direct"), kFlow},
      {vless("security=tls&host=x&flow=bad"), kFlow},
      {vless("security=tls&flow=bad&fp=qq"), kFingerprint},
      {vless("type=ws&fp=qq"), kFingerprint},
      {"trojan://pw@t.example.com:443", ""},
      {"trojan://pw@t.example.com:443?security=none", kCombination},
      {"trojan://pw@t.example.com:443?flow=xtls-rprx-vision", kFlow},
      {"trojan://pw@t.example.com:443?security=reality&pbk=" + std::string(kKey), kCombination,
       true, "reality"},
      {reality(), ""},
      {vless("security=tls&fp=firefox"), "", false},
      {vless("security=tls"), kUnconfirmed, false},
      {vless("type=ws"), kCombination, false},
      {vmessWith(""), kUnconfirmed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = link(c.line, allCapabilities(c.confirmed));
    // An incompatible link still parses: the reason is stored in the node, so it can be listed
    // instead of vanishing into quarantine.
    ASSERT_TRUE(got.ok()) << got.error().describe();
    if (c.reason.empty() && c.confirmed) {
      EXPECT_TRUE(got->node.compatible);
      // The streamed value is read only when the check fails, which is exactly when the optional
      // holds something.
      EXPECT_FALSE(got->node.incompatibility.has_value()) << *got->node.incompatibility;
    } else {
      // A row with no reason of its own in an unconfirmed build, such as the one with
      // "fp=firefox", must report the unconfirmed capabilities.
      std::string_view want = c.reason.empty() ? kUnconfirmed : c.reason;
      EXPECT_FALSE(got->node.compatible);
      ASSERT_TRUE(got->node.incompatibility.has_value());
      EXPECT_EQ(*got->node.incompatibility, want);
    }
    if (!c.security.empty()) {
      EXPECT_EQ(got->node.security, c.security);
    }
  }

  // A template the build does not list comes after every link rule.
  auto missing = link(reality("&flow=bad"), noReality);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->node.incompatibility, kTemplate);
  auto trojanReality =
      link("trojan://pw@t.example.com:443?security=reality&pbk=" + std::string(kKey), noReality);
  ASSERT_TRUE(trojanReality.ok());
  EXPECT_EQ(trojanReality->node.incompatibility, kTemplate);  // its template is vless-reality
}

TEST(ParseShareLink, QuarantinesLinksThatBreakTheirForm) {
  const std::string u(kUUID);
  // Unlike the incompatible links above, these yield no node at all. Unknown members and query
  // keys are refused rather than ignored, as are repeated keys and REALITY keys outside REALITY.
  // The short id must be an even number of hex digits, at most 16: "abc" has 3, the long one has
  // 18, and "zz" is not hex. Ports 0 and 65536 lie just outside the valid range. "ftp" is no
  // recognised scheme, so it gets no placeholder, although a well-formed "https" link does.
  const std::string cases[] = {
      vmessWith(R"(,"tag":"x")"),
      vmessWith(R"(,"__proto__":1)"),
      vmessWith(R"(,"ps":"a\tb")"),
      vmessWith(R"(,"fp":5)"),
      vmessWith(R"(,"sni":true)"),
      vmess(R"(["add"])"),
      vmess(R"({"add":"v.example.com","port":443,"id":"not-a-uuid","net":"ws","tls":"tls"})"),
      vmess(R"({"add":"v.example.com","id":")" + u + R"(","net":"ws","tls":"tls"})"),  // no port
      vmess(R"({"add":"v.example.com","port":443,"id":")" + u + R"(","net":"ws","tls":"tls",})"),
      "vmess://not base64",
      "vmess://" + b64(std::string(16385, ' ')),  // VMess object above its byte limit
      "vmess://" + b64("\xFF"),
      "ss://" + b64("aes-256-gcm:pw") + "@s.example.com:1?plugin=obfs",
      "ss://" + b64("aes-256-gcm:pw") + "@s.example.com:1/x",
      "ss://" + b64("no-colon") + "@s.example.com:1",
      "ss://" + b64(":pw") + "@s.example.com:1",
      "ss://aes-256-gcm:pw@s.example.com",  // no port
      vless("security=tls&sni=a", "#%E9"),  // a name that is not UTF-8
      vless("security=tls&unknown=1"),
      vless("security=tls&type=tcp&type=tcp"),
      vless("security=tls&fp="),
      vless("security=tls&pbk="),
      vless("security=tls&sid=ab"),
      vless("security=reality&pbk=short"),
      vless("security=reality&pbk=" + std::string(kKey) + "&sid=abc"),
      vless("security=reality&pbk=" + std::string(kKey) + "&sid=0123456789abcdef01"),
      vless("security=reality&pbk=" + std::string(kKey) + "&sid=zz"),
      vless("security=reality&sid=ab"),
      "vless://" + u + ":pw@h.example.com:443?security=tls",
      "vless://" + u + "@h.example.com:443/path?security=tls",
      "vless://" + u + "@h.example.com:0?security=tls",
      "vless://" + u + "@h.example.com:65536?security=tls",
      "vless://not-a-uuid@h.example.com:443?security=tls",
      "https://",
      "https://a b",
      "https://a\xE3\x80\x80"
      "b",  // an ideographic space is script white space
      "ftp://files.example.com/",
      "vmess:/x",
      "vless://" + u + "@h.example.com:443?security=tls#" + std::string(16384, 'n'),
  };
  for (const std::string& line : cases) {
    SCOPED_TRACE(line.substr(0, 160));
    auto got = link(line);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().firstCode(), ErrorCode::SUBSCRIPTION_INVALID);
  }
}

TEST(ParseShareLink, PlaceholdersForKnownUnsupportedSchemes) {
  // Mixed letter case in "HY2" and "WireGuard" shows that schemes are matched without regard to
  // case.
  for (std::string_view line : {"https://example.com/x", "HY2://k@h:1", "socks5://u:p@h:1080",
                                "WireGuard://x", "tuic://a", "ssr://abc"}) {
    SCOPED_TRACE(std::string(line));
    auto got = parseShareLink(line, 1, allCapabilities());
    ASSERT_TRUE(got.ok());
    const ProxyNode& n = got->node;
    // Index 1 gives the number 2, counted from 1 like the other default names.
    EXPECT_EQ(n.name, "不兼容节点 2");
    EXPECT_EQ(n.protocol, "unsupported");
    // Nothing behind the scheme is interpreted, so host, port and credential stay blank even where
    // the link has them, as in the socks5 case.
    EXPECT_EQ(n.host, "");
    EXPECT_EQ(n.port, 0);
    EXPECT_EQ(n.credential, "");
    EXPECT_EQ(n.transport, "tcp");
    EXPECT_EQ(n.security, "none");
    EXPECT_FALSE(n.compatible);
    EXPECT_EQ(n.incompatibility, "协议不在首版支持范围");
    // The hashed text is the link as a JSON string, in its original letter case. Adding quotation
    // marks is enough here because none of these links contains a character that JSON escapes.
    EXPECT_EQ(n.id, *subscriptionHash("\"" + std::string(line) + "\""));
  }
}

TEST(ParseShareLink, LineLengthCountsUTF16Units) {
  // 16384 units in all: an emoji counts two.
  const std::string base = "https://x";
  std::string fits = base + std::string(16384 - base.size(), 'a');
  EXPECT_TRUE(link(fits).ok());
  EXPECT_EQ(link(fits + "a").error().firstCode(), ErrorCode::SUBSCRIPTION_INVALID);
  // 9 + 16374 letters + 2 for the emoji make 16385 units. Counted in code points the line would be
  // 16384 and pass, so this case tells the two ways of counting apart.
  std::string emoji = base + std::string(16384 - base.size() - 1, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(failureCode(link(emoji)), ErrorCode::SUBSCRIPTION_INVALID);
}

TEST(SubscriptionOptionsFor, TakesWhatTheParseNeedsFromTheBuild) {
  BuildConfig build;
  build.protocolCapabilities = {"vless-tls", "trojan-tls"};
  build.adapterId = "v2board-explicit-v1";
  build.environment = "production";
  build.allowUnverifiedNodeTrials = true;  // counts only in a test build
  // The trial flag is set, but the environment is "production", so `confirmed` has to stay false.
  SubscriptionOptions options = subscriptionOptionsFor(build, true);
  EXPECT_EQ(options.capabilities, build.protocolCapabilities);
  EXPECT_FALSE(options.confirmed);
  EXPECT_TRUE(options.authoritativeEmpty);
  EXPECT_EQ(options.source, "v2board-explicit-v1");

  build.environment = "test";
  EXPECT_TRUE(subscriptionOptionsFor(build, false).confirmed);
  build.allowUnverifiedNodeTrials = false;
  EXPECT_FALSE(subscriptionOptionsFor(build, false).confirmed);
  // The environment is still "test" and trials are now off, so this shows that a real confirmation
  // counts in a test build as well; either flag is enough there.
  build.nodeCapabilitiesConfirmed = true;
  EXPECT_TRUE(subscriptionOptionsFor(build, false).confirmed);
}

// ParseSubscription

class ParseBody : public ::testing::Test {
 protected:
  Result<ParsedNodes> parse(std::string_view body) {
    return ParseSubscription(Context::background(), body, options_);
  }
  // A failing ASSERT leaves only this helper, so the calling test goes on to its next body.
  void expectRefused(std::string_view body) {
    auto got = parse(body);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().firstCode(), ErrorCode::SUBSCRIPTION_INVALID);
  }
  // gtest builds a new fixture object for each test, so a test that changes these options before
  // `parse` does not affect the others.
  SubscriptionOptions options_ = allCapabilities();
};

TEST_F(ParseBody, EmptyBodies) {
  expectRefused("");
  // The last three bytes are an ideographic space. It is trimmed like ASCII white space, so this
  // body counts as empty and not as unreadable text.
  expectRefused(" \r\n\t\xE3\x80\x80");
  // The same kind of body is now accepted, and the result repeats the flag, which separates a
  // deliberately empty list from one that lost its nodes. The second body also ends in a byte
  // order mark, which is trimmed too.
  options_.authoritativeEmpty = true;
  for (std::string_view body : {"", " \r\n\t\xE3\x80\x80\xEF\xBB\xBF"}) {
    auto got = parse(body);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->nodes.empty());
    EXPECT_TRUE(got->quarantined.empty());
    EXPECT_TRUE(got->authoritativeEmpty);
  }
}

TEST_F(ParseBody, Base64BodyWithByteOrderMarkAndCRLFLines) {
  // The byte order mark sits inside the base64 layer, directly before the first link. It has to be
  // removed after decoding, or the first scheme would not start with a letter and the whole body
  // would be refused.
  const std::string text =
      "\xEF\xBB\xBF" + vless("security=tls") + "\r\n\r\n" + "trojan://pw@t.example.com:443\r\n";
  std::string encoded = b64(text);
  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  // The spaces in front and the CRLF after each 76 characters lie outside the decoded text and
  // must not stop the base64 from being read.
  auto got = parse("  " + wrapped);
  ASSERT_TRUE(got.ok()) << got.error().describe();
  ASSERT_EQ(got->nodes.size(), 2u);
  EXPECT_EQ(got->nodes[0].protocol, "vless");
  EXPECT_EQ(got->nodes[1].protocol, "trojan");
  EXPECT_EQ(got->nodes[1].order, 1);  // the empty line between them does not count
  EXPECT_FALSE(got->authoritativeEmpty);

  // The URL-safe alphabet without padding is read as well.
  std::string url = base64Encode(text, Base64Form::UrlUnpadded);
  EXPECT_TRUE(parse(url).ok());
  // White space inside the base64 text, other than line breaks, is not.
  expectRefused(encoded.substr(0, 8) + " " + encoded.substr(8));
  // A base64 body that does not decode to UTF-8.
  expectRefused(b64("\xFF\xFE"));
}

TEST_F(ParseBody, RefusedBodies) {
  const std::string good = vless("security=tls");
  expectRefused("<html><a href=\"https://example.com\">login</a></html>");
  // The refusal also works beneath the base64 layer, and neither the leading spaces nor the link
  // line after the page rescues the body.
  expectRefused(b64("  <!DOCTYPE html>\nvless://x"));
  expectRefused(good + "\nnot a link\n");  // one line without "://" refuses the whole body
  expectRefused("hello world");            // no "://" at all: base64, which this is not
  // A raw byte that is not UTF-8 refuses the whole body, although the first line is good. An
  // escaped one in a name, such as "#%E9", costs only its own link.
  expectRefused(good + "\n\xFF");
  expectRefused("1" + good);  // a scheme must start with a letter
  // Every link quarantined.
  expectRefused("https://\nvmess://bad");
}

TEST_F(ParseBody, QuarantineAndDuplicates) {
  const std::string first = vless("security=tls", "#first");
  const std::string again = vless("security=tls", "#again");
  auto got = parse("https://\n" + first + "\n  \n" + again + "\nvmess://broken\n" +
                   "trojan://pw@t.example.com:443");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->nodes.size(), 2u);
  EXPECT_EQ(got->nodes[0].name, "first");  // the first of two equal ids wins
  EXPECT_EQ(got->nodes[0].order, 1);
  // Positions are not closed up after a drop, so the second node keeps 4 and still points to its
  // line.
  EXPECT_EQ(got->nodes[1].order, 4);
  ASSERT_EQ(got->quarantined.size(), 2u);
  EXPECT_EQ(got->quarantined[0].index, 0);
  EXPECT_EQ(got->quarantined[1].index, 3);
  EXPECT_EQ(got->quarantined[1].reason, "节点字段不符合冻结格式");
}

TEST_F(ParseBody, NoticesCopiedFromAServerDoNotTakeItsPlace) {
  // Panels that show account notices as nodes copy the first server's connection fields under
  // each notice's name; the notices go, the server stays.
  const std::string server = "trojan://pw@t.example.com:443?sni=t.example.com";
  const std::string other = "trojan://other@u.example.com:443";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> usable;  // names left by UsableNodes, in order
  };
  // The name is not part of the id, so a notice and the server it was copied from collide. A
  // server takes the place of a notice that holds its id, but not that of another server. In the
  // second case the notice comes first, yet the result is Osaka and then Tokyo: the server stands
  // at its own later position, not in the notice's slot.
  const Case cases[] = {
      {"three notices, then the one server",
       {server + "#%E5%89%A9%E4%BD%99%E6%B5%81%E9%87%8F%EF%BC%9A100GB",       // 剩余流量：100GB
        server + "#%E5%A5%97%E9%A4%90%E5%88%B0%E6%9C%9F%EF%BC%9A2030-01-01",  // 套餐到期：2030-01-01
        server + "#%E5%AE%98%E7%BD%91%20example.com",                        // 官网 example.com
        server + "#%F0%9F%87%AF%F0%9F%87%B5%20Tokyo"},                        // 🇯🇵 Tokyo
       {"🇯🇵 Tokyo"}},
      {"a notice, another server, then the copied one",
       {server + "#%E5%AE%98%E7%BD%91", other + "#Osaka", server + "#Tokyo"},
       {"Osaka", "Tokyo"}},
      {"the server first: a later notice is the duplicate",
       {server + "#Tokyo", server + "#%E5%AE%98%E7%BD%91"},
       {"Tokyo"}},
      {"two servers with one id: the first still wins",
       {server + "#%E5%AE%98%E7%BD%91", server + "#Tokyo", server + "#Tokyo%202"},
       {"Tokyo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    for (const std::string& line : c.lines) body += line + "\n";
    auto got = parse(body);
    ASSERT_TRUE(got.ok()) << got.error().describe();
    // No id is held twice, notices included.
    for (std::size_t i = 0; i < got->nodes.size(); ++i) {
      for (std::size_t k = i + 1; k < got->nodes.size(); ++k) {
        EXPECT_NE(got->nodes[i].id, got->nodes[k].id);
      }
    }
    // The result is moved out here, so the duplicate check above has to come first; `got` must not
    // be read afterwards.
    ParsedNodes usable = UsableNodes(*std::move(got));
    std::vector<std::string> names;
    for (const ProxyNode& node : usable.nodes) names.push_back(node.name);
    EXPECT_EQ(names, c.usable);
  }
  // The server keeps its own position in the list.
  auto got = parse(server + "#%E5%AE%98%E7%BD%91\n" + server + "#Tokyo");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->nodes.size(), 1u);
  EXPECT_EQ(got->nodes[0].order, 1);
}

// Out of 5000 lines, 1667 are broken, 1667 repeat one VLESS link and 1666 are Trojan links with
// their own passwords. That leaves 1667 quarantined entries and 1 + 1666 nodes.
TEST_F(ParseBody, AtMostFiveThousandLines) {
  std::string body;
  for (int i = 0; i < 5000; ++i) {
    // Lines that end up quarantined or duplicate count as well.
    if (i % 3 == 0) {
      body += "vmess://broken\n";
    } else if (i % 3 == 1) {
      body += vless("security=tls") + "\n";
    } else {
      body += "trojan://pw" + std::to_string(i) + "@t.example.com:443\n";
    }
  }
  auto got = parse(body);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->quarantined.size(), 1667u);
  EXPECT_EQ(got->nodes.size(), 1u + 1666u);
  // This line would merely be quarantined, but as number 5001 it refuses the whole body, because
  // lines are counted before their outcome is known.
  expectRefused(body + "vmess://broken");
}

TEST_F(ParseBody, SizeLimits) {
  std::string tooBig(kSubscriptionBodyMaxBytes + 1, ' ');
  // The link is exactly 20 characters, so the body stays one byte over the limit. Trimmed, it
  // would be a single acceptable placeholder link, which leaves the size as the only ground for
  // refusal; the limit applies before trimming.
  tooBig.replace(0, 20, "https://example.com/");
  expectRefused(tooBig);

  // A decoded text one byte above its limit, padded with spaces after a good link.
  std::string text = vless("security=tls") + "\n";
  text.resize(kSubscriptionDecodedMaxBytes + 1, ' ');
  // 10485761 bytes become 3495254 groups of four, or 13981016 characters. That is below the body
  // limit of 14680064, so the refusal comes from the decoded size.
  expectRefused(b64(text));
  text.resize(kSubscriptionDecodedMaxBytes);
  // Exactly at the limit the body is accepted. The padding forms a second line that trims to
  // nothing and is not counted as a link.
  EXPECT_TRUE(parse(b64(text)).ok());
}

TEST_F(ParseBody, StopsWhenTheContextEnds) {
  CancelSource source;
  source.cancel();
  // The link itself is good, so the error can come only from the context that ended before the
  // first link was reached.
  auto got = ParseSubscription(source.context(), vless("security=tls"), options_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().firstCode(), ErrorCode::CANCELLED);
}

// UsableNodes and NodeRegion

ProxyNode named(std::string name) {
  // Only the name is set, since `UsableNodes` judges by it. The nodes share one default id and
  // several still come through, so removing equal ids belongs to the parse and not to this step.
  ProxyNode node;
  node.name = std::move(name);
  return node;
}

TEST(UsableNodes, DropsNoticesAndMainlandNodesAndSetsRegions) {
  ParsedNodes parsed;
  parsed.quarantined.push_back(QuarantinedNode{3, std::string(kQuarantineReason)});
  parsed.authoritativeEmpty = false;
  // Of the nine names, four contain a notice word and one starts with the mainland flag, which
  // leaves four. A place written in words sets no region, a single indicator is not a flag, and
  // with two flags the first pair decides.
  for (const char* name : {"🇯🇵 东京", "剩余流量：10 GB", "套餐到期：2030-01-01", "官网 example.com",
                           "🇨🇳 上海", "🇺 single", "香港 01", "重置日", "🇭🇰🇯🇵 two flags"}) {
    parsed.nodes.push_back(named(name));
  }
  // The argument is taken by value, so passing `parsed` without a move filters a copy.
  ParsedNodes usable = UsableNodes(parsed);
  ASSERT_EQ(usable.nodes.size(), 4u);
  EXPECT_EQ(usable.nodes[0].name, "🇯🇵 东京");
  EXPECT_EQ(usable.nodes[0].region, "JP");
  EXPECT_EQ(usable.nodes[1].name, "🇺 single");
  EXPECT_FALSE(usable.nodes[1].region.has_value());
  EXPECT_EQ(usable.nodes[2].name, "香港 01");
  EXPECT_FALSE(usable.nodes[2].region.has_value());
  EXPECT_EQ(usable.nodes[3].region, "HK");
  // Quarantined entries pass through unchanged, so their indexes still refer to the lines of the
  // body.
  ASSERT_EQ(usable.quarantined.size(), 1u);
  EXPECT_EQ(usable.quarantined[0].index, 3);
}

TEST(NodeRegion, TwoLeadingRegionalIndicators) {
  struct Case {
    std::string_view name;
    std::string_view region;
  };
  // A letter is the symbol's distance from U+1F1E6: U+1F1E8 is 2 past it, which is C, and U+1F1F3
  // is 13 past it, which is N. Each symbol takes four UTF-8 bytes, so the last case ends inside
  // its first symbol and must give an empty region without reading beyond the view.
  static constexpr Case kCases[] = {
      {"🇨🇳", "CN"}, {"🇦🇿 Baku", "AZ"},     // U+1F1E6 stands for A, U+1F1FF for Z
      {"🇺", ""},                           // a single indicator
      {"🇺S", ""},   {" 🇺🇸", ""},           // not at the start
      {"", ""},     {"\xF0\x9F\x87", ""},  // cut short
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(NodeRegion(c.name), c.region);
  }
}

}  // namespace
}  // namespace kestrove::desktop
