// A stand-in for systemd-resolved's link settings on a private bus, for the tests of the DNS form
// that goes over D-Bus. It serves the four calls the helper makes on
// org.freedesktop.resolve1.Manager and refuses them the way resolved does: an interface index it
// has not learned is "org.freedesktop.resolve1.NoSuchLink", a loopback device or an address of
// the wrong size is "org.freedesktop.DBus.Error.InvalidArgs". Like resolved, it learns links
// from the kernel's link notifications, asynchronously: the devices of its namespace at start,
// then each new device `learn delay` milliseconds (default 200) after the kernel announced it, so
// that a call right after a device appeared meets a link it does not know yet; a device that
// goes takes its settings with it. Each link's settings are written to the state file after
// every change (one line per link, removed on revert); the number of "NoSuchLink" refusals so
// far goes to "<state file>.unknown". "ready" goes to standard output once the name is owned.
//
// Usage: standin_resolved <bus address> <state file> [learn delay]
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

struct LinkSettings {
  std::string dns;
  std::string domains;
  std::string defaultRoute;
};

using Clock = std::chrono::steady_clock;

std::map<int, LinkSettings> links;
std::string stateFile;
// The links learned so far (index to name), and those announced but not learned yet.
std::map<int, std::string> known;
std::map<int, std::pair<std::string, Clock::time_point>> learning;
std::chrono::milliseconds learnDelay{200};
int unknownRefusals = 0;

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

void countUnknown() {
  ++unknownRefusals;
  std::ofstream(stateFile + ".unknown", std::ios::trunc) << unknownRefusals << "\n";
}

// resolved's own checks of the interface index.
int checkLink(int index, sd_bus_error* error) {
  const auto link = known.find(index);
  if (link == known.end()) {
    countUnknown();
    return sd_bus_error_setf(error, "org.freedesktop.resolve1.NoSuchLink", "Link %i not known",
                             index);
  }
  if (link->second == "lo") {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "Link %s is loopback device.",
                             link->second.c_str());
  }
  return 0;
}

// Each message header of one netlink datagram, with the offset of its body.
template <typename Take>
void forEachMessage(const unsigned char* data, size_t size, Take&& take) {
  size_t at = 0;
  while (size - at >= sizeof(nlmsghdr)) {
    nlmsghdr h{};
    std::memcpy(&h, data + at, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > size - at) return;
    take(h, data + at + NLMSG_HDRLEN, static_cast<size_t>(h.nlmsg_len) - NLMSG_HDRLEN);
    at += NLMSG_ALIGN(h.nlmsg_len);
  }
}

// The link messages of one netlink datagram: new ones are learned after the delay (at once with
// `now`), gone ones are forgotten with their settings.
void readLinks(const unsigned char* data, size_t size, bool now) {
  forEachMessage(data, size, [&](const nlmsghdr& h, const unsigned char* body, size_t length) {
    if ((h.nlmsg_type != RTM_NEWLINK && h.nlmsg_type != RTM_DELLINK) ||
        length < sizeof(ifinfomsg)) {
      return;
    }
    ifinfomsg info{};
    std::memcpy(&info, body, sizeof info);
    std::string name;
    for (size_t at = NLMSG_ALIGN(sizeof info); length - at >= sizeof(rtattr) && at < length;) {
      rtattr a{};
      std::memcpy(&a, body + at, sizeof a);
      if (a.rta_len < sizeof a || a.rta_len > length - at) break;
      if (a.rta_type == IFLA_IFNAME) {
        const char* text = reinterpret_cast<const char*>(body + at + RTA_LENGTH(0));
        name.assign(text, strnlen(text, a.rta_len - RTA_LENGTH(0)));
      }
      at += RTA_ALIGN(a.rta_len);
    }
    const int index = info.ifi_index;
    if (h.nlmsg_type == RTM_DELLINK) {
      known.erase(index);
      learning.erase(index);
      if (links.erase(index) > 0) save();
    } else if (now) {
      known[index] = name;
    } else if (known.count(index) == 0 && learning.count(index) == 0) {
      learning[index] = {name, Clock::now() + learnDelay};
    }
  });
}

// Learns what is due; the time until the next one is due (-1: nothing pending).
int learnDue() {
  const auto now = Clock::now();
  int wait = -1;
  for (auto it = learning.begin(); it != learning.end();) {
    if (it->second.second <= now) {
      known[it->first] = it->second.first;
      it = learning.erase(it);
      continue;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.second - now);
    const int m = static_cast<int>(ms.count()) + 1;
    wait = wait < 0 ? m : std::min(wait, m);
    ++it;
  }
  return wait;
}

// The notification socket, after a dump of the links there are now.
int watchLinks() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return -1;
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  if (send(fd, &request, sizeof request, 0) < 0) return -1;
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return -1;
    bool done = false;
    forEachMessage(buffer.data(), static_cast<size_t>(n),
                   [&](const nlmsghdr& h, const unsigned char*, size_t) {
                     if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) done = true;
                   });
    // The devices there are when the service starts are known at once.
    readLinks(buffer.data(), static_cast<size_t>(n), true);
    if (done) return fd;
  }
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
  if (argc != 3 && argc != 4) return 2;
  stateFile = argv[2];
  if (argc == 4) learnDelay = std::chrono::milliseconds(std::atoi(argv[3]));
  save();
  const int linkEvents = watchLinks();
  if (linkEvents < 0) return 1;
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
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r > 0) continue;
    const int events = sd_bus_get_events(bus);
    if (events < 0) return 1;
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {linkEvents, POLLIN, 0}};
    if (poll(fds, 2, learnDue()) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) {
      const ssize_t n = recv(linkEvents, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) readLinks(buffer.data(), static_cast<size_t>(n), false);
    }
    learnDue();
  }
}
