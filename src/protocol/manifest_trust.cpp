/*
 * Decides whether a manifest's exact bytes were signed by enough distinct configured keys and
 * whether its own "expires" time has passed. Signature text goes through signature_lines into
 * read_signatures, count_signing_keys tries the decoded bytes against the keys, and
 * check_manifest_signature turns the count into acceptance or an error. The expiry path is
 * separate: manifest_expiry finds the member, parse_utc_time converts it, and check_expiry and
 * expiry_notice compare it with the `now` their caller passes. Nothing is kept between calls, and
 * check_expiry does not look at signatures, so a caller who needs both must make both checks.
 */
#include "protocol/manifest_trust.hpp"

#include "base/base64.hpp"
#include "base/json.hpp"
#include "net/crypto.hpp"
#include "protocol/manifest.hpp"

#include <algorithm>
#include <cstdio>
#include <span>

namespace qv::protocol {

Result<std::chrono::sys_seconds> parse_utc_time(std::string_view text) {
    // Indexes `text` without a bounds check, so it may run only after `separators` has proved the
    // length. Anything but 0-9, a sign or blank included, gives nullopt.
    auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    constexpr std::string_view shape = "YYYY-MM-DDTHH:MM:SSZ";
    // The size is compared first: && stops there on a shorter text, so the fixed positions are
    // never read past its end.
    bool separators = text.size() == shape.size() && text[4] == '-' && text[7] == '-' &&
                      text[10] == 'T' && text[13] == ':' && text[16] == ':' && text[19] == 'Z';
    auto year = separators ? digits(0, 4) : std::nullopt;
    auto month = separators ? digits(5, 2) : std::nullopt;
    auto day = separators ? digits(8, 2) : std::nullopt;
    auto hour = separators ? digits(11, 2) : std::nullopt;
    auto minute = separators ? digits(14, 2) : std::nullopt;
    auto second = separators ? digits(17, 2) : std::nullopt;
    if (!year || !month || !day || !hour || !minute || !second)
        return fail("{} is not a UTC time of the form {}", text, shape);
    std::chrono::year_month_day date{std::chrono::year(*year),
                                     std::chrono::month(static_cast<unsigned>(*month)),
                                     std::chrono::day(static_cast<unsigned>(*day))};
    // ok() knows the length of each month, so 2023-02-29 is refused and 2024-02-29 passes. A
    // second of 60 is refused too, since sys_seconds counts no leap seconds.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59)
        return fail("{} is not a valid UTC time", text);
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second);
}

std::string format_utc_time(std::chrono::sys_seconds time) {
    // floor, not a cast that rounds towards zero, keeps the clock part from going negative before
    // 1970: -1 s becomes 1969-12-31 and 23:59:59.
    auto day = std::chrono::floor<std::chrono::days>(time);
    std::chrono::year_month_day date(day);
    std::chrono::hh_mm_ss clock(time - day);
    char text[32];
    std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                  int(clock.minutes().count()), int(clock.seconds().count()));
    return text;
}

Result<std::optional<Expiry>> manifest_expiry(std::string_view text) {
    static constexpr std::string_view fields[] = {"expires"};
    QV_TRY_ASSIGN(json::Document document, json::parse(text));
    QV_TRY_ASSIGN(auto reader,
                  json::RecordReader::open(document, document.root(), "Manifest", fields));
    QV_TRY_ASSIGN(const json::Value* expires, reader.optional("expires"));
    // No "expires" is a success holding an empty optional; a member that is present but unreadable
    // is an error. Callers must test the two levels separately.
    if (expires == nullptr)
        return std::nullopt;
    QV_TRY_ASSIGN(std::string when, json::to_string(*expires));
    QV_TRY_ASSIGN(auto time, parse_utc_time(when));
    return Expiry{time, std::move(when)};
}

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

