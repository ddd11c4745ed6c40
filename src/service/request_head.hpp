#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qv::service {

// What a request head says about where its body ends and which site it is for. Anything that two
// servers could read two ways (a proxy in front and this service) is refused and its connection
// closed, so that no part of a body is ever read as a request: a Transfer-Encoding beside a
// Content-Length, a transfer coding other than one final "chunked", a Transfer-Encoding in
// HTTP/1.0, a folded header line, and an HTTP/1.1 request without exactly one valid Host.
struct HeadFacts {
    unsigned version = 11; // 10 for HTTP/1.0
    bool folded = false;   // a header line continued on the next (obs-fold)
    std::size_t host_fields = 0;
    std::string_view host; // the first Host field's value
    std::size_t transfer_encoding_fields = 0;
    std::string_view transfer_encoding; // every Transfer-Encoding field's value, joined by ", "
    bool content_length = false;
};

struct HeadRefusal {
    int status = 400; // 400, or 501 for a transfer coding this service does not know
    std::string_view text;
};

std::optional<HeadRefusal> head_refusal(const HeadFacts& head);

// Whether a Host field's value is a host (a name, an IPv4 address or a bracketed IPv6 address)
// with an optional port.
bool is_valid_host(std::string_view host);

// Whether the head (up to and with its closing blank line) continues a header line on the next.
bool has_folded_line(std::string_view head);

// The path and query of a request target in origin form ("/a?b"), as given or taken from an
// absolute-form target ("http://host/a?b" gives "/a?b", "http://host" gives "/"); anything else
// (authority or asterisk form) as it is.
std::string_view origin_form(std::string_view target);

} // namespace qv::service
