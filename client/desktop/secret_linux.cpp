// The credential store of a Linux desktop: the Secret Service (GNOME Keyring, KWallet) over
// D-Bus, through libsecret's service API. The file back end libsecret offers sandboxed programs
// is deliberately not used: the session key must never lie in a plain file.
//
// Each entry carries the attributes "target" and "user" under a schema named after the target, so
// one lookup of both finds exactly the entry the stored form names.

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <thread>

#include "client/base/mutex.h"
#include "client/desktop/secret.h"

namespace kestrove::desktop {
namespace {

template <typename T>
struct GObjectUnref {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct SchemaUnref {
  void operator()(SecretSchema* schema) const { secret_schema_unref(schema); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

// Collects a GError and turns it into the store's error.
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() {
    if (error_ != nullptr) g_error_free(error_);
  }
  GError** out() { return &error_; }
  bool set() const { return error_ != nullptr; }
  bool cancelled() const { return g_error_matches(error_, G_IO_ERROR, G_IO_ERROR_CANCELLED); }
  std::string message() const { return error_ != nullptr ? error_->message : "unknown error"; }

 private:
  GError* error_ = nullptr;
};

// A cancellable that cancels itself when `limit` has passed, so that one call to the service
// cannot block for longer. libsecret's blocking calls give up promptly once cancelled: a pending
// D-Bus call returns and an open prompt is dismissed.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit)
      : limit_(limit), cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this] {
      const auto until = std::chrono::steady_clock::now() + limit_;
      MutexLock lock(mu_);
      while (!finished_) {
        if (!cv_.waitUntil(lock, until)) break;
      }
      if (finished_) return;
      expired_ = true;
      lock.unlock();
      g_cancellable_cancel(cancellable_.get());
    });
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  ~CallDeadline() {
    {
      MutexLock lock(mu_);
      finished_ = true;
    }
    cv_.notifyAll();
    timer_.join();
  }

  GCancellable* get() const { return cancellable_.get(); }

  // The store's error for a failed call.
  Error failure(std::string_view what, const GErrorSlot& error) {
    bool expired = false;
    {
      MutexLock lock(mu_);
      expired = expired_;
    }
    if (expired || error.cancelled()) {
      return Error::plain("secret service: no answer to " + std::string(what) + " within " +
                          std::to_string(limit_.count()) + " ms");
    }
    return Error::plain("secret service: " + std::string(what) + ": " + error.message());
  }

 private:
  const std::chrono::milliseconds limit_;
  GObjectPtr<GCancellable> cancellable_;
  Mutex mu_;
  CondVar cv_;
  bool finished_ KN_GUARDED_BY(mu_) = false;
  bool expired_ KN_GUARDED_BY(mu_) = false;
  std::thread timer_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(SystemCredentialStoreOptions options) : options_(options) {}

  Result<std::string> Read(const std::string& target, const std::string& user) override {
    KN_ASSIGN_OR_RETURN(GObjectPtr<SecretService> service, open());
    std::unique_ptr<SecretSchema, SchemaUnref> schema(makeSchema(target));
    std::unique_ptr<GHashTable, HashTableUnref> attributes(makeAttributes(target, user));

    std::unique_ptr<GList, ItemListFree> items;
    {
      // Locked entries are listed too (without their secrets), so a locked keyring is never
      // mistaken for one without the entry.
      CallDeadline deadline(options_.callTimeout);
      GErrorSlot error;
      items.reset(secret_service_search_sync(service.get(), schema.get(), attributes.get(),
                                             SECRET_SEARCH_ALL, deadline.get(), error.out()));
      if (error.set()) return deadline.failure("search", error);
    }
    if (!items) return absentUnlessDefaultLocked(service.get());

    SecretItem* item = static_cast<SecretItem*>(items->data);
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      auto* candidate = static_cast<SecretItem*>(l->data);
      if (!secret_item_get_locked(candidate)) {
        item = candidate;
        break;
      }
    }
    if (secret_item_get_locked(item)) KN_TRY(unlock(service.get(), item));

    CallDeadline deadline(options_.callTimeout);
    GErrorSlot error;
    if (!secret_item_load_secret_sync(item, deadline.get(), error.out())) {
      return deadline.failure("load secret", error);
    }
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) return Error::plain("secret service: the entry's secret cannot be read");
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return std::string(data, length);
  }

  Status Write(const std::string& target, const std::string& user,
               const std::string& secret) override {
    KN_ASSIGN_OR_RETURN(GObjectPtr<SecretService> service, open());
    std::unique_ptr<SecretSchema, SchemaUnref> schema(makeSchema(target));
    std::unique_ptr<GHashTable, HashTableUnref> attributes(makeAttributes(target, user));
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));

    CallDeadline deadline(options_.callTimeout);
    GErrorSlot error;
    if (!secret_service_store_sync(service.get(), schema.get(), attributes.get(),
                                   SECRET_COLLECTION_DEFAULT, target.c_str(), value.get(),
                                   deadline.get(), error.out())) {
      return deadline.failure("store", error);
    }
    return okStatus();
  }

 private:
  // A connection of our own (not libsecret's shared one), so a service that went away and came
  // back is found again on the next call.
  Result<GObjectPtr<SecretService>> open() {
    CallDeadline deadline(options_.callTimeout);
    GErrorSlot error;
    GObjectPtr<SecretService> service(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, deadline.get(), error.out()));
    if (!service || error.set()) return deadline.failure("connect", error);
    return service;
  }

  static SecretSchema* makeSchema(const std::string& target) {
    return secret_schema_new(target.c_str(), SECRET_SCHEMA_NONE, "target",
                             SECRET_SCHEMA_ATTRIBUTE_STRING, "user", SECRET_SCHEMA_ATTRIBUTE_STRING,
                             nullptr);
  }

  // The table borrows the texts; it must not outlive them.
  static GHashTable* makeAttributes(const std::string& target, const std::string& user) {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
    g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    return table;
  }

  // No entry was found. That proves absence only when the keyring a new entry would go to is
  // open; a locked one is reported as locked, never as empty.
  Result<std::string> absentUnlessDefaultLocked(SecretService* service) {
    CallDeadline deadline(options_.callTimeout);
    GErrorSlot error;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), error.out()));
    if (error.set()) return deadline.failure("find the default keyring", error);
    if (collection && secret_collection_get_locked(collection.get())) {
      return Error::plain("secret service: the default keyring is locked");
    }
    return ErrKeychainItemMissing();
  }

  // Asks the service to unlock the entry's keyring; it may prompt the user, who may decline.
  Status unlock(SecretService* service, SecretItem* item) {
    CallDeadline deadline(options_.unlockTimeout);
    GErrorSlot error;
    GList objects{item, nullptr, nullptr};
    GList* unlocked = nullptr;
    // The count says what was unlocked; the item's own property may not have caught up yet.
    const gint count =
        secret_service_unlock_sync(service, &objects, deadline.get(), &unlocked, error.out());
    g_list_free_full(unlocked, g_object_unref);
    if (error.set()) return deadline.failure("unlock", error);
    if (count < 1) {
      return Error::plain("secret service: the keyring holding the entry stays locked");
    }
    return okStatus();
  }

  const SystemCredentialStoreOptions options_;
};

}  // namespace

std::shared_ptr<CredentialStore> NewSystemCredentialStore(SystemCredentialStoreOptions options) {
  return std::make_shared<SecretServiceStore>(options);
}

}  // namespace kestrove::desktop
