#include "platform/linux/keyring_libsecret.hpp"

#include "support/try.hpp"

#include <glib.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <optional>
#include <system_error>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace nuvra::platform {

std::unique_ptr<Keyring> make_system_keyring() { return std::make_unique<linux_keyring::SecretServiceKeyring>(); }

}

namespace nuvra::platform::linux_keyring {

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
// A GList of owned GObjects, as the search returns it.
struct ObjectListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ObjectListFree>;

// Matching on the attributes only (not on the schema name) also finds items that other
// tools (secret-tool) created with the same attributes.
SecretSchema const kSchema = {
    "app.mynuvra.desktop.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
        { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
        { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

KeyringError map_error(GError const* error)
{
    if (!error)
        return KeyringError::Unavailable;
    if (error->domain == SECRET_ERROR) {
        if (error->code == SECRET_ERROR_IS_LOCKED)
            return KeyringError::AccessDenied;
        if (error->code == SECRET_ERROR_PROTOCOL)
            return KeyringError::Corrupted;
        return KeyringError::Unavailable;
    }
    // A dismissed unlock prompt surfaces as a cancellation.
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
        return KeyringError::AccessDenied;
    if (error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_ACCESS_DENIED)
        return KeyringError::AccessDenied;
    return KeyringError::Unavailable;
}

// Runs one keyring call on its own thread and waits at most `limit` for it. A call still
// running then is waiting on an unlock prompt nobody answers: the caller gets the
// locked-keyring error and goes on, and the call ends on its own whenever the prompt does
// (a user may still unlock the keyring through it). It is not cancelled: cancelling a
// pending prompt can leave libsecret's sync call waiting for ever.
template<typename R>
std::expected<R, KeyringError> within_limit(std::chrono::milliseconds limit, std::function<std::expected<R, KeyringError>()> work)
{
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::expected<R, KeyringError>> result;
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, work = std::move(work)] {
            auto result = work();
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(result);
            shared->done.notify_all();
        }).detach();
    } catch (std::system_error const&) {
        return std::unexpected(KeyringError::Unavailable);
    }
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, limit, [&] { return shared->result.has_value(); }))
        return std::unexpected(KeyringError::AccessDenied);
    return std::move(*shared->result);
}

std::expected<ServicePtr, KeyringError> connect()
{
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (!service)
        return std::unexpected(map_error(error.get()));
    return ServicePtr(service);
}

// The collection behind the "default" alias; none when the store has no default yet (the
// first write creates it).
std::expected<CollectionPtr, KeyringError> default_collection(SecretService* service)
{
    GError* raw = nullptr;
    SecretCollection* collection
        = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw);
    ErrorPtr error(raw);
    if (error)
        return std::unexpected(map_error(error.get()));
    return CollectionPtr(collection);
}

// Unlocks the default collection through the store's prompt when it is locked, telling the
// observer while the prompt is up. A dismissed prompt unlocks nothing: the locked-keyring
// error.
std::expected<void, KeyringError> unlock(SecretService* service, SecretCollection* collection,
    UnlockWaitObserver const& observer)
{
    if (!collection || !secret_collection_get_locked(collection))
        return {};
    if (observer)
        observer(true);
    GList objects { collection, nullptr, nullptr };
    GList* unlocked = nullptr;
    GError* raw = nullptr;
    secret_service_unlock_sync(service, &objects, nullptr, &unlocked, &raw);
    ErrorPtr error(raw);
    ItemListPtr done(unlocked);
    if (observer)
        observer(false);
    if (error)
        return std::unexpected(map_error(error.get()));
    if (!done)
        return std::unexpected(KeyringError::AccessDenied);
    return {};
}

AttributesPtr attributes(std::string const& service, std::string const& account)
{
    AttributesPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account.c_str()));
    return table;
}

// Attribute values travel as C strings: an embedded NUL would silently name another item.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The default collection's items of one (service, account) pair. SECRET_SEARCH_UNLOCK
// asks the store to unlock them (a prompt on a desktop); without it a locked item would
// simply be missing from the answer and read as "no token".
std::expected<ItemListPtr, KeyringError> find_items(std::string_view service_name, std::string_view account,
    SecretSearchFlags extra, UnlockWaitObserver const& observer)
{
    if (has_nul(service_name) || has_nul(account))
        return std::unexpected(KeyringError::Unavailable);
    auto service = NUVRA_TRY_VALUE(connect());
    auto collection = NUVRA_TRY_VALUE(default_collection(service.get()));
    if (!collection)
        return ItemListPtr(nullptr);
    NUVRA_TRY(unlock(service.get(), collection.get(), observer));
    auto attrs = attributes(std::string(service_name), std::string(account));
    GError* raw = nullptr;
    GList* found = secret_collection_search_sync(collection.get(), &kSchema, attrs.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra), nullptr, &raw);
    ErrorPtr error(raw);
    ItemListPtr items(found);
    if (error)
        return std::unexpected(map_error(error.get()));
    return items;
}

}

