// logind's run-time files for the sessions of a test, in the form logind writes them and sd-login
// reads them: a test bind-mounts the directory over /run/systemd in a mount namespace of its
// own, and the helper there sees those sessions as the machine's.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kestrove::helper::testing {

class Sessions {
 public:
  explicit Sessions(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ + "/sessions");
    std::filesystem::create_directories(dir_ + "/users");
  }
  const std::string& dir() const { return dir_; }

  // Replaces every session of `uid` by one of `sessionClass`, remote or not.
  void set(uid_t uid, const std::string& id, const std::string& sessionClass, bool remote) {
    std::ofstream(dir_ + "/sessions/" + id)
        << "UID=" << uid << "\nUSER=u" << uid << "\nACTIVE=1\nIS_DISPLAY=0\nSTATE=active\n"
        << "REMOTE=" << (remote ? 1 : 0) << "\nTYPE=" << (remote ? "tty" : "x11")
        << "\nCLASS=" << sessionClass << "\n";
    std::ofstream(dir_ + "/users/" + std::to_string(uid))
        << "NAME=u" << uid << "\nSTATE=active\nSESSIONS=" << id << "\nONLINE_SESSIONS=" << id
        << "\nACTIVE_SESSIONS=" << id << "\n";
  }
  void clear(uid_t uid) { std::filesystem::remove(dir_ + "/users/" + std::to_string(uid)); }

 private:
  std::string dir_;
};

}  // namespace kestrove::helper::testing
