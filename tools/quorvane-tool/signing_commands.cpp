// quorvane-tool manifest keygen / sign / verify: the keys that sign the manifest, the signature
// beside it (MANIFEST.sig), and the check the patcher makes.
#include "base/base64.hpp"
#include "base/text.hpp"
#include "commands.hpp"
#include "config/settings.hpp"
#include "manifest_file.hpp"
#include "manifest_publish.hpp"
#include "named_errors.hpp"
#include "platform/files.hpp"
#include "protocol/manifest.hpp"
#include "protocol/manifest_trust.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fmt/ranges.h>
#include <memory>
#include <string>
#include <vector>
#if QUORVANE_TOOL_HAS_OPENSSL
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#endif

namespace qv::tool {

namespace {

namespace fs = std::filesystem;

#if !QUORVANE_TOOL_HAS_OPENSSL
// Declared only in builds without OpenSSL, where keygen, sign, sign_manifest and public_key_of all
// fail with it. verify is compiled in both kinds of build, since it calls no OpenSSL function
// itself.
constexpr const char* k_no_openssl =
    "this build of the tool has no OpenSSL: make keys and sign on Linux, or with the openssl "
    "command (see the README)";
#endif

// One object serves all three subcommands: register_signing_commands binds their options to it,
// and a field that the chosen subcommand does not offer keeps its default.
struct SigningOptions {
    std::string manifest;
    std::string key;               // keygen's
    std::vector<std::string> keys; // sign's
    // Unset leaves the manifest's bytes as they were read, including an "expires" already in them.
    // It is distinct from 0, which sets the expiry to the current second.
    std::optional<unsigned> expires_in_days;
    // Required by verify, optional for sign, where an empty string means the option was not given.
    std::string public_keys;
    std::size_t signatures_required = 1; // verify's
    bool trust_current = false;
};

// The signature is checked over the raw bytes before anything parses them, so only a manifest that
// one of the keys vouches for reaches the JSON code. Form and expiry come after, and the first
// failure ends the command.
Result<> verify(const SigningOptions& options) {
    QV_TRY_ASSIGN(std::string manifest,
                  about_file(platform::read_file(path_from_utf8(options.manifest)), "read",
                             options.manifest));
    // A signature file that cannot be read gets the same opening words as a signature that does
    // not match, so both show up as one kind of failure.
    auto signature = platform::read_file(path_from_utf8(signature_path(options.manifest)));
    if (!signature)
        return fail("Manifest signature is missing or invalid: cannot read {}: {}",
                    signature_path(options.manifest), signature.error());
    auto keys = config::public_key_list(options.public_keys);
    if (keys.empty())
        return fail("--public-keys names no key");
    if (auto checked = protocol::check_manifest_signature(manifest, *signature, keys,
                                                          options.signatures_required);
        !checked)
        return fail("Manifest signature is missing or invalid: {}", checked.error());
    // Only success matters here; the decoded manifest is dropped.
    QV_TRY(protocol::decode_manifest(manifest));
    QV_TRY_ASSIGN(auto expiry, protocol::manifest_expiry(manifest));
    // A manifest without "expires" never runs out. The clock is cut to whole seconds and compared
    // with a strict >, so one that expires at 12:00:00 is still good at 12:00:00.9 and refused
    // from 12:00:01.
    if (expiry &&
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) > expiry->time)
        return fail("Manifest expired at {}", expiry->text);
    std::printf("%s: signature good%s\n", options.manifest.c_str(),
                expiry ? (", expires " + expiry->text).c_str() : "");
    return {};
}

#if QUORVANE_TOOL_HAS_OPENSSL
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Base64 of the key's DER public half. keygen prints this text for the build setting, and
// sign_manifest compares it to spot a repeated key, so both depend on its form.
std::string public_key_setting(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, which is why it has to go back
    // through OPENSSL_free.
    int length = i2d_PUBKEY(key, &der);
    std::string text = base64_encode({der, static_cast<std::size_t>(length)});
    OPENSSL_free(der);
    return text;
}

// Both target paths are checked before a key is made, and the private half is on disk before the
// public half is written or printed.
Result<> keygen(const SigningOptions& options) {
    fs::path path = path_from_utf8(options.key);
    std::error_code code;
    fs::path public_path = path;
    // Appends to the whole name instead of replacing the extension: "sign.pem" gives
    // "sign.pem.pub".
    public_path += ".pub";
    // symlink_status looks at the link itself, so a symbolic link whose target is gone also counts
    // as existing.
    if (fs::exists(fs::symlink_status(path, code)))
        return fail("{} exists: a signing key is never replaced (move it away first)", options.key);
    if (fs::exists(fs::symlink_status(public_path, code)))
        return fail("{} exists, the public half of another key: move it away first",
                    path_text(public_path));
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    // The PEM is built in memory first, so a failure to make the key leaves no file behind. The
    // null cipher and passphrase arguments mean it is written unencrypted.
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
    if (!key || !pem ||
        PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail("cannot make an ECDSA P-256 key");
    char* data = nullptr;
    // data points into the memory BIO and is not a copy: pem must live until write_all has
    // finished.
    long length = BIO_get_mem_data(pem.get(), &data);
    QV_TRY_ASSIGN(auto file, platform::File::create(path, true)); // mode 600 from the start
    QV_TRY(file.write_all(std::as_bytes(std::span(data, static_cast<std::size_t>(length)))));
    // A failure up to here returns before the public half is given out, so nobody builds a patcher
    // for a private key that was not stored.
    QV_TRY(file.sync());
    std::string public_key = public_key_setting(key.get());
    QV_TRY(platform::write_file(public_path, public_key + "\n"));
    std::printf("Wrote the private key to %s (keep it secret; it never goes on the file host)\n"
                "and its public half to %s\n"
                "Build the patcher with:\n  QUORVANE_MANIFEST_PUBLIC_KEYS=%s\n",
                options.key.c_str(), path_text(public_path).c_str(), public_key.c_str());
    return {};
}

// Accepts nothing but a P-256 private key, so the callers can sign or derive the public half
// without checking the type again.
Result<Key> read_private_key(const std::string& key_path) {
    QV_TRY_ASSIGN(std::string pem,
                  about_file(platform::read_file(path_from_utf8(key_path)), "read", key_path));
    // The BIO reads straight from pem's buffer. pem is declared first and so outlives it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    // With no callback given, OpenSSL's default one asks for the passphrase on the terminal if the
    // PEM is encrypted.
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    char group[64] = {};
    std::size_t group_length = 0;
    // The null test must come first, as the later calls need a key. "prime256v1" is OpenSSL's name
    // for the curve that keygen asks for as "P-256"; an RSA key stops at the base id, another
    // curve at the name.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
        EVP_PKEY_get_group_name(key.get(), group, sizeof(group), &group_length) != 1 ||
        std::string_view(group, group_length) != "prime256v1")
        return fail("{} is not a PEM ECDSA P-256 private key", key_path);
    return key;
}

// ECDSA over the SHA-256 of the message, returned as base64 of the DER signature.
Result<std::string> sign_bytes(EVP_PKEY* key, std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    auto bytes = reinterpret_cast<const unsigned char*>(message.data());
    std::size_t length = 0;
    // With a null buffer EVP_DigestSign signs nothing and only reports the largest size a
    // signature can take, 72 bytes for P-256.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, bytes, message.size()) != 1)
        return fail("cannot sign");
    std::vector<std::uint8_t> signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, bytes, message.size()) != 1)
        return fail("cannot sign");
    // DER drops leading zero bytes of its integers, so a signature may come out at 70 or 71 bytes.
    // Without the cut, the unused tail would be encoded too.
    signature.resize(length);
    return base64_encode(signature);
}

