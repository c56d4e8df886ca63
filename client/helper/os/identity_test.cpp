/*
 * Checks how a caller is identified from its socket and from /proc, using real processes. The
 * fixture listens on a Unix socket in a scratch directory and forks children that prepare
 * themselves, connect and then wait on a pipe, so a test can accept the connection, inspect a
 * child that stands still, and let it go by closing the pipe. The fixture lists children and
 * accepted descriptors for cleanup, so a test that reaps a child must also take it off that list.
 * The functions on plain values are tested without processes, and the session rule runs in a child
 * with a mount namespace of its own.
 */
#include "client/helper/os/identity.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "client/helper/os/common.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove::helper {
namespace {

// Each half is printed as an unsigned 32-bit number. 0x80000000 has high half 0 and low half
// 2147483648, which a signed low half would print with a minus sign; 0xFFFFFFFF00000001 splits
// into 4294967295 and 1.
TEST(Birth, HalvesAreUnsigned) {
  struct Case {
    std::uint64_t start;
    const char* text;
  };
  static constexpr Case kCases[] = {
      {0, "0:0"},
      {12345, "0:12345"},
      {0x80000000ull, "0:2147483648"},
      {0xFFFFFFFFull, "0:4294967295"},
      {0xFFFFFFFF00000001ull, "4294967295:1"},
      {0xFFFFFFFFFFFFFFFFull, "4294967295:4294967295"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatBirth(c.start), c.text);
  }
}

TEST(Birth, AnUnknownTimeMatchesNothing) {
  EXPECT_TRUE(sameBirth("0:5", "0:5"));
  EXPECT_FALSE(sameBirth("0:5", "0:6"));
  // Two empty strings are equal as text, yet must not match: sameBirth rejects an empty stored
  // time before it compares.
  EXPECT_FALSE(sameBirth("", ""));
  EXPECT_FALSE(sameBirth("", "0:0"));
}

TEST(Peer, KeyJoinsUserBirthExecutableDigestAndId) {
  Peer peer;
  peer.PID = 4242;
  peer.User = "1000";
  peer.Birth = "0:77";
  peer.Executable = "/opt/kestrove-network/kestrove-network";
  peer.Arguments = {"/opt/kestrove-network/kestrove-network", "--hidden"};
  const Result<std::string> key = peer.key();
  ASSERT_TRUE(key.ok());
  // The birth brings a colon of its own, so the key has five parts between colons: 1000, 0, 77,
  // the digest and 4242. The arguments set above have no part in it.
  EXPECT_EQ(*key, "1000:0:77:" + *stringHash(peer.Executable) + ":4242");

  Peer unknownBirth = peer;
  unknownBirth.Birth.clear();
  EXPECT_TRUE(sameOwner(peer, peer));
  // Every field is equal here, since the peer is compared with itself; the empty birth alone makes
  // the answer false.
  EXPECT_FALSE(sameOwner(unknownBirth, unknownBirth));
}

// A listening socket and child processes that connect to it, each held alive until released.
class PeerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    path_ = dir_ + "/s";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_un addr = address();
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 8), 0);
  }
  void TearDown() override {
    // Killing the process group also ends the sleep that an executed shell has started. Each
    // listed child must still be unreaped, because the id of a reaped one may already belong to
    // another process. A release of -1 marks a gate that the test has closed itself; closing -1
    // merely fails.
    for (const Child& c : children_) {
      ::close(c.release);
      ::kill(-c.pid, SIGKILL);
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, nullptr, 0);
    }
    for (const int fd : accepted_) ::close(fd);
    ::close(listener_);
    ::unlink(path_.c_str());
  }

  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy takes the terminating NUL along, so the path and its NUL have to fit in sun_path.
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    return addr;
  }

  struct Child {
    pid_t pid;
    int release;  // closing it lets the child go on (exit, or exec `then`)
  };

  // How a child holds its connections.
  enum class Hold { kOpen, kCloseOnExec, kClosed, kTraced };

  // Forks a child that makes `connections` connections and then waits; once released it either
  // exits or, with `execShell`, executes the shell (keeping its connections), which writes a line
  // to `*shellReady` once it runs.
  // `before` runs in the child before it connects.
  Child startChild(int connections, bool execShell = false, int* shellReady = nullptr,
                   Hold hold = Hold::kOpen, const std::function<void()>& before = nullptr) {
    // The child blocks reading this pipe, and nothing is ever written to it: the read returns 0
    // once every write end is closed. A child forked later inherits the write ends of earlier
    // gates that are still open, so a test that relies on releasing a child does so before it
    // starts another.
    int gate[2];
    EXPECT_EQ(::pipe(gate), 0);
    int ready[2] = {-1, -1};
    if (execShell) {
      EXPECT_EQ(::pipe(ready), 0);
    }
    const sockaddr_un addr = address();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);  // so that TearDown can kill whatever the child starts
      ::close(gate[1]);
      // This makes the test process the tracer, so TracerPid in the child's status is no longer 0.
      if (hold == Hold::kTraced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(1);
      // Since this comes before connecting, a connection that the parent has accepted proves that
      // the child's mappings are already in place.
      if (before) before();
      for (int i = 0; i < connections; ++i) {
        // Only kOpen leaves close-on-exec off. The descriptor is not stored anywhere: unless the
        // case is kClosed, it simply stays open until the child exits or executes something that
        // closes it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | (hold == Hold::kOpen ? 0 : SOCK_CLOEXEC), 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
          ::_exit(1);
        }
        if (hold == Hold::kClosed) ::close(fd);
      }
      char byte;
      while (::read(gate[0], &byte, 1) > 0) {
      }
      if (execShell) {
        ::close(ready[0]);
        ::dup2(ready[1], 3);
        // Descriptor 3 is the ready pipe, put under a fixed number so that the script can name it.
        // The echo sends a single newline, which tells the parent that the shell is running; the
        // loop then keeps the process alive until it is killed.
        char* const argv[] = {
            const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
            const_cast<char*>("echo >&3; exec >/dev/null 2>&1 3>&-; while :; do sleep 1000; done"),
            nullptr};
        char* const envp[] = {nullptr};
        ::execve("/bin/sh", argv, envp);
      }
      ::_exit(0);
    }
    ::setpgid(pid, pid);
    ::close(gate[0]);
    if (execShell) {
      ::close(ready[1]);
      *shellReady = ready[0];
    }
    // The list and the caller each have a copy of the child, so closing the release descriptor
    // through one copy leaves the number in the other. A test that goes on after closing it sets
    // the listed one to -1, or TearDown could close an unrelated descriptor that got the same
    // number.
    children_.push_back({pid, gate[1]});
    return children_.back();
  }

  int acceptOne() {
    // Blocks until a child has connected. With several connections waiting, they come in the order
    // in which they were made.
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(fd, 0);
    accepted_.push_back(fd);
    return fd;
  }

  ScratchDir scratch_;
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  std::vector<Child> children_;
  std::vector<int> accepted_;
};

