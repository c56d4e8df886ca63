// A stand-in desktop client for the helper's socket tests: installed as the client executable,
// it is the caller the server verifies. It takes nothing from its command line (the server
// judges that), only from its environment:
//   KN_TEST_PEER_SOCKET   the socket's path
//   KN_TEST_PEER_PRODUCT  the product id of its lines (default "kestrove-network")
//   KN_TEST_PEER_HELLO    the hello line to send instead of its own
//   KN_TEST_PEER_REQUEST  the request line to send (default a "status" request)
//   KN_TEST_PEER_HOLD_MS  wait this long after connecting before sending anything
//   KN_TEST_PEER_PAUSE_MS wait this long after the hello reply before sending the request
//   KN_TEST_PEER_REQUEST_FILE  the request line to send, from this file (for long lines)
//   KN_TEST_PEER_IDLE_MS  do not connect at all: wait this long, then exit (a program that an
//                         attacker replaced its own image with, running as the client)
//   KN_TEST_PEER_TRACED   when set, a child of this process traces it before it connects
//   KN_TEST_PEER_HANDOFF  the path of the installed client: a child connects, hands the socket
//                         to this process and then executes that path (with
//                         KN_TEST_PEER_IDLE_MS=10000, so it stays); this process, which never
//                         connected, speaks on the socket once the child runs the client.
//                         With KN_TEST_PEER_HANDOFF_KEEP set the child's socket survives the exec
//   KN_TEST_PEER_EXEC     instead of connecting, run this program as the client runs its
//                         helpers: the arguments of KN_TEST_PEER_EXEC_ARGS (split at spaces,
//                         "{pid}" replaced by this process's id), standard input and environment
//                         passed on; then print "exit <status>"
//   KN_TEST_PEER_CODE     before connecting, make code of its own: "anonymous" (a page of
//                         memory made executable after a write, as code copied there or a
//                         JIT's), "written" (a page of its own code made writable and
//                         written with what it held, then executable again), "memory-file" (the
//                         same write through /proc/self/mem, as another process would make it)
//   KN_TEST_PEER_THEN_LOAD after the exchange, load this library and make the exchange again on
//                         a new connection (the lines of both are printed)
// It prints "challenge <challenge>", then every line the server sends, then "closed" once the
// server has closed the connection, and exits with status 0 (1 when it could not connect).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string env(const char* name, const std::string& fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : fallback;
}

std::string token() {
  unsigned char bytes[24] = {};
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) std::abort();
    ::close(fd);
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

