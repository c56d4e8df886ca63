#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tools/standin-core/standin.h"
#include "tools/standin-core/tunnel_carrier.h"

// Every socket of this program goes through here, libslirp's included: on the thread that carries
// the tunnel, IPv4 and IPv6 sockets are pinned to the physical device before anything else is
// done with them, as a real core binds its outbounds to the interface it was given.
extern "C" int socket(int domain, int type, int protocol) noexcept {
  const int fd = static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
  if (fd < 0 || (domain != AF_INET && domain != AF_INET6)) return fd;
  if (const std::string* pin = kestrove::standin::socketPinForThisThread()) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, pin->c_str(),
                     static_cast<socklen_t>(pin->size())) != 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
  }
  return fd;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kestrove::standin::RunStandin(args, 0);
}
