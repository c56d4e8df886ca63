// The session-key provider over the real Secret Service path (libsecret, D-Bus). Started by
// run_in_session.sh inside a private session bus; see there for the scenarios.

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "client/base/encoding.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/secret.h"

namespace kestrove::desktop {
namespace {

constexpr char kService[] = "com.kestrove.network.test";
constexpr char kTarget[] = "com.kestrove.network.test:session-key";
constexpr char kUser[] = "session-key";

// Short limits keep a test that goes wrong quick; an unlock prompt nobody can answer here ends
// by its own time limit or by being dismissed, whichever the daemon does.
SystemCredentialStoreOptions testLimits() {
  return SystemCredentialStoreOptions{std::chrono::milliseconds(5000),
                                      std::chrono::milliseconds(3000)};
}

template <typename T>
struct Unref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref<T>>;

std::string takeError(GError* error) {
  std::string text = error != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Direct access to the daemon for what the product never does: lock, unlock with the password,
// count entries.
class Keyring {
 public:
  Keyring() {
    GError* error = nullptr;
    service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                            SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    EXPECT_TRUE(service_) << takeError(error);
  }

  Ref<SecretCollection> defaultCollection() {
    GError* error = nullptr;
    Ref<SecretCollection> collection(secret_collection_for_alias_sync(
        service_.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    EXPECT_TRUE(collection) << takeError(error);
    return collection;
  }

  void lock() {
    Ref<SecretCollection> collection = defaultCollection();
    GList objects{collection.get(), nullptr, nullptr};
    GError* error = nullptr;
    secret_service_lock_sync(service_.get(), &objects, nullptr, nullptr, &error);
    ASSERT_EQ(error, nullptr) << takeError(error);
    ASSERT_TRUE(isLocked());
  }

  // GNOME Keyring's own unlock with the master password: no prompt involved.
  void unlock(const std::string& password) {
    Ref<SecretCollection> collection = defaultCollection();
    const char* path =
        g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(collection.get()));
    SecretValue* value = secret_value_new(password.c_str(), -1, "text/plain");
    GVariant* secret = secret_service_encode_dbus_secret(service_.get(), value);
    secret_value_unref(value);
    GDBusConnection* connection =
        g_dbus_proxy_get_connection(reinterpret_cast<GDBusProxy*>(service_.get()));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", path, secret), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    ASSERT_NE(reply, nullptr) << takeError(error);
    g_variant_unref(reply);
    ASSERT_FALSE(isLocked());
  }

  bool isLocked() {
    // A fresh proxy, so the property is read from the daemon and not from a stale cache.
    Ref<SecretCollection> collection = defaultCollection();
    return collection && secret_collection_get_locked(collection.get());
  }

  // Entries of any schema whose "target" attribute is `target`, locked ones included.
  int countEntries(const std::string& target) {
    SecretSchema* schema = secret_schema_new("any", SECRET_SCHEMA_DONT_MATCH_NAME, "target",
                                             SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service_.get(), schema, attributes, SECRET_SEARCH_ALL,
                                              nullptr, &error);
    EXPECT_EQ(error, nullptr) << takeError(error);
    const int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    secret_schema_unref(schema);
    return count;
  }

 private:
  Ref<SecretService> service_;
};

std::string password() {
  const char* text = std::getenv("KN_TEST_KEYRING_PASSWORD");
  return text != nullptr ? text : "";
}

TEST(KeyringSession, CreatesReadsAndNeverReplacesAKeyItCannotSee) {
  ASSERT_FALSE(password().empty()) << "run through run_in_session.sh (ctest does)";
  Keyring keyring;
  ASSERT_FALSE(keyring.isLocked());

  // Absent, without create: unavailable, and nothing is made.
  std::shared_ptr<CredentialStore> store = NewSystemCredentialStore(testLimits());
  {
    systemKeyProvider provider(kService, store);
    Result<std::string> key = provider.Key(false);
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(isSystemKeyStorageUnavailable(key.error()));
    Result<std::string> read = store->Read(kTarget, kUser);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(isKeychainItemMissing(read.error())) << read.error().describe();
    EXPECT_EQ(keyring.countEntries(kTarget), 0);
  }

  // With create: one entry holding the key as 44 characters of base64.
  std::string key;
  {
    systemKeyProvider provider(kService, store);
    Result<std::string> created = provider.Key(true);
    ASSERT_TRUE(created.ok()) << created.error().describe();
    ASSERT_EQ(created->size(), 32u);
    key = *created;
    Result<std::string> stored = store->Read(kTarget, kUser);
    ASSERT_TRUE(stored.ok()) << stored.error().describe();
    EXPECT_EQ(stored->size(), 44u);
    EXPECT_EQ(*stored, base64Encode(key, Base64Form::Standard));
    EXPECT_EQ(keyring.countEntries(kTarget), 1);
  }

  // A later run reads the same key.
  {
    systemKeyProvider provider(kService, NewSystemCredentialStore(testLimits()));
    Result<std::string> again = provider.Key(false);
    ASSERT_TRUE(again.ok()) << again.error().describe();
    EXPECT_EQ(*again, key);
  }

  // Locked keyring: the entry cannot be read, and it must not be taken for absent. Neither the
  // existing entry nor a missing one of another service is written, even with create.
  ASSERT_NO_FATAL_FAILURE(keyring.lock());
  {
    std::shared_ptr<CredentialStore> lockedStore = NewSystemCredentialStore(testLimits());
    systemKeyProvider provider(kService, lockedStore);
    Result<std::string> locked = provider.Key(true);
    ASSERT_FALSE(locked.ok());
    EXPECT_TRUE(isSystemKeyStorageUnavailable(locked.error())) << locked.error().describe();

    systemKeyProvider otherService("com.kestrove.network.other", lockedStore);
    Result<std::string> other = otherService.Key(true);
    ASSERT_FALSE(other.ok());
    EXPECT_TRUE(isSystemKeyStorageUnavailable(other.error())) << other.error().describe();

    Result<std::string> read = lockedStore->Read(kTarget, kUser);
    ASSERT_FALSE(read.ok());
    EXPECT_FALSE(isKeychainItemMissing(read.error())) << read.error().describe();
  }
  EXPECT_EQ(keyring.countEntries(kTarget), 1);
  EXPECT_EQ(keyring.countEntries("com.kestrove.network.other:session-key"), 0);

  // Unlocked again, the original key is still there.
  ASSERT_NO_FATAL_FAILURE(keyring.unlock(password()));
  {
    systemKeyProvider provider(kService, NewSystemCredentialStore(testLimits()));
    Result<std::string> after = provider.Key(true);
    ASSERT_TRUE(after.ok()) << after.error().describe();
    EXPECT_EQ(*after, key);
  }
  EXPECT_EQ(keyring.countEntries(kTarget), 1);
}

TEST(NoSecretService, IsUnavailable) {
  std::shared_ptr<CredentialStore> store = NewSystemCredentialStore(testLimits());
  systemKeyProvider provider(kService, store);
  for (bool create : {true, false}) {
    Result<std::string> key = provider.Key(create);
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(isSystemKeyStorageUnavailable(key.error())) << key.error().describe();
  }
  Result<std::string> read = store->Read(kTarget, kUser);
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(isKeychainItemMissing(read.error()));
}

// Owns the Secret Service's bus name and never answers a call: a hung daemon.
class SilentSecretService {
 public:
  SilentSecretService() {
    GError* error = nullptr;
    connection_.reset(g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    EXPECT_TRUE(connection_) << takeError(error);
    if (!connection_) return;
    g_dbus_connection_add_filter(connection_.get(), &SilentSecretService::drop, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << takeError(error);
    if (reply != nullptr) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      EXPECT_EQ(result, 1u) << "primary owner";
      g_variant_unref(reply);
    }
  }
  ~SilentSecretService() {
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }

 private:
  static GDBusMessage* drop(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  Ref<GDBusConnection> connection_;
};

TEST(HungSecretService, EveryCallEndsAtItsTimeLimit) {
  SilentSecretService silent;
  SystemCredentialStoreOptions limits{std::chrono::milliseconds(300),
                                      std::chrono::milliseconds(300)};
  systemKeyProvider provider(kService, NewSystemCredentialStore(limits));
  Result<std::string> key = provider.Key(true);
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(isSystemKeyStorageUnavailable(key.error()));
  EXPECT_NE(key.error().describe().find("no answer"), std::string::npos) << key.error().describe();
}

}  // namespace
}  // namespace kestrove::desktop
