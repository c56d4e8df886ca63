/*
 * Pins the results of the share-link functions with tables of inputs and expected outputs, since a
 * changed value would also change node ids built from it. Table loops put the current input in a
 * trace, so a failure names its row. Cases about JSON values are first parsed by `json` and passed
 * on by pointer, while URL-form cases pass their text directly. Refusals are expected as failed
 * results, mostly checked for `SUBSCRIPTION_INVALID`. The tests share only constants and helpers,
 * so they can run in any order.
 */
#include "client/desktop/core/panel/sharelink.h"

#include <gtest/gtest.h>

#include <string>

#include "client/base/strict_json.h"
#include "client/base/testing/error_codes.h"

namespace kestrove::desktop {
namespace {

// U+FFFD in UTF-8, three bytes long. Expected texts are built from it, so one replacement
// character adds three bytes.
constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

// A text that does not parse marks the test as failed but does not stop it: the caller goes on
// with a default-constructed value, so a later mismatch may only be a consequence.
JSONValue json(std::string_view text) {
  auto value = StrictJSON(text, 1 << 20);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : JSONValue();
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DecodeBase64, AcceptsBothAlphabetsAndLooseTrailingPadding) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view bytes;
  };
  // The last character must carry zero in its unused bits. "hello" is 40 bits and seven characters
  // hold 42, so two bits are spare: "8" is 60 (111100) and passes, "9" is 61 (111101) and is
  // refused. "hell" leaves four spare bits, so it may end in "A" (000000) but not in "B" (000001).
  static constexpr Case kCases[] = {
      {"aGVsbG8", true, "hello"},
      {"aGVsbG8=", true, "hello"},
      {"aGVsbG8==", true, "hello"},  // surplus "=" is not compared with the length
      {"aGVsbA", true, "hell"},
      {"aGVsbA=", true, "hell"},  // missing "="
      {"++++/w", true, "\xFB\xEF\xBE\xFF"},
      {"----_w", true, "\xFB\xEF\xBE\xFF"},
      {"-+-+_w==", true, "\xFB\xEF\xBE\xFF"},  // alphabets mixed
      {"aGVsbG8===", false, {}},               // three "="
      {"aGVsbG9", false, {}},                  // leftover bits in the last character
      {"aGVsbB", false, {}},
      {"a", false, {}},      // a single character
      {"aGVsb", false, {}},  // length leaving a remainder of 1
      {"", false, {}},
      {"==", false, {}},
      {"aG=Vs", false, {}},
      {"aGVs bG8", false, {}},
      {"aGVs\nbG8", false, {}},
      {"aGVs.bG8", false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = DecodeBase64(c.text);
    // ASSERT leaves the whole test on a mismatch, so the branches below never read the value of a
    // failed result or the error of a good one. Later rows then go unchecked until this one
    // passes.
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.bytes);
    } else {
      EXPECT_EQ(got.error().firstCode(), ErrorCode::SUBSCRIPTION_INVALID);
    }
  }
}

