#pragma once

#include <expected>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <utility>

namespace qv {

// An error value: a message and, optionally, the lower-level error it wraps.
// Its plain text (what status lines and log lines show) is the outermost message only.
class Error {
public:
    explicit Error(std::string message) : m_message(std::move(message)) {}
    Error(std::string message, Error cause)
        : m_message(std::move(message)), m_cause(std::make_shared<const Error>(std::move(cause))) {}

    const std::string& message() const { return m_message; }
    const Error* cause() const { return m_cause.get(); }

    // The same messages along the whole chain.
    friend bool operator==(const Error& a, const Error& b) {
        if (a.m_message != b.m_message || (a.cause() == nullptr) != (b.cause() == nullptr))
            return false;
        return a.cause() == nullptr || *a.cause() == *b.cause();
    }

private:
    std::string m_message;
    std::shared_ptr<const Error> m_cause;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline const std::string& to_string(const Error& error) {
    return error.message();
}

// Every message of the chain, outermost first, joined by ": caused by: " (for debug logs).
std::string describe_chain(const Error& error);

// What lies below the outermost message, for the line a player reads under it: the causes'
// messages joined by ": ", a cause that the message above it already quotes left out; empty when
// nothing is left to add.
std::string cause_text(const Error& error);

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Wraps `cause` in a new message; the new message usually embeds the cause's text.
inline std::unexpected<Error> fail_wrapping(Error cause, std::string message) {
    return std::unexpected(Error(std::move(message), std::move(cause)));
}

// `result`, or its error told with what it was about ("cannot read serve.json: No such file or
// directory"): a system's reason alone does not say which of the operator's files it meant.
template <class T>
Result<T> about(Result<T> result, std::string_view what) {
    if (!result)
        return fail("{}: {}", what, result.error().message());
    return result;
}

} // namespace qv

template <>
struct fmt::formatter<qv::Error> : fmt::formatter<std::string_view> {
    auto format(const qv::Error& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};

#define QV_DETAIL_CONCAT_INNER(a, b) a##b
#define QV_DETAIL_CONCAT(a, b) QV_DETAIL_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define QV_TRY(expr)                                                                               \
    do {                                                                                           \
        auto&& qv_try_result_ = (expr);                                                            \
        if (!qv_try_result_)                                                                       \
            return std::unexpected(std::move(qv_try_result_).error());                             \
    } while (false)

// `QV_TRY_ASSIGN(auto value, expr)`: declares or assigns `value` from a successful Result,
// or returns its error from the enclosing function.
#define QV_TRY_ASSIGN(lhs, expr)                                                                   \
    QV_DETAIL_TRY_ASSIGN(QV_DETAIL_CONCAT(qv_try_, __LINE__), lhs, expr)
#define QV_DETAIL_TRY_ASSIGN(tmp, lhs, expr)                                                       \
    auto tmp = (expr);                                                                             \
    if (!tmp)                                                                                      \
        return std::unexpected(std::move(tmp).error());                                            \
    lhs = std::move(*tmp)