// "YYYY-MM-DDTHH:MM:SSZ", `days` from now.
std::string utc_time_in(unsigned days) {
    using namespace std::chrono;
    // Cut to whole seconds because the format has no fraction. 30 days adds 720 hours, whatever
    // the local time zone does meanwhile.
    return protocol::format_utc_time(floor<seconds>(system_clock::now()) + days * 24h);
}

// Another signer of the same manifest checks it with the build's keys (--public-keys): one of them
// must have signed it as it stands, since the file host may have changed it.
Result<> check_signed_by_build_keys(const SigningOptions& options) {
    QV_TRY_ASSIGN(std::string manifest,
                  about_file(platform::read_file(path_from_utf8(options.manifest)), "read",
                             options.manifest));
    std::string signatures = signature_path(options.manifest);
    // A manifest with no signature file fails here, so the first signature made with --public-keys
    // also needs --trust-current.
    QV_TRY_ASSIGN(
        std::string signature,
        about_file(platform::read_file(path_from_utf8(signatures), protocol::k_max_signature_size),
                   "read", signatures));
    // signatures_required is not passed: it belongs to verify, and a manifest still collecting its
    // signatures could not meet it.
    if (auto checked = protocol::check_manifest_signature(
            manifest, signature, config::public_key_list(options.public_keys));
        !checked)
        return fail("{} is not signed by any key of --public-keys: {}. Someone may have changed it "
                    "on the file host, and signing it now would vouch for what they put there. "
                    "Compare it with your own records; if every entry is yours, sign it with "
                    "--trust-current",
                    options.manifest, checked.error());
    return {};
}

