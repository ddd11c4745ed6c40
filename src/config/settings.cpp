#include "config/settings.hpp"

#include "config/build_settings.hpp"
#include "platform/process.hpp"

#include <algorithm>

namespace qv::config {

namespace {

std::string setting(const char* variable, const char* built_in) {
    return platform::environment_variable(variable).value_or(built_in);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

std::vector<std::string> public_key_list(std::string_view list) {
    std::vector<std::string> keys;
    while (!list.empty()) {
        std::size_t comma = std::min(list.find(','), list.size());
        std::string_view key = list.substr(0, comma);
        while (!key.empty() && is_blank(key.front()))
            key.remove_prefix(1);
        while (!key.empty() && is_blank(key.back()))
            key.remove_suffix(1);
        if (!key.empty())
            keys.emplace_back(key);
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return keys;
}

std::string manifest_url() {
    return setting("QUORVANE_MANIFEST_URL", built_in::k_manifest_url);
}

std::string auth_base_url() {
    return setting("QUORVANE_AUTH_BASE_URL", built_in::k_auth_base_url);
}

std::string website_url() {
    return setting("QUORVANE_WEBSITE_URL", built_in::k_website_url);
}

std::vector<std::string> effective_public_keys(const std::optional<std::string>& environment,
                                               std::string_view built_in) {
    std::vector<std::string> keys = public_key_list(environment.value_or(""));
    return keys.empty() ? public_key_list(built_in) : keys;
}

std::vector<std::string> manifest_public_keys() {
    return effective_public_keys(platform::environment_variable("QUORVANE_MANIFEST_PUBLIC_KEYS"),
                                 built_in::k_manifest_public_keys);
}

std::size_t effective_signatures_required(const std::optional<std::string>& environment,
                                          std::size_t built_in) {
    const std::string text =
        environment.value_or(""); // a copy: a view of the temporary would dangle
    std::size_t count = 0;
    if (text.empty() || text.size() > 4 ||
        !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return built_in;
    for (char c : text)
        count = count * 10 + static_cast<std::size_t>(c - '0');
    return count == 0 ? built_in : count;
}

std::size_t manifest_signatures_required() {
    return effective_signatures_required(
        platform::environment_variable("QUORVANE_MANIFEST_SIGNATURES_REQUIRED"),
        built_in::k_manifest_signatures_required);
}

std::string data_ini_name() {
    return built_in::k_data_ini;
}

bool hash_cache_enabled() {
    return built_in::k_hash_cache;
}

std::string auth_signing_key() {
    return setting("QUORVANE_AUTH_SIGNING_KEY", built_in::k_auth_signing_key);
}

} // namespace qv::config