namespace {

std::expected<std::optional<std::string>, KeyringError> read_item(std::string_view service_name, std::string_view account,
    UnlockWaitObserver const& observer)
{
    auto items = NUVRA_TRY_VALUE(find_items(service_name, account, SECRET_SEARCH_LOAD_SECRETS, observer));
    guint count = g_list_length(items.get());
    if (count == 0)
        return std::optional<std::string> {};
    if (count > 1)
        return std::unexpected(KeyringError::Unavailable);

    auto* item = SECRET_ITEM(items.get()->data);
    if (secret_item_get_locked(item))
        return std::unexpected(KeyringError::AccessDenied);
    ValuePtr value(secret_item_get_secret(item));
    if (!value) {
        // The item's cached state can claim "unlocked" while its collection is locked; the
        // secret is then missing. Ask once more and let the store say why.
        GError* raw_load = nullptr;
        gboolean loaded = secret_item_load_secret_sync(item, nullptr, &raw_load);
        ErrorPtr load_error(raw_load);
        if (!loaded || load_error)
            return std::unexpected(load_error ? map_error(load_error.get()) : KeyringError::AccessDenied);
        value.reset(secret_item_get_secret(item));
        if (!value)
            return std::unexpected(KeyringError::AccessDenied);
    }
    gsize length = 0;
    gchar const* bytes = secret_value_get(value.get(), &length);
    if (!bytes && length != 0)
        return std::unexpected(KeyringError::Corrupted);
    return std::optional<std::string> { std::string(bytes ? bytes : "", length) };
}

std::expected<void, KeyringError> write_item(std::string_view service_name, std::string_view account, std::string_view label,
    std::string_view secret, UnlockWaitObserver const& observer)
{
    if (has_nul(service_name) || has_nul(account))
        return std::unexpected(KeyringError::Unavailable);
    auto service = NUVRA_TRY_VALUE(connect());
    auto collection = NUVRA_TRY_VALUE(default_collection(service.get()));
    NUVRA_TRY(unlock(service.get(), collection.get(), observer));
    auto attrs = attributes(std::string(service_name), std::string(account));
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    std::string label_text(label);

    GError* raw = nullptr;
    gboolean stored = secret_service_store_sync(service.get(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
        label_text.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!stored || error)
        return std::unexpected(map_error(error.get()));
    return {};
}

std::expected<void, KeyringError> remove_items(std::string_view service_name, std::string_view account,
    UnlockWaitObserver const& observer)
{
    // Search first: a plain clear skips locked items and reports "nothing matched", which
    // would look like a successful sign-out while the token stays behind.
    auto items = NUVRA_TRY_VALUE(find_items(service_name, account, SECRET_SEARCH_NONE, observer));
    for (GList* node = items.get(); node; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        if (secret_item_get_locked(item))
            return std::unexpected(KeyringError::AccessDenied);
        GError* raw_delete = nullptr;
        gboolean deleted = secret_item_delete_sync(item, nullptr, &raw_delete);
        ErrorPtr delete_error(raw_delete);
        if (!deleted || delete_error)
            return std::unexpected(map_error(delete_error.get()));
    }
    return {};
}

}

// The work gets its own copies: it may outlive this call.
std::expected<std::optional<std::string>, KeyringError> SecretServiceKeyring::read(std::string_view service_name,
    std::string_view account)
{
    return within_limit<std::optional<std::string>>(m_call_limit,
        [service = std::string(service_name), account = std::string(account), observer = m_unlock_wait] {
            return read_item(service, account, observer);
        });
}

std::expected<void, KeyringError> SecretServiceKeyring::write(std::string_view service_name, std::string_view account,
    std::string_view label, std::string_view secret)
{
    return within_limit<void>(m_call_limit,
        [service = std::string(service_name), account = std::string(account), label = std::string(label), secret = std::string(secret),
            observer = m_unlock_wait] { return write_item(service, account, label, secret, observer); });
}

std::expected<void, KeyringError> SecretServiceKeyring::remove(std::string_view service_name, std::string_view account)
{
    return within_limit<void>(m_call_limit,
        [service = std::string(service_name), account = std::string(account), observer = m_unlock_wait] {
            return remove_items(service, account, observer);
        });
}

}
