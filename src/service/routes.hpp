#pragma once

#include "service/auth_decider.hpp"
#include "service/request_head.hpp"
#include "service/service_metrics.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv::service {

// The public port serves files, /verify and /report; the metrics port /metrics, both /healthz.
enum class Listener { Public, Metrics };

inline constexpr std::size_t k_max_fields = 100;

// An answer of a few bytes, and whether the connection closes after it.
struct Answer {
    int status = 200;
    std::string_view content_type = "text/plain";
    std::string body;
    bool close = false;
    Route route = Route::Other;
    std::string_view refusal = {}; // the metrics' label
    std::string reason = {};       // for the access log
    std::string content_range = {};
};

// A refusal: its text as the body, the connection closed after it.
Answer refusal(int status, std::string text, std::string_view label, Route route = Route::Other);

// The answer of /verify as the decider gave it.
Answer from_auth(const AuthAnswer& decided);

Answer file_not_found();

// What the service reads of a request head.
struct RequestHead {
    std::string_view method = {}; // as sent: "GET", "HEAD", "POST", ...
    std::string_view target = {}; // as sent
    std::size_t field_count = 0;
    HeadFacts facts = {};
    bool has_body = false; // chunked, or a Content-Length above 0
    std::string_view content_encoding = {};
    std::string_view expect = {};
};

// What to do with a request, decided from its head alone: answer it at once, read the body of a
// /verify (after a 100 Continue when the client waits for one) and ask the decider, read and
// count a run report (likewise), serve a file of the folder, or answer with the metrics.
struct Decision {
    enum class Kind { Answer, Verify, Report, File, Metrics };
    Kind kind = Kind::Answer;
    Answer answer = {};          // Answer; Metrics: all but the body
    bool head_only = false;      // the answer's body is not sent (HEAD)
    bool continue_first = false; // Verify, Report
    std::string path = {};       // File: the decoded path in the folder, without its leading '/'
};

Decision route_request(const RequestHead& head, Listener listener);

// The head of a published file's answer, for a Range header (or none) and the file's size.
struct FileHead {
    int status = 200; // or 206
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    std::string content_range = {}; // 206: "bytes first-last/size"
    std::string_view cache_control;
    std::string_view content_encoding = {}; // "gzip" for the file's gzip form
    bool vary = false;                      // the answer depends on Accept-Encoding
};

// Whether an Accept-Encoding value lets the answer be gzip: "gzip" (or "x-gzip") named with a
// weight above 0, or, when it is not named, "*" with one. Names are compared without case.
bool accepts_gzip(std::string_view accept_encoding);

// Whether a published file's answer may be its gzip form "<path>.gz" that `release` writes beside
// it: `look` when the answer depends on that form (its name carries its content's hash, so the
// form beside it cannot be stale, and it is not a ".gz" itself): the answer then says
// "Vary: Accept-Encoding" if the form exists; `send` when, besides, the client accepts gzip and
// asks no range (a range is of the file itself, so a kept part continues as it is).
struct PrecompressedChoice {
    bool look = false;
    bool send = false;
};
PrecompressedChoice choose_precompressed(std::string_view relative_path,
                                         std::string_view accept_encoding, std::string_view range);

// The file's answer head, or the refusal of a range past its end (416).
std::expected<FileHead, Answer> file_head(std::string_view range, std::uint64_t size,
                                          std::string_view relative_path);

} // namespace qv::service
