#include "config/settings.hpp"

#include "config/build_settings.hpp"
#include "platform/process.hpp"

namespace qv::config {

namespace {
std::string setting(const char* variable, const char* built_in) {
    return platform::environment_variable(variable).value_or(built_in);
}
} // namespace

std::string manifest_url() {
    return setting("QUORVANE_MANIFEST_URL", built_in::k_manifest_url);
}

std::string auth_base_url() {
    return setting("QUORVANE_AUTH_BASE_URL", built_in::k_auth_base_url);
}

std::string website_url() {
    return setting("QUORVANE_WEBSITE_URL", built_in::k_website_url);
}

std::string manifest_public_keys() {
    return setting("QUORVANE_MANIFEST_PUBLIC_KEYS", built_in::k_manifest_public_keys);
}

std::string auth_signing_key() {
    return setting("QUORVANE_AUTH_SIGNING_KEY", built_in::k_auth_signing_key);
}

} // namespace qv::config
