#pragma once

#include <curl/curl.h>

namespace kestrove::desktop {

// Whether libcurl's process-wide set-up has run (once, on first use).
bool curlReady();

// The options every HTTPS exchange of the client shares: HTTPS only, redirects returned rather than
// followed, the path sent as given, HTTP/1.1 on a fresh connection closed afterwards, TLS 1.2 or
// later with the peer and its name verified, no proxy (not even one named in the environment), no
// content decoding, no signals, no progress callbacks, and no wait for the resolver on the way
// out. False when libcurl refused any of them.
bool setStrictHTTPSOptions(CURL* handle);

}  // namespace kestrove::desktop
