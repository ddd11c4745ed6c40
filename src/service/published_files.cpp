/*
 * Turns a request path into an open file of the served folder, or into nothing when the file may
 * not be published, and derives caching from a file's name. PublishedFolder::open resolves the
 * path, checks that it lies under the root, opens it and only then judges it by name and by
 * content. The content check looks for marks in the first bytes and, for what looks like JSON,
 * streams the whole file through SecretMemberScanner. Verdicts live in one map shared by
 * concurrent calls under a mutex, each valid for one stamp of the file.
 */
#include "service/published_files.hpp"

#include "base/hex.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace qv::service {

namespace {

// Must not exceed k_scan_chunk, since the head is read into the front of the same buffer.
constexpr std::size_t k_head_size = 4096;
constexpr std::size_t k_scan_chunk = 64 * 1024;
constexpr std::size_t k_max_verdicts = 4096;
constexpr std::array<std::string_view, 2> k_secret_members = {"signing_key", "keys"};
// The length of "signing_key". A longer name added to k_secret_members needs this raised with it,
// or the scanner would mark that name as too long and never match it.
constexpr std::size_t k_longest_secret_member = 11;

// Looks at every part of the path, not just the last, so "a/.git/config" is private because of its
// middle part.
bool is_private_by_name(const std::filesystem::path& relative) {
    for (const std::filesystem::path& part : relative) {
        if (path_text(part).starts_with('.'))
            return true;
    }
    if (ascii_lower(path_text(relative.filename())) == "auth_signing_key.txt")
        return true;
    std::string extension = ascii_lower(path_text(relative.extension()));
    return extension == ".pem" || extension == ".key" || extension == ".p12" || extension == ".pfx";
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// JSON by its name or by what it starts with (a config saved as serve.json.bak is one too).
bool looks_like_json(const std::filesystem::path& path, std::string_view head) {
    if (ascii_lower(path_text(path.extension())) == ".json")
        return true;
    // A UTF-8 byte order mark would otherwise be taken for the first character and hide the '{' or
    // '[' behind it.
    if (head.starts_with("\xEF\xBB\xBF"))
        head.remove_prefix(3);
    auto first = std::ranges::find_if_not(head, is_blank);
    return first != head.end() && (*first == '{' || *first == '[');
}

bool is_lower_hex(std::string_view text) {
    return std::ranges::all_of(
        text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A private key or a service config, by what it holds, whatever it is called.
Result<bool> content_holds_a_secret(const std::filesystem::path& path, platform::File& file) {
    std::vector<std::byte> buffer(k_scan_chunk);
    QV_TRY_ASSIGN(std::size_t got, file.read_at(0, std::span(buffer).first(k_head_size)));
    std::string_view head(reinterpret_cast<const char*>(buffer.data()), got);
    // Finds only plain spellings within the head, and a quoted "signing_key" counts here even
    // without a colon after it. Escaped names and later members are left to the scanner.
    if (head.find("PRIVATE KEY-----") != std::string_view::npos ||
        head.find("\"signing_key\"") != std::string_view::npos)
        return true;
    if (!looks_like_json(path, head))
        return false;
    SecretMemberScanner scanner;
    // Starts again at 0, because the scanner has not seen the head yet. The offset moves by what
    // was really read, so a short read skips nothing.
    for (std::uint64_t offset = 0;;) {
        QV_TRY_ASSIGN(got, file.read_at(offset, buffer));
        if (got == 0)
            return false;
        scanner.feed({reinterpret_cast<const char*>(buffer.data()), got});
        if (scanner.found())
            return true;
        offset += got;
    }
}

} // namespace

// A string too long to be one of the names goes straight to Outside, where a following ':' means
// nothing.
void SecretMemberScanner::end_string() {
    m_state = m_name_too_long ? State::Outside : State::AfterString;
}

// The state outlives the call, so a name cut between two pieces is still found: "ke at the end of
// one and ys": at the start of the next leave m_name as keys when the colon arrives.
void SecretMemberScanner::feed(std::string_view piece) {
    auto add = [this](char c) {
        // Keeps at most 11 characters, so a huge string value costs no memory. The twelfth
        // character of "signing_keys" sets the flag instead of leaving a false match on
        // "signing_key".
        if (m_name.size() < k_longest_secret_member)
            m_name += c;
        else
            m_name_too_long = true;
    };
    for (std::size_t i = 0; i < piece.size() && !m_found; ++i) {
        char c = piece[i];
        switch (m_state) {
        case State::Outside:
            if (c == '"') {
                m_state = State::InString;
                m_name.clear();
                m_name_too_long = false;
            }
            break;
        case State::InString:
            if (c == '"')
                end_string();
            else if (c == '\\')
                m_state = State::Escape;
            else
                add(c);
            break;
        case State::Escape:
            m_state = State::InString;
            if (c == 'u') {
                m_state = State::Unicode;
                m_unicode_digits = 0;
                m_unicode_value = 0;
            } else {
                add(c == 'b'   ? '\b'
                    : c == 'f' ? '\f'
                    : c == 'n' ? '\n'
                    : c == 'r' ? '\r'
                    : c == 't' ? '\t'
                               : c);
            }
            break;
        case State::Unicode:
            if (int digit = hex_digit_value(c); digit >= 0) {
                m_unicode_value = m_unicode_value * 16 + static_cast<unsigned>(digit);
                if (++m_unicode_digits == 4) {
                    // Beyond ASCII it cannot be a letter of the names looked for.
                    add(m_unicode_value < 0x80 ? static_cast<char>(m_unicode_value) : '\x01');
                    m_state = State::InString;
                }
            } else { // a broken escape: what follows is read as the string's own
                add('\x01');
                m_state = State::InString;
                // Reads the same character again inside the string, so a quote here still closes
                // it. At the start of a piece the index wraps around and the loop's increment
                // brings it back to 0.
                --i;
            }
            break;
        case State::AfterString:
            if (is_blank(c))
                break;
            if (c == ':' && std::ranges::find(k_secret_members, m_name) != k_secret_members.end())
                m_found = true;
            m_state = State::Outside;
            if (c != ':')
                --i; // a value's end, a comma or the next string: read it as such
            break;
        }
    }
}

bool carries_content_hash(std::string_view relative_path) {
    constexpr std::size_t k_hash_digits = 16;
    constexpr std::size_t k_blob_digits = 64;
    std::size_t slash = relative_path.rfind('/');
    std::string_view file_name =
        slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    std::string_view folder =
        slash == std::string_view::npos ? std::string_view{} : relative_path.substr(0, slash);
    // A blob is named by its digits alone; with an extension the name would be longer than 64 and
    // fail here.
    if ((folder == "blobs" || folder.ends_with("/blobs")) && file_name.size() == k_blob_digits &&
        is_lower_hex(file_name))
        return true;
    std::size_t last_dot = file_name.rfind('.');
    // Tries the whole name, then the name without its last extension. For
    // "app.0123456789abcdef.zip" the second try is "app.0123456789abcdef": 20 characters, a dot at
    // index 3 and 16 lower-case hex digits after it. The size test also demands a stem before the
    // dot.
    for (std::string_view rest :
         {file_name, last_dot == std::string_view::npos ? std::string_view{}
                                                        : file_name.substr(0, last_dot)}) {
        if (rest.size() > k_hash_digits + 1 && rest[rest.size() - k_hash_digits - 1] == '.' &&
            is_lower_hex(rest.substr(rest.size() - k_hash_digits)))
            return true;
    }
    return false;
}

std::string_view cache_control_for(std::string_view relative_path) {
    return carries_content_hash(relative_path) ? "public, max-age=31536000, immutable" : "no-cache";
}

bool PublishedFolder::holds_a_secret(const std::string& key, platform::File& file,
                                     const platform::FileStamp& stamp) {
    {
        std::lock_guard lock(m_verdicts_mutex);
        auto known = m_verdicts.find(key);
        if (known != m_verdicts.end() && known->second.first == stamp)
            return known->second.second;
    }
    // Read without the lock, so a long scan does not hold up requests for other files. Two threads
    // may scan the same file at once; the later one just stores its verdict over the other's.
    auto verdict = content_holds_a_secret(key, file);
    if (!verdict) // unreadable: not served, and read again next time
        return true;
    std::lock_guard lock(m_verdicts_mutex);
    // Dropping every verdict costs only new reads, and keeps the map from growing without bound.
    if (m_verdicts.size() >= k_max_verdicts)
        m_verdicts.clear();
    m_verdicts.insert_or_assign(key, std::pair(stamp, *verdict));
    return *verdict;
}

std::optional<PublishedFile> PublishedFolder::open(std::string_view request_path) {
    auto relative = relative_path_inside(request_path);
    if (!relative)
        return std::nullopt;
    std::error_code code;
    // Resolves symbolic links and fails for a missing file, so the comparison below sees where the
    // file really lies.
    std::filesystem::path real = std::filesystem::canonical(m_root / *relative, code);
    if (code || !std::filesystem::is_regular_file(real, code))
        return std::nullopt;
    // Compares whole path parts, not characters: with the root "/srv/pub", the file
    // "/srv/public/x" differs at the second name, though its text starts the same.
    auto [root_end, real_end] = std::ranges::mismatch(m_root, real);
    if (root_end != m_root.end())
        return std::nullopt;
    std::filesystem::path inside = real.lexically_relative(m_root);
    auto file = platform::File::open_read(real);
    // Taken from the open file, which is also the one scanned and handed out, so stamp, size and
    // verdict do not come from another file put at the path meanwhile.
    auto stamp = file ? file->stamp() : Result<platform::FileStamp>(platform::FileStamp{});
    if (!file || !stamp)
        return std::nullopt;
    // Both names count: a link "notes.txt" to ".git/config" is refused by its target, a link ".x"
    // to a plain file by its own name. The content check comes last as it may read the whole file.
    if (is_private_by_name(*relative) || is_private_by_name(inside) ||
        holds_a_secret(path_text(real), *file, *stamp)) {
        std::fprintf(stderr, "Refused to serve %s: a hidden file, a private key or a config\n",
                     escape_control_characters(request_path).c_str());
        return std::nullopt;
    }
    return PublishedFile{std::move(*file), stamp->size, inside.generic_string()};
}

} // namespace qv::service