Result<Peer> identifyPeer(int fd) {
  // The pidfd and the opened image are closed on return, so only the description outlives this
  // call. A connection without close-on-exec is no error here: holdPeer reports it in a field,
  // which this helper drops.
  KN_ASSIGN_OR_RETURN(HeldPeer held, holdPeer(fd));
  return std::move(held.peer);
}

std::string selfImage() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink writes no terminating NUL, so the length it returns bounds the string. A forked child
  // runs this same image, which is why the tests compare the child's executable with this path.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST_F(PeerFixture, IdentifiesARealChildProcess) {
  const Child child = startChild(1);
  const Result<Peer> peer = identifyPeer(acceptOne());
  ASSERT_TRUE(peer.ok()) << peer.error().describe();
  EXPECT_EQ(peer->PID, child.pid);
  EXPECT_EQ(peer->User, std::to_string(::geteuid()));
  EXPECT_EQ(peer->Executable, selfImage());
  EXPECT_FALSE(peer->Arguments.empty());
  const Result<std::string> birth = processBirth(child.pid);
  ASSERT_TRUE(birth.ok());
  EXPECT_EQ(peer->Birth, *birth);

  const Result<Peer> byId = identifyProcess(child.pid);
  ASSERT_TRUE(byId.ok()) << byId.error().describe();
  // The two routes get the user from different places, the socket's credentials in one and
  // /proc/PID/status in the other, and must still produce the same key.
  EXPECT_EQ(*byId->key(), *peer->key());
}

