/*
 * Turns the manifest's JSON text into a Manifest, and fetches that text over HTTP. fetch_manifest
 * drives the rest: it gathers the body in memory, has the signature checked over those bytes when
 * public keys are configured, decodes them, and then has the expiry read from the same bytes.
 * Decoding goes from the manifest record down to its entries and their fields, and the first error
 * at any depth is returned in place of a partial result. Nothing is kept between calls; even the
 * time the expiry is compared with comes in as an argument.
 */
#include "update/manifest.hpp"

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "net/crypto.hpp"

namespace qv::update {

namespace {

using json::Value;

// The keys handed to RecordReader::open for each record. The names read from a reader further down
// stand in the list it was opened with, so a new field belongs both here and in its decoder.
constexpr std::string_view k_manifest_fields[] = {"version", "patches", "news", "file_hashes"};
constexpr std::string_view k_file_fields[] = {"type", "id",   "path",     "url",
                                              "hash", "size", "signature"};
constexpr std::string_view k_grf_fields[] = {"type",       "id",         "target_grf", "patch_url",
                                             "patch_hash", "patch_size", "signature"};
constexpr std::string_view k_delete_fields[] = {"type", "id", "path"};

// Uses relative_path_inside for its verdict and drops the path it returns, since the manifest
// keeps the text as written. game_path converts it again when the path is joined to the directory.
Result<> check_inside(std::string_view path) {
    auto inside = relative_path_inside(path);
    if (!inside)
        return fail("path {} leads outside the game directory ({})", path, inside.error());
    return {};
}

Result<std::string> string_field(const json::RecordReader& reader, std::string_view field) {
    QV_TRY_ASSIGN(const Value* value, reader.required(field));
    return json::to_string(*value);
}

// The target of each kind of patch is read through here, so an entry that leaves the game
// directory fails during decoding, before a PatchEntry can hold its path.
Result<std::string> path_field(const json::RecordReader& reader, std::string_view field) {
    QV_TRY_ASSIGN(std::string path, string_field(reader, field));
    QV_TRY(check_inside(path));
    return path;
}

Result<std::uint32_t> id_field(const json::RecordReader& reader) {
    QV_TRY_ASSIGN(const Value* value, reader.required("id"));
    return json::to_u32(*value);
}

// Sizes take 64 bits where ids take 32: a 32-bit count ends at 4294967295 bytes, just under 4 GiB.
Result<std::uint64_t> size_field(const json::RecordReader& reader, std::string_view field) {
    QV_TRY_ASSIGN(const Value* value, reader.required(field));
    return json::to_u64(*value);
}

// Absent or null: none.
Result<std::optional<std::string>> optional_string(const json::RecordReader& reader,
                                                   std::string_view field) {
    QV_TRY_ASSIGN(const Value* value, reader.optional(field));
    if (value == nullptr || value->is_null())
        return std::nullopt;
    QV_TRY_ASSIGN(std::string text, json::to_string(*value));
    return text;
}

// Opens one entry with the key list of the variant it is read as. decode_entry calls it to learn
// the type and, for file and grf entries, again on the same value with their own list.
Result<json::RecordReader> entry_reader(const json::Document& document, const Value& value,
                                        std::span<const std::string_view> fields) {
    if (!value.is_object()) // the tag lives inside an object
        return fail("invalid type: {}, expected internally tagged enum PatchEntry",
                    json::describe(value));
    return json::RecordReader::open(document, value, "PatchEntry", fields);
}

// Works in two passes, because the type must be known before the variant's keys are. The first
// field that is missing or has the wrong form ends the entry, and decode_manifest then gives up
// the whole manifest.
Result<PatchEntry> decode_entry(const json::Document& document, const Value& value) {
    // The delete keys serve for the first pass: they include the type, and they are all a delete
    // entry needs, so that branch goes on with this reader. Keys such as url are not in the list,
    // hence the second reader in the other two branches.
    QV_TRY_ASSIGN(auto tagged, entry_reader(document, value, k_delete_fields));
    QV_TRY_ASSIGN(std::string type, string_field(tagged, "type"));
    if (type == "file") {
        QV_TRY_ASSIGN(auto reader, entry_reader(document, value, k_file_fields));
        FilePatch patch;
        QV_TRY_ASSIGN(patch.id, id_field(reader));
        // The path is a place on disk and is checked as one; url and hash are taken as text, with
        // no check of their form here.
        QV_TRY_ASSIGN(patch.path, path_field(reader, "path"));
        QV_TRY_ASSIGN(patch.url, string_field(reader, "url"));
        QV_TRY_ASSIGN(patch.hash, string_field(reader, "hash"));
        QV_TRY_ASSIGN(patch.size, size_field(reader, "size"));
        QV_TRY_ASSIGN(patch.signature, optional_string(reader, "signature"));
        return PatchEntry{patch};
    }
    if (type == "grf") {
        QV_TRY_ASSIGN(auto reader, entry_reader(document, value, k_grf_fields));
        GrfPatch patch;
        QV_TRY_ASSIGN(patch.id, id_field(reader));
        QV_TRY_ASSIGN(patch.target_grf, path_field(reader, "target_grf"));
        QV_TRY_ASSIGN(patch.patch_url, string_field(reader, "patch_url"));
        QV_TRY_ASSIGN(patch.patch_hash, string_field(reader, "patch_hash"));
        QV_TRY_ASSIGN(patch.patch_size, size_field(reader, "patch_size"));
        QV_TRY_ASSIGN(patch.signature, optional_string(reader, "signature"));
        return PatchEntry{patch};
    }
    if (type == "delete") {
        DeleteFile patch;
        QV_TRY_ASSIGN(patch.id, id_field(tagged));
        QV_TRY_ASSIGN(patch.path, path_field(tagged, "path"));
        return PatchEntry{patch};
    }
    // The type is matched exactly, so "File" with a capital ends here too. An unknown kind fails
    // the manifest instead of being skipped, which would leave a silent gap in the list of
    // patches.
    return fail("unknown variant `{}`, expected one of `file`, `grf`, `delete`", type);
}

// The keys are paths and get the same check as a patch's path. The hashes are not checked for
// length or alphabet, and an empty list is kept as a path with no accepted hash.
Result<std::map<std::string, std::vector<std::string>>> decode_file_hashes(const Value& value) {
    if (!value.is_object())
        return fail("invalid type: {}, expected a map", json::describe(value));
    std::map<std::string, std::vector<std::string>> hashes;
    for (const auto& [path, list] : value.items()) {
        QV_TRY(check_inside(path));
        if (!list.is_array())
            return fail("invalid type: {}, expected a sequence", json::describe(list));
        std::vector<std::string> accepted;
        for (const Value& hash : list) {
            QV_TRY_ASSIGN(std::string text, json::to_string(hash));
            accepted.push_back(std::move(text));
        }
        // emplace leaves an existing entry alone, so if a path came twice, its first list would
        // stand.
        hashes.emplace(path, std::move(accepted));
    }
    return hashes;
}

// The message for a request that brought no response head; fetch_manifest sorts out body and
// handler failures before it calls this. The connect and timeout texts leave out the underlying
// error, which has been logged by then.
std::string transport_failure_text(const net::HttpError& error) {
    switch (error.kind) {
    case net::HttpError::Kind::Connect:
        return "Failed to connect to server. Please check your internet connection and firewall "
               "settings.";
    case net::HttpError::Kind::Timeout:
        return "Connection timeout. The server might be down or your internet connection is slow.";
    case net::HttpError::Kind::Send:
        return fmt::format("Failed to send request: {}", error.error);
    default:
        return fmt::format("Network error: {}", error.error);
    }
}

} // namespace

// Fields are read in the order version, patches, news, file_hashes, so of several errors the
// earliest in that order is reported. Patches are neither sorted nor compared by id here.
Result<Manifest> decode_manifest(std::string_view text) {
    QV_TRY_ASSIGN(json::Document document, json::parse(text));
    QV_TRY_ASSIGN(auto reader, json::RecordReader::open(document, document.root(), "Manifest",
                                                        k_manifest_fields));
    Manifest manifest;
    QV_TRY_ASSIGN(manifest.version, string_field(reader, "version"));
    QV_TRY_ASSIGN(const Value* patches, reader.required("patches"));
    if (!patches->is_array())
        return fail("invalid type: {}, expected a sequence", json::describe(*patches));
    for (const Value& item : *patches) {
        QV_TRY_ASSIGN(PatchEntry entry, decode_entry(document, item));
        manifest.patches.push_back(std::move(entry));
    }
    QV_TRY_ASSIGN(manifest.news, optional_string(reader, "news"));
    QV_TRY_ASSIGN(const Value* hashes, reader.optional("file_hashes"));
    // A missing key leaves the map empty. Unlike news, a JSON null gets no special treatment:
    // decode_file_hashes refuses what is not an object.
    if (hashes != nullptr) {
        QV_TRY_ASSIGN(manifest.file_hashes, decode_file_hashes(*hashes));
    }
    return manifest;
}

Result<std::filesystem::path> game_path(const std::filesystem::path& game_dir,
                                        std::string_view path) {
    QV_TRY_ASSIGN(std::filesystem::path relative, relative_path_inside(path));
    // The join takes the checked relative path and not the raw text, because operator/ drops
    // game_dir altogether when its right side is an absolute path.
    return game_dir / relative;
}

// Accepts one fixed form, such as 2031-04-09T18:30:00Z, with no offset, fraction or blanks. The
// form is checked before the ranges, and each has its own message.
Result<std::chrono::sys_seconds> parse_utc_time(std::string_view text) {
    // Builds the number digit by digit: "09" gives 0 * 10 + 0 = 0, then 0 * 10 + 9 = 9. It does
    // not check the length of the text, so the caller must have done so. Four digits at most
    // cannot overflow an int.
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
    // The length is tested first, so a shorter text stops there and index 19 is read only when all
    // 20 characters exist. When this is false, the digits calls below are skipped as well.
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
    // ok() knows month lengths and leap years: 2032-02-29 passes, 2031-02-29 does not. It must
    // come before the sys_days conversion, which is meaningful only for a valid date. A second of
    // 60 is refused, so a leap second cannot be written.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59)
        return fail("{} is not a valid UTC time", text);
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second);
}

