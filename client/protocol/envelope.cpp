/*
 * Checks a signed envelope and hands back its payload bytes with their hash, then lets a caller
 * compare a version and hash with those held before. VerifyEnvelope decodes the envelope, picks
 * the key by id, checks the signature and only then parses the payload as JSON. Rejections share
 * one error, so a caller cannot tell which step failed; signedTime alone reports a different one.
 */
#include "client/protocol/envelope.h"

#include "client/base/ascii.h"
#include "client/base/civil_time.h"
#include "client/base/ed25519.h"
#include "client/base/encoding.h"
#include "client/base/sha256.h"
#include "client/base/text.h"

namespace kestrove::protocol {
namespace {

Error refused() {
  return Error(ErrorCode::POLICY_INVALID);
}

// The URL-safe base64 alphabet, nothing else (no "=", "+" or "/").
bool urlSafeText(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!asciiAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

Status Envelope::Validate() const {
  // The limit counts code points, not bytes, so a non-ASCII id may take more bytes than
  // kKeyIdMaxLength.
  const std::size_t idLength = codePointCount(keyId);
  if (idLength < 1 || idLength > kKeyIdMaxLength) return refused();
  if (!urlSafeText(payload) || !urlSafeText(signature)) return refused();
  auto sig = base64Decode(signature, Base64Form::UrlUnpadded);
  if (!sig.ok() || sig->size() != Ed25519PublicKey::kSignatureSize) return refused();
  return okStatus();
}

Result<VerifiedEnvelope> VerifyEnvelope(std::string_view text, const KeyMap& keys,
                                        std::string_view label, const JSONReadMode& mode) {
  Envelope envelope;
  if (!DecodeStrict(text, envelope, kEnvelopeMaxBytes, mode).ok()) return refused();

  // An unknown key id finds no key text, which no PEM check passes.
  static const std::string kNoKey;
  auto entry = keys.find(envelope.keyId);
  const std::string& keyText = entry == keys.end() ? kNoKey : entry->second;
  auto key = Ed25519PublicKey::fromPEM(keyText, /*nothingAfter=*/true);
  if (!key.ok()) return refused();

  auto payload = base64Decode(envelope.payload, Base64Form::UrlUnpadded);
  if (!payload.ok() || !validUTF8(*payload)) return refused();
  auto signature = base64Decode(envelope.signature, Base64Form::UrlUnpadded);
  if (!signature.ok() || signature->size() != Ed25519PublicKey::kSignatureSize) return refused();

  // The signature covers the label, a newline and the decoded payload, not its base64 text: label
  // "a" with "{}" gives the 4 bytes "a\n{}". A signature made under one label therefore fails
  // under another.
  std::string message;
  message.reserve(label.size() + 1 + payload->size());
  message.append(label).push_back('\n');
  message.append(*payload);
  if (!key->verify(message, *signature)) return refused();

  // The parse result is dropped; the caller receives the exact bytes that were signed and hashed.
  if (!StrictJSON(*payload, kSignedPayloadMaxBytes, mode).ok()) return refused();
  auto hash = sha256Hex(*payload);
  if (!hash.ok()) return refused();
  return VerifiedEnvelope{std::move(payload).value(), std::move(hash).value()};
}

Result<std::int64_t> signedTime(std::string_view text) {
  std::optional<std::int64_t> ms = parseUTC(text, 9);
  if (!ms) return ErrorCode::INVALID_INPUT;
  return *ms;
}

// False means first seen or newer, true means already held. With version 7 stored, 8 gives false,
// 6 is refused, and 7 gives true only if the hash matches, so one version cannot stand for two
// contents.
Result<bool> checkWatermark(std::int64_t version, std::string_view hash,
                            const std::optional<Watermark>& previous) {
  if (!previous || version > previous->version) return false;
  if (version < previous->version) return refused();
  if (!constantTimeEqual(hash, previous->hash)) return refused();
  return true;
}

bool sameWatermark(const Watermark& a, const Watermark& b) {
  // Both sides are evaluated, so the time does not depend on which one differs.
  const bool sameVersion = a.version == b.version;
  const bool sameHash = constantTimeEqual(a.hash, b.hash);
  return sameVersion && sameHash;
}

}  // namespace kestrove::protocol
