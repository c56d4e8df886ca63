/*
 * Stress test of one download object shared by six threads, with a fake transport serving 300000
 * bytes from memory. Three threads start, one pauses, one selects and prunes, and one reads the
 * view for about 400 ms. Results inside the loops are dropped because the outcome of each call
 * depends on scheduling. After the join, a single Start must finish from whatever state the
 * threads left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/base/sha256.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/update/artifact_download.h"
#include "client/desktop/core/update/testing/fake_download_transport.h"
#include "client/desktop/core/update/testing/signed_release.h"

namespace kestrove::desktop {
namespace {

using testing::FakeAnswer;
using testing::FakeDownloadTransport;
using testing::OpenCall;

// Starts, pauses, selections, prunes and readers of the view at once: no deadlock, no race on
// the view or the record, and the download still finishes intact afterwards.
TEST(ArtifactDownloadConcurrencyTest, OperationsInterleaveSafely) {
  ScratchDir scratch;
  FakeClock clock(1'800'000'000'000);
  std::string body(300000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);
  protocol::Artifact artifact = testing::testArtifact("kn-1.3.0", "1.3.0");
  artifact.bytes = static_cast<std::int64_t>(body.size());
  artifact.sha256 = sha256Hex(body).value();
  auto transport = std::make_shared<FakeDownloadTransport>(
      [&](const OpenCall& call) -> Result<FakeAnswer> {
        FakeAnswer a;
        // A Start after a Pause can resume mid-file, so the range must fit the offset: 65536 gives
        // "bytes 65536-299999/300000".
        if (call.offset > 0) {
          a.status = 206;
          a.body = body.substr(static_cast<std::size_t>(call.offset));
          a.headers["Content-Range"] = "bytes " + std::to_string(call.offset) + "-" +
                                       std::to_string(body.size() - 1) + "/" +
                                       std::to_string(body.size());
        } else {
          a.body = body;
        }
        a.headers["Etag"] = "\"v\"";
        return a;
      });
  BuildConfig build = testing::releaseTestBuild(Ed25519PrivateKey::generate().value(),
                                                Ed25519PrivateKey::generate().value());
  ArtifactDownload download(scratch.file("updates"), build, transport, clock,
                            [](const std::string&) -> Result<std::uint64_t> {
                              // 2^40 bytes free keeps the space check from ending a Start early.
                              return std::uint64_t{1} << 40;
                            });
  // Atomic because the listener may run on whichever thread changed the view.
  std::atomic<int> changes{0};
  download.OnChange([&] { changes.fetch_add(1); });
  ASSERT_TRUE(download.Select(artifact).ok());

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!stop) (void)download.Start(Context::background());
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      (void)download.Pause();
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      (void)download.Select(artifact);
      (void)download.Prune();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      const DownloadView v = download.View();
      // Both numbers come from one snapshot, so the bound must hold even while another thread
      // resets the download.
      EXPECT_LE(v.received, v.total);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The loops test the flag only between calls, so a call that never returned would hang the join.
  stop = true;
  for (auto& t : threads) t.join();

  ASSERT_TRUE(download.Start(Context::background()).ok());
  EXPECT_EQ(download.View().status, "ready");
  EXPECT_TRUE(download.VerifiedPath(artifact).ok());
  EXPECT_GT(changes.load(), 0);
}

}  // namespace
}  // namespace kestrove::desktop
