#include "protocol/auth.hpp"

#include "base/hex.hpp"
#include "base/json.hpp"
#include "net/crypto.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv::protocol {

namespace {

constexpr std::string_view k_request_fields[] = {"data_ini", "grf_hashes", "exe_hash"};
constexpr std::string_view k_reply_fields[] = {"status", "reason", "key1", "key2", "key3"};

} // namespace

std::string encode_verify_request(const VerifyRequest& request) {
    nlohmann::ordered_json body;
    body["data_ini"] = request.data_ini;
    body["grf_hashes"] = nlohmann::ordered_json::object();
    for (const auto& [name, hash] : request.grf_hashes)
        body["grf_hashes"][name] = hash;
    body["exe_hash"] = request.exe_hash ? nlohmann::ordered_json(*request.exe_hash)
                                        : nlohmann::ordered_json(nullptr);
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<VerifyRequest> decode_verify_request(std::string_view body) {
    QV_TRY_ASSIGN(json::Document document, json::parse(body));
    if (!document.root().is_object())
        return fail("the request is not an object");
    QV_TRY_ASSIGN(auto reader, json::RecordReader::open(document, document.root(), "VerifyRequest",
                                                        k_request_fields));
    VerifyRequest request;
    QV_TRY_ASSIGN(const json::Value* data_ini, reader.required("data_ini"));
    QV_TRY_ASSIGN(request.data_ini, json::to_string(*data_ini));
    QV_TRY_ASSIGN(const json::Value* grfs, reader.required("grf_hashes"));
    if (!grfs->is_object())
        return fail("grf_hashes is not an object");
    for (const auto& [name, hash] : grfs->items()) {
        QV_TRY_ASSIGN(std::string text, json::to_string(hash));
        request.grf_hashes.emplace_back(name, std::move(text));
    }
    QV_TRY_ASSIGN(const json::Value* exe, reader.required("exe_hash"));
    if (!exe->is_null()) {
        QV_TRY_ASSIGN(request.exe_hash, json::to_string(*exe));
    }
    return request;
}

Result<std::string> request_signature(std::string_view timestamp, std::string_view body,
                                      std::string_view signing_key) {
    QV_TRY_ASSIGN(net::Digest digest, net::sha256(body));
    std::string message = fmt::format("{}:{}", timestamp, hex_string(digest));
    QV_TRY_ASSIGN(net::Digest signature, net::hmac_sha256(signing_key, message));
    return hex_string(signature);
}

std::string encode_verify_response(const VerifyResponse& reply) {
    nlohmann::json body{{"status", reply.status}};
    if (reply.reason)
        body["reason"] = *reply.reason;
    for (int i = 0; i < 3; ++i) {
        if (reply.keys[i])
            body[k_reply_fields[2 + i]] = *reply.keys[i];
    }
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<VerifyResponse> decode_verify_response(std::string_view body) {
    QV_TRY_ASSIGN(json::Document document, json::parse(body));
    if (!document.root().is_object())
        return fail("invalid type: {}, expected struct VerifyResponse",
                    json::describe(document.root()));
    QV_TRY_ASSIGN(auto reader, json::RecordReader::open(document, document.root(), "VerifyResponse",
                                                        k_reply_fields));
    VerifyResponse reply;
    QV_TRY_ASSIGN(const json::Value* status, reader.required("status"));
    QV_TRY_ASSIGN(reply.status, json::to_string(*status));
    QV_TRY_ASSIGN(const json::Value* reason, reader.optional("reason"));
    if (reason != nullptr && !reason->is_null()) {
        QV_TRY_ASSIGN(reply.reason, json::to_string(*reason));
    }
    for (int i = 0; i < 3; ++i) {
        QV_TRY_ASSIGN(const json::Value* key, reader.optional(k_reply_fields[2 + i]));
        if (key != nullptr && !key->is_null()) {
            QV_TRY_ASSIGN(reply.keys[i], json::to_u32(*key));
        }
    }
    return reply;
}

} // namespace qv::protocol
