// The stand-in core's reading of a configuration document: the structural check behind "-test"
// (the shapes and values the real core refuses, so a document this repository produces fails
// here where it would fail there), and the inbounds the stand-in can serve.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/json_value.h"
#include "client/base/result.h"
#include "tools/standin-core/socks5_server.h"

namespace kestrove::standin {

struct SocksInbound {
  std::string listen;  // an IP literal
  std::uint16_t port = 0;
  Socks5Account account;
};

struct TunInbound {
  std::string name;
  std::vector<std::string> gateway;  // address/prefix texts
  int mtu = 0;
  // The physical device the core's own sockets are pinned to ("" when not given).
  std::string outboundsInterface;
};

struct CoreConfig {
  std::vector<SocksInbound> socks;
  std::vector<TunInbound> tun;
};

// The largest document the stand-in reads from standard input.
inline constexpr std::size_t kMaxConfigBytes = 64u << 20;

// Reads and checks a document. "INVALID_INPUT" for anything the core would refuse.
[[nodiscard]] Result<CoreConfig> ReadCoreConfig(std::string_view document);

}  // namespace kestrove::standin
