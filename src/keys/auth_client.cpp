#include "keys/auth_client.hpp"

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/thread_pool.hpp"
#include "hashing/exe_hash.hpp"
#include "hashing/file_hash.hpp"
#include "platform/files.hpp"
#include "protocol/auth.hpp"
#include "protocol/http_date.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace qv::keys {

namespace {

// Far larger than any data.ini; a bigger file is refused rather than read into memory.
constexpr std::uint64_t k_max_data_ini_size = 16 * 1024 * 1024;
constexpr std::uint64_t k_max_reply_size = 1024 * 1024;

// "+007" gives 7, while "-1", "1a", "++1" and an empty text give nullopt, which makes
// read_grf_list skip the line. The plus sign is taken off first because std::from_chars does not
// accept one.
std::optional<std::uint32_t> parse_key_number(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits are already checked, so what can still fail is the range: 4294967295 passes and
    // 4294967296 does not.
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string quoted_names(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += '"';
        for (char c : names[i]) {
            if (c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "]";
}

Result<std::string> read_data_ini(const std::filesystem::path& path, const std::string& name) {
    auto text = platform::read_file(path, k_max_data_ini_size);
    if (text && !is_valid_utf8(*text))
        text = fail("stream did not contain valid UTF-8");
    if (!text)
        return fail_wrapping(text.error(),
                             fmt::format("Failed to read {} at {}", name, path_text(path)));
    return text;
}

// The GRFs hashed at the same time on a pool of at most one thread per core (a long data.ini
// cannot start hundreds of threads; without threads the hashing runs here), each name once.
// Every name must stay inside the game directory under the manifest's path rules. The first
// failure in list order is reported.
Result<std::vector<std::pair<std::string, std::string>>>
hash_grfs(const std::vector<std::string>& listed, const std::filesystem::path& game_dir,
          hashing::FileHasher& hasher) {
    std::vector<std::string> names; // each once, in list order
    std::vector<std::filesystem::path> paths;
    // This loop finishes before a job is submitted, so a name that leads outside fails the call
    // before hashing starts.
    for (const std::string& name : listed) {
        auto inside = relative_path_inside(name);
        if (!inside)
            return fail_wrapping(Error(fmt::format("{} leads outside the game directory ({})", name,
                                                   inside.error())),
                                 fmt::format("Failed to hash GRF file: {}", name));
        if (std::ranges::find(names, name) != names.end()) {
            // Listed again: logged as every listed name is, hashed once.
            QV_LOG_INFO(k_auth_target, "Hashing GRF: {}", path_text(game_dir / *inside));
            continue;
        }
        names.push_back(name);
        paths.push_back(game_dir / *inside);
    }
    // hardware_concurrency may return 0 when the count is unknown, so at least 2 is assumed. On
    // eight cores, three archives get three threads and twenty get eight.
    std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
    ThreadPool pool(std::min(paths.size(), cores));
    std::vector<std::future<Result<std::string>>> jobs;
    for (const std::filesystem::path& path : paths) {
        // The path is copied into the job, but the hasher is shared by reference among the pool's
        // threads and must outlive the jobs.
        jobs.push_back(pool.submit([path, &hasher] {
            QV_LOG_INFO(k_auth_target, "Hashing GRF: {}", path_text(path));
            return hasher.hash(path, hashing::HashKind::Plain);
        }));
    }
    std::vector<std::pair<std::string, std::string>> hashes;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Results are awaited in list order, not in order of completion: if the second and third
        // archives fail, the second is named whichever finished first.
        auto hash = jobs[i].get();
        if (!hash)
            return fail_wrapping(hash.error(),
                                 fmt::format("Failed to hash GRF file: {}", names[i]));
        hashes.emplace_back(names[i], std::move(*hash));
    }
    return hashes;
}

// Unlike a failed GRF hash, a failure here is logged and becomes nullopt, so the request still
// goes out, with a null exe_hash.
std::optional<std::string> exe_hash_or_null(const std::filesystem::path& key_target_path,
                                            hashing::FileHasher& hasher) {
    auto hash = hasher.hash(key_target_path, hashing::HashKind::CanonicalExe);
    if (!hash) {
        QV_LOG_WARN(k_auth_target, "Could not compute canonical exe hash: {}", hash.error());
        return std::nullopt;
    }
    QV_LOG_INFO(k_auth_target, "Canonical exe hash: {}", *hash);
    return *hash;
}

// Trailing slashes are dropped, so "base", "base/" and "base//" all give "base/verify".
std::string verify_url(std::string base) {
    while (base.ends_with('/'))
        base.pop_back();
    return base + "/verify";
}

// The computer's time in whole seconds since the Unix epoch.
Result<std::int64_t> unix_now(const AuthOptions& options) {
    auto since_epoch = options.clock().time_since_epoch();
    if (since_epoch.count() < 0)
        return fail("the system clock is set before 1970");
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

// One signed POST and its decoded answer, with the service's Date and the computer's time when
// the answer came.
struct SignedExchange {
    long status = 0;
    protocol::VerifyResponse reply;
    std::optional<std::string> date;
    std::int64_t received_at = 0;
};

// Signs `body` with the computer's time moved by `offset` seconds and sends it.
Result<SignedExchange> send_signed(const net::HttpClient& client, const std::string& url,
                                   std::string body, std::int64_t offset,
                                   const AuthOptions& options) {
    QV_TRY_ASSIGN(std::int64_t now, unix_now(options));
    std::string timestamp = std::to_string(now + offset);
    QV_TRY_ASSIGN(std::string signature,
                  protocol::request_signature(timestamp, body, options.signing_key));
    net::Request request{.method = "POST",
                         .url = url,
                         .headers = {{"Content-Type", "application/json"},
                                     {"X-Timestamp", timestamp},
                                     {"X-Signature", signature}},
                         .body = std::move(body)};
    auto response = net::send(client, request, options.client, k_max_reply_size);
    if (!response) {
        const net::HttpError& error = response.error();
        bool head_arrived =
            error.kind == net::HttpError::Kind::Body || error.kind == net::HttpError::Kind::Handler;
        return fail_wrapping(error.error, head_arrived ? "Invalid response from auth service"
                                                       : "Failed to reach auth service");
    }
    auto reply = protocol::decode_verify_response(response->body);
    if (!reply)
        return fail_wrapping(reply.error(), "Invalid response from auth service");
    QV_TRY_ASSIGN(std::int64_t received_at, unix_now(options));
    return SignedExchange{response->status, std::move(*reply), std::move(response->date),
                          received_at};
}

bool refuses_the_time(const protocol::VerifyResponse& reply) {
    return reply.status != "success" && reply.reason &&
           reply.reason->starts_with(protocol::k_timestamp_refusal);
}

// How far the service's clock is ahead of this computer's (negative: behind), when the service
// refused the request's time and said its own; nothing when a new signature cannot help. The
// Date has whole seconds, so a difference under 2 s is no measure of a wrong clock.
std::optional<std::int64_t> clock_offset(const SignedExchange& exchange) {
    if (!refuses_the_time(exchange.reply) || !exchange.date)
        return std::nullopt;
    auto service_time = protocol::parse_http_date(*exchange.date);
    if (!service_time)
        return std::nullopt;
    std::int64_t offset = *service_time - exchange.received_at;
    if (offset > -2 && offset < 2)
        return std::nullopt;
    return offset;
}

// "1:00:00" for 3600 seconds, "0:00:42" for 42.
std::string clock_text(std::int64_t seconds) {
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

} // namespace

// Walks the text line by line while in_data remembers whether the current section counts, then
// sorts what was collected. Unusable lines are skipped without an error, so a file with no usable
// entry gives an empty list, which verify_installation reports.
std::vector<std::string> read_grf_list(std::string_view data_ini) {
    std::vector<std::pair<std::uint32_t, std::string>> entries;
    bool in_data = false;
    while (!data_ini.empty()) {
        auto newline = data_ini.find('\n');
        std::string_view line = data_ini.substr(0, newline);
        data_ini =
            newline == std::string_view::npos ? std::string_view{} : data_ini.substr(newline + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = trim_unicode_whitespace(line);

        // Must come before the general test for '[', which would switch the section off. A later
        // second [Data] section switches it on again and adds to the same list.
        if (line.size() == 6 && equals_ignore_ascii_case(line, "[Data]")) {
            in_data = true;
            continue;
        }
        if (line.starts_with('[')) {
            in_data = false;
            continue;
        }
        if (!in_data || line.empty() || line.starts_with(';'))
            continue;
        // The first equals sign divides the line, so "0=a=b.grf" keeps the value "a=b.grf".
        auto equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        auto number = parse_key_number(trim_unicode_whitespace(line.substr(0, equals)));
        std::string_view value = trim_unicode_whitespace(line.substr(equals + 1));
        if (!number || value.empty())
            continue;
        entries.emplace_back(*number, std::string(value));
    }
    // Keys set the order and may have gaps or repeat: 5=c.grf, 0=a.grf, 5=b.grf gives a.grf,
    // c.grf, b.grf.
    std::ranges::stable_sort(entries, {}, [](const auto& entry) { return entry.first; });
    std::vector<std::string> names;
    for (auto& [number, name] : entries)
        names.push_back(std::move(name));
    return names;
}

Result<protocol::ObfuscationKeys> verify_installation(const net::HttpClient& client,
                                                      const std::string& auth_base_url,
                                                      const std::filesystem::path& game_dir,
                                                      const std::filesystem::path& key_target_path,
                                                      hashing::FileHasher& hasher,
                                                      const AuthOptions& options) {
    const std::string& ini_name = options.data_ini_name;
    QV_TRY_ASSIGN(std::string data_ini,
                  read_data_ini(game_dir / path_from_utf8(ini_name), ini_name));
    std::vector<std::string> names = read_grf_list(data_ini);
    if (names.empty())
        return fail("No GRF files found in {}", ini_name);
    QV_LOG_INFO(k_auth_target, "Found {} GRF file(s) in {}: {}", names.size(), ini_name,
                quoted_names(names));
    QV_TRY_ASSIGN(auto grf_hashes, hash_grfs(names, game_dir, hasher));
    std::optional<std::string> exe_hash = exe_hash_or_null(key_target_path, hasher);

    std::string body = protocol::encode_verify_request(
        {std::move(data_ini), std::move(grf_hashes), std::move(exe_hash)});
    std::string url = verify_url(auth_base_url);
    QV_LOG_INFO(k_auth_target, "Calling auth service: {}", url);
    QV_TRY_ASSIGN(SignedExchange exchange, send_signed(client, url, body, 0, options));
    if (auto offset = clock_offset(exchange)) {
        QV_LOG_WARN(k_auth_target,
                    "This computer's clock is off by {} s ({}, {} the auth service's clock): the "
                    "request is signed again with the corrected time. Set the date, time and time "
                    "zone of this computer right",
                    std::llabs(*offset), clock_text(std::llabs(*offset)),
                    *offset < 0 ? "ahead of" : "behind");
        QV_TRY_ASSIGN(exchange, send_signed(client, url, body, *offset, options));
    }
    const protocol::VerifyResponse& reply = exchange.reply;
    if (reply.status != "success") {
        if (refuses_the_time(reply))
            QV_LOG_WARN(k_auth_target,
                        "The auth service finds this computer's clock off by more than it "
                        "allows: check the date, time and time zone of this computer");
        return fail("Auth service rejected request: {}",
                    reply.reason.value_or("HTTP " + net::status_text(exchange.status)));
    }
    protocol::ObfuscationKeys keys;
    std::uint32_t* targets[3] = {&keys.key1, &keys.key2, &keys.key3};
    for (int i = 0; i < 3; ++i) {
        if (!reply.keys[i])
            return fail("Missing key{} in response", i + 1);
        *targets[i] = *reply.keys[i];
    }
    QV_LOG_INFO(k_auth_target, "Received obfuscation keys from auth service");
    return keys;
}

} // namespace qv::keys