// Reads the text apart from decode_manifest, with "expires" as the one known key. A missing key
// gives an empty optional, which check_expiry takes as no expiry; a value that cannot be read as a
// time is an error.
Result<std::optional<Expiry>> manifest_expiry(std::string_view text) {
    static constexpr std::string_view fields[] = {"expires"};
    QV_TRY_ASSIGN(json::Document document, json::parse(text));
    QV_TRY_ASSIGN(auto reader,
                  json::RecordReader::open(document, document.root(), "Manifest", fields));
    QV_TRY_ASSIGN(const Value* expires, reader.optional("expires"));
    if (expires == nullptr)
        return std::nullopt;
    QV_TRY_ASSIGN(std::string when, json::to_string(*expires));
    QV_TRY_ASSIGN(auto time, parse_utc_time(when));
    return Expiry{time, std::move(when)};
}

// One matching key is enough: the keys are tried in order and the first match returns. With no
// keys the loop does not run and the check fails, but fetch_manifest does not call it then.
Result<> check_manifest_signature(std::string_view manifest, std::string_view signature_text,
                                  const std::vector<std::string>& public_keys) {
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // Blanks at either end, such as the line break that often ends a text file, are trimmed before
    // decoding. Blanks inside are left to base64_decode.
    while (!signature_text.empty() && is_blank(signature_text.front()))
        signature_text.remove_prefix(1);
    while (!signature_text.empty() && is_blank(signature_text.back()))
        signature_text.remove_suffix(1);
    auto signature = base64_decode(signature_text);
    if (!signature)
        return fail("the signature is not base64 text");
    // A view of the manifest's bytes, not a copy. The signature covers them exactly as received,
    // so the same JSON with other spacing would not match.
    auto message =
        std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size());
    for (std::size_t i = 0; i < public_keys.size(); ++i) {
        auto key = base64_decode(public_keys[i]);
        // A key that does not decode ends the check with its number counted from 1, and the keys
        // after it are not tried.
        if (!key)
            return fail("public key {} of the build is not base64 text", i + 1);
        if (net::verify_ecdsa_p256(*key, message, *signature))
            return {};
    }
    return fail("it was not made by any of the {} configured key(s)", public_keys.size());
}

