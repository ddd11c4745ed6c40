#pragma once

#include "platform/files.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv::service {

// A file of the served folder, open for reading, and its path in the folder ('/' between parts).
struct PublishedFile {
    platform::File file;
    std::uint64_t size = 0;
    std::string relative;
};

// The files of one served folder (canonical) that may be published: the one a GET's decoded path
// names, if it lies inside the folder (symbolic links leading out are refused) and is meant to be
// published. Never: hidden files (a release's scratch folder, editors' backups, .git), private
// keys by name or by content, the patcher's signing key file (auth_signing_key.txt), and any JSON
// file holding a "signing_key" or "keys" member anywhere in it (a service config, whatever it is
// called). Refusing one is said on stderr. The verdict on a file's content is kept for as long
// as its stamp stays the same, so a large patch file is read through once, not at every range.
class PublishedFolder {
public:
    explicit PublishedFolder(std::filesystem::path root) : m_root(std::move(root)) {}

    std::optional<PublishedFile> open(std::string_view request_path);

private:
    bool holds_a_secret(const std::string& key, platform::File& file,
                        const platform::FileStamp& stamp);

    const std::filesystem::path m_root;
    std::mutex m_verdicts_mutex;
    std::unordered_map<std::string, std::pair<platform::FileStamp, bool>> m_verdicts;
};

// Reads a JSON text piece by piece and tells whether an object in it, at any depth, has a member
// named "signing_key" or "keys" (escapes in the name decoded). It does not check that the text
// is JSON: anything that reads as such a member counts.
class SecretMemberScanner {
public:
    void feed(std::string_view piece);
    bool found() const { return m_found; }

private:
    void end_string();

    enum class State { Outside, InString, Escape, Unicode, AfterString };
    State m_state = State::Outside;
    std::string m_name; // the string being read, while it may still be one of the names
    bool m_name_too_long = false;
    int m_unicode_digits = 0;
    unsigned m_unicode_value = 0;
    bool m_found = false;
};

// Whether a published file's name carries its content's hash, as `release` publishes patches
// ("<stem>.<16 hex digits>[.<extension>]") and blobs ("blobs/<64 hex digits>").
bool carries_content_hash(std::string_view relative_path);

// The Cache-Control of a published file, by its path in the folder: a name that carries its
// content's hash never changes and may be cached for a year; anything else, the manifest and its
// signature first, is checked with us on every use.
std::string_view cache_control_for(std::string_view relative_path);

} // namespace qv::service