TEST_F(PeerFixture, OwnerKeyIsStableForOneProcessAndNewForAnother) {
  startChild(2);
  const Result<Peer> first = identifyPeer(acceptOne());
  const Result<Peer> second = identifyPeer(acceptOne());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first->key(), *second->key());
  EXPECT_TRUE(sameOwner(*first, *second));

  // The same program started again is another owner.
  startChild(1);
  // The first child is still waiting, so its id cannot have been reused: the keys differ at least
  // in the process id, although user and image path are the same.
  const Result<Peer> other = identifyPeer(acceptOne());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other->key(), *first->key());
  EXPECT_FALSE(sameOwner(*other, *first));
}

TEST_F(PeerFixture, OwnerKeyChangesWhenTheProcessReplacesItsImage) {
  int shellReady = -1;
  const Child child = startChild(1, true, &shellReady);
  const int connection = acceptOne();
  const Result<Peer> before = identifyPeer(connection);
  ASSERT_TRUE(before.ok());
  ::close(child.release);
  children_.back().release = -1;
  char byte;
  // Waiting for the shell's newline ensures that the exec has happened. Without it, the second
  // look could still find the old image.
  ASSERT_EQ(::read(shellReady, &byte, 1), 1);
  ::close(shellReady);

  // The same accepted socket is asked again. The child's end was opened without close-on-exec and
  // so survives the exec; were it closed, the lookup of the peer socket would find none.
  const Result<Peer> after = identifyPeer(connection);
  ASSERT_TRUE(after.ok()) << after.error().describe();
  char shell[4096];
  // /bin/sh is often a symbolic link, while /proc/PID/exe names the file it leads to, so the link
  // is resolved before comparing.
  ASSERT_NE(::realpath("/bin/sh", shell), nullptr);
  EXPECT_EQ(after->PID, before->PID);
  // An exec keeps both the process id and the start time. The digest of the executable path is
  // therefore the only part of the key that changes.
  EXPECT_EQ(after->Birth, before->Birth);
  EXPECT_EQ(after->Executable, shell);
  EXPECT_NE(*after->key(), *before->key());
}

