/*
 * Implements the credential store on libsecret. Each public call opens the Secret Service afresh
 * and searches by the entry's "service" and "account" attributes. find_one rejects more than one
 * match, and the call then acts on the single item or on none. GLib objects are held by unique_ptr
 * deleters and by Items, so every early return releases them. store_error turns a GError into an
 * access failure or a storage failure.
 */
#include "sys/credentials.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "sys/fs.hpp"

namespace lumevra {

namespace {

// Each deleter wraps the matching GLib free or unref call, so a unique_ptr releases the object on
// every return path.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

// The items of one search, released together.
class Items {
public:
    // Takes ownership of the list and of one reference per element; the destructor frees both.
    // Copying is deleted so the list is released exactly once.
    explicit Items(GList* list) : list_(list) {}
    ~Items() { g_list_free_full(list_, g_object_unref); }
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;

    // g_list_length walks the whole list on each call.
    size_t size() const { return g_list_length(list_); }
    // Returns nullptr when the search found nothing, since an empty GList is a null pointer.
    SecretItem* first() const { return list_ ? SECRET_ITEM(list_->data) : nullptr; }
    // Joins the D-Bus object paths with ", " for the ambiguity message (two items give "p1, p2");
    // an item without a path shows as "?".
    std::string paths() const {
        std::string out;
        for (GList* l = list_; l; l = l->next) {
            if (!out.empty()) out += ", ";
            const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
            out += path ? path : "?";
        }
        return out;
    }

private:
    GList* list_;
};

// Strips the remote-error prefix in place so that the service's own text remains. A null error or
// a null message yields "unknown error".
std::string message_of(GError* error) {
    if (!error) return "unknown error";
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    return error->message ? error->message : "unknown error";
}

// A failure that means the store cannot be reached or opened for us (no bus,
// no service, a locked collection or a dismissed prompt) versus one inside it.
bool is_access_failure(const GError* error) {
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return true;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return true;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) return true;
    // A D-Bus code meaning the bus or service cannot be reached or started counts as access; any
    // other D-Bus code is a failure inside the store.
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                return true;
            default:
                return false;
        }
    }
    return false;
}

// Takes ownership of raw and frees it on either path. A null raw becomes a storage failure reading
// "unknown error".
Error store_error(GError* raw) {
    ErrorPtr error(raw);
    std::string text = message_of(error.get());
    if (error && is_access_failure(error.get())) return Error(fmt::format(kNoStorageAccess, text));
    return Error(fmt::format(kStorageFailure, text));
}

// Where the session bus would be found without starting one. The bus library
// falls back to launching a bus through X11 when it finds no address; that
// must never happen here (it can hang or leave a bus behind), so without an
// address the store is simply out of reach.
bool session_bus_known() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return true;
    // This is the second place a bus may be found: a "bus" entry in the user runtime directory,
    // tested only by stat.
    std::string bus = std::string(g_get_user_runtime_dir()) + "/bus";
    struct stat st {};
    return ::stat(bus.c_str(), &st) == 0;
}

Result<ServicePtr> open_service() {
    if (!session_bus_known())
        return Error(fmt::format(kNoStorageAccess, "no session bus: DBUS_SESSION_BUS_ADDRESS is not set"));
    GError* error = nullptr;
    // Any failure to open the service is reported as no access, without classifying the GError.
    SecretService* service = secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &error);
    if (!service) {
        ErrorPtr owned(error);
        return Error(fmt::format(kNoStorageAccess, message_of(owned.get())));
    }
    return ServicePtr(service);
}

TablePtr attributes_of(const CredentialEntry& entry) {
    // The table borrows the entry's strings; it lives no longer than the call.
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(entry.account.c_str()));
    return TablePtr(table);
}

// Every item of every collection that carries the entry's attributes.
Result<std::unique_ptr<Items>> search(SecretService* service, const CredentialEntry& entry, bool load_secrets) {
    auto attributes = attributes_of(entry);
    // SEARCH_ALL returns every match rather than the first, so duplicates can be detected.
    // SEARCH_UNLOCK asks for locked collections to be unlocked.
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* error = nullptr;
    GList* found = secret_service_search_sync(service, nullptr, attributes.get(), static_cast<SecretSearchFlags>(flags),
                                              nullptr, &error);
    if (error) {
        // A search that fails may still have returned a list, so it is freed before the error is
        // converted.
        g_list_free_full(found, g_object_unref);
        return store_error(error);
    }
    return std::make_unique<Items>(found);
}

