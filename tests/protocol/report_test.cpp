/*
 * Checks the report that encode_report writes and decode_report reads, a flat JSON object with
 * fixed members. Both sides enforce the same kind of grammar on their own, so the encoder is
 * tested with bad Report values and the decoder with damaged texts. The refusal tests start from
 * failed_report(), which has to stay valid, or they would pass for the wrong reason.
 */
#include "protocol/report.hpp"

#include <gtest/gtest.h>

namespace qv::protocol {
namespace {

// 32 lowercase hex digits; a shorter value or one in capitals is refused below.
const std::string k_installation = "0123456789abcdef0123456789abcdef";

// A failure with each member set; bytes is above 4294967295, so it would not survive a 32-bit
// field.
Report failed_report() {
    return {.success = false,
            .error_kind = "network",
            .bytes = 123456789012,
            .seconds = 42,
            .server = "patch.example:8443",
            .release_id = 18,
            .saved_id = 17,
            .channel = "live",
            .installation = k_installation};
}

TEST(Report, RoundTripsEveryMember) {
    // Sets little beyond the outcome, so the other members go through the round trip at their
    // defaults. The server is an IPv6 address in brackets without a port.
    Report first_run;
    first_run.success = true;
    first_run.server = "[::1]";
    first_run.installation = k_installation;
    for (const Report& report : {failed_report(), first_run}) {
        auto body = encode_report(report);
        ASSERT_TRUE(body) << body.error().message();
        EXPECT_LE(body->size(), k_max_report_body);
        auto decoded = decode_report(*body);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, report);
    }
    // Fixes the member order and the lack of spaces, and that success = false is written as the
    // word "failure".
    EXPECT_EQ(*encode_report(failed_report()),
              R"({"outcome":"failure","error_kind":"network","bytes":123456789012,"seconds":42,)"
              R"("server":"patch.example:8443","release_id":18,"saved_id":17,"channel":"live",)"
              R"("installation":"0123456789abcdef0123456789abcdef"})");
}

TEST(Report, EncoderRefusesMembersOutsideTheGrammar) {
    // Changes one member of a valid report, so a refusal can be put down to that member.
    auto with = [](auto change) {
        Report report = failed_report();
        change(report);
        return report;
    };
    const std::pair<std::string_view, Report> cases[] = {
        {"an error kind with a space", with([](Report& r) { r.error_kind = "disk full"; })},
        {"an empty error kind", with([](Report& r) { r.error_kind = ""; })},
        {"a channel in capitals", with([](Report& r) { r.channel = "Live"; })},
        {"a channel too long", with([](Report& r) { r.channel = std::string(33, 'a'); })},
        {"a server with a path", with([](Report& r) { r.server = "host/path"; })},
        {"a short installation", with([](Report& r) { r.installation = "0123"; })},
        {"an installation in capitals",
         with([](Report& r) { r.installation = "0123456789ABCDEF0123456789ABCDEF"; })},
    };
    for (const auto& [what, report] : cases) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(encode_report(report));
    }
}

TEST(Report, DecoderRefusesBodiesOutsideTheGrammar) {
    std::string good = *encode_report(failed_report());
    // Works on a copy of good. If from is not found, replace() throws std::out_of_range, so a row
    // that no longer matches the encoded text fails instead of testing nothing.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string body = good;
        body.replace(body.find(from), from.size(), to);
        return body;
    };
    // ":42," includes its neighbours so that it hits only the seconds. Renaming "installation"
    // leaves an unknown member, which alone is harmless, so the missing one causes the refusal.
    // The \n in the raw string is a JSON escape and becomes a control character only once decoded.
    // The padding is an unknown member too, which leaves the size as the reason.
    const std::pair<std::string_view, std::string> cases[] = {
        {"not an object", "[]"},
        {"another outcome", replaced(R"("failure")", R"("maybe")")},
        {"bytes negative", replaced("123456789012", "-1")},
        {"seconds above u32", replaced(":42,", ":4294967296,")},
        {"the installation missing", replaced(R"(,"installation":")", R"(,"x":")")},
        {"a member twice", replaced(R"("channel":"live")", R"("channel":"live","channel":"x")")},
        {"a channel with a path", replaced(R"("live")", R"("../live")")},
        {"an error kind with a control character", replaced(R"("network")", R"("net\nwork")")},
        {"a server with a space", replaced("patch.example", "patch example")},
        {"too large", replaced(R"("live")", R"("live","padding":")" +
                                                std::string(k_max_report_body, 'x') + "\"")},
    };
    for (const auto& [what, body] : cases) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(decode_report(body));
    }
    EXPECT_TRUE(decode_report(replaced(R"("live")", R"("live","later":[1,2])")))
        << "an unknown member is skipped";
}

} // namespace
} // namespace qv::protocol
