/*
 * Checks what a request head says about its body and its host, and gives the refusal to send, if
 * there is one. head_refusal takes facts already gathered and stops at the first rule broken,
 * using is_valid_host for the Host value and coding_refusal to choose between 400 and 501.
 * has_folded_line and origin_form work on the raw text instead. Nothing here keeps state, and the
 * views returned point into the argument or at string literals.
 */
#include "service/request_head.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>

namespace qv::service {

namespace {

constexpr std::array<std::string_view, 7> k_known_codings = {
    "chunked", "compress", "deflate", "gzip", "x-compress", "x-gzip", "identity"};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_reg_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
           std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_reg_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%') {
            // Both digits must be there: "a%20" passes with i at 1, while "a%2" ends too early and
            // is refused.
            if (i + 2 >= name.size() || hex_digit_value(name[i + 1]) < 0 ||
                hex_digit_value(name[i + 2]) < 0)
                return false;
            i += 2;
        } else if (!is_reg_name_char(name[i])) {
            return false;
        }
    }
    return !name.empty();
}

bool is_ip_literal(std::string_view literal) {
    return literal.size() > 2 && literal.front() == '[' && literal.back() == ']' &&
           std::ranges::all_of(literal.substr(1, literal.size() - 2), [](char c) {
               return hex_digit_value(c) >= 0 || c == ':' || c == '.';
           });
}

// The refusal of a Transfer-Encoding that is not "chunked" alone.
HeadRefusal coding_refusal(std::string_view codings) {
    bool all_known = true;
    std::size_t count = 0;
    // Empty list items are skipped and parameters after ';' are cut off before the name is
    // compared. So "br" gives 501, while "chunked, chunked" or an empty value gives 400: nothing
    // in them is unknown, yet they are not one "chunked".
    while (!codings.empty()) {
        std::size_t comma = codings.find(',');
        std::string_view coding = trim_blanks(codings.substr(0, comma));
        codings = comma == std::string_view::npos ? std::string_view{} : codings.substr(comma + 1);
        if (coding.empty())
            continue;
        ++count;
        std::string_view name = trim_blanks(coding.substr(0, coding.find(';')));
        all_known = all_known && std::ranges::any_of(k_known_codings, [&](std::string_view known) {
                        return equals_ignore_ascii_case(name, known);
                    });
    }
    if (count > 0 && !all_known)
        return {501, "transfer coding not implemented"};
    return {400, "a body's only transfer coding must be chunked"};
}

} // namespace

bool is_valid_host(std::string_view host) {
    // The last colon starts a port only if no ']' follows it. "[::1]:80" splits into "[::1]" and
    // "80", while "[::1]" stays whole. An empty port, as in "host:", passes, since there is no
    // character to fail on.
    std::size_t port_colon = host.rfind(':');
    if (port_colon != std::string_view::npos &&
        host.find(']', port_colon) == std::string_view::npos) {
        if (!std::ranges::all_of(host.substr(port_colon + 1), is_digit))
            return false;
        host = host.substr(0, port_colon);
    }
    return host.starts_with('[') ? is_ip_literal(host) : is_reg_name(host);
}

bool has_folded_line(std::string_view head) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
         at = head.find("\r\n", at + 2)) {
        // The bound matters for the head's last line break, which has nothing after it.
        if (at + 2 < head.size() && is_blank(head[at + 2]))
            return true;
    }
    return false;
}

std::optional<HeadRefusal> head_refusal(const HeadFacts& head) {
    if (head.folded)
        return HeadRefusal{400, "folded header lines are not accepted"};
    // HTTP/1.0 requests may come without a Host, so theirs is not looked at.
    if (head.version >= 11 && (head.host_fields != 1 || !is_valid_host(head.host)))
        return HeadRefusal{400, "an HTTP/1.1 request needs one valid Host"};
    // Without a Transfer-Encoding the checks below have nothing to judge; a Content-Length alone
    // passes.
    if (head.transfer_encoding_fields == 0)
        return std::nullopt;
    if (head.version < 11)
        return HeadRefusal{400, "Transfer-Encoding is not part of HTTP/1.0"};
    if (head.content_length)
        return HeadRefusal{400, "Transfer-Encoding and Content-Length together"};
    if (head.transfer_encoding_fields == 1 &&
        equals_ignore_ascii_case(trim_blanks(head.transfer_encoding), "chunked"))
        return std::nullopt;
    return coding_refusal(head.transfer_encoding);
}

std::string_view origin_form(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!starts_with_ignore_ascii_case(target, scheme))
            continue;
        std::string_view rest = target.substr(scheme.size());
        std::size_t path = rest.find_first_of("/?");
        if (path == std::string_view::npos || rest[path] == '?')
            return "/";
        return rest.substr(path);
    }
    return target;
}

} // namespace qv::service
