/*
 * Keeps tokens in the desktop's secret service through libsecret's blocking calls. The methods
 * share one schema and pass the caller's key as the lookup attribute, so a lookup or removal finds
 * what was stored under that key. A failure arrives as a GError, which reportError() logs and
 * frees; the caller learns of it only as false or an empty optional.
 */
#include "platform/LinuxTokenStore.h"

#include <spdlog/spdlog.h>

namespace qel::platform {

// Without flags the schema name takes part in matching, so a changed name would no longer find
// items stored earlier. The null name ends the attribute list.
const SecretSchema LinuxTokenStore::kSchema = {"com.qel.launcher.tokens",
                                               SECRET_SCHEMA_NONE,
                                               {
                                                   {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                                   {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                               },
                                               0,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr};

namespace {

// Logs and frees a libsecret error; answers whether there was one.
bool reportError(GError* error, const char* operation) {
    if (!error) {
        return false;
    }
    spdlog::error("libsecret {} failed: {}", operation, error->message);
    g_error_free(error);
    return true;
}

} // namespace

bool LinuxTokenStore::store(const std::string& key, const std::string& value) {
    const std::string label = "DidOraruruz: " + key;
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.c_str(), nullptr, &error, "key", key.c_str(), nullptr);
    if (reportError(error, "store")) {
        return false;
    }
    return stored == TRUE;
}

std::optional<std::string> LinuxTokenStore::retrieve(const std::string& key) {
    GError* error = nullptr;
    gchar* password =
        secret_password_lookup_sync(&kSchema, nullptr, &error, "key", key.c_str(), nullptr);
    if (reportError(error, "retrieve")) {
        secret_password_free(password);
        return std::nullopt;
    }
    // Null without an error means that no item matched.
    if (!password) {
        return std::nullopt;
    }
    // The value is copied first, because the libsecret buffer is gone after the free.
    std::string value(password);
    secret_password_free(password);
    return value;
}

bool LinuxTokenStore::remove(const std::string& key) {
    GError* error = nullptr;
    secret_password_clear_sync(&kSchema, nullptr, &error, "key", key.c_str(), nullptr);
    // The call's own result is not used, so removing a key that has no item also counts as
    // success.
    return !reportError(error, "remove");
}

} // namespace qel::platform