void sendLine(int fd, const std::string& line) {
  const std::string bytes = line + "\n";
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Prints lines as they come until the server closes; false when it closed before a full line.
bool readLine(int fd, std::string& pending) {
  for (;;) {
    const std::size_t feed = pending.find('\n');
    if (feed != std::string::npos) {
      std::printf("%s\n", pending.substr(0, feed).c_str());
      pending.erase(0, feed + 1);
      return true;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

// Runs `program` with the arguments of `argumentText` and waits; its exit status.
int runChild(const std::string& program, const std::string& argumentText) {
  std::vector<std::string> arguments = {program};
  std::istringstream words(argumentText);
  for (std::string word; words >> word;) {
    if (word == "{pid}") word = std::to_string(::getpid());
    arguments.push_back(word);
  }
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int connectTo(const std::string& path, int flags) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

void sleepMs(const std::string& ms) {
  if (!ms.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms.c_str())));
}

// The hello and one request on `fd`, every line printed.
void exchange(int fd, const std::string& product) {
  sleepMs(env("KN_TEST_PEER_HOLD_MS"));
  const std::string challenge = token();
  std::printf("challenge %s\n", challenge.c_str());
  std::fflush(stdout);
  sendLine(fd, env("KN_TEST_PEER_HELLO", "{\"action\":\"hello\",\"challenge\":\"" + challenge +
                                             "\",\"id\":\"" + token() + "\",\"productId\":\"" +
                                             product + "\",\"protocol\":1}"));
  std::string pending;
  if (readLine(fd, pending)) {
    std::fflush(stdout);
    sleepMs(env("KN_TEST_PEER_PAUSE_MS"));
    std::string request = env("KN_TEST_PEER_REQUEST", "{\"action\":\"status\",\"id\":\"" + token() +
                                                          "\",\"productId\":\"" + product +
                                                          "\",\"protocol\":1}");
    if (const std::string file = env("KN_TEST_PEER_REQUEST_FILE"); !file.empty()) {
      std::ifstream in(file, std::ios::binary);
      request.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    sendLine(fd, request);
    while (readLine(fd, pending)) {
    }
  }
  std::printf("closed\n");
  std::fflush(stdout);
}

// A child that traces this process; it stays until this process ends.
void becomeTraced() {
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
  const pid_t self = ::getpid();
  int ready[2];
  if (::pipe(ready) != 0) std::abort();
  if (::fork() == 0) {
    ::close(ready[0]);
    if (::ptrace(PTRACE_SEIZE, self, nullptr, nullptr) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::close(ready[1]);
    // Until the traced process ends; its group-stops are let go at once.
    int status = 0;
    while (::waitpid(self, &status, __WALL) == self) {
      if (WIFEXITED(status) || WIFSIGNALED(status)) break;
      ::ptrace(PTRACE_CONT, self, nullptr, nullptr);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  if (::read(ready[0], &byte, 1) != 1) std::abort();
  ::close(ready[0]);
}

// A one-byte message with room for one descriptor.
struct RightsMessage {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  RightsMessage() {
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  RightsMessage(const RightsMessage&) = delete;
  RightsMessage& operator=(const RightsMessage&) = delete;
};

// Connect-then-exec: see KN_TEST_PEER_HANDOFF.
int handOff(const std::string& socket, const std::string& client, const std::string& product) {
  int pair[2];
  int execed[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  if (::pipe2(execed, O_CLOEXEC) != 0) return 1;
  const bool keep = !env("KN_TEST_PEER_HANDOFF_KEEP").empty();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    ::close(execed[0]);
    const int fd = connectTo(socket, keep ? 0 : SOCK_CLOEXEC);
    if (fd < 0) ::_exit(1);
    RightsMessage rights;
    cmsghdr* header = CMSG_FIRSTHDR(&rights.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    if (::sendmsg(pair[1], &rights.message, 0) != 1) ::_exit(1);
    ::setenv("KN_TEST_PEER_IDLE_MS", "10000", 1);
    char* const argv[] = {const_cast<char*>(client.c_str()), nullptr};
    ::execve(client.c_str(), argv, environ);
    ::_exit(127);
  }
  ::close(pair[1]);
  ::close(execed[1]);
  RightsMessage rights;
  if (::recvmsg(pair[0], &rights.message, 0) != 1 || CMSG_FIRSTHDR(&rights.message) == nullptr) {
    return 1;
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&rights.message)), sizeof fd);
  char byte = 0;
  // The pipe's end closes at the child's exec: from then on the client's image runs there.
  while (::read(execed[0], &byte, 1) > 0) {
  }
  exchange(fd, product);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}

// See KN_TEST_PEER_CODE; false when the code could not be made.
bool makeCode(const std::string& kind) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (kind == "anonymous") {
    void* memory = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    static_cast<unsigned char*>(memory)[0] = 0xC3;  // ret
    return ::mprotect(memory, static_cast<std::size_t>(page), PROT_READ | PROT_EXEC) == 0;
  }
  auto* code = reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(&sendLine) &
                                                ~static_cast<std::uintptr_t>(page - 1));
  if (kind == "written") {
    if (::mprotect(code, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
      return false;
    }
    *static_cast<volatile unsigned char*>(code) = *code;
    return ::mprotect(code, static_cast<std::size_t>(page), PROT_READ | PROT_EXEC) == 0;
  }
  if (kind == "memory-file") {
    const int fd = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const unsigned char byte = *code;
    const bool written =
        ::pwrite(fd, &byte, 1, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(code))) == 1;
    ::close(fd);
    return written;
  }
  return false;
}

int main() {
  const std::string exec = env("KN_TEST_PEER_EXEC");
  if (!exec.empty()) {
    std::printf("exit %d\n", runChild(exec, env("KN_TEST_PEER_EXEC_ARGS")));
    return 0;
  }
  if (const std::string idle = env("KN_TEST_PEER_IDLE_MS"); !idle.empty()) {
    sleepMs(idle);
    return 0;
  }
  const std::string path = env("KN_TEST_PEER_SOCKET");
  const std::string product = env("KN_TEST_PEER_PRODUCT", "kestrove-network");
  if (const std::string client = env("KN_TEST_PEER_HANDOFF"); !client.empty()) {
    return handOff(path, client, product);
  }
  if (!env("KN_TEST_PEER_TRACED").empty()) becomeTraced();
  if (const std::string code = env("KN_TEST_PEER_CODE"); !code.empty() && !makeCode(code)) {
    return 2;
  }
  const int fd = connectTo(path, SOCK_CLOEXEC);
  if (fd < 0) return 1;
  exchange(fd, product);
  ::close(fd);
  if (const std::string library = env("KN_TEST_PEER_THEN_LOAD"); !library.empty()) {
    if (::dlopen(library.c_str(), RTLD_NOW) == nullptr) return 2;
    const int again = connectTo(path, SOCK_CLOEXEC);
    if (again < 0) return 1;
    exchange(again, product);
    ::close(again);
  }
  return 0;
}