// The store and the entry's item there, if any: more than one is an error
// the caller cannot resolve by picking one.
struct Found {
    ServicePtr service;
    std::unique_ptr<Items> items;
    // Null when nothing matched; every caller checks this before using the item.
    SecretItem* item() const { return items->first(); }
};

Result<Found> find_one(const CredentialEntry& entry, bool load_secrets) {
    auto service = open_service();
    if (!service) return std::move(service).error();
    auto items = search(service->get(), entry, load_secrets);
    if (!items) return std::move(items).error();
    // Two matches give "Entry is matched by 2 credentials: p1, p2".
    if ((*items)->size() > 1) return Error(fmt::format(kAmbiguousEntry, (*items)->size(), (*items)->paths()));
    return Found{std::move(*service), std::move(*items)};
}

}  // namespace

Result<CredentialEntry> credential_entry(std::string service, std::string account) {
    // Service is checked before account, and each is checked for empty, then NUL, then UTF-8. An
    // empty account therefore gives "Attribute account is invalid: empty".
    for (auto [name, value] : {std::pair<const char*, const std::string*>{"service", &service},
                               std::pair<const char*, const std::string*>{"account", &account}}) {
        if (value->empty()) return Error(fmt::format(kAttributeInvalid, name, "empty"));
        if (value->find('\0') != std::string::npos) return Error(fmt::format(kAttributeInvalid, name, "contains NUL"));
        if (!is_valid_utf8(*value)) return Error(fmt::format(kAttributeInvalid, name, "not UTF-8"));
    }
    return CredentialEntry{std::move(service), std::move(account)};
}

Status credential_set(const CredentialEntry& entry, std::string_view secret) {
    auto found = find_one(entry, false);
    if (!found) return std::move(found).error();

    // The explicit length keeps every byte, including embedded NULs, rather than stopping at the
    // first.
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* error = nullptr;
    if (SecretItem* existing = found->item()) {
        // Replace the one item where it is, so no second item appears.
        if (!secret_item_set_secret_sync(existing, value.get(), nullptr, &error)) return store_error(error);
        return {};
    }
    auto attributes = attributes_of(entry);
    // A label such as "svc (acct)"; items are matched by their attributes, never by this label.
    std::string label = fmt::format("{} ({})", entry.service, entry.account);
    if (!secret_service_store_sync(found->service.get(), nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.get(), nullptr, &error))
        return store_error(error);
    return {};
}

Result<std::optional<std::string>> credential_get(const CredentialEntry& entry) {
    auto found = find_one(entry, true);
    if (!found) return std::move(found).error();
    SecretItem* item = found->item();
    if (!item) return std::optional<std::string>();
    // Null when the search did not load the secret, so the fallback loads it explicitly and reads
    // it again.
    ValuePtr value(secret_item_get_secret(item));
    if (!value) {
        GError* error = nullptr;
        if (!secret_item_load_secret_sync(item, nullptr, &error)) return store_error(error);
        value.reset(secret_item_get_secret(item));
        if (!value) return Error(fmt::format(kStorageFailure, "the item's secret could not be read"));
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // A null byte pointer becomes an empty secret rather than a crash.
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    // Bytes that are not UTF-8 become an error, so a non-text secret is never returned.
    if (!is_valid_utf8(secret)) return Error(kSecretNotUtf8);
    return std::optional<std::string>(std::move(secret));
}

Status credential_delete(const CredentialEntry& entry) {
    auto found = find_one(entry, false);
    if (!found) return std::move(found).error();
    // With no matching item there is nothing to remove, so the call succeeds.
    if (!found->item()) return {};
    GError* error = nullptr;
    if (!secret_item_delete_sync(found->item(), nullptr, &error)) return store_error(error);
    return {};
}

}  // namespace lumevra