TEST_F(PeerFixture, HoldsTheCallerWithWhatItRunsAndWhetherTheConnectionIsItsOwn) {
  struct Case {
    const char* name;
    Hold hold;
    bool traced;
    bool holdsConnection;
  };
  static constexpr Case kCases[] = {
      {"its own connection, closed at any exec", Hold::kCloseOnExec, false, true},
      {"a connection that would outlive an exec", Hold::kOpen, false, false},
      {"a connection it no longer holds", Hold::kClosed, false, false},
      {"traced", Hold::kTraced, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Child child = startChild(1, false, nullptr, c.hold);
    const int connection = acceptOne();
    if (c.hold == Hold::kClosed) {
      // The child's close shows here as the end of the stream.
      pollfd ended{connection, POLLIN, 0};
      char byte;
      ASSERT_EQ(::poll(&ended, 1, 10'000), 1);
      // Accepting can succeed before the child has closed its end, so the test waits up to ten
      // seconds for the end of the stream, which recv reports as 0 bytes.
      ASSERT_EQ(::recv(connection, &byte, 1, MSG_PEEK), 0);
    }
    const Result<HeldPeer> held = holdPeer(connection);
    // With the caller's end gone there may be no peer left to look for at all.
    if (c.hold == Hold::kClosed && !held.ok()) {
      ::close(children_.back().release);
      ::waitpid(child.pid, nullptr, 0);
      children_.pop_back();
      continue;
    }
    ASSERT_TRUE(held.ok()) << held.error().describe();
    EXPECT_EQ(held->peer.PID, child.pid);
    EXPECT_TRUE(stillRunning(*held));
    EXPECT_EQ(held->traced, c.traced);
    EXPECT_EQ(held->holdsConnection, c.holdsConnection);
    // The image is the file the child runs; its mappings name that file and its libraries.
    struct stat image {};
    struct stat self {};
    ASSERT_EQ(::fstat(held->image.get(), &image), 0);
    ASSERT_EQ(::stat(selfImage().c_str(), &self), 0);
    EXPECT_EQ(image.st_ino, self.st_ino);
    bool mapsImage = false;
    bool mapsLibc = false;
    for (const MappedImage& m : held->mappings) {
      struct stat mapped {};
      ASSERT_EQ(::stat(mappedFilePath(*held, m).c_str(), &mapped), 0) << m.range;
      mapsImage = mapsImage || (mapped.st_ino == self.st_ino && m.path == selfImage());
      mapsLibc = mapsLibc || m.path.find("libc.so") != std::string::npos;
    }
    EXPECT_TRUE(mapsImage);
    EXPECT_TRUE(mapsLibc);
    // Each listed file contributed at least one address range, and a file mapped several times
    // contributed more, so there can never be fewer ranges than files.
    EXPECT_GE(held->fileCode.size(), held->mappings.size());
    EXPECT_EQ(held->codeKey.size(), 64u);
    // A failed read becomes true here, so it fails the test instead of passing as unmodified.
    EXPECT_EQ(modifiedCode(*held).valueOr(true), false);
    if (c.hold == Hold::kTraced) {
      ::kill(child.pid, SIGKILL);
    } else {
      ::close(children_.back().release);
    }
    ::waitpid(child.pid, nullptr, 0);
    // The pidfd in held is still open and has become readable with the child's end, so poll
    // returns 1 rather than 0.
    EXPECT_FALSE(stillRunning(*held));
    children_.pop_back();
  }
}

// What a caller maps for execution, within the bounds: each file once however often it is
// mapped; memory made executable that is no file's, which is not judged (nor in the key); a page
// of its own code that it wrote; and a caller beyond a bound, which is not held at all.
TEST_F(PeerFixture, WhatACallerRunsIsReadWithinBounds) {
  const long page = ::sysconf(_SC_PAGESIZE);
  // Raises the number of executable mappings while adding at most two distinct files, so the bound
  // on mappings can be reached without the one on files.
  const auto mapLibraries = [page](int count) {
    const char* const libraries[] = {"/lib/x86_64-linux-gnu/libc.so.6",
                                     "/lib/x86_64-linux-gnu/libm.so.6"};
    for (int i = 0; i < count; ++i) {
      const int fd = ::open(libraries[i % 2], O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_EXEC,
                           MAP_PRIVATE, fd, 0) == MAP_FAILED) {
        ::_exit(1);
      }
      ::close(fd);
    }
  };
  const std::string files = dir_ + "/files";
  std::filesystem::create_directories(files);
  const auto mapFiles = [page, files](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string path = files + "/" + std::to_string(i);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0755);
      // Each file is extended to one page so that the mapping has file content behind it. With
      // 2,100 files of one mapping each, the bound of 2,048 files is passed while the mappings
      // stay below 4,096.
      if (fd < 0 || ::ftruncate(fd, page) != 0 ||
          ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_EXEC, MAP_PRIVATE, fd,
                 0) == MAP_FAILED) {
        ::_exit(1);
      }
      ::close(fd);
    }
  };
  const auto anonymous = [page] {
    // The map list gives such memory inode 0, so readCode skips its line before adding anything to
    // the key. That is why this case expects the plain child's key.
    void* memory = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED ||
        ::mprotect(memory, static_cast<std::size_t>(page), PROT_READ | PROT_EXEC) != 0) {
      ::_exit(1);
    }
  };
  const auto written = [page] {
    // Clears the low bits to get the start of the page that holds selfImage: with 4,096-byte
    // pages, an address ending in 0x2a7 then ends in 0x000. Writing a byte back to itself changes
    // no content but still gives the process a private copy of the page, which is what
    // modifiedCode detects; volatile keeps the write from being optimized away. Execution stays
    // allowed throughout, as running code may lie in that page.
    auto* code = reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(&selfImage) &
                                                  ~static_cast<std::uintptr_t>(page - 1));
    if (::mprotect(code, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
      ::_exit(1);
    }
    *static_cast<volatile unsigned char*>(code) = *code;
    ::mprotect(code, static_cast<std::size_t>(page), PROT_READ | PROT_EXEC);
  };
  // Whether the key is the plain child's: a fork maps its files where its parent did, so only
  // more files change it (a written page may or may not leave its mapping split).
  enum class Key { kSame, kOther, kAny };
  struct Case {
    const char* name;
    std::function<void()> before;
    bool held;
    bool modified;
    Key key;
  };
  // The plain child has to come first, as its key is the one the others are compared with. 30,000
  // mappings exceed 2,097,152 bytes once a line averages 70 bytes, and then reading the list fails
  // before any mapping is counted; 4,200 mappings make a shorter list and are stopped by the
  // count.
  const std::vector<Case> cases = {
      {"nothing more", nullptr, true, false, Key::kSame},
      {"3,000 mappings of two libraries", [&] { mapLibraries(3000); }, true, false, Key::kOther},
      {"more than 4,096 executable mappings", [&] { mapLibraries(4200); }, false, false, Key::kAny},
      {"a map list beyond 2 MiB", [&] { mapLibraries(30000); }, false, false, Key::kAny},
      {"more than 2,048 files", [&] { mapFiles(2100); }, false, false, Key::kAny},
      {"executable memory of its own", anonymous, true, false, Key::kSame},
      {"a page of its own code written", written, true, true, Key::kAny},
  };
  std::string plainKey;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Child child = startChild(1, false, nullptr, Hold::kCloseOnExec, c.before);
    Result<HeldPeer> held = holdPeer(acceptOne());
    EXPECT_EQ(held.ok(), c.held);
    if (held.ok()) {
      // The fallback is the opposite of what is expected, so a failed read counts as a mismatch in
      // either kind of case.
      EXPECT_EQ(modifiedCode(*held).valueOr(!c.modified), c.modified);
      // Holds for the 3,000 mappings too, because a file's later mappings add address ranges but
      // no further entry here.
      EXPECT_LE(held->mappings.size(), 64u);
      if (plainKey.empty()) plainKey = held->codeKey;
      if (c.key != Key::kAny) EXPECT_EQ(held->codeKey == plainKey, c.key == Key::kSame);
    }
    ::close(children_.back().release);
    ::waitpid(child.pid, nullptr, 0);
    children_.pop_back();
  }
}