namespace {

// The signature file beside the manifest, checked over the manifest's bytes.
Result<> fetch_and_check_signature(const net::HttpClient& client, const std::string& url,
                                   std::string_view manifest, const net::ClientOptions& options,
                                   const std::vector<std::string>& public_keys) {
    std::string signature_url = url + ".sig";
    auto answer = net::send(
        client, net::Request{.method = "GET", .url = signature_url, .headers = {}, .body = {}},
        options, k_max_signature_size);
    if (!answer) {
        // A Handler failure is taken as the size cap having stopped the answer, so its message
        // names the limit.
        if (answer.error().kind == net::HttpError::Kind::Handler)
            return fail("{} is larger than {} bytes", signature_url, k_max_signature_size);
        return fail("cannot fetch {}: {}", signature_url, answer.error().error);
    }
    if (!net::is_success(answer->status))
        return fail("{} answered HTTP {}", signature_url, net::status_text(answer->status));
    return check_manifest_signature(manifest, answer->body, public_keys);
}

// A signed manifest past its "expires" is refused, so a file host cannot keep players on an
// old one.
Result<> check_expiry(std::string_view body, std::chrono::system_clock::time_point now) {
    auto expires = manifest_expiry(body);
    // An unreadable "expires" is a refusal and does not count as no expiry, or a mistyped date
    // would keep the manifest valid for good.
    if (!expires)
        return fail("Invalid manifest format: expires: {}", expires.error());
    // The end point still passes: a manifest is accepted when now equals its time and refused at
    // any later moment.
    if (*expires && now > (*expires)->time)
        return fail("Manifest expired at {}", (*expires)->text);
    return {};
}

} // namespace