// How many of the build's keys have signed the manifest now, for the signer who adds one.
void report_signers(const SigningOptions& options, const std::string& text) {
    // The signature file is read back after publishing, so the count covers what it now holds and
    // not just this run's keys. A failure prints nothing, because the signing itself has already
    // succeeded.
    auto signature = platform::read_file(path_from_utf8(signature_path(options.manifest)),
                                         protocol::k_max_signature_size);
    auto keys = config::public_key_list(options.public_keys);
    auto signers = signature ? protocol::count_signing_keys(text, *signature, keys)
                             : Result<std::size_t>(std::unexpected(signature.error()));
    if (signers)
        std::printf("%s is signed by %zu of the %zu keys of --public-keys\n",
                    options.manifest.c_str(), *signers, keys.size());
}

// Checks who vouches for the current file, signs it in memory, then publishes text and signatures
// together. Nothing is written before sign_manifest has succeeded with every key.
Result<> sign(const SigningOptions& options) {
    if (!options.public_keys.empty() && config::public_key_list(options.public_keys).empty())
        return fail("--public-keys names no key");
    // --trust-current skips both checks, and --public-keys then serves only the report at the end.
    // Otherwise the existing signature is checked with the build's keys if they were given, or
    // else with the very keys about to sign.
    if (!options.trust_current && !options.public_keys.empty())
        QV_TRY(check_signed_by_build_keys(options));
    else if (!options.trust_current)
        QV_TRY(check_signed_by(options.manifest, options.keys));
    QV_TRY_ASSIGN(std::string manifest,
                  about_file(platform::read_file(path_from_utf8(options.manifest)), "read",
                             options.manifest));
    QV_TRY_ASSIGN(SignedManifest signed_manifest,
                  sign_manifest(options.keys, manifest, options.expires_in_days));
    QV_TRY(publish_manifest(options.manifest, signed_manifest.text, signed_manifest));
    std::printf("Signed %s: %s (public %s %s)\n", options.manifest.c_str(),
                signature_path(options.manifest).c_str(),
                signed_manifest.public_keys.size() == 1 ? "key" : "keys",
                fmt::format("{}", fmt::join(signed_manifest.public_keys, ", ")).c_str());
    // The text passed is the one just published, which differs from the file read earlier if
    // --expires-in changed it.
    if (!options.public_keys.empty())
        report_signers(options, signed_manifest.text);
    return {};
}
#else
Result<> keygen(const SigningOptions&) {
    return fail("{}", k_no_openssl);
}
Result<> sign(const SigningOptions&) {
    return fail("{}", k_no_openssl);
}
#endif

} // namespace

