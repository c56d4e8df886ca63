// A credential store in memory that keeps state, counts calls and can be told to fail, for the
// tests of everything that keeps secrets in the system credential store.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/desktop/secret.h"

namespace kestrove::desktop {

class FakeCredentialStore final : public CredentialStore {
 public:
  struct Entry {
    std::string user;
    std::string secret;
  };

  Result<std::string> Read(const std::string& target, const std::string& user) override {
    Enter enter(*this);
    std::lock_guard<std::mutex> lock(mu_);
    ++reads_;
    if (readError_) return *readError_;
    auto it = entries_.find(target);
    if (it == entries_.end() || it->second.user != user) return ErrKeychainItemMissing();
    return it->second.secret;
  }

  Status Write(const std::string& target, const std::string& user,
               const std::string& secret) override {
    Enter enter(*this);
    std::lock_guard<std::mutex> lock(mu_);
    ++writes_;
    if (writeError_) return *writeError_;
    entries_[target] = Entry{user, secret};
    return okStatus();
  }

  void put(const std::string& target, const std::string& user, const std::string& secret) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[target] = Entry{user, secret};
  }
  std::optional<Entry> entry(const std::string& target) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(target);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }
  // Every read fails with `err` (a locked keyring, a dead service), or works again with nothing.
  void failReads(std::optional<Error> err) {
    std::lock_guard<std::mutex> lock(mu_);
    readError_ = std::move(err);
  }
  void failWrites(std::optional<Error> err) {
    std::lock_guard<std::mutex> lock(mu_);
    writeError_ = std::move(err);
  }
  int reads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }
  int writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // The most calls that were ever inside the store at once.
  int maxConcurrentCalls() const { return maxInside_.load(); }

 private:
  // Counts the calls inside the store, and gives other threads a chance to come in too.
  struct Enter {
    explicit Enter(FakeCredentialStore& store) : store_(store) {
      const int now = ++store_.inside_;
      int seen = store_.maxInside_.load();
      while (now > seen && !store_.maxInside_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
    }
    ~Enter() { --store_.inside_; }
    FakeCredentialStore& store_;
  };

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::optional<Error> readError_;
  std::optional<Error> writeError_;
  int reads_ = 0;
  int writes_ = 0;
  std::atomic<int> inside_{0};
  std::atomic<int> maxInside_{0};
};

}  // namespace kestrove::desktop