TEST_F(PeerFixture, AGoneProcessCannotBeIdentified) {
  const Child child = startChild(1);
  const int connection = acceptOne();
  ::close(child.release);
  children_.back().release = -1;
  ::waitpid(child.pid, nullptr, 0);
  children_.pop_back();
  // The child has been reaped, not just ended: until then its /proc entry would remain and its
  // start time could still be read.
  const Result<Peer> peer = identifyPeer(connection);
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().ownCode(), std::nullopt);  // an operating-system failure
  EXPECT_FALSE(processBirth(child.pid).ok());
}

// Who may reach the helper, with logind's run-time files of this test (in the form logind writes
// them) over /run/systemd in a mount namespace of a child's own.
TEST(MayReachHelper, RootAndUsersWithALocalUserSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount over /run/systemd";
  struct Session {
    const char* id;
    const char* sessionClass;
    bool remote;
  };
  struct Case {
    const char* name;
    uid_t uid;
    std::vector<Session> sessions;
    bool listed;  // the user's file names the sessions
    bool reaches;
  };
  // Each case has a user id of its own, so no two share a user file. Root is let in by its id
  // alone, before logind is asked.
  const std::vector<Case> cases = {
      {"root, with no session", 0, {}, false, true},
      {"a service account, with no session", 1201, {}, false, false},
      {"a user known to logind with no session", 1202, {}, true, false},
      {"a user with only a remote session", 1203, {{"c1", "user", true}}, true, false},
      {"a user with only a greeter's session", 1204, {{"c2", "greeter", false}}, true, false},
      {"a user with only a background session", 1205, {{"c3", "background", false}}, true, false},
      {"a user with a local session", 1206, {{"4", "user", false}}, true, true},
      {"a user with a remote and a local session", 1207,
       {{"c5", "user", true}, {"6", "user", false}}, true, true},
      {"a user whose session file is gone", 1208, {{"missing", "", false}}, true, false},
  };
  ScratchDir scratch;
  const std::string dir = scratch.path();
  std::filesystem::create_directories(dir + "/sessions");
  std::filesystem::create_directories(dir + "/users");
  for (const Case& c : cases) {
    std::string ids;
    for (const Session& s : c.sessions) {
      // Joins the ids with single spaces, so the user with two sessions gets "c5 6". An empty
      // class means that the id is listed for the user but no session file is written for it.
      ids += (ids.empty() ? "" : " ") + std::string(s.id);
      if (std::string(s.sessionClass).empty()) continue;
      std::ofstream(dir + "/sessions/" + s.id)
          << "UID=" << c.uid << "\nUSER=u\nACTIVE=1\nSTATE=active\nREMOTE=" << (s.remote ? 1 : 0)
          << "\nTYPE=tty\nCLASS=" << s.sessionClass << "\n";
    }
    if (c.listed) {
      std::ofstream(dir + "/users/" + std::to_string(c.uid))
          << "NAME=u\nSTATE=active\nSESSIONS=" << ids << "\nONLINE_SESSIONS=" << ids << "\n";
    }
  }
  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answers[0]);
    // The namespace alone is not enough: the mounts are also made private, so that what is mounted
    // here does not spread to the rest of the system. The fresh /run gives a place to create
    // /run/systemd for the bind mount.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
        ::mkdir("/run/systemd", 0755) != 0 ||
        ::mount(dir.c_str(), "/run/systemd", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(2);
    }
    for (const Case& c : cases) {
      const char answer = mayReachHelper(c.uid) ? 'y' : 'n';
      if (::write(answers[1], &answer, 1) != 1) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(answers[1]);
  std::string got(cases.size(), '?');
  std::size_t n = 0;
  // A read may return only some of the answers, so it repeats until there is one per case. The
  // parent's write end is closed first; otherwise a child that died early would leave this read
  // waiting forever.
  for (ssize_t r; n < got.size() && (r = ::read(answers[0], &got[n], got.size() - n)) > 0;) {
    n += static_cast<std::size_t>(r);
  }
  ::close(answers[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit code 0 means that every answer was written, so no '?' is left to be taken for a refusal
  // below. The raw status is printed: a failed mount setup, exit code 2, shows as 512.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i] == 'y', cases[i].reaches);
  }
}

}  // namespace
}  // namespace kestrove::helper
