/*
 * Pins the JSON of the verify exchange and the signature over a request. Literal bodies fix the
 * exact bytes the encoders give, round trips show that the decoders recover the same values, and
 * tables of bad bodies show what is refused. The two messages treat absence differently: a request
 * writes a missing exe_hash as null, while a response leaves absent members out.
 */
#include "protocol/auth.hpp"

#include <gtest/gtest.h>

namespace qv::protocol {
namespace {

TEST(EncodeVerifyRequest, UsesCompactJsonWithTheStandardEscapes) {
    std::string body = encode_verify_request(
        {"a\"b\\c\n\t\x01\x1f/\xed\x95\x9c", {{"data.grf", "ab"}}, std::nullopt});
    EXPECT_EQ(body, "{\"data_ini\":\"a\\\"b\\\\c\\n\\t\\u0001\\u001f/\xed\x95\x9c\","
                    "\"grf_hashes\":{\"data.grf\":\"ab\"},\"exe_hash\":null}");
    EXPECT_EQ(encode_verify_request({"", {}, "h"}),
              R"({"data_ini":"","grf_hashes":{},"exe_hash":"h"})");
}

// A round trip alone would still pass if encoder and decoder changed together, so the literal
// bodies above are what hold the format.
TEST(VerifyRequest, DecodesWhatItEncodes) {
    const VerifyRequest cases[] = {
        {"", {}, std::nullopt},
        {"[Data]\r\n0=data.grf\n", {{"data.grf", std::string(64, 'a')}}, std::string(64, 'e')},
        {"a\"b\\c\n\t\x01\x1f/\xed\x95\x9c",
         {{"a.grf", "1"}, {"b \xed\x95\x9c.grf", "2"}, {"c\\d.grf", "3"}},
         ""},
    };
    for (const VerifyRequest& request : cases) {
        auto decoded = decode_verify_request(encode_verify_request(request));
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, request) << encode_verify_request(request);
    }
}

TEST(DecodeVerifyRequest, RefusesBodiesThatAreNotTheRequest) {
    struct Case {
        std::string_view body;
        // Where given, it names the member at fault. Leaving exe_hash out is an error although
        // null is accepted, and a member given twice is refused rather than the last one winning.
        std::string_view error; // a part of the message
    };
    const Case cases[] = {
        {"[]", "not an object"},
        {"{\"grf_hashes\":{},\"exe_hash\":null}", "data_ini"},
        {"{\"data_ini\":1,\"grf_hashes\":{},\"exe_hash\":null}", ""},
        {"{\"data_ini\":\"\",\"grf_hashes\":[],\"exe_hash\":null}", "grf_hashes is not an object"},
        {"{\"data_ini\":\"\",\"grf_hashes\":{\"a\":1},\"exe_hash\":null}", ""},
        {"{\"data_ini\":\"\",\"grf_hashes\":{}}", "exe_hash"},
        {"{\"data_ini\":\"\",\"grf_hashes\":{},\"exe_hash\":null,\"exe_hash\":null}", "exe_hash"},
        {"{\"data_ini\":\"\",", ""},
    };
    for (const Case& c : cases) {
        auto decoded = decode_verify_request(c.body);
        ASSERT_FALSE(decoded) << c.body;
        EXPECT_NE(decoded.error().message().find(c.error), std::string::npos)
            << c.body << ": " << decoded.error().message();
    }
}

TEST(RequestSignature, IsTheHmacOfTheTimeAndTheBodysHash) {
    // The body is byte for byte what the encoder gives for its second case above. The signature
    // covers the body's hash, so a change in spacing or member order there changes the signature
    // too.
    auto signature = request_signature(
        "1700000000", R"({"data_ini":"","grf_hashes":{},"exe_hash":"h"})", std::string(64, 'k'));
    ASSERT_TRUE(signature);
    EXPECT_EQ(*signature, "e5ed7a22f2ed12ad5d881021ad5f4fe30ca25466815a5400dc8d26673f0941ca");
}

TEST(EncodeVerifyResponse, SortsTheMembersAndLeavesOutAbsentOnes) {
    // "status" is the first field of the struct but the last member written. 4294967295 is the
    // largest 32-bit unsigned value and would come out as -1 if handled as signed.
    EXPECT_EQ(encode_verify_response({"success", std::nullopt, {1, 2, 4294967295u}}),
              R"({"key1":1,"key2":2,"key3":4294967295,"status":"success"})");
    EXPECT_EQ(encode_verify_response({"error", "bad signature", {}}),
              R"({"reason":"bad signature","status":"error"})");
    // A reason quoting a request's bytes that are not UTF-8 still gives an answer.
    EXPECT_EQ(encode_verify_response({"error", "unknown GRF archive \xff.grf", {}}),
              "{\"reason\":\"unknown GRF archive \xef\xbf\xbd.grf\",\"status\":\"error\"}");
}

TEST(VerifyResponse, DecodesWhatItEncodes) {
    // A key of 0 must stay distinct from an absent one, and with key2 missing the 9 must return as
    // the third key, not move up into the gap.
    const VerifyResponse cases[] = {
        {"success", std::nullopt, {0, 1, 4294967295u}},
        {"error", "stale or future timestamp: \"x\"\n", {}},
        {"success", std::nullopt, {7, std::nullopt, 9}},
        {"", "", {}},
    };
    for (const VerifyResponse& reply : cases) {
        auto decoded = decode_verify_response(encode_verify_response(reply));
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, reply) << encode_verify_response(reply);
    }
}

TEST(DecodeVerifyResponse, SkipsUnknownMembersAndReadsNullsAsAbsent) {
    auto decoded = decode_verify_response(
        R"({"status":"success","extra":[1],"reason":null,"key1":1,"key2":null,"key3":3})");
    ASSERT_TRUE(decoded) << decoded.error().message();
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(*decoded, (VerifyResponse{"success", std::nullopt, {1, std::nullopt, 3}}));
    // Refused in turn: no object, no status, a negative key, a key one above the 32-bit range
    // (4294967296 is 2^32), and a repeated member.
    for (std::string_view body :
         {R"([])", R"({"reason":"x"})", R"({"status":"x","key1":-1})",
          R"({"status":"x","key1":4294967296})", R"({"status":"x","status":"y"})"})
        EXPECT_FALSE(decode_verify_response(body)) << body;
}

} // namespace
} // namespace qv::protocol
