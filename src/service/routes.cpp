/*
 * Decides from a request's head alone what is to be done with it, reading no body and opening no
 * file. route_request applies the checks common to all requests, then picks out POSTs to /verify
 * and /report, and leaves the rest to route_by_target. For a published file, choose_precompressed
 * settles whether its gzip form may be used and file_head settles status, range and caching. The
 * functions share no state; each result follows from its arguments.
 */
#include "service/routes.hpp"

#include "base/hex.hpp"
#include "service/byte_range.hpp"
#include "service/published_files.hpp"

namespace qv::service {

namespace {

Decision answer(Answer answer, bool head_only = false) {
    return {Decision::Kind::Answer, std::move(answer), head_only};
}

// The answer to a request that passed the head's checks and is not a /verify.
Decision route_by_target(const RequestHead& head, std::string_view target, Listener listener) {
    bool is_head = head.method == "HEAD";
    Decision decision;
    // Comes before any path is compared, so a DELETE of /healthz is a 405. A POST to /verify on
    // the metrics port ends here too, as route_request takes it only on the public one.
    if (!is_head && head.method != "GET") {
        decision = answer(refusal(405, "method not allowed", "method"));
    } else if (target == "/healthz") {
        decision = answer({200, "text/plain", "ok\n", false, Route::Healthz}, is_head);
    } else if (listener == Listener::Metrics) {
        if (target == "/metrics")
            decision = {Decision::Kind::Metrics,
                        {200, "text/plain; version=0.0.4", "", false, Route::Metrics},
                        is_head};
        else
            decision = answer(refusal(404, "not found", "not_found"), is_head);
    } else {
        // Decoding happens only now, after the fixed routes were compared as sent, so "/%68ealthz"
        // is looked up as a file. A target such as "*", without a leading '/', gets the 404.
        auto path = decoded_target_path(target);
        if (!path || !path->starts_with('/'))
            return answer(file_not_found(), is_head);
        return {Decision::Kind::File, {}, is_head, false, path->substr(1)};
    }
    // A body left unread is never read as a request.
    decision.answer.close = decision.answer.close || head.has_body;
    return decision;
}

} // namespace

// The text serves twice: with a line break as the body, without one as the logged reason. The
// label is kept as a view, so what it points to must outlive the Answer; string literals do.
Answer refusal(int status, std::string text, std::string_view label, Route route) {
    return {status, "text/plain", text + "\n", true, route, label, text};
}

// Any status but 200 closes the connection.
Answer from_auth(const AuthAnswer& decided) {
    return {decided.status, "application/json", decided.body,  decided.status != 200,
            Route::Verify,  decided.refusal,    decided.reason};
}

Answer file_not_found() {
    return refusal(404, "not found", "not_found", Route::File);
}

Decision route_request(const RequestHead& head, Listener listener) {
    if (head.field_count > k_max_fields)
        return answer(refusal(431, "too many header fields", "header_too_large"));
    // Runs before the target is looked at, so an ambiguous head is refused on both ports and for
    // every path, /healthz included.
    if (auto refused = head_refusal(head.facts))
        return answer(refusal(refused->status, std::string(refused->text), "bad_request"));
    std::string_view target = origin_form(head.target);
    // The whole target is compared, query included: "/verify?x=1" is not /verify, and a POST to it
    // ends as a 405.
    bool is_verify = target == "/verify", is_report = target == "/report";
    if (head.method == "POST" && (is_verify || is_report) && listener == Listener::Public) {
        // Decided before the body is read, so a client waiting for 100 Continue gets the refusal
        // instead and need not send it.
        if (!head.content_encoding.empty() &&
            !equals_ignore_ascii_case(head.content_encoding, "identity")) {
            constexpr std::string_view k_compressed = "compressed request bodies are not accepted";
            if (is_report)
                return answer(refusal(415, std::string(k_compressed), "compressed", Route::Report));
            // Built as a decider's answer, so that /verify refuses in JSON here too, where /report
            // refuses in plain text.
            return answer(from_auth(AuthDecider::refuse(415, k_compressed, "compressed")));
        }
        return {is_verify ? Decision::Kind::Verify : Decision::Kind::Report,
                {},
                false,
                equals_ignore_ascii_case(head.expect, "100-continue")};
    }
    return route_by_target(head, target, listener);
}

namespace {

std::string_view trimmed(std::string_view text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Whether a coding's parameters ("; q=0.5") give it a weight above 0. A weight that is not a
// number counts as none, as a client meant to refuse with it.
bool weight_above_zero(std::string_view parameters) {
    // The bound includes the size itself, so an empty text gets one pass; a start of end + 1 after
    // the last parameter ends the loop.
    for (std::size_t start = 0; start <= parameters.size();) {
        std::size_t end = std::min(parameters.find(';', start), parameters.size());
        std::string_view parameter = trimmed(parameters.substr(start, end - start));
        start = end + 1;
        if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q'))
            continue;
        std::size_t equals = parameter.find('=');
        // Blanks may stand between the 'q' and the '=', but other letters make it another
        // parameter: "quality=1" leaves "uality" and is skipped.
        if (equals == std::string_view::npos || trimmed(parameter.substr(1, equals - 1)) != "")
            continue;
        std::string_view value = trimmed(parameter.substr(equals + 1));
        if (value.empty() || value.find_first_not_of("0123456789.") != std::string_view::npos)
            return false;
        // No number is parsed: "0.001" holds a digit other than 0 and counts, "0.000" does not.
        // The first weight found decides.
        return value.find_first_not_of("0.") != std::string_view::npos;
    }
    // No weight given means full weight.
    return true;
}

} // namespace

bool accepts_gzip(std::string_view accept_encoding) {
    // Empty means not mentioned, which differs from refused. In "gzip;q=0, *" gzip is named with
    // false and the star cannot override it; in "br, *;q=0.5" gzip is not named, so the star
    // decides. Of repeated mentions, one above 0 is enough.
    std::optional<bool> named, any;
    for (std::size_t start = 0; start <= accept_encoding.size();) {
        std::size_t end = std::min(accept_encoding.find(',', start), accept_encoding.size());
        std::string_view item = accept_encoding.substr(start, end - start);
        start = end + 1;
        std::size_t semicolon = std::min(item.find(';'), item.size());
        std::string_view coding = trimmed(item.substr(0, semicolon));
        // Without a semicolon, semicolon + 1 would lie past the end and substr would throw, hence
        // the min.
        bool weighted = weight_above_zero(item.substr(std::min(semicolon + 1, item.size())));
        if (equals_ignore_ascii_case(coding, "gzip") || equals_ignore_ascii_case(coding, "x-gzip"))
            named = named.value_or(false) || weighted;
        else if (coding == "*")
            any = any.value_or(false) || weighted;
    }
    return named.value_or(any.value_or(false));
}

PrecompressedChoice choose_precompressed(std::string_view relative_path,
                                         std::string_view accept_encoding, std::string_view range) {
    PrecompressedChoice choice;
    choice.look = !relative_path.ends_with(".gz") && carries_content_hash(relative_path);
    choice.send = choice.look && range.empty() && accepts_gzip(accept_encoding);
    return choice;
}

std::expected<FileHead, Answer> file_head(std::string_view range, std::uint64_t size,
                                          std::string_view relative_path) {
    RangeChoice choice = choose_byte_range(range, size);
    if (choice.kind == RangeChoice::Kind::Unsatisfiable) {
        Answer refused = refusal(416, "range not satisfiable", "range", Route::File);
        refused.content_range = "bytes */" + std::to_string(size);
        return std::unexpected(std::move(refused));
    }
    FileHead head{.cache_control = cache_control_for(relative_path)};
    if (choice.kind == RangeChoice::Kind::Whole) {
        head.length = size;
        return head;
    }
    head.status = 206;
    head.first = choice.first;
    head.length = choice.length;
    // The last position is inclusive: first 100 and length 50 give "bytes 100-149/" and the size.
    // This needs a length of at least 1, since 0 at first 0 would wrap around.
    head.content_range = "bytes " + std::to_string(choice.first) + "-" +
                         std::to_string(choice.first + choice.length - 1) + "/" +
                         std::to_string(size);
    return head;
}

} // namespace qv::service
