// Who is at the other end of a connection. The helper acts only for the installed desktop client,
// and a session belongs to exactly one client process: the owner key ties together the user, the
// process's creation time, its image path and its id, so a restarted client (new id, new creation
// time) or a process that replaced its image owns nothing of an earlier session.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/json_codec.h"
#include "client/base/result.h"

namespace kestrove::helper {

struct Peer {
  std::int64_t PID = 0;
  std::string User;                    // the process's effective user id in decimal
  std::string Birth;                   // its creation time, "high:low" (see formatBirth)
  std::string Executable;              // full path of its image, as the system reports it
  std::vector<std::string> Arguments;  // its command line; never stored or sent

  // user ":" birth ":" lower-case hexadecimal SHA-256 of the executable path ":" pid.
  Result<std::string> key() const;

  // The stored form: the command line is never written.
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("pid", &Peer::PID),
        jsonField("user", &Peer::User),
        jsonField("birth", &Peer::Birth),
        jsonField("executable", &Peer::Executable),
    };
  }
};

// Whether two peers are the same owner. A peer whose creation time is unknown owns nothing.
bool sameOwner(const Peer& a, const Peer& b);

// A process creation time as its two unsigned 32-bit halves in decimal, "high:low".
std::string formatBirth(std::uint64_t startTime);

// Whether a stored creation time names the same process start as a current one; an unknown ("")
// time matches nothing, so a time that could not be read is never taken for another process's.
bool sameBirth(std::string_view stored, std::string_view current);

// The creation time of process `pid` in "high:low" form: its start time in clock ticks after boot.
Result<std::string> processBirth(pid_t pid);

// The creation time of `pid`, or "" (unknown) when it cannot be read: never a made-up value
// that could later equal another process's.
std::string birthOrUnknown(pid_t pid);

// Identifies process `pid`: user, creation time, image and command line, with the creation time
// read before and after so that an id reused meanwhile is caught.
Result<Peer> identifyProcess(pid_t pid);

// Identifies the process at the other end of a connected Unix stream socket.
Result<Peer> identifyPeer(int socketFd);

}  // namespace kestrove::helper