TEST(SubscriptionUTF8, RemovesOneByteOrderMarkAndRefusesBrokenText) {
  EXPECT_EQ(*subscriptionUTF8("\xEF\xBB\xBFvmess://"), "vmess://");
  // Only the first mark is removed; the second stays as ordinary text.
  EXPECT_EQ(*subscriptionUTF8("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  EXPECT_EQ(*subscriptionUTF8("名"), "名");
  // In order: a lead byte with nothing after it, the surrogate U+D800, an overlong NUL, and
  // U+110000, which is one past the last code point.
  for (std::string_view bad : {"\xE9", "\xED\xA0\x80", "\xC0\x80", "a\xF4\x90\x80\x80"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(subscriptionUTF8(std::string(bad)).error().firstCode(),
              ErrorCode::SUBSCRIPTION_INVALID);
  }
}

TEST(SubscriptionField, CountsUTF16UnitsAndRefusesControls) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  EXPECT_TRUE(subscriptionField(repeat("a", 256), 256).ok());
  EXPECT_EQ(failureCode(subscriptionField(repeat("a", 257), 256)), ErrorCode::SUBSCRIPTION_INVALID);
  // 128 emoji are 512 bytes but exactly 256 UTF-16 units, so this passes only if units are counted
  // and not bytes. The extra "a" in the next case makes 257.
  EXPECT_TRUE(subscriptionField(repeat(emoji, 128), 256).ok());
  EXPECT_EQ(failureCode(subscriptionField("a" + repeat(emoji, 128), 256)), ErrorCode::SUBSCRIPTION_INVALID);
  // The literal is split because "b" is a hexadecimal digit: written together, `\x7Fb` would be
  // read as one escape.
  EXPECT_TRUE(subscriptionField("a\x7F"
                                "b",
                                8)
                  .ok());  // DEL is not below U+0020
  EXPECT_EQ(failureCode(subscriptionField("a\tb", 8)), ErrorCode::SUBSCRIPTION_INVALID);
  // The explicit length keeps the NUL and the "b". A view made from the plain literal would end at
  // the NUL and hold only "a", which is a valid field.
  EXPECT_EQ(failureCode(subscriptionField(std::string_view("a\0b", 3), 8)), ErrorCode::SUBSCRIPTION_INVALID);
  EXPECT_FALSE(subscriptionField("", 8).ok());
  // A JSON number is not turned into text here, unlike in `subscriptionPort`, where numbers are
  // accepted.
  JSONValue number = json("5");
  EXPECT_EQ(subscriptionField(&number, 8).error().firstCode(), ErrorCode::SUBSCRIPTION_INVALID);
  EXPECT_EQ(failureCode(subscriptionField(static_cast<const JSONValue*>(nullptr), 8)), ErrorCode::SUBSCRIPTION_INVALID);
}

TEST(SubscriptionPort, FollowsScriptNumberConversion) {
  struct Case {
    std::string_view json;  // the value as a VMess object holds it
    std::int64_t port;      // 0: refused
  };
  // Arrays and objects become text before they become a number: [443] and [[443]] give "443", []
  // gives "" and so 0, [1,2] gives "1,2", which is no number. Prefixed integers take no sign, so
  // "-0x1" is refused although "+443" is fine. The range is checked on the converted value: 0x1bb
  // is 256 + 176 + 11 = 443, while 0x10000 is 65536, one too many. 0 can mark a refusal because it
  // is never a valid port.
  static constexpr Case kCases[] = {
      {R"(" 0x1bb ")", 443},
      {R"("443.0")", 443},
      {R"("4_43")", 0},
      {R"("")", 0},
      {R"("   ")", 0},
      {"65536", 0},
      {"0", 0},
      {"65535", 65535},
      {"443", 443},
      {"443.0", 443},
      {"4.43e2", 443},
      {"443.5", 0},
      {"-443", 0},
      {"true", 1},
      {"false", 0},
      {"[443]", 443},
      {R"(["443"])", 443},
      {"[[443]]", 443},
      {"[]", 0},
      {"[1,2]", 0},
      {"null", 0},
      {"{}", 0},
      {R"("0X1BB")", 443},
      {R"("0b111")", 7},
      {R"("0o777")", 511},
      {R"("0x")", 0},
      {R"("0x1_bb")", 0},
      {R"("0xg")", 0},
      {R"("-0x1")", 0},
      {R"("0x10000")", 0},
      {R"("0x1ffffffffffffffff")", 0},  // does not fit 64 bits
      {R"("+443")", 443},
      {R"("443.")", 443},
      {R"(".443e3")", 443},
      {R"("00443")", 443},
      {R"("1e400")", 0},
      {R"("Infinity")", 0},
      {R"("443abc")", 0},
      {R"("4 43")", 0},
      {"\"\\u00a0443\\u3000\"", 443},  // script white space around the number
      {"\"\\u0085443\"", 0},           // U+0085 is not script white space
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.json));
    JSONValue value = json(c.json);
    auto got = subscriptionPort(&value);
    if (c.port == 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().firstCode(), ErrorCode::SUBSCRIPTION_INVALID);
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.port);
    }
  }
  // A null pointer stands for an absent member and is refused just as the "null" row is.
  EXPECT_EQ(failureCode(subscriptionPort(static_cast<const JSONValue*>(nullptr))), ErrorCode::SUBSCRIPTION_INVALID);
}

