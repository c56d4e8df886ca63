// A stand-in desktop client for the helper's socket tests: installed as the client executable,
// it is the caller the server verifies. It takes nothing from its command line (the server
// judges that), only from its environment:
//   KN_TEST_PEER_SOCKET   the socket's path
//   KN_TEST_PEER_PRODUCT  the product id of its lines (default "kestrove-network")
//   KN_TEST_PEER_HELLO    the hello line to send instead of its own
//   KN_TEST_PEER_REQUEST  the request line to send (default a "status" request)
//   KN_TEST_PEER_HOLD_MS  wait this long after connecting before sending anything
//   KN_TEST_PEER_EXEC     instead of connecting, run this program as the client runs its
//                         helpers: the arguments of KN_TEST_PEER_EXEC_ARGS (split at spaces,
//                         "{pid}" replaced by this process's id), standard input and environment
//                         passed on; then print "exit <status>"
// It prints "challenge <challenge>", then every line the server sends, then "closed" once the
// server has closed the connection, and exits with status 0 (1 when it could not connect).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int main() {
  const std::string exec = env("KN_TEST_PEER_EXEC");
  if (!exec.empty()) {
    std::printf("exit %d\n", runChild(exec, env("KN_TEST_PEER_EXEC_ARGS")));
    return 0;
  }
  const std::string path = env("KN_TEST_PEER_SOCKET");
  const std::string product = env("KN_TEST_PEER_PRODUCT", "kestrove-network");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) return 1;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;

  const std::string hold = env("KN_TEST_PEER_HOLD_MS");
  if (!hold.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(hold.c_str())));

  const std::string challenge = token();
  std::printf("challenge %s\n", challenge.c_str());
  std::fflush(stdout);
  sendLine(fd, env("KN_TEST_PEER_HELLO", "{\"action\":\"hello\",\"challenge\":\"" + challenge +
                                             "\",\"id\":\"" + token() + "\",\"productId\":\"" +
                                             product + "\",\"protocol\":1}"));
  std::string pending;
  if (readLine(fd, pending)) {
    sendLine(fd, env("KN_TEST_PEER_REQUEST", "{\"action\":\"status\",\"id\":\"" + token() +
                                                 "\",\"productId\":\"" + product +
                                                 "\",\"protocol\":1}"));
    while (readLine(fd, pending)) {
    }
  }
  std::printf("closed\n");
  ::close(fd);
  return 0;
}
