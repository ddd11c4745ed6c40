/*
 * Reads the update manifest, edits it as JSON and writes it back, holding it to the patcher's own
 * decoder on the way in and on the way out. A caller loads the JSON, changes it in memory with the
 * functions for mirrors, news and ids, and then turns it into text, which is decoded again before
 * it may be written. The edits themselves never touch the manifest file, so a caller that gives up
 * halfway leaves it unchanged. News text is brought into one plain form before it is checked and
 * stored.
 */
#include "manifest_file.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"
#include "named_errors.hpp"
#include "platform/files.hpp"
#include "protocol/manifest.hpp"

#include <algorithm>
#include <limits>

namespace qv::tool {

// The decoded manifest is thrown away: decoding only proves that the text keeps the rules, and the
// JSON parsed from the same text is what callers edit. Later code such as next_patch_id relies on
// that proof when it reads members without testing them.
Result<Json> load_manifest(const std::string& manifest_path) {
    QV_TRY_ASSIGN(std::string text, about_file(platform::read_file(path_from_utf8(manifest_path)),
                                               "read", manifest_path));
    QV_TRY(protocol::decode_manifest(text)); // the patcher's own rules
    return Json::parse(text);
}

// Decodes the exact text that will be written, not the JSON it came from, so whatever a caller
// changed is judged as the patcher will read it.
Result<std::string> manifest_text(const Json& manifest) {
    std::string text = protocol::manifest_json_text(manifest);
    if (auto decoded = protocol::decode_manifest(text); !decoded)
        return fail("the manifest would be invalid: {}", decoded.error());
    return text;
}

// The text is made and checked before the file is opened, and the commit comes last, after the
// write has succeeded.
Result<> save_manifest(const std::string& manifest_path, const Json& manifest) {
    QV_TRY_ASSIGN(std::string text, manifest_text(manifest));
    QV_TRY_ASSIGN(auto file, platform::AtomicFile::create(path_from_utf8(manifest_path)));
    QV_TRY(file.write(text));
    return file.commit();
}

namespace {

Result<std::pair<std::string, std::string>> parse_mirror(const std::string& spec) {
    // Splits at the first "=http" and not at the first equals sign, so a prefix may contain one:
    // "PREFIX?d=1=https..." is cut after the "1". The alternative starts behind the sign and keeps
    // its "http".
    std::size_t equals = spec.find("=http");
    if (equals == std::string::npos)
        return fail("--mirror {}: write it as PREFIX=ALTERNATIVE, both URL prefixes "
                    "(https://files.example/patches/=https://mirror.example/patches/)",
                    spec);
    std::string prefix = spec.substr(0, equals);
    std::string alternative = spec.substr(equals + 1);
    bool https = starts_with_ignore_ascii_case(prefix, "https://");
    if (!https && !starts_with_ignore_ascii_case(prefix, "http://"))
        return fail("--mirror {}: the prefix {} is not an http(s) URL", spec, prefix);
    // An https prefix takes only https alternatives, while an http prefix takes either kind.
    // Schemes are compared without regard to case.
    if (https && !starts_with_ignore_ascii_case(alternative, "https://"))
        return fail("--mirror {}: {} is not an https URL; players ignore a plain-http mirror of an "
                    "https prefix",
                    spec, alternative);
    if (!https && !starts_with_ignore_ascii_case(alternative, "http://") &&
        !starts_with_ignore_ascii_case(alternative, "https://"))
        return fail("--mirror {}: {} is not an http(s) URL", spec, alternative);
    if (alternative == prefix)
        return fail("--mirror {}: the alternative is the prefix itself", spec);
    return std::pair{prefix, alternative};
}

} // namespace

// Specs are applied in order. If the third is malformed, the first two are already in the caller's
// JSON, so on failure it must be dropped and not saved.
Result<std::size_t> add_mirrors(Json& manifest, const std::vector<std::string>& specs) {
    std::size_t added = 0;
    for (const std::string& spec : specs) {
        QV_TRY_ASSIGN(auto mirror, parse_mirror(spec));
        Json& mirrors = manifest["mirrors"];
        if (!mirrors.is_object())
            mirrors = Json::object();
        Json& list = mirrors[mirror.first];
        if (!list.is_array())
            list = Json::array();
        // A known alternative is skipped and not counted: two specs of which one is already listed
        // return 1.
        if (std::ranges::find(list, Json(mirror.second)) == list.end()) {
            list.push_back(mirror.second);
            ++added;
        }
    }
    return added;
}

namespace {

// Room for the longest news in four-byte characters with a carriage return ending each line.
constexpr std::uint64_t k_max_news_file_size = protocol::k_max_news_characters * 5;

// The text as the manifest carries it: lines ended by line feeds, none blank at the end.
std::string plain_lines(std::string_view text) {
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (text.starts_with(byte_order_mark))
        text.remove_prefix(byte_order_mark.size());
    std::string lines;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Only a carriage return right before a line feed is dropped; a lone one stays in for
        // check_news to judge. "a\r\nb\r\n\n" becomes "a\nb\n\n" here and "a\nb" after the loop
        // below.
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
            continue;
        lines += text[at];
    }
    while (lines.ends_with('\n'))
        lines.pop_back();
    return lines;
}

} // namespace

Result<std::string> read_news_file(const std::string& news_path) {
    QV_TRY_ASSIGN(std::string text,
                  about_file(platform::read_file(path_from_utf8(news_path), k_max_news_file_size),
                             "read the news in", news_path));
    std::string news = plain_lines(text);
    // Checked after the clean-up, so a byte order mark, carriage returns and line feeds at the end
    // do not count against the limit.
    if (auto checked = protocol::check_news(news); !checked)
        return fail("{} cannot be the launcher's news: {}", news_path, checked.error().message());
    return news;
}

void set_news(Json& manifest, const std::string& news) {
    if (news.empty())
        manifest.erase("news");
    else
        manifest["news"] = news;
}

// One above the highest id, wherever that entry stands; gaps are not filled. An empty list gives
// 1. The highest possible id is refused, since adding one would wrap around to 0.
Result<std::uint32_t> next_patch_id(const Json& manifest) {
    std::uint32_t highest = 0;
    for (const Json& entry : manifest["patches"])
        highest = std::max(highest, entry["id"].get<std::uint32_t>());
    if (highest == std::numeric_limits<std::uint32_t>::max())
        return fail("the manifest's highest patch id is {}: no id is left above it", highest);
    return highest + 1;
}

// The suffix follows the whole name, extension included: "manifest.json" gives
// "manifest.json.sig".
std::string signature_path(const std::string& manifest_path) {
    return manifest_path + ".sig";
}

} // namespace qv::tool
