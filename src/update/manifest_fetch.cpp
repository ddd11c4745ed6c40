/*
 * Downloads the update manifest from one URL, or from the first of several that gives a usable
 * one. Each attempt gathers the body, checks the signature published beside it when the build has
 * public keys, decodes it and then checks its expiry; parsing and verification themselves are left
 * to the protocol functions. The overload for several sources runs such an attempt for each in
 * turn, so a failure at any stage moves on to the next server. A setting text is split into that
 * list by manifest_sources.
 */
#include "update/manifest_fetch.hpp"

#include "base/log.hpp"
#include "net/client_settings.hpp"

namespace qv::update {

namespace {

// Wording for failures that came before a response head. The connect and timeout texts give advice
// without the technical error, which the caller logs first.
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

// The signature file beside the manifest, checked over the manifest's bytes.
Result<> fetch_and_check_signature(const net::HttpClient& client, const std::string& url,
                                   std::string_view manifest, const net::ClientOptions& options,
                                   const protocol::ManifestTrust& trust) {
    // The suffix is added to the whole URL, so manifest.json is paired with manifest.json.sig on
    // the same server. Each source therefore has to publish its own signature.
    std::string signature_url = url + ".sig";
    auto answer = net::send(
        client, net::Request{.method = "GET", .url = signature_url, .headers = {}, .body = {}},
        options, protocol::k_max_signature_size);
    if (!answer) {
        // A Handler failure here is read as the answer having passed k_max_signature_size; other
        // kinds are reported with the transport's own error.
        if (answer.error().kind == net::HttpError::Kind::Handler)
            return fail("{} is larger than {} bytes", signature_url,
                        protocol::k_max_signature_size);
        return fail("cannot fetch {}: {}", signature_url, answer.error().error);
    }
    if (!net::is_success(answer->status))
        return fail("{} answered HTTP {}", signature_url, net::status_text(answer->status));
    return protocol::check_manifest_signature(manifest, answer->body, trust.public_keys,
                                              trust.signatures_required);
}

// A build without keys takes the manifest unsigned; when the operator signs it all the same, the
// log says that this patcher does not check it (a build made without the operator's keys).
void warn_when_signature_goes_unchecked(const net::HttpClient& client, const std::string& url,
                                        const net::ClientOptions& options) {
    // This costs one more request after an unsigned manifest. It returns nothing, so neither a
    // missing signature file nor a failed request can spoil the fetch.
    std::string signature_url = url + ".sig";
    auto answer = net::send(
        client, net::Request{.method = "GET", .url = signature_url, .headers = {}, .body = {}},
        options, protocol::k_max_signature_size);
    // An answer stopped by the size cap still shows that something is published there, so it
    // counts like a success status. Other failures and statuses stay silent.
    bool published = answer ? net::is_success(answer->status)
                            : answer.error().kind == net::HttpError::Kind::Handler;
    if (published)
        QV_LOG_WARN(protocol::k_manifest_target,
                    "{} is published beside the manifest, but this patcher was built without "
                    "manifest public keys and does not check signatures (build it with "
                    "QUORVANE_MANIFEST_PUBLIC_KEYS)",
                    signature_url);
}

} // namespace

// Makes one attempt at one URL. The signature is checked over the same string that is decoded
// afterwards, so the order of the steps must stay: verify, decode, then check the expiry.
Result<protocol::Manifest> fetch_manifest(const net::HttpClient& client, const std::string& url,
                                          const net::ClientOptions& options,
                                          const protocol::ManifestTrust& trust) {
    QV_LOG_INFO(protocol::k_manifest_target, "Fetching manifest from: {}", url);
    std::string body;
    auto status = net::send_streamed(
        client, net::Request{.method = "GET", .url = url, .headers = {}, .body = {}}, options,
        [](long code) -> Result<bool> { return net::is_success(code); },
        [&](std::span<const char> chunk) -> Result<> {
            // The sum is compared before the append, which keeps the body within the cap even when
            // the last chunk is large. A body of exactly the cap is accepted.
            if (body.size() + chunk.size() > protocol::k_max_manifest_size)
                return fail("the manifest is larger than {} bytes", protocol::k_max_manifest_size);
            body.append(chunk.data(), chunk.size());
            return {};
        });

    // Holds a failure that came while the body was read, the size cap included. It skips both
    // signature branches and is reported below as an invalid manifest, not as a network failure.
    std::optional<Error> read_error;
    if (!status) {
        const net::HttpError& error = status.error();
        if (error.kind == net::HttpError::Kind::Body ||
            error.kind == net::HttpError::Kind::Handler) {
            read_error = error.error; // the response head arrived; its body did not
        } else {
            QV_LOG_ERROR(protocol::k_manifest_target, "Network error while fetching manifest: {}",
                         error.error);
            return fail(transport_failure_text(error));
        }
    } else if (!net::is_success(*status)) {
        QV_LOG_ERROR(protocol::k_manifest_target, "Failed to fetch manifest: HTTP {}",
                     net::status_text(*status));
        return fail("Server returned error: HTTP {}", net::status_text(*status));
    }

    bool signed_manifest = !trust.public_keys.empty();
    if (signed_manifest && !read_error) {
        // Checked before a byte of the manifest is decoded.
        auto checked = fetch_and_check_signature(client, url, body, options, trust);
        if (!checked) {
            QV_LOG_ERROR(protocol::k_manifest_target,
                         "Manifest signature is missing or invalid: {}", checked.error());
            return fail("Manifest signature is missing or invalid: {}", checked.error());
        }
    }
    if (!signed_manifest && !read_error)
        warn_when_signature_goes_unchecked(client, url, options);
    // The stored error stands in for the decoder's result, so an incomplete body does not reach
    // decode_manifest.
    auto manifest = read_error ? Result<protocol::Manifest>(std::unexpected(*read_error))
                               : protocol::decode_manifest(body);
    if (!manifest) {
        QV_LOG_ERROR(protocol::k_manifest_target, "Failed to parse manifest JSON: {}",
                     manifest.error());
        return fail("Invalid manifest format: {}", manifest.error());
    }
    if (signed_manifest) {
        // Runs for signed manifests alone and takes the time from trust, so the caller decides
        // what counts as now.
        auto current = protocol::check_expiry(body, trust.now);
        if (!current) {
            QV_LOG_ERROR(protocol::k_manifest_target, "{}", current.error());
            return std::unexpected(current.error());
        }
    }
    QV_LOG_INFO(protocol::k_manifest_target, "Manifest loaded: version {}, {} patch(es)",
                manifest->version, manifest->patches.size());
    return manifest;
}

// Splits at spaces, tabs and semicolons and drops empty pieces. For "a; b" the piece 0 to 1 gives
// "a", the one from 2 to 2 is empty, and 3 to 4 gives "b". An empty setting gives an empty list.
// The pieces are not checked to be URLs.
std::vector<std::string> manifest_sources(std::string_view setting) {
    std::vector<std::string> sources;
    std::size_t start = 0;
    while (start <= setting.size()) {
        std::size_t end = setting.find_first_of(" ;\t", start);
        if (end == std::string_view::npos)
            end = setting.size();
        if (end > start)
            sources.emplace_back(setting.substr(start, end - start));
        // Steps over the separator. After the last piece, end is the size, so start becomes size +
        // 1 and the loop ends.
        start = end + 1;
    }
    return sources;
}

// Tries the sources in their order and returns the first manifest that passes every check. The
// versions of different sources are not compared, so the order of the list is the order of
// preference.
Result<protocol::Manifest> fetch_manifest(const net::HttpClient& client,
                                          std::span<const std::string> sources,
                                          const net::ClientOptions& options,
                                          const protocol::ManifestTrust& trust) {
    // Needed before sources.back() below, which must not be called on an empty span.
    if (sources.empty())
        return fail("No manifest URL is set (QUORVANE_MANIFEST_URL)");
    // Stops one short of the end, so that sources[i + 1] in the warning exists. With three sources
    // the loop tries 0 and 1, and the return below tries 2.
    for (std::size_t i = 0; i + 1 < sources.size(); ++i) {
        auto manifest = fetch_manifest(client, sources[i], net::with_fallback(options), trust);
        if (manifest)
            return manifest;
        QV_LOG_WARN(protocol::k_manifest_target,
                    "The manifest from {} cannot be used ({}); trying {}", sources[i],
                    manifest.error(), sources[i + 1]);
    }
    // The last source has none to fall back on, so it gets the options unchanged, and its result
    // is returned even when it is an error. The errors of the earlier ones are found in the log
    // alone.
    return fetch_manifest(client, sources.back(), options, trust);
}

} // namespace qv::update