TEST(SubscriptionHostname, AcceptsNamesAndAddressesInLowerCase) {
  struct Case {
    std::string_view text;
    std::string_view host;  // empty: refused
  };
  // 253 characters is the longest name accepted; 254 is the first length refused.
  const std::string longest = repeat("a", 253);
  const std::string tooLong = repeat("a", 254);
  // The rows hold views, two of them into `longest` and `tooLong`, so those strings must be
  // declared first and outlive the table. An empty `host` can mark a refusal because an accepted
  // host is never empty. Only the first and last characters of a name must be a letter or digit,
  // which is why "a..b" passes and "-a.example" does not. "[]" is refused because nothing is left
  // once its brackets are dropped.
  const Case cases[] = {
      {"[2001:DB8::1]", "2001:db8::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"Edge.Example.NET", "edge.example.net"},
      {"[::ffff:192.0.2.128]", "::ffff:192.0.2.128"},  // kept as written, only lower-cased
      {"2001:0DB8:0:0::1", "2001:0db8:0:0::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"[fe80::1%En0.5:x-y]", "fe80::1%en0.5:x-y"},
      {"fe80::1%eth 0", ""},
      {"fe80::1%eth_0", ""},
      {"fe80::1%", ""},
      {"192.0.2.1", "192.0.2.1"},
      {"[192.0.2.1]", "192.0.2.1"},
      {"[::1", "::1"},  // each bracket is dropped on its own
      {"::1]", "::1"},
      {"010.0.0.1", "010.0.0.1"},  // not an address, but a fine name
      {longest, longest},
      {tooLong, ""},
      {"a", "a"},
      {"a..b", "a..b"},
      {"-a.example", ""},
      {"a.example-", ""},
      {"a_b.example", ""},
      {"a b", ""},
      {"[]", ""},
      {"", ""},
      {"例子.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = subscriptionHostname(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().firstCode(), ErrorCode::SUBSCRIPTION_INVALID);
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.host);
    }
  }
  JSONValue number = json("1");
  // The text "1" would be a valid name, so this refusal comes from the value being a JSON number,
  // which is not converted.
  EXPECT_EQ(failureCode(subscriptionHostname(&number)), ErrorCode::SUBSCRIPTION_INVALID);
}

TEST(SubscriptionCredential, IsALowerCaseUUID) {
  EXPECT_EQ(*subscriptionCredential("0F8E4B9A-1C2D-4E3F-8A7B-6C5D4E3F2A1B"),
            "0f8e4b9a-1c2d-4e3f-8a7b-6c5d4e3f2a1b");
  // In order: no hyphens, one digit short, empty, a last character that is not hexadecimal, and
  // surrounding braces.
  for (std::string_view bad :
       {"0f8e4b9a1c2d4e3f8a7b6c5d4e3f2a1b", "0f8e4b9a-1c2d-4e3f-8a7b-6c5d4e3f2a1", "",
        "0f8e4b9a-1c2d-4e3f-8a7b-6c5d4e3f2a1g", "{0f8e4b9a-1c2d-4e3f-8a7b-6c5d4e3f2a1b}"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(subscriptionCredential(bad).error().firstCode(), ErrorCode::SUBSCRIPTION_INVALID);
  }
}

TEST(ScriptValues, TruthinessAndStringConversion) {
  struct Case {
    std::string_view json;
    bool truthy;
    std::string_view text;
  };
  // Truthiness looks at the value and not at its text: the number 0 is false but the text "0" is
  // true, and [] is true although it converts to "". In the nested array, null leaves nothing
  // between its two commas and [2,3] is converted first, so its elements appear in the outer list
  // without brackets.
  static constexpr Case kCases[] = {
      {"null", false, "null"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"0", false, "0"},
      {"-0", false, "0"},
      {"0.0", false, "0"},
      {"1e-400", false, "0"},  // too small to represent: zero
      {"0.1", true, "0.1"},
      {"100.50", true, "100.5"},
      {"1e2", true, "100"},
      {"1e-7", true, "0.0000001"},  // never the exponent form
      {"1.5e-10", true, "0.00000000015"},
      {"9007199254740991", true, "9007199254740991"},
      {"-1.5", true, "-1.5"},
      {R"("")", false, ""},
      {R"("0")", true, "0"},
      {R"("false")", true, "false"},
      {"[]", true, ""},
      {R"([1,null,"a",[2,3],true])", true, "1,,a,2,3,true"},
      {"[[]]", true, ""},
      {"{}", true, "[object Object]"},
      {"[{}]", true, "[object Object]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.json));
    JSONValue value = json(c.json);
    EXPECT_EQ(jsTruthy(&value), c.truthy);
    EXPECT_EQ(subscriptionJSString(&value), c.text);
  }
  EXPECT_FALSE(jsTruthy(nullptr));
  EXPECT_EQ(subscriptionJSString(nullptr), "null");
}

TEST(ReplacementUTF8, EachMaximalInvalidSubpartIsOneReplacement) {
  struct Case {
    std::string_view bytes;
    std::string text;
  };
  const std::string r(kFFFD);
  const std::string rr = r + r;
  const std::string rrr = rr + r;
  // A sequence is cut at the first byte that cannot continue it, and that byte is then examined
  // afresh. F0 9F 98 is a valid start, so it gives one replacement. ED allows only 80 to 9F next,
  // so in ED A0 80 the ED stands alone, and A0 and 80 cannot start anything: three replacements.
  // In C3 C3 A9 the second C3 still begins a good character. Literals are split before "A" because
  // it would otherwise be read as part of the hexadecimal escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE9", r},
      {"\x80", r},
      {"\xFF", r},
      {"a\xC3", "a" + r},
      {"\xE1\x80"
       "A",
       r + "A"},            // a started sequence cut short counts once
      {"\xF0\x9F\x98", r},  // truncated four-byte sequence at the end
      {"\xF0\x9F\x98"
       "A",
       r + "A"},
      {"\xED\xA0\x80", rrr},  // an encoded surrogate: ED may not take A0
      {"\xE0\x80\x80", rrr},  // overlong: E0 needs A0 to BF next
      {"\xC0\x80", rr},
      {"\xF4\x90\x80\x80", r + rrr},  // above U+10FFFF
      {"\xF0\x80", rr},
      {"\xC3\xC3\xA9", r + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bytes));
    EXPECT_EQ(replacementUTF8(c.bytes), c.text);
  }
}

TEST(QueryDecode, FormDecodingKeepsStrayPercentSigns) {
  struct Case {
    std::string_view text;
    std::string decoded;
  };
  const std::string r(kFFFD);
  // "+" becomes a space only where it is written as such: "%2B" yields a real plus sign, so the
  // replacement must not run on already decoded bytes. "%E9" and "%E4%B8" decode to unfinished
  // UTF-8 sequences, and each ends up as a single U+FFFD.
  const Case cases[] = {
      {"a+b", "a b"},   {"%41%62", "Ab"}, {"%zz", "%zz"},      {"%", "%"},   {"%4", "%4"},
      {"100%", "100%"}, {"%E9", r},       {"%e4%b8%ad", "中"}, {"%2B", "+"}, {"%E4%B8", r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(queryDecode(c.text), c.decoded);
  }
}

TEST(SubscriptionURLPath, RemovesDotSegmentsLikeABrowser) {
  struct Case {
    std::string_view path;
    std::string_view normal;
  };
  // A dot segment at the end leaves its slash, so "/a/.." is "/" and not an empty path, and ".."
  // at the root has nothing to remove. In "/a/./b/../c" the "." vanishes and ".." takes "b" with
  // it, leaving "/a/c". An escaped slash does not separate segments, so "..%2f" is an ordinary
  // name, as is "...". Empty segments are kept, as "//" shows.
  static constexpr Case kCases[] = {
      {"", ""},
      {"/", "/"},
      {"/a/..", "/"},
      {"/.", "/"},
      {"/%2E%2e/", "/"},
      {"/%2e", "/"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/./", "/"},
      {"/a/./b/../c", "/a/c"},
      {"/a", "/a"},
      {"//", "//"},
      {"/..%2f", "/..%2f"},
      {"/.../", "/.../"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(subscriptionURLPath(c.path), c.normal);
  }
}

TEST(SubscriptionQuery, DecodesMembersAndRefusesRepeatedNames) {
  // The leading, doubled and trailing "&" produce empty pieces, which are skipped, leaving four
  // members. Splitting happens before decoding: in "x%3D=1=2" the first literal "=" ends the name,
  // so the name decodes to "x=" and the value keeps its own "=".
  auto query = subscriptionQuery("&type=tcp&&a+b=c+d&flag&x%3D=1=2&");
  ASSERT_TRUE(query.ok());
  EXPECT_EQ(query->size(), 4u);
  EXPECT_EQ(query->value("type"), "tcp");
  EXPECT_EQ(query->value("a b"), "c d");
  // `value` returns an empty text both for "flag" and for a missing name; only `has` or `find`
  // tells them apart.
  ASSERT_TRUE(query->has("flag"));
  EXPECT_EQ(query->value("flag"), "");
  EXPECT_EQ(query->value("x="), "1=2");
  EXPECT_FALSE(query->has("missing"));
  EXPECT_EQ(query->value("missing"), "");

  EXPECT_TRUE(subscriptionQuery("")->empty());
  // Names are compared after decoding, so "%61" repeats "a", and "a+b" repeats "a%20b". Equal or
  // missing values make no difference: the repeated name alone is refused.
  for (std::string_view repeated : {"a=1&a=2", "a=1&%61=2", "a&a", "a+b=1&a%20b=2"}) {
    SCOPED_TRACE(std::string(repeated));
    EXPECT_EQ(subscriptionQuery(repeated).error().firstCode(), ErrorCode::SUBSCRIPTION_INVALID);
  }
}

TEST(CanonicalURLHost, WritesIPv6TheBrowserWay) {
  struct Case {
    std::string_view host;
    std::string_view canonical;
  };
  // An embedded IPv4 tail is rewritten as two hexadecimal groups: 192.0 is c000 and 2.128 is 0280,
  // written 280 without its leading zero. Brackets are kept when given and not added when absent.
  // Text that is not IPv6 keeps even its upper-case letters and padded zeros, because lower-casing
  // a host name is the job of `subscriptionHostname`.
  static constexpr Case kCases[] = {
      {"[2001:DB8:0:0:0:0:0:1]", "[2001:db8::1]"},
      {"[::ffff:192.0.2.128]", "[::ffff:c000:280]"},
      {"::FFFF:C000:0280", "::ffff:c000:280"},
      {"[0:0:0:0:0:0:0:0]", "[::]"},
      {"Example.COM", "Example.COM"},
      {"192.000.2.1", "192.000.2.1"},
      {"192.0.2.1", "192.0.2.1"},
      {"[not-an-address]", "[not-an-address]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.host));
    EXPECT_EQ(canonicalURLHost(c.host), c.canonical);
  }
}

TEST(ParseShareURL, TakesTheLinkApart) {
  // The host, port, path and query are views into the parsed text, so that text must outlive the
  // result; a literal does. The user name is decoded ("%65" is "e"), whereas the query stays raw
  // for `subscriptionQuery` to split.
  auto url = parseShareURL("VLESS://us%65r:p@ss@Host.example:443/p/a?q=1&r#na%20me");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "vless");
  EXPECT_EQ(url->user, "user");
  // The last "@" ends the user information, so the password keeps its own "@".
  ASSERT_TRUE(url->password.has_value());
  EXPECT_EQ(*url->password, "p@ss");
  EXPECT_EQ(url->hostPart, "Host.example");
  ASSERT_TRUE(url->port.has_value());
  EXPECT_EQ(*url->port, "443");
  EXPECT_EQ(url->path, "/p/a");
  EXPECT_EQ(url->rawQuery, "q=1&r");
  ASSERT_TRUE(url->fragment.has_value());
  EXPECT_EQ(*url->fragment, "na me");

  auto bracketed = parseShareURL("trojan://pw@[2001:db8::1]:8443");
  ASSERT_TRUE(bracketed.ok());
  // The colons inside the brackets belong to the host. The password is absent because the part
  // before "@" has no ":".
  EXPECT_FALSE(bracketed->password.has_value());
  EXPECT_EQ(bracketed->hostPart, "[2001:db8::1]");
  EXPECT_EQ(*bracketed->port, "8443");
  EXPECT_EQ(bracketed->path, "");

  auto bare = parseShareURL("ss://x@h#");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->port.has_value());
  EXPECT_FALSE(bare->fragment.has_value());  // an empty fragment is no fragment
  // A ":" with no digits gives a port that is present but empty, unlike the link above without a
  // ":". A caller has to handle both.
  EXPECT_EQ(*parseShareURL("ss://x@h:")->port, "");
  // The fragment's bytes are the caller's to judge.
  EXPECT_EQ(*parseShareURL("ss://x@h:1#%E9")->fragment, "\xE9");
}

TEST(ParseShareURL, RefusesWhatAURLParserRefuses) {
  // The rows break the scheme, user information, host, port, escape and control-character rules in
  // turn. All of them fail with the same code, so the code alone does not show which rule refused
  // a row.
  static constexpr std::string_view kBad[] = {
      "vless://host.example:443",   // no user information
      "vless://@host.example:443",  // empty user information
      "vless://u@:443",             // empty host
      "vless://u@/x",
      "vless://u@h:44a",  // port not a number
      "vless://u@h:443:1",
      "vless://u@a:b:443",   // ":" outside brackets
      "vless://u@[zz]:443",  // brackets around something that is not IPv6
      "vless://u@[::1",
      "vless://u@[::1]x",
      "vless://u@[::1]:x",
      "vless://u%zz@h:1",  // malformed escapes
      "vless://u:p%4@h:1",
      "vless://u@h:1#%zz",
      "vless://u@h b:1",  // characters not allowed in a host
      "vless://u@h\"x:1",
      "vless://u@h:1\x01",  // control characters
      "vless://u@h:1\x7F",
      "vless:/u@h:1",
      "1vless://u@h:1",
  };
  for (std::string_view text : kBad) {
    SCOPED_TRACE(std::string(text));
    auto url = parseShareURL(text);
    // Stops the test if a link is wrongly accepted, since there would be no error to read on the
    // next line.
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().firstCode(), ErrorCode::SUBSCRIPTION_INVALID);
  }
}

TEST(SubscriptionHash, IsLowerCaseHexSHA256) {
  // The known SHA-256 of zero bytes. Empty input is hashed like any other text and not refused,
  // and the comparison also fixes the length and the lower-case digits.
  EXPECT_EQ(*subscriptionHash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace kestrove::desktop