// The views point into `text`, so its storage must outlive the returned vector.
std::vector<std::string_view> signature_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // A last line without a line feed gives npos, which min turns into the rest of the text.
        // For "a\n\nb" the ends are 1, 0 and 1: "a" is kept, the empty line dropped, then "b"
        // kept.
        std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = trimmed(text.substr(0, end));
        // Skips the line feed as well; min keeps the count within the text when the last line has
        // none.
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// No line is checked here: one that holds a line feed would be read back as two. An empty span
// gives an empty text, which read_signatures refuses.
std::string encode_signature_lines(std::span<const std::string> lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

namespace {

// The file's signatures, decoded, one per non-blank line.
Result<std::vector<std::vector<std::uint8_t>>> read_signatures(std::string_view text) {
    std::vector<std::vector<std::uint8_t>> signatures;
    for (std::string_view line : signature_lines(text)) {
        auto signature = base64_decode(line);
        // One undecodable line fails the whole file, even when another line holds a signature that
        // would verify.
        if (!signature)
            return fail("the signature is not base64 text");
        signatures.push_back(std::move(*signature));
    }
    if (signatures.empty())
        return fail("the signature file is empty");
    return signatures;
}

} // namespace

Result<std::size_t> count_signing_keys(std::string_view manifest, std::string_view signature_text,
                                       const std::vector<std::string>& public_keys) {
    QV_TRY_ASSIGN(auto signatures, read_signatures(signature_text));
    std::vector<std::vector<std::uint8_t>> keys;
    for (std::size_t i = 0; i < public_keys.size(); ++i) {
        auto key = base64_decode(public_keys[i]);
        if (!key)
            return fail("public key {} of the build is not base64 text", i + 1);
        // A key listed twice counts once, however many of its signatures the file holds.
        if (std::ranges::find(keys, *key) == keys.end())
            keys.push_back(std::move(*key));
    }
    auto message =
        std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size());
    // Counts keys, not signatures: with keys A and B and three signatures, two by A and one by an
    // unlisted key, the result is 1. A failed verification, whatever its cause, is just no match
    // for that pair.
    return static_cast<std::size_t>(std::ranges::count_if(keys, [&](const auto& key) {
        return std::ranges::any_of(signatures, [&](const std::vector<std::uint8_t>& signature) {
            return net::verify_ecdsa_p256(key, message, signature).has_value();
        });
    }));
}

Result<> check_manifest_signature(std::string_view manifest, std::string_view signature_text,
                                  const std::vector<std::string>& public_keys,
                                  std::size_t required) {
    QV_TRY_ASSIGN(std::size_t signers, count_signing_keys(manifest, signature_text, public_keys));
    // The second condition matters when `required` is 0: a manifest that no configured key signed
    // is still refused. An empty key list ends the same way, as its count is 0.
    if (signers >= required && signers > 0)
        return {};
    if (signers == 0) {
        // A signature cannot tell which key made it, nor over which bytes: the likely causes are
        // named, the pair is what is known to be wrong.
        std::size_t count = signature_lines(signature_text).size();
        // `count` is at least 1 here, because read_signatures has already failed on a file without
        // signatures. public_keys.size() includes keys listed twice, while `signers` counts
        // distinct ones.
        return fail("the manifest and its signature do not match (none of the {} signature(s) "
                    "was made over this manifest by any of the {} configured key(s): the manifest "
                    "was changed after signing, or signed with another key){}",
                    count, public_keys.size(),
                    required > 1 ? fmt::format("; valid signatures found: 0, needed: {}", required)
                                 : "");
    }
    return fail("the manifest is signed by too few of the configured keys: valid signatures "
                "found: {}, needed: {} (of {} configured key(s)); each of the others signs it with "
                "quorvane-tool manifest sign",
                signers, required, public_keys.size());
}

std::optional<std::string> expiry_notice(const Expiry& expiry,
                                         std::chrono::system_clock::time_point now) {
    // `now` is cut to whole seconds, so during the expiry second itself `left` is 0 and the notice
    // still says "expires", in step with check_expiry.
    auto left = expiry.time - std::chrono::floor<std::chrono::seconds>(now);
    if (left < std::chrono::seconds(0))
        return fmt::format("expired at {}", expiry.text);
    // Exactly k_expiry_warning_time left already warns, as only a longer time is passed over.
    if (left > k_expiry_warning_time)
        return std::nullopt;
    // Rounded down: 5399 s left reads "1 h 29 min". Hours are not split into days, so they can
    // reach 72.
    auto hours = std::chrono::floor<std::chrono::hours>(left);
    auto minutes = std::chrono::floor<std::chrono::minutes>(left - hours);
    return fmt::format("expires at {}, in {} h {} min", expiry.text, hours.count(),
                       minutes.count());
}

Result<> check_expiry(std::string_view body, std::chrono::system_clock::time_point now) {
    auto expires = manifest_expiry(body);
    // An "expires" that cannot be read refuses the manifest rather than passing as one without
    // expiry.
    if (!expires)
        return fail("Invalid manifest format: expires: {}", expires.error());
    // Compared in seconds: a far expiry (up to year 9999) in the clock's nanoseconds would
    // overflow.
    if (*expires && std::chrono::floor<std::chrono::seconds>(now) > (*expires)->time)
        return fail("Manifest expired at {}", (*expires)->text);
    // Reached without an "expires" too, and up to the end of the expiry second: 12:00:00.9 floors
    // to 12:00:00, which is not past an expiry of 12:00:00.
    return {};
}

} // namespace qv::protocol