// The order is download, signature, decode, expiry. The check and the decoder work on the same
// string, so the bytes that were verified are the ones decoded. Each failure is logged before it
// is returned.
Result<Manifest> fetch_manifest(const net::HttpClient& client, const std::string& url,
                                const net::ClientOptions& options, const ManifestTrust& trust) {
    QV_LOG_INFO(k_manifest_target, "Fetching manifest from: {}", url);
    std::string body;
    auto status = net::send_streamed(
        client, net::Request{.method = "GET", .url = url, .headers = {}, .body = {}}, options,
        [](long code) -> Result<bool> { return net::is_success(code); },
        [&](std::span<const char> chunk) -> Result<> {
            // Tested before the chunk is added, so the body does not grow past the cap. Exactly
            // k_max_manifest_size bytes pass; one more fails the callback and arrives below as a
            // Handler error.
            if (body.size() + chunk.size() > k_max_manifest_size)
                return fail("the manifest is larger than {} bytes", k_max_manifest_size);
            body.append(chunk.data(), chunk.size());
            return {};
        });

    std::optional<Error> read_error;
    if (!status) {
        const net::HttpError& error = status.error();
        if (error.kind == net::HttpError::Kind::Body ||
            error.kind == net::HttpError::Kind::Handler) {
            read_error = error.error; // the response head arrived; its body did not
        } else {
            QV_LOG_ERROR(k_manifest_target, "Network error while fetching manifest: {}",
                         error.error);
            return fail(transport_failure_text(error));
        }
    } else if (!net::is_success(*status)) {
        QV_LOG_ERROR(k_manifest_target, "Failed to fetch manifest: HTTP {}",
                     net::status_text(*status));
        return fail("Server returned error: HTTP {}", net::status_text(*status));
    }

    // Configured keys decide about both checks: without them neither the signature nor the expiry
    // is looked at.
    bool signed_manifest = !trust.public_keys.empty();
    if (signed_manifest && !read_error) {
        // Checked before a byte of the manifest is decoded.
        auto checked = fetch_and_check_signature(client, url, body, options, trust.public_keys);
        if (!checked) {
            QV_LOG_ERROR(k_manifest_target, "Manifest signature is missing or invalid: {}",
                         checked.error());
            return fail("Manifest signature is missing or invalid: {}", checked.error());
        }
    }
    // A read error takes the place of the decoder's result, so a body cut short is not parsed and
    // both failures share the branch below.
    auto manifest =
        read_error ? Result<Manifest>(std::unexpected(*read_error)) : decode_manifest(body);
    if (!manifest) {
        QV_LOG_ERROR(k_manifest_target, "Failed to parse manifest JSON: {}", manifest.error());
        return fail("Invalid manifest format: {}", manifest.error());
    }
    if (signed_manifest) {
        // Manifest has no field for the expiry, so it is read from the body again.
        auto current = check_expiry(body, trust.now);
        if (!current) {
            QV_LOG_ERROR(k_manifest_target, "{}", current.error());
            return std::unexpected(current.error());
        }
    }
    QV_LOG_INFO(k_manifest_target, "Manifest loaded: version {}, {} patch(es)", manifest->version,
                manifest->patches.size());
    return manifest;
}

} // namespace qv::update
