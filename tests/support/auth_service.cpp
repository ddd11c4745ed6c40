/*
 * Plays the authentication service for tests: receive() records a request, runs check() over it
 * and builds the answer, whether the request came in-process through a FakeHttpClient or over the
 * loopback server. A failed check is only noted in last_problem; the configured status and body
 * still go out, and only the time window can replace them. Both ways in pass the headers as a
 * lookup function, so the checks depend on neither request type.
 */
#include "support/auth_service.hpp"

#include "protocol/http_date.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <thread>

namespace qv::test {

namespace {

std::string hex(const unsigned char* bytes, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        // High half of the byte first, so 0xa5 becomes "a5".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

} // namespace

AuthResponder::Answer AuthResponder::receive(const std::string& body, const HeaderLookup& header) {
    // Runs before anything is recorded or the clock is read, so a delay made here also ages the
    // request's timestamp.
    if (before_reply)
        before_reply();
    ++requests;
    last_body = body;
    last_problem = check(body, header);
    std::string timestamp = header("X-Timestamp");
    timestamps.push_back(timestamp);

    auto now = std::chrono::system_clock::now();
    Answer answer{reply_status, reply_body, std::nullopt};
    if (send_date)
        answer.date = protocol::format_http_date(now);
    long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Empty, non-numeric or overlong timestamps become -1, which keeps std::stoll from throwing
    // and lies far outside a window of ordinary size.
    long long sent = timestamp.empty() || timestamp.size() > 12 ||
                             timestamp.find_first_not_of("0123456789") != std::string::npos
                         ? -1
                         : std::stoll(timestamp);
    // The limit itself still passes: with a window of 60, a difference of 60 seconds is accepted
    // and 61 is refused.
    if (time_window && std::llabs(sent - seconds) > *time_window) {
        answer.status = 401;
        answer.body = R"({"status":"error","reason":"stale or future timestamp: the request's )"
                      R"(time is outside the window"})";
    }
    return answer;
}

void AuthResponder::serve_on(FakeHttpClient& client, const std::string& base_url) {
    // The handler keeps a pointer to this responder, which must therefore outlive its use by the
    // client.
    client.on(base_url + "/verify", [this](const net::Request& request) {
        Answer answer =
            receive(request.body, [&](const char* name) { return header_value(request, name); });
        FakeReply reply(answer.status, answer.body);
        reply.date = answer.date;
        return reply;
    });
}

AuthService::AuthService() {
    m_server.server().Post("/verify", [this](const httplib::Request& request,
                                             httplib::Response& response) {
        Answer answer =
            receive(request.body, [&](const char* name) { return request.get_header_value(name); });
        response.status = answer.status;
        if (answer.date)
            response.set_header("Date", *answer.date);
        response.set_content(answer.body, "application/json");
    });
    m_server.server().Post("/report",
                           [this](const httplib::Request& request, httplib::Response& response) {
                               if (on_report)
                                   on_report(request);
                               response.status = 204;
                           });
    // Started last, when both routes are in place.
    m_server.start();
}

// Recomputes the signature the way the service must, independently of the client's code.
std::string AuthResponder::check(const std::string& request_body,
                                 const HeaderLookup& header) const {
    // The checks run in a fixed order and the first that fails names the problem; an empty result
    // means that all passed.
    if (header("Content-Type") != "application/json")
        return "Content-Type";
    if (header("User-Agent") != "QuorvanePatcher/1.0")
        return "User-Agent";
    std::string timestamp = header("X-Timestamp");
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // This limit of 60 seconds holds whether or not time_window is set, and it affects
    // last_problem, not the answer.
    if (timestamp.empty() || timestamp.find_first_not_of("0123456789") != std::string::npos ||
        std::llabs(std::stoll(timestamp) - now) > 60)
        return "X-Timestamp";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(request_body.data()), request_body.size(),
           digest);
    // The signed text is the timestamp as sent, a colon and the SHA-256 of the body in lowercase
    // hex, so a change to either the time or the body changes the signature.
    std::string message = timestamp + ":" + hex(digest, sizeof digest);
    unsigned char mac[32];
    unsigned int mac_length = 0;
    HMAC(EVP_sha256(), k_test_signing_key.data(), static_cast<int>(k_test_signing_key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_length);
    if (header("X-Signature") != hex(mac, mac_length))
        return "X-Signature";

    // The ordered variant keeps the members as they were sent, which lets the iterator below check
    // their order too. With exceptions turned off, malformed text gives a discarded value.
    auto body = nlohmann::ordered_json::parse(request_body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || body.size() != 3)
        return "body is not an object of three members";
    auto member = body.begin();
    if (member.key() != "data_ini" || !member.value().is_string())
        return "data_ini";
    ++member;
    if (member.key() != "grf_hashes" || !member.value().is_object())
        return "grf_hashes";
    for (const auto& [name, hash] : member.value().items()) {
        if (!hash.is_string() || hash.get<std::string>().size() != 64)
            return "grf hash of " + name;
    }
    ++member;
    // The member must be present even when there is no hash to send; its value is then null.
    if (member.key() != "exe_hash" || !(member.value().is_null() || member.value().is_string()))
        return "exe_hash";
    // Writing the parsed body out again gives JSON without spaces, so extra white space in the
    // request shows up as a difference.
    if (request_body != body.dump())
        return "body is not compact JSON";
    return "";
}

} // namespace qv::test
