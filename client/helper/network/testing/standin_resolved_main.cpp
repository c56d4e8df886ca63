// A stand-in for systemd-resolved's link settings on a private bus, for the tests of the DNS form
// that goes over D-Bus. It serves the four calls the helper makes on
// org.freedesktop.resolve1.Manager and refuses them the way resolved does: an interface index the
// kernel does not know is "org.freedesktop.resolve1.NoSuchLink", a loopback device or an address
// of the wrong size is "org.freedesktop.DBus.Error.InvalidArgs". Each link's settings are written
// to the state file after every change (one line per link, removed on revert), and "ready" goes
// to standard output once the name is owned.
//
// Usage: standin_resolved <bus address> <state file>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

struct LinkSettings {
  std::string dns;
  std::string domains;
  std::string defaultRoute;
};

std::map<int, LinkSettings> links;
std::string stateFile;

void save() {
  const std::string temp = stateFile + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const auto& [index, s] : links) {
      out << index << " dns=" << s.dns << " domains=" << s.domains
          << " default-route=" << s.defaultRoute << "\n";
    }
  }
  std::rename(temp.c_str(), stateFile.c_str());
}

// resolved's own checks of the interface index.
int checkLink(int index, sd_bus_error* error) {
  char name[IF_NAMESIZE] = {};
  if (index <= 0 || if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
    return sd_bus_error_setf(error, "org.freedesktop.resolve1.NoSuchLink", "Link %i not known",
                             index);
  }
  if (std::strcmp(name, "lo") == 0) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "Link %s is loopback device.",
                             name);
  }
  return 0;
}

int setLinkDNS(sd_bus_message* m, void*, sd_bus_error* error) {
  int index = 0;
  int r = sd_bus_message_read(m, "i", &index);
  if (r < 0) return r;
  if ((r = checkLink(index, error)) < 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "(iay)")) < 0) return r;
  std::string dns;
  for (;;) {
    r = sd_bus_message_enter_container(m, 'r', "iay");
    if (r < 0) return r;
    if (r == 0) break;
    int family = 0;
    if ((r = sd_bus_message_read(m, "i", &family)) < 0) return r;
    const void* bytes = nullptr;
    size_t size = 0;
    if ((r = sd_bus_message_read_array(m, 'y', &bytes, &size)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if (!((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16))) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "Invalid address");
    }
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, text, sizeof text);
    if (!dns.empty()) dns += ",";
    dns += text;
  }
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  links[index].dns = dns;
  save();
  return sd_bus_reply_method_return(m, nullptr);
}

int setLinkDomains(sd_bus_message* m, void*, sd_bus_error* error) {
  int index = 0;
  int r = sd_bus_message_read(m, "i", &index);
  if (r < 0) return r;
  if ((r = checkLink(index, error)) < 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "(sb)")) < 0) return r;
  std::string domains;
  for (;;) {
    const char* name = nullptr;
    int routeOnly = 0;
    r = sd_bus_message_read(m, "(sb)", &name, &routeOnly);
    if (r < 0) return r;
    if (r == 0) break;
    if (!domains.empty()) domains += ",";
    domains += std::string(routeOnly ? "~" : "") + name;
  }
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  links[index].domains = domains;
  save();
  return sd_bus_reply_method_return(m, nullptr);
}

int setLinkDefaultRoute(sd_bus_message* m, void*, sd_bus_error* error) {
  int index = 0;
  int yes = 0;
  int r = sd_bus_message_read(m, "ib", &index, &yes);
  if (r < 0) return r;
  if ((r = checkLink(index, error)) < 0) return r;
  links[index].defaultRoute = yes ? "yes" : "no";
  save();
  return sd_bus_reply_method_return(m, nullptr);
}

int revertLink(sd_bus_message* m, void*, sd_bus_error* error) {
  int index = 0;
  int r = sd_bus_message_read(m, "i", &index);
  if (r < 0) return r;
  if ((r = checkLink(index, error)) < 0) return r;
  links.erase(index);
  save();
  return sd_bus_reply_method_return(m, nullptr);
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", setLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", setLinkDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RevertLink", "i", "", revertLink, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  stateFile = argv[2];
  save();
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 ||
      sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    return 1;
  }
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1",
                               "org.freedesktop.resolve1.Manager", kManager, nullptr) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.resolve1", 0) < 0) {
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
