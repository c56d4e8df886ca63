// Small builders the network tests share: socket addresses of IP texts and DNS answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace kestrove::helper::testing {

// The socket address of an IPv4 or IPv6 text and a port; its length goes to `*length`.
inline sockaddr_storage socketAddress(const std::string& address, std::uint16_t port,
                                      socklen_t* length) {
  sockaddr_storage ss{};
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    *length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    *length = sizeof *a;
  }
  return ss;
}

// An answer to a DNS query (the question copied, id kept) with one record of `type` holding
// `data`, its name a pointer to the question's.
inline std::string dnsAnswerTo(const std::string& query, std::uint16_t type,
                               const std::string& data) {
  std::string out = query.substr(0, 2) + std::string("\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 10) +
                    query.substr(12) + std::string("\xc0\x0c", 2);
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type & 0xff));
  out += std::string("\x00\x01\x00\x00\x00\x3c", 6);
  out.push_back(static_cast<char>(data.size() >> 8));
  out.push_back(static_cast<char>(data.size() & 0xff));
  return out + data;
}

// The record type a query asks for.
inline std::uint16_t queryType(const std::string& query) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(query[query.size() - 4]) << 8 |
                                    static_cast<std::uint8_t>(query[query.size() - 3]));
}

}  // namespace kestrove::helper::testing
