/*
 * Turns the report of a patcher's run into JSON and back, holding both directions to the same
 * rules. encode_report runs check before it writes anything; decode_report limits the size,
 * converts the members one by one and runs check on the filled struct. Either stops at its first
 * failure, so a caller gets a complete result that passed check, or an error.
 */
#include "protocol/report.hpp"

#include "base/json.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace qv::protocol {

namespace {

constexpr std::string_view k_fields[] = {"outcome", "bytes",        "seconds",
                                         "server",  "release_id",   "saved_id",
                                         "channel", "installation", "error_kind"};

// An empty host passes, as all_of is true of nothing, and matches the default of Report::server.
// Brackets and colons let an IPv6 literal with a port through; a slash is refused, which keeps
// paths out.
bool is_host(std::string_view text) {
    return text.size() <= k_max_report_host && std::ranges::all_of(text, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("._:-[]").find(c) != std::string_view::npos;
           });
}

// Covers the text members only: the types of the numeric ones already bound them. An absent
// error_kind is accepted, an empty one is not.
Result<> check(const Report& report) {
    if (report.error_kind && !is_report_token(*report.error_kind))
        return fail("the error kind is not a token of at most {} characters", k_max_report_token);
    if (!is_report_token(report.channel))
        return fail("the channel is not a token of at most {} characters", k_max_report_token);
    if (!is_host(report.server))
        return fail("the server is not a host name");
    if (!is_installation_id(report.installation))
        return fail("the installation is not {} lowercase hex digits", k_installation_id_digits);
    return {};
}

} // namespace

bool is_report_token(std::string_view text) {
    return !text.empty() && text.size() <= k_max_report_token &&
           std::ranges::all_of(text, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                      c == '-';
           });
}

bool is_installation_id(std::string_view text) {
    return text.size() == k_installation_id_digits && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

Result<std::string> encode_report(const Report& report) {
    QV_TRY(check(report));
    // ordered_json writes members in the order they are assigned, where plain nlohmann::json would
    // sort them by name. Reordering the assignments below changes the output.
    nlohmann::ordered_json body;
    body["outcome"] = report.success ? "success" : "failure";
    // A default-constructed value is JSON null. The member is written even when there is no value,
    // because decode_report requires it to be present.
    body["error_kind"] =
        report.error_kind ? nlohmann::ordered_json(*report.error_kind) : nlohmann::ordered_json();
    body["bytes"] = report.bytes;
    body["seconds"] = report.seconds;
    body["server"] = report.server;
    body["release_id"] =
        report.release_id ? nlohmann::ordered_json(*report.release_id) : nlohmann::ordered_json();
    body["saved_id"] =
        report.saved_id ? nlohmann::ordered_json(*report.saved_id) : nlohmann::ordered_json();
    body["channel"] = report.channel;
    body["installation"] = report.installation;
    // dump() throws on text that is not UTF-8. check has limited all the text members to ASCII
    // characters, so none of them can cause that.
    return body.dump();
}

Result<Report> decode_report(std::string_view body) {
    // Tested before parsing, so an oversized body costs no parse; exactly k_max_report_body bytes
    // is still accepted.
    if (body.size() > k_max_report_body)
        return fail("the report is larger than {} bytes", k_max_report_body);
    QV_TRY_ASSIGN(json::Document document, json::parse(body));
    // The state file goes through the same record reader and may also be an array, so the object
    // form has to be demanded here.
    if (!document.root().is_object())
        return fail("the report is not an object");
    QV_TRY_ASSIGN(auto reader,
                  json::RecordReader::open(document, document.root(), "Report", k_fields));
    Report report;
    QV_TRY_ASSIGN(const json::Value* outcome, reader.required("outcome"));
    QV_TRY_ASSIGN(std::string outcome_text, json::to_string(*outcome));
    if (outcome_text != "success" && outcome_text != "failure")
        return fail("the outcome is neither \"success\" nor \"failure\"");
    // Only two texts get this far, so false here means exactly "failure".
    report.success = outcome_text == "success";
    QV_TRY_ASSIGN(const json::Value* error_kind, reader.required("error_kind"));
    // null leaves the optional empty, while a missing member has already failed in required(). The
    // same holds for release_id and saved_id below.
    if (!error_kind->is_null()) {
        QV_TRY_ASSIGN(report.error_kind, json::to_string(*error_kind));
    }
    QV_TRY_ASSIGN(const json::Value* bytes, reader.required("bytes"));
    QV_TRY_ASSIGN(report.bytes, json::to_u64(*bytes));
    QV_TRY_ASSIGN(const json::Value* seconds, reader.required("seconds"));
    QV_TRY_ASSIGN(report.seconds, json::to_u32(*seconds));
    QV_TRY_ASSIGN(const json::Value* server, reader.required("server"));
    QV_TRY_ASSIGN(report.server, json::to_string(*server));
    QV_TRY_ASSIGN(const json::Value* release_id, reader.required("release_id"));
    if (!release_id->is_null()) {
        QV_TRY_ASSIGN(report.release_id, json::to_u64(*release_id));
    }
    QV_TRY_ASSIGN(const json::Value* saved_id, reader.required("saved_id"));
    if (!saved_id->is_null()) {
        QV_TRY_ASSIGN(report.saved_id, json::to_u64(*saved_id));
    }
    QV_TRY_ASSIGN(const json::Value* channel, reader.required("channel"));
    QV_TRY_ASSIGN(report.channel, json::to_string(*channel));
    QV_TRY_ASSIGN(const json::Value* installation, reader.required("installation"));
    QV_TRY_ASSIGN(report.installation, json::to_string(*installation));
    // The conversions above settle only the JSON types; lengths and characters are checked here,
    // once all text members are filled.
    QV_TRY(check(report));
    return report;
}

} // namespace qv::protocol
