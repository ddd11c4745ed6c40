/*
 * Serves a folder over HTTP or HTTPS and answers POST /verify with three keys when a signed
 * request names accepted hashes. load_server_config gathers the signing key, the keys and the
 * accepted hashes from the config file and, if given, a manifest; serve passes them to an
 * AuthDecider and blocks while it listens. A POST goes through receive_verify, which bounds the
 * body, to AuthDecider::decide, which picks the status and the JSON answer. A GET goes through
 * served_file, which maps the request to a real file inside the folder or refuses it, and then to
 * serve_file, which streams it.
 */
#include "dev_server.hpp"

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "hashing/file_hasher.hpp"
#include "keys/auth_client.hpp"
#include "platform/files.hpp"
#include "platform/listen_socket.hpp"
#include "update/manifest.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <httplib.h>
#include <memory>
#include <nlohmann/json.hpp>

namespace qv::tool {

namespace {

using json::Value;
// "accepted_hashes" is listed so that load_server_config can look it up and refuse it with a
// message naming the two fields to use instead.
constexpr std::string_view k_config_fields[] = {"signing_key",         "keys",
                                                "accepted_exe_hashes", "accepted_grf_hashes",
                                                "window_seconds",      "accepted_hashes"};
// load_server_config pairs these by position with the members key1, key2 and key3, so the order
// matters.
constexpr std::string_view k_key_fields[] = {"key1", "key2", "key3"};
constexpr std::string_view k_request_fields[] = {"data_ini", "grf_hashes", "exe_hash"};

// Adds the field's hashes to what the set already holds; an absent field adds nothing. They are
// lowered because AuthDecider::decide lowers the request's hashes before it looks them up.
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

// The reason may quote the request's own bytes, which need not be UTF-8: they are replaced, never
// allowed to make the answer fail.
AuthAnswer refuse(int status, std::string_view reason) {
    return {status, nlohmann::json{{"status", "error"}, {"reason", reason}}.dump(
                        -1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// exe_hash is empty when the request says null, which decodes without an error and is turned down
// later by AuthDecider::decide. The archives keep the order in which they were decoded, so the
// first unknown one is the one named in the refusal.
struct VerifyRequest {
    std::vector<std::pair<std::string, std::string>> grf_hashes;
    std::optional<std::string> exe_hash;
};

// Checks the shape of the body and nothing about its hashes: an error here becomes a 400, while
// hashes that decode but are not accepted become a 403 in AuthDecider::decide.
Result<VerifyRequest> decode_request(std::string_view body) {
    QV_TRY_ASSIGN(json::Document document, json::parse(body));
    if (!document.root().is_object())
        return fail("the request is not an object");
    QV_TRY_ASSIGN(auto reader, json::RecordReader::open(document, document.root(), "VerifyRequest",
                                                        k_request_fields));
    VerifyRequest request;
    QV_TRY_ASSIGN(const Value* data_ini, reader.required("data_ini"));
    // data_ini must be a string, but its value is not used, so it is checked and dropped.
    QV_TRY(json::to_string(*data_ini));
    QV_TRY_ASSIGN(const Value* grfs, reader.required("grf_hashes"));
    if (!grfs->is_object())
        return fail("grf_hashes is not an object");
    for (const auto& [name, hash] : grfs->items()) {
        QV_TRY_ASSIGN(std::string text, json::to_string(hash));
        request.grf_hashes.emplace_back(name, std::move(text));
    }
    QV_TRY_ASSIGN(const Value* exe, reader.required("exe_hash"));
    if (!exe->is_null()) {
        QV_TRY_ASSIGN(request.exe_hash, json::to_string(*exe));
    }
    return request;
}

// Hidden files (a release's scratch folder, editors' backups, .git) and private keys by their
// usual names are never served, even when they lie in the folder.
bool is_private_by_name(const std::filesystem::path& relative) {
    // Each component is tested, not just the last: "data/.git/config" is refused for its middle
    // part.
    for (const std::filesystem::path& part : relative) {
        if (path_text(part).starts_with('.'))
            return true;
    }
    // Lowered first, so that "server.KEY" is caught like "server.key".
    std::string extension = ascii_lower(path_text(relative.extension()));
    return extension == ".pem" || extension == ".key" || extension == ".p12" || extension == ".pfx";
}

// A private key or a service config, by what it starts with, whatever it is called.
bool holds_a_secret(const std::filesystem::path& path) {
    // Looks at no more than the first 4096 bytes. A file that cannot be read yields an empty text
    // and the answer false; serve_file opens the file again by itself and answers 404 if that
    // fails.
    auto file = platform::File::open_read(path);
    std::array<std::byte, 4096> head{};
    auto got = file ? file->read_at(0, head) : Result<std::size_t>(0);
    std::string_view text(reinterpret_cast<const char*>(head.data()), got ? *got : 0);
    return text.find("PRIVATE KEY-----") != std::string_view::npos ||
           text.find("\"signing_key\"") != std::string_view::npos;
}

// The file a GET names, if it lies inside the folder (symbolic links leading out are refused)
// and is meant to be published.
std::optional<std::filesystem::path> served_file(const std::filesystem::path& root,
                                                 const std::string& request_path) {
    auto relative = relative_path_inside(request_path);
    if (!relative)
        return std::nullopt;
    std::error_code code;
    // canonical follows the links and also fails for a path that does not exist, so `code` covers
    // missing files too.
    std::filesystem::path real = std::filesystem::canonical(root / *relative, code);
    if (code || !std::filesystem::is_regular_file(real, code))
        return std::nullopt;
    // Compares component by component, for which `root` must be canonical as well; serve makes it
    // so. With root "/srv/site", the file "/srv/site2/a" differs at the last component of root and
    // is refused, where a comparison of the plain strings would find a matching prefix.
    auto [root_end, real_end] = std::ranges::mismatch(root, real);
    if (root_end != root.end())
        return std::nullopt;
    // Both the requested name and the resolved one are tested: a link "notes.txt" that leads to
    // ".git/config" within the folder has a harmless name only before it is resolved.
    if (is_private_by_name(*relative) || is_private_by_name(real.lexically_relative(root)) ||
        holds_a_secret(real)) {
        // The path comes from the request, so its control characters are escaped before they reach
        // the terminal.
        std::fprintf(stderr, "Refused to serve %s: a hidden file, a private key or a config\n",
                     escape_control_characters(request_path).c_str());
        return std::nullopt;
    }
    return real;
}

// The size is taken once, here, and announced as the length of the content; the provider below has
// to deliver bytes to match it.
void serve_file(const std::filesystem::path& path, httplib::Response& response) {
    auto opened = platform::File::open_read(path);
    auto size = opened ? opened->size() : Result<std::uint64_t>(0);
    if (!opened || !size) {
        response.status = 404;
        return;
    }
    // The provider runs after this function has returned and is stored as a copyable function, so
    // it shares ownership of the open file instead of referring to a local.
    auto file = std::make_shared<platform::File>(std::move(*opened));
    response.set_content_provider(
        *size, "application/octet-stream",
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // A range of 150,000 bytes goes out as 65,536, 65,536 and 18,928, so memory use does
            // not grow with the file.
            std::byte buffer[64 * 1024];
            while (length > 0) {
                auto got =
                    file->read_at(offset, std::span(buffer).first(std::min(length, sizeof buffer)));
                // A read of zero bytes means the file ends before the announced size. Giving up
                // here ends the transfer; going on would loop forever, since `length` would no
                // longer shrink.
                if (!got || *got == 0 || !sink.write(reinterpret_cast<const char*>(buffer), *got))
                    return false;
                offset += *got;
                length -= *got;
            }
            return true;
        });
}

// Reads a /verify body as it arrives and stops at the limit, whatever the framing (length or
// chunks). Compressed bodies are refused: the patcher never sends one, and inflating it first
// would bypass the limit.
AuthAnswer receive_verify(const httplib::Request& request, const httplib::ContentReader& read_body,
                          std::size_t max_body, const AuthDecider& decider) {
    std::string encoding = request.get_header_value("Content-Encoding");
    if (!encoding.empty() && !equals_ignore_ascii_case(encoding, "identity"))
        return refuse(415, "compressed request bodies are not accepted");
    std::string body;
    bool too_large = false;
    read_body([&](const char* data, std::size_t length) {
        // body.size() never exceeds max_body, so the subtraction cannot wrap. With a limit of
        // 1,048,576 and 1,048,000 bytes held, 576 are left and a piece of 1,000 is refused before
        // it is appended.
        if (length > max_body - body.size()) {
            too_large = true;
            return false;
        }
        body.append(data, length);
        return true;
    });
    // A declared length above the limit: the server skips such a body without handing it over.
    if (too_large || request.get_header_value<std::uint64_t>("Content-Length") > max_body)
        return refuse(413, "request body too large");
    // The time is read here and handed over, so decide itself does not depend on the clock.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return decider.decide(request.get_header_value("X-Timestamp"),
                          request.get_header_value("X-Signature"), body, now);
}

} // namespace

// Fails on the first field that is missing or malformed. Hashes from the manifest are added to
// those of the config file and do not replace them.
Result<ServerConfig> load_server_config(const std::filesystem::path& config_file,
                                        const std::optional<std::filesystem::path>& manifest) {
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
    // Same order as k_key_fields: the loop stores the value named by entry i through pointer i.
    std::uint32_t* targets[3] = {&config.keys.key1, &config.keys.key2, &config.keys.key3};
    for (int i = 0; i < 3; ++i) {
        QV_TRY_ASSIGN(const Value* value, key_reader.required(k_key_fields[i]));
        QV_TRY_ASSIGN(*targets[i], json::to_u32(*value));
    }
    QV_TRY_ASSIGN(const Value* mixed, reader.optional("accepted_hashes"));
    if (mixed != nullptr)
        return fail("accepted_hashes is replaced by accepted_exe_hashes (canonical hashes of game "
                    "executables) and accepted_grf_hashes (hashes of GRF archives)");
    QV_TRY(read_hash_list(reader, "accepted_exe_hashes", config.accepted_exe_hashes));
    QV_TRY(read_hash_list(reader, "accepted_grf_hashes", config.accepted_grf_hashes));
    QV_TRY_ASSIGN(const Value* window, reader.optional("window_seconds"));
    // Without the field the window keeps the default set in ServerConfig.
    if (window != nullptr) {
        QV_TRY_ASSIGN(std::uint32_t seconds, json::to_u32(*window));
        config.window = std::chrono::seconds(seconds);
    }
    if (manifest) {
        QV_TRY_ASSIGN(std::string manifest_text, platform::read_file(*manifest));
        QV_TRY_ASSIGN(update::Manifest decoded, update::decode_manifest(manifest_text));
        for (const auto& [path, accepted] : decoded.file_hashes) {
            // The kind is judged from the path in the manifest. Hashes of executables go to one
            // set and those of every other kind to the second, so an archive's hash cannot pass as
            // an executable's.
            bool executable =
                hashing::vouched_hash_kind(path_from_utf8(path)) == hashing::HashKind::CanonicalExe;
            for (const std::string& hash : accepted)
                (executable ? config.accepted_exe_hashes : config.accepted_grf_hashes)
                    .insert(ascii_lower(hash));
        }
    }
    return config;
}

// The checks run from cheap to costly, and the signature comes before the JSON: a body that is not
// signed with the shared key is never parsed. The body must be the exact bytes received, because
// the signature is computed over them.
AuthAnswer AuthDecider::decide(std::string_view timestamp, std::string_view signature,
                               std::string_view body, std::int64_t now) const {
    // receive_verify enforces the same limit while reading; this one holds for a caller that
    // brings its own body.
    if (body.size() > m_config.max_body)
        return refuse(413, "request body too large");
    std::int64_t sent = 0;
    // Twelve digits at most fit a 64-bit number with room to spare, so stoll cannot throw, and
    // signs or spaces are refused because they are not digits.
    bool digits = !timestamp.empty() && timestamp.size() <= 12 &&
                  std::ranges::all_of(timestamp, [](char c) { return c >= '0' && c <= '9'; });
    if (digits)
        sent = std::stoll(std::string(timestamp));
    // Both ends are included: with now at 1000 and a window of 300, the times 700 to 1300 pass and
    // 699 is stale.
    if (!digits || sent < now - m_config.window.count() || sent > now + m_config.window.count())
        return refuse(401, "stale or future timestamp");
    // Signs the timestamp as it was sent, not the parsed number: "0700" and "700" are the same
    // time but different text.
    auto expected = keys::request_signature(timestamp, body, m_config.signing_key);
    if (!expected)
        return refuse(500, expected.error().message());
    // The sent signature is lowered first, so its letters may arrive in either case.
    if (!equal_in_constant_time(*expected, ascii_lower(std::string(signature))))
        return refuse(401, "bad signature");

    auto request = decode_request(body);
    if (!request)
        return refuse(400, "malformed request: " + request.error().message());
    // With no archive the loop below would have nothing to refuse and the request would pass
    // unchecked.
    if (request->grf_hashes.empty())
        return refuse(400, "malformed request: no GRF archive is named");
    // A null executable hash gets the same answer as an unknown one.
    if (!request->exe_hash ||
        !m_config.accepted_exe_hashes.contains(ascii_lower(*request->exe_hash)))
        return refuse(403, "unknown game executable");
    // Each archive named must have an accepted hash. The hash alone decides; the name serves only
    // to tell which archive was refused.
    for (const auto& [name, hash] : request->grf_hashes) {
        if (!m_config.accepted_grf_hashes.contains(ascii_lower(hash)))
            return refuse(403, "unknown GRF archive " + name);
    }
    return {200, nlohmann::json{{"status", "success"},
                                {"key1", m_config.keys.key1},
                                {"key2", m_config.keys.key2},
                                {"key3", m_config.keys.key3}}
                     .dump()};
}

Result<> serve(const ServeOptions& options, const ServerConfig& config) {
    std::error_code code;
    // served_file compares resolved paths against this root, so it is made canonical once, before
    // the handlers copy it.
    std::filesystem::path root = std::filesystem::canonical(options.folder, code);
    if (code)
        return fail("cannot serve {}: {}", path_text(options.folder), platform::error_text(code));
    std::filesystem::path config_file = std::filesystem::canonical(options.config_file, code);
    // When the comparison uses up all of root's components, the config file lies below it.
    if (!code && std::ranges::mismatch(root, config_file).in1 == root.end())
        return fail("refusing to serve {}: the config file {} lies inside it, and it holds the "
                    "signing key and the keys",
                    path_text(root), path_text(config_file));

    std::unique_ptr<httplib::Server> server;
    if (options.tls_certificate && options.tls_key) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
        // The constructor has no return value for a bad certificate or key, so is_valid has to be
        // asked before the server is used.
        auto tls = std::make_unique<httplib::SSLServer>(path_text(*options.tls_certificate).c_str(),
                                                        path_text(*options.tls_key).c_str());
        if (!tls->is_valid())
            return fail("cannot load the TLS certificate or key");
        server = std::move(tls);
#else
        return fail("this build of the tool serves plain HTTP only");
#endif
    } else {
        server = std::make_unique<httplib::Server>();
    }
    // Set before the bind below, because the library applies this callback while it creates the
    // listening socket.
    server->set_socket_options([](socket_t socket) { platform::hold_port_exclusively(socket); });
    server->set_read_timeout(10, 0);
    server->set_write_timeout(30, 0);
    server->set_keep_alive_max_count(100);
    server->set_payload_max_length(config.max_body);

