#include "client/helper/os/identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client/helper/os/common.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove::helper {
namespace {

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
  EXPECT_EQ(*key, "1000:0:77:" + *stringHash(peer.Executable) + ":4242");

  Peer unknownBirth = peer;
  unknownBirth.Birth.clear();
  EXPECT_TRUE(sameOwner(peer, peer));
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
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    return addr;
  }

  struct Child {
    pid_t pid;
    int release;  // closing it lets the child go on (exit, or exec `then`)
  };

  // Forks a child that makes `connections` connections and then waits; once released it either
  // exits or, with `execShell`, executes the shell (keeping its connections), which writes a line
  // to `*shellReady` once it runs.
  Child startChild(int connections, bool execShell = false, int* shellReady = nullptr) {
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
      for (int i = 0; i < connections; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
          ::_exit(1);
        }
      }
      char byte;
      while (::read(gate[0], &byte, 1) > 0) {
      }
      if (execShell) {
        ::close(ready[0]);
        ::dup2(ready[1], 3);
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
    children_.push_back({pid, gate[1]});
    return children_.back();
  }

  int acceptOne() {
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

std::string selfImage() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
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
  ASSERT_EQ(::read(shellReady, &byte, 1), 1);
  ::close(shellReady);

  const Result<Peer> after = identifyPeer(connection);
  ASSERT_TRUE(after.ok()) << after.error().describe();
  char shell[4096];
  ASSERT_NE(::realpath("/bin/sh", shell), nullptr);
  EXPECT_EQ(after->PID, before->PID);
  EXPECT_EQ(after->Birth, before->Birth);
  EXPECT_EQ(after->Executable, shell);
  EXPECT_NE(*after->key(), *before->key());
}

TEST_F(PeerFixture, AGoneProcessCannotBeIdentified) {
  const Child child = startChild(1);
  const int connection = acceptOne();
  ::close(child.release);
  children_.back().release = -1;
  ::waitpid(child.pid, nullptr, 0);
  children_.pop_back();
  const Result<Peer> peer = identifyPeer(connection);
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().ownCode(), std::nullopt);  // an operating-system failure
  EXPECT_FALSE(processBirth(child.pid).ok());
}

}  // namespace
}  // namespace kestrove::helper
