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
#include "client/base/unique_fd.h"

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

// The longest command line a caller may have, in bytes as /proc gives it (arguments and their
// NUL terminators); a longer one cannot be the client's and is refused.
inline constexpr std::size_t kCommandLineLimit = 32'768;

// The process at the other end of a connected Unix stream socket, as the kernel recorded it when
// the socket was connected.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};
Result<PeerCredentials> peerCredentials(int socketFd);

// Who may talk to the helper at all: root, and a user with an interactive session on this
// machine (a logind session of class "user" that is not remote). A user whose sessions are all
// remote, or who has none (a service account), may not; nor may anyone else where this machine
// keeps no logind sessions.
bool mayReachHelper(uid_t uid);

// A file the process has mapped for execution, once however often it is mapped: its name in the
// process's view, one of its mappings ("start-end", its entry in /proc/PID/map_files, through
// which the file itself is judged), and the device and inode that the process's map list gives
// for it, which tell its files apart.
struct MappedImage {
  std::string path;
  std::string range;
  std::string file;
};

// An executable mapping of a file in the caller: its addresses.
struct CodeRange {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

// What the caller may run, judged from its map list, has bounds: the installed client with its
// web view, the accessibility bridge and an input method maps 1,364 regions (146 KB of map list),
// 220 of them executable, of 216 files, and holds 38 descriptors; a caller beyond these bounds is
// no client, and the work one caller makes stays small.
inline constexpr std::size_t kMapListLimit = 2 << 20;      // bytes of /proc/PID/maps
inline constexpr std::size_t kCodeMappingLimit = 4096;     // executable mappings of files
inline constexpr std::size_t kMappedFileLimit = 2048;      // distinct files among them
// Open descriptors looked through for the caller's end of the connection.
inline constexpr std::size_t kDescriptorLimit = 16384;

// The caller of a connection, held for as long as it is checked: the process by a pidfd (so
// its id cannot pass to another process meanwhile), the executable it runs opened through
// /proc/PID/exe (the file itself, whatever its name in the caller's mount namespace), whether
// it is being traced, and what it has mapped for execution.
struct HeldPeer {
  Peer peer;
  uid_t uid = 0;
  UniqueFd process;  // a pidfd
  UniqueFd image;
  bool traced = false;
  // Every file mapped for execution, once each (see MappedImage).
  std::vector<MappedImage> mappings;
  // Every executable mapping of a file, for the test of modified pages (modifiedCode).
  std::vector<CodeRange> fileCode;
  // The lower-case hexadecimal SHA-256 of the map list's lines of executable file mappings as
  // they were read: equal for one process only while it maps the same files for execution at
  // the same places. (Executable memory that is no file's is not judged: the client's own web
  // view keeps some for its script engine.)
  std::string codeKey;
  // The peer end of the connection is open in the caller itself, close-on-exec. A socket that
  // a process connected before it ran the client's image is either gone from it (closed at the
  // exec) or open without that flag (kept across it); only the client's own connection passes.
  bool holdsConnection = false;
};

// Identifies and holds the process at the other end of a connected Unix stream socket.
Result<HeldPeer> holdPeer(int socketFd);

// Whether the held process still runs: while it does, its id names no other process, so what
// was read of /proc/PID was its own.
bool stillRunning(const HeldPeer& held);

// Whether any page of the held process's executable file mappings is its own rather than the
// file's (a private copy made by a write: through /proc/PID/mem, a tracer, or code that made
// the mapping writable), read from /proc/PID/pagemap: a page present but not the file's, or
// swapped out (a file's own pages are dropped, never swapped).
Result<bool> modifiedCode(const HeldPeer& held);

// The entry of a mapping in the held process's /proc/PID/map_files.
std::string mappedFilePath(const HeldPeer& held, const MappedImage& image);

}  // namespace kestrove::helper