    // The handler is a copyable function, so it shares one decider, which holds its own copy of
    // the config.
    auto decider = std::make_shared<AuthDecider>(config);
    std::size_t max_body = config.max_body;
    // The overload with a content reader leaves the body unread until the handler asks for it,
    // which is what lets receive_verify stop at the limit.
    server->Post("/verify",
                 [decider, max_body](const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader& read_body) {
                     AuthAnswer answer = receive_verify(request, read_body, max_body, *decider);
                     response.status = answer.status;
                     response.set_content(answer.body, "application/json");
                     std::printf("POST /verify -> %d\n", answer.status);
                     std::fflush(stdout);
                 });
    // The group leaves out the leading slash: "/data/a.grf" is looked up as "data/a.grf".
    server->Get(R"(/(.*))", [root](const httplib::Request& request, httplib::Response& response) {
        auto file = served_file(root, request.matches[1]);
        // A refused file and a missing one get the same answer, so the client cannot tell them
        // apart.
        if (!file) {
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        }
        serve_file(*file, response);
    });

    // bind_to_any_port returns the port it got, bind_to_port only whether it worked; both are
    // brought to one number, with zero or less meaning failure.
    int port = options.port == 0
                   ? server->bind_to_any_port(options.host)
                   : (server->bind_to_port(options.host, options.port) ? options.port : -1);
    if (port <= 0)
        return fail("cannot listen on {}:{}", options.host, options.port);
    if (!std::filesystem::exists(root / "manifest.json", code))
        std::fprintf(stderr,
                     "Warning: %s holds no manifest.json: patchers fetching it from here get "
                     "\"HTTP 404\" (publish a release into it first)\n",
                     path_text(root).c_str());
    std::printf("Serving %s on %s://%s:%d\n", path_text(root).c_str(),
                options.tls_certificate ? "https" : "http", options.host.c_str(), port);
    std::fflush(stdout);
    // Written after the bind, so that the number is the real port even when any free one was asked
    // for.
    if (options.port_file)
        QV_TRY(platform::write_file(*options.port_file, std::to_string(port)));
    // Blocks while the server runs; a false result means that listening failed.
    if (!server->listen_after_bind())
        return fail("the server stopped");
    return {};
}

} // namespace qv::tool