#if QUORVANE_TOOL_HAS_OPENSSL
// Loads every key before signing, so one bad file fails the call as a whole. In the result,
// signatures[i] was made by public_keys[i]. Writing the files is left to the caller.
Result<SignedManifest> sign_manifest(const std::vector<std::string>& key_paths, std::string text,
                                     std::optional<unsigned> expires_in_days) {
    std::vector<Key> keys;
    for (const std::string& key_path : key_paths) {
        QV_TRY_ASSIGN(Key key, read_private_key(key_path));
        keys.push_back(std::move(key));
    }
    if (keys.empty())
        return fail("no key to sign the manifest with");
    // Setting "expires" rewrites the text, so signatures others made over the old bytes no longer
    // match. If A has signed and B adds a signature with --expires-in, the new text counts one
    // signer, not two.
    if (expires_in_days) {
        // The false turns exceptions off: bad JSON comes back as a discarded value. The object
        // test is needed as well, since setting a named member on an array would throw.
        auto document = protocol::ManifestJson::parse(text, nullptr, false);
        if (document.is_discarded() || !document.is_object())
            return fail("the manifest is not a JSON object");
        document["expires"] = utc_time_in(*expires_in_days);
        text = protocol::manifest_json_text(document);
    }
    // The bytes signed are the bytes published: checked as the patcher reads them first.
    if (auto decoded = protocol::decode_manifest(text); !decoded)
        return fail("the manifest is invalid: {}", decoded.error());
    // Catches a malformed "expires" that was already in the text. The time itself is not compared
    // with the clock here; verify does that.
    QV_TRY(protocol::manifest_expiry(text));
    // text is moved from here on, so the loop must sign signed_manifest.text.
    SignedManifest signed_manifest{.text = std::move(text), .signatures = {}, .public_keys = {}};
    for (const Key& key : keys) {
        std::string public_key = public_key_setting(key.get());
        // The same key may be named twice or sit in two files. It is recognised by its public
        // half, because signatures made by one key differ from run to run: a.pem, b.pem and a copy
        // of a.pem give two signatures.
        if (std::ranges::find(signed_manifest.public_keys, public_key) !=
            signed_manifest.public_keys.end())
            continue;
        QV_TRY_ASSIGN(std::string signature, sign_bytes(key.get(), signed_manifest.text));
        signed_manifest.signatures.push_back(std::move(signature));
        signed_manifest.public_keys.push_back(std::move(public_key));
    }
    return signed_manifest;
}

// Derived afresh from the private key, so the ".pub" file beside it is not consulted.
Result<std::string> public_key_of(const std::string& key_path) {
    QV_TRY_ASSIGN(Key key, read_private_key(key_path));
    return public_key_setting(key.get());
}
#else
Result<SignedManifest> sign_manifest(const std::vector<std::string>&, std::string,
                                     std::optional<unsigned>) {
    return fail("{}", k_no_openssl);
}

Result<std::string> public_key_of(const std::string&) {
    return fail("{}", k_no_openssl);
}
#endif

void register_signing_commands(CLI::App& manifest, Command& command) {
    auto options = std::make_shared<SigningOptions>();
    // Works in two steps: the callback, called once the subcommand is parsed, only stores the
    // action in command.run, and the caller runs it later. The shared pointer keeps the options
    // alive after this function returns, but command is held by reference and must outlive the
    // parsing.
    auto on_run = [&command, options](auto action) {
        return [&command, options, action] {
            command.run = [options, action] { return action(*options); };
        };
    };
    CLI::App* keygen_cmd = manifest.add_subcommand(
        "keygen", "Make an ECDSA P-256 key that signs the manifest (file mode 600)");
    keygen_cmd->add_option("KEY", options->key, "PEM file to write the private key to")->required();
    keygen_cmd->callback(on_run(keygen));

    CLI::App* sign_cmd =
        manifest.add_subcommand("sign", "Write MANIFEST.sig, the signature players check");
    sign_cmd->add_option("MANIFEST", options->manifest, "The manifest file (JSON)")->required();
    add_key_option(sign_cmd, options->keys,
                   "PEM private key (from keygen); repeat it to sign with each of several keys")
        ->required();
    sign_cmd->add_option("--expires-in", options->expires_in_days,
                         "Days until players refuse this manifest (sets \"expires\")");
    sign_cmd->add_flag(
        "--trust-current", options->trust_current,
        "Sign the manifest as it stands although its signature does not verify "
        "with this key (a manifest you have checked: your own edit, a key rotation)");
    sign_cmd->add_option("--public-keys", options->public_keys,
                         "The build's QUORVANE_MANIFEST_PUBLIC_KEYS: the manifest is signed when "
                         "another of them has signed it as it stands (a second signer)");
    sign_cmd->callback(on_run(sign));

    CLI::App* verify_cmd =
        manifest.add_subcommand("verify", "Check MANIFEST.sig and \"expires\" as the patcher does");
    verify_cmd->add_option("MANIFEST", options->manifest, "The manifest file (JSON)")->required();
    verify_cmd
        ->add_option("--public-keys", options->public_keys,
                     "The build's QUORVANE_MANIFEST_PUBLIC_KEYS (comma-separated)")
        ->required();
    // The lower bound matters: 0 would ask for no good signature at all.
    verify_cmd
        ->add_option("--signatures-required", options->signatures_required,
                     "The build's QUORVANE_MANIFEST_SIGNATURES_REQUIRED (default 1)")
        ->check(CLI::Range(1, 99));
    verify_cmd->callback(on_run(verify));
}

} // namespace qv::tool
