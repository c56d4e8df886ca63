// Running the stand-in desktop client (test_peer_main.cpp) against a helper socket, and
// installing it as the client a server verifies.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/helper/os/files.h"
#include "client/helper/os/process.h"
#include "client/helper/records/types.h"

namespace kestrove::helper::testing {

inline constexpr char kTestPeerProgram[] = KN_TEST_PEER;

// What the stand-in client saw.
struct PeerRun {
  std::string challenge;
  std::vector<std::string> lines;  // every line the server sent
  bool closed = false;             // the server closed the connection
};

inline PeerRun parsePeer(const std::string& output) {
  PeerRun run;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("challenge ", 0) == 0) {
      run.challenge = line.substr(10);
    } else if (line == "closed") {
      run.closed = true;
    } else {
      run.lines.push_back(line);
    }
  }
  return run;
}

// Runs `program` (the stand-in client, wherever it lies) as the client is run: its path, then
// `arguments`; the socket and any `extra` settings in its environment. Nothing when it could not
// connect (or did not end within 30 s).
inline std::optional<PeerRun> tryTestPeer(const std::string& program,
                                          const std::vector<std::string>& arguments,
                                          const std::string& socket,
                                          const std::vector<std::string>& extra, Clock& clock) {
  std::vector<std::string> environment = {"KN_TEST_PEER_SOCKET=" + socket};
  environment.insert(environment.end(), extra.begin(), extra.end());
  Result<std::string> out =
      run(Context::background(), program, "", arguments, environment, clock, seconds(30));
  if (!out.ok()) return std::nullopt;
  return parsePeer(*out);
}

// The same for a run that must connect.
inline PeerRun runTestPeer(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& socket, const std::vector<std::string>& extra,
                           Clock& clock) {
  std::optional<PeerRun> run = tryTestPeer(program, arguments, socket, extra, clock);
  EXPECT_TRUE(run.has_value()) << program;
  return run.value_or(PeerRun{});
}

// Installs the stand-in client as "<root>/opt/<productId>/<executable>" (directories 0755) and
// gives the installation record that names it.
inline Installation installTestClient(const std::string& root, const Build& build) {
  const std::string opt = root + "/opt";
  const std::string appDir = opt + "/" + build.productId;
  const std::string client = appDir + "/" + build.appExecutableName;
  EXPECT_TRUE(copyFile(kTestPeerProgram, client, 0755).ok());
  ::chmod(opt.c_str(), 0755);
  ::chmod(appDir.c_str(), 0755);
  Installation installation;
  installation.productId = build.productId;
  installation.appExecutable = client;
  installation.appRoot = appDir;
  installation.appSha256 = digestFile(client).valueOr(std::string());
  installation.buildId = build.buildId;
  return installation;
}

}  // namespace kestrove::helper::testing
