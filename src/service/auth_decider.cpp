/*
 * Decides whether a patcher's signed request is accepted, against settings loaded beforehand.
 * load_server_config reads the service's JSON and, when given a manifest, adds its hashes;
 * AuthDecider takes the result and prepares the accepting answer once. decide then checks size,
 * time, signature, form and hashes in that order, so a body is parsed only after its signature has
 * matched. The hash sets must hold lowercase text: both loaders lower what they insert, and decide
 * lowers what a request sends before looking it up.
 */
#include "service/auth_decider.hpp"

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "hashing/file_hasher.hpp"
#include "platform/files.hpp"
#include "protocol/auth.hpp"
#include "protocol/manifest.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace qv::service {

namespace {

using json::Value;
constexpr std::string_view k_config_fields[] = {"signing_key",         "keys",
                                                "accepted_exe_hashes", "accepted_grf_hashes",
                                                "window_seconds",      "accepted_hashes"};
constexpr std::string_view k_key_fields[] = {"key1", "key2", "key3"};

// Adds to `hashes` without clearing it, and an absent field leaves it as it was. The set drops
// duplicates, including those that differ only in letter case.
Result<> read_hash_list(const json::RecordReader& reader, std::string_view field,
                        std::set<std::string>& hashes) {
    QV_TRY_ASSIGN(const Value* list, reader.optional(field));
    if (list == nullptr)
        return {};
    if (!list->is_array())
        return fail("{} must be a list", field);
    for (const Value& hash : *list) {
        QV_TRY_ASSIGN(std::string text, json::to_string(hash));
        hashes.insert(ascii_lower(text));
    }
    return {};
}

// Changes the string in place and returns the same one, so that it can be used directly as a
// lookup argument.
std::string& lowered(std::string& text) {
    std::ranges::transform(text, text.begin(), [](char c) { return ascii_lower(c); });
    return text;
}

// The signature as sent, in either letter case, against the expected one (lowercase), in
// constant time.
bool signature_matches(std::string_view expected, std::string_view signature) {
    std::array<char, 64> lower{};
    // The size test must come before the copy, which would otherwise run past the 64-character
    // buffer. It also means that an expected signature longer than that never matches.
    if (signature.size() != expected.size() || signature.size() > lower.size())
        return false;
    std::ranges::transform(signature, lower.begin(), [](char c) { return ascii_lower(c); });
    // A comparison that stopped at the first difference would show by its timing how much of a
    // guessed signature was right.
    return equal_in_constant_time(expected, std::string_view(lower.data(), signature.size()));
}

// A request's time outside the window: the reason says by how much, since the usual cause is a
// player's clock (or time zone) set wrong, and the player sees it.
std::optional<AuthAnswer> refuse_timestamp(std::string_view timestamp, std::int64_t now,
                                           std::int64_t window) {
    constexpr std::string_view k_reason = protocol::k_timestamp_refusal;
    // Twelve digits make at most 999999999999, which fits in 64 bits, so the stoll below cannot
    // throw. Signs, blanks and an empty text are refused here.
    bool digits = !timestamp.empty() && timestamp.size() <= 12 &&
                  std::ranges::all_of(timestamp, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
        return AuthDecider::refuse(
            401, fmt::format("{}: X-Timestamp is not a number of seconds", k_reason),
            "stale_timestamp");
    std::int64_t sent = std::stoll(std::string(timestamp));
    // Both ends are included: with now 1000 and a window of 300, the times 700 to 1300 pass.
    // nullopt means there is nothing to refuse.
    if (sent >= now - window && sent <= now + window)
        return std::nullopt;
    return AuthDecider::refuse(
        401,
        fmt::format("{}: the request's time is {} s {} the service's clock, more than the {} s "
                    "allowed",
                    k_reason, sent < now ? now - sent : sent - now,
                    sent < now ? "behind" : "ahead of", window),
        "stale_timestamp");
}

Result<ServerConfig> read_server_config(const std::filesystem::path& config_file) {
    QV_TRY_ASSIGN(std::string text, platform::read_file(config_file, 1024 * 1024));
    QV_TRY_ASSIGN(json::Document document, json::parse(text));
    QV_TRY_ASSIGN(auto reader, json::RecordReader::open(document, document.root(), "ServerConfig",
                                                        k_config_fields));
    ServerConfig config;
    QV_TRY_ASSIGN(const Value* key, reader.required("signing_key"));
    QV_TRY_ASSIGN(config.signing_key, json::to_string(*key));
    if (config.signing_key.size() != 64)
        return fail("signing_key must be 64 characters");
    QV_TRY_ASSIGN(const Value* keys, reader.required("keys"));
    QV_TRY_ASSIGN(auto key_reader, json::RecordReader::open(document, *keys, "keys", k_key_fields));
    // Pairs each name in k_key_fields with its member by position, so the two lists must keep the
    // same order and length.
    std::uint32_t* targets[3] = {&config.keys.key1, &config.keys.key2, &config.keys.key3};
    for (int i = 0; i < 3; ++i) {
        QV_TRY_ASSIGN(const Value* value, key_reader.required(k_key_fields[i]));
        QV_TRY_ASSIGN(*targets[i], json::to_u32(*value));
    }
    // The old field stays in k_config_fields only so that it is noticed here: its presence, even
    // with an empty list, stops loading with a message that names its replacements.
    QV_TRY_ASSIGN(const Value* mixed, reader.optional("accepted_hashes"));
    if (mixed != nullptr)
        return fail("accepted_hashes is replaced by accepted_exe_hashes (canonical hashes of game "
                    "executables) and accepted_grf_hashes (hashes of GRF archives)");
    QV_TRY(read_hash_list(reader, "accepted_exe_hashes", config.accepted_exe_hashes));
    QV_TRY(read_hash_list(reader, "accepted_grf_hashes", config.accepted_grf_hashes));
    QV_TRY_ASSIGN(const Value* window, reader.optional("window_seconds"));
    // Without the field, the window ServerConfig starts with stays in force. A value of 0 leaves
    // only requests stamped with the service's current second.
    if (window != nullptr) {
        QV_TRY_ASSIGN(std::uint32_t seconds, json::to_u32(*window));
        config.window = std::chrono::seconds(seconds);
    }
    return config;
}

// The manifest's file_hashes join the sets: ".exe" paths executables, all others GRF archives.
Result<> add_manifest_hashes(const std::filesystem::path& manifest, ServerConfig& config) {
    QV_TRY_ASSIGN(std::string manifest_text, platform::read_file(manifest));
    QV_TRY_ASSIGN(protocol::Manifest decoded, protocol::decode_manifest(manifest_text));
    // An "expires" patchers cannot read makes them refuse the manifest; the hashes count all the
    // same, as they did before it was signed.
    if (auto expiry = protocol::manifest_expiry(manifest_text))
        config.manifest_expiry = *expiry;
    for (const auto& [path, accepted] : decoded.file_hashes) {
        // The path alone picks the set, not the hash. decide looks the executable and the archives
        // up separately, so a hash put in the wrong set would not be found.
        bool executable =
            hashing::vouched_hash_kind(path_from_utf8(path)) == hashing::HashKind::CanonicalExe;
        // Inserted beside the hashes from the service config, so a hash accepted by either source
        // counts.
        for (const std::string& hash : accepted)
            (executable ? config.accepted_exe_hashes : config.accepted_grf_hashes)
                .insert(ascii_lower(hash));
    }
    return {};
}

} // namespace

Result<ServerConfig> load_server_config(const std::filesystem::path& config_file,
                                        const std::optional<std::filesystem::path>& manifest) {
    // The config is read first, since the manifest's hashes are added to it. Each error is wrapped
    // with the path of the file it came from, because both files are JSON and could fail alike.
    QV_TRY_ASSIGN(ServerConfig config,
                  about(read_server_config(config_file),
                        fmt::format("the service config {}", path_text(config_file))));
    if (manifest)
        QV_TRY(about(add_manifest_hashes(*manifest, config),
                     fmt::format("the manifest {}", path_text(*manifest))));
    return config;
}

// The accepting body is built from m_config, not from the moved-from parameter. Members are
// initialised in the order the class declares them, so m_config has to be declared before
// m_accepted_body.
AuthDecider::AuthDecider(ServerConfig config)
    : m_config(std::move(config)),
      m_accepted_body(protocol::encode_verify_response(
          {"success",
           std::nullopt,
           {m_config.keys.key1, m_config.keys.key2, m_config.keys.key3}})) {
}

// The reason may quote the request's own bytes, which need not be UTF-8: they are replaced, never
// allowed to make the answer fail.
AuthAnswer AuthDecider::refuse(int status, std::string_view reason, std::string_view label) {
    // The reason goes out twice, inside the encoded body for the client and as plain text beside
    // it. The last member stays empty, where the accepting answer has the three keys.
    return {status, protocol::encode_verify_response({"error", std::string(reason), {}}), label,
            std::string(reason)};
}

std::optional<AuthAnswer> AuthDecider::refuse_unsigned(std::string_view timestamp,
                                                       std::string_view signature,
                                                       std::string_view body,
                                                       std::int64_t now) const {
    // The time is checked first because it needs no hashing. It is also part of the signed text,
    // so moving an old request's timestamp into the window breaks its signature.
    if (auto refused = refuse_timestamp(timestamp, now, m_config.window.count()))
        return refused;
    auto expected = protocol::request_signature(timestamp, body, m_config.signing_key);
    // A signature that cannot be computed is the service's own failure, not the sender's, hence
    // 500 and not 401.
    if (!expected)
        return refuse(500, expected.error().message(), "internal");
    if (!signature_matches(*expected, signature))
        return refuse(401, "bad signature", "bad_signature");
    return std::nullopt;
}

AuthAnswer AuthDecider::decide(std::string_view timestamp, std::string_view signature,
                               std::string_view body, std::int64_t now) const {
    // Comes before everything else, so an oversized body is neither hashed nor parsed.
    if (body.size() > k_max_verify_body)
        return refuse(413, "request body too large", "too_large");
    if (auto refused = refuse_unsigned(timestamp, signature, body, now))
        return *refused;

    auto request = protocol::decode_verify_request(body);
    if (!request)
        return refuse(400, "malformed request: " + request.error().message(), "malformed");
    // Without this, an empty list would pass through the loop below untested, and the request
    // would be accepted on its executable alone.
    if (request->grf_hashes.empty())
        return refuse(400, "malformed request: no GRF archive is named", "malformed");
    // A request without an executable hash gets the same answer as one with an unknown hash. The
    // left side of || must stay first, as it guards the dereference.
    if (!request->exe_hash || !m_config.accepted_exe_hashes.contains(lowered(*request->exe_hash)))
        return refuse(403, "unknown game executable", "unknown_exe");
    // Each archive has to be known; the first that is not ends the request. Only the hash is
    // looked up, and the name serves the message.
    for (auto& [name, hash] : request->grf_hashes) {
        if (!m_config.accepted_grf_hashes.contains(lowered(hash)))
            return refuse(403, "unknown GRF archive " + name, "unknown_grf");
    }
    // The body was encoded in the constructor, as it is the same for each accepted request.
    return {200, m_accepted_body};
}

} // namespace qv::service
