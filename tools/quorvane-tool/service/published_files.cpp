/*
 * Decides which request paths may be answered with a file and how long the answer may be cached.
 * published_file() turns the path into a canonical one, checks that it is a regular file under the
 * root, and then applies the name and content checks. cache_control_for() looks at the file name
 * alone.
 */
#include "published_files.hpp"

#include "base/hex.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace qv::tool {

namespace {

// Tests each component, so ".git/config" is private because of its folder.
bool is_private_by_name(const std::filesystem::path& relative) {
    for (const std::filesystem::path& part : relative) {
        if (path_text(part).starts_with('.'))
            return true;
    }
    std::string extension = ascii_lower(path_text(relative.extension()));
    return extension == ".pem" || extension == ".key" || extension == ".p12" || extension == ".pfx";
}

// A private key or a service config, by what it starts with, whatever it is called.
bool holds_a_secret(const std::filesystem::path& path) {
    auto file = platform::File::open_read(path);
    std::array<std::byte, 4096> head{};
    auto got = file ? file->read_at(0, head) : Result<std::size_t>(0);
    std::string_view text(reinterpret_cast<const char*>(head.data()), got ? *got : 0);
    return text.find("PRIVATE KEY-----") != std::string_view::npos ||
           text.find("\"signing_key\"") != std::string_view::npos;
}

bool is_lower_hex(std::string_view text) {
    return std::ranges::all_of(
        text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

std::string_view cache_control_for(std::string_view file_name) {
    constexpr std::size_t k_hash_digits = 16;
    std::size_t last_dot = file_name.rfind('.');
    // Tries the whole name, then the name without its last extension. "patch.0123456789abcdef.bin"
    // passes on the second try: 22 characters are left, the one at 22 - 16 - 1 = 5 is the dot, and
    // 16 hex digits follow.
    for (std::string_view rest :
         {file_name, last_dot == std::string_view::npos ? std::string_view{}
                                                        : file_name.substr(0, last_dot)}) {
        if (rest.size() > k_hash_digits + 1 && rest[rest.size() - k_hash_digits - 1] == '.' &&
            is_lower_hex(rest.substr(rest.size() - k_hash_digits)))
            return "public, max-age=31536000, immutable";
    }
    return "no-cache";
}

std::optional<std::filesystem::path> published_file(const std::filesystem::path& root,
                                                    std::string_view request_path) {
    auto relative = relative_path_inside(request_path);
    if (!relative)
        return std::nullopt;
    std::error_code code;
    std::filesystem::path real = std::filesystem::canonical(root / *relative, code);
    if (code || !std::filesystem::is_regular_file(real, code))
        return std::nullopt;
    // Compares whole components, not characters: with root /srv/pub, the file /srv/public/a stops
    // at "public" and is refused.
    auto [root_end, real_end] = std::ranges::mismatch(root, real);
    if (root_end != root.end())
        return std::nullopt;
    // Both names count, since a link with a harmless name may lead to a hidden file inside the
    // root.
    if (is_private_by_name(*relative) || is_private_by_name(real.lexically_relative(root)) ||
        holds_a_secret(real)) {
        std::fprintf(stderr, "Refused to serve %s: a hidden file, a private key or a config\n",
                     escape_control_characters(request_path).c_str());
        return std::nullopt;
    }
    return real;
}

} // namespace qv::tool
