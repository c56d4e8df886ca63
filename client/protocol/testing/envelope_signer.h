// The operator's side of a signed feed, for tests: signs a payload under a feed label and writes
// the envelope text the feeds serve.
#pragma once

#include <string>
#include <string_view>

#include "client/base/ed25519.h"
#include "client/base/encoding.h"
#include "client/base/json_codec.h"
#include "client/base/pem.h"
#include "client/protocol/envelope.h"

namespace kestrove::protocol::testing {

// The envelope text for the three members as given, written canonically.
inline std::string envelopeText(std::string keyId, std::string payload, std::string signature) {
  Envelope e{std::move(keyId), std::move(payload), std::move(signature)};
  return EncodeJSON(e).value();
}

// The raw Ed25519 signature of `label`, a line feed and `payload`.
inline std::string signatureOf(const Ed25519PrivateKey& key, std::string_view label,
                               std::string_view payload) {
  std::string message(label);
  message.push_back('\n');
  message.append(payload);
  return key.sign(message).value();
}

// A correctly signed envelope of `payload`.
inline std::string signEnvelope(const Ed25519PrivateKey& key, std::string keyId,
                                std::string_view label, std::string_view payload) {
  return envelopeText(std::move(keyId), base64Encode(payload, Base64Form::UrlUnpadded),
                      base64Encode(signatureOf(key, label, payload), Base64Form::UrlUnpadded));
}

// The PEM text ("PUBLIC KEY") of the key's public half, as a build configuration holds it.
inline std::string publicKeyPEM(const Ed25519PrivateKey& key) {
  return encodePEM("PUBLIC KEY", key.publicKey().toSPKI());
}

}  // namespace kestrove::protocol::testing
