// The service's HTTP core on Boost.Beast: one event loop shared by a thread per core, so an idle
// or slow connection holds a few kilobytes and no thread. Every request runs under a deadline for
// its whole head and body; heads are capped in size and field count; connections beyond the cap
// are answered 503 and closed; any refused, unread or unparsable request closes its connection,
// so nothing left of it is read as a request.
#include "http_service.hpp"

#include "access_log.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "byte_range.hpp"
#include "live_auth.hpp"
#include "net/http_date.hpp"
#include "platform/files.hpp"
#include "platform/listen_socket.hpp"
#include "platform/service_signals.hpp"
#include "published_files.hpp"
#include "service_metrics.hpp"

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <csignal>
#include <cstdio>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility> // Boost 1.74's awaitable uses std::exchange without including it
#include <vector>

namespace qv::tool {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Listens on one or two ports and answers file, /verify, /healthz and /metrics requests with
// coroutines on a shared io_context. serve checks and loads what is needed, then starts an accept
// loop per listener, the file watch and the signal handler. A socket accepted under the cap
// becomes a Session on its own strand, which loops over its requests: wait, read the head, pick a
// handler, answer, count and log. They all share one Service. A stop raises its flag first, then
// closes acceptors and idle sessions, and ends the loop when no connection is open or the grace
// time is over.
constexpr std::size_t k_header_limit = 16 * 1024;
constexpr std::size_t k_max_fields = 100;
// Size of the read that waits for a request. Added to the header limit it gives the ceiling of a
// session's buffer: 16384 + 4096 = 20480 bytes.
constexpr std::size_t k_read_size = 4096;
// A download holds one buffer of at most this size, whatever the length of the file.
constexpr std::size_t k_file_chunk = 64 * 1024;
constexpr int k_listen_backlog = 1024;
// The time in all, not per read, that a closing connection spends dropping input.
constexpr std::chrono::seconds k_linger{2};

// Decides what a connection may ask for: /verify and files on Public, /metrics on Metrics,
// /healthz on both. TLS is used on Public alone.
enum class Listener { Public, Metrics };

// State shared by the sessions and the background coroutines, which run on several threads at
// once. serve creates it before the io_context, so it is destroyed after it: coroutines still
// suspended when the loop stops are destroyed with the loop and may still refer to this object.
struct Service {
    Service(const ServiceOptions& service_options, std::filesystem::path served_root)
        : options(service_options), root(std::move(served_root)) {}

    // Refers to the caller's object, which has to live until serve returns.
    const ServiceOptions& options;
    std::filesystem::path root;
    // Filled before the first connection is accepted. From then on sessions call decide while the
    // watcher and the signal handler call reload.
    std::unique_ptr<LiveAuth> auth;
    ServiceMetrics metrics;
    // Set by load_tls before the first accept, and only when a certificate was given;
    // start_session takes an empty value to mean plain HTTP.
    std::optional<net::ssl::context> tls;
    // Atomic because handle_signals sets it on one thread while sessions and accept loops read it
    // on others.
    std::atomic<bool> stopping{false};
    // For a stop to close idle connections: each one closes its own session if it is idle.
    std::mutex sessions_mutex;
    // A list, because each session keeps the iterator of its own entry and erases through it
    // later; adding or erasing other entries must not invalidate that iterator.
    std::list<std::function<void()>> idle_closers;

    // The newline is joined on before a single fwrite, so that lines from several threads do not
    // get mixed. A line stays in the buffer of stdout until that fills or watch_files flushes it.
    void log(const AccessRecord& record) {
        std::string line = access_line(record);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
};

// Wall-clock seconds, because decide gets them together with the client's X-Timestamp; the steady
// Clock used for durations has no epoch to compare with.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An answer of a few bytes, and whether the connection stays open after it.
struct Answer {
    // These fields are filled by position in refusal, from_auth and answer_one_request, so moving
    // one or adding one in between changes what those initialisers mean.
    http::status status = http::status::ok;
    std::string content_type = "text/plain";
    std::string body;
    bool close = false;
    Route route = Route::Other;
    // A view, so the label must outlive the answer; callers of refusal pass string literals. When
    // it is empty, send counts no refusal.
    std::string_view refusal = {}; // the metrics' label
    std::string reason = {};       // for the access log
};

// The "true" closes the connection after any refusal built here. The text is used twice: with a
// newline as the body, and without it as the reason in the access log.
Answer refusal(http::status status, std::string text, std::string_view label,
               Route route = Route::Other) {
    return {status, "text/plain", text + "\n", true, route, label, text};
}

// Reaches the TCP socket under either stream type, so the closing code need not know whether TLS
// lies on top.
template <class Stream>
tcp::socket& socket_of(Stream& stream) {
    return beast::get_lowest_layer(stream).socket();
}

// Runs one connection: requests in turn until the peer leaves, a deadline passes, a request is
// refused or the service stops.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    // The object must be owned by a shared_ptr before run is called, because register_for_stop
    // uses shared_from_this. The buffer's ceiling leaves room for a full head and one more read.
    Session(Service& service, Stream stream, Listener listener, std::string peer)
        : m_service(service), m_stream(std::move(stream)), m_listener(listener),
          m_peer(std::move(peer)), m_buffer(k_header_limit + k_read_size) {}

    // The connection counts as open until the linger is over, so a stop waits for that too. The
    // entry is erased under the mutex because close_idle_sessions may be walking the list on
    // another thread.
    net::awaitable<void> run() {
        m_service.metrics.connection_opened();
        auto registration = register_for_stop();
        co_await serve_requests();
        {
            std::lock_guard lock(m_service.sessions_mutex);
            m_service.idle_closers.erase(registration);
        }
        co_await close_lingering();
        m_service.metrics.connection_closed();
    }

private:
    std::list<std::function<void()>>::iterator register_for_stop() {
        auto executor = m_stream.get_executor();
        std::weak_ptr<Session> self = this->shared_from_this();
        std::lock_guard lock(m_service.sessions_mutex);
        // Called with sessions_mutex held, often from another thread, so it only posts: m_idle and
        // the stream are then touched on the session's own strand. The weak pointer keeps the list
        // from holding a session alive; if the session ends before the posted handler runs, lock()
        // gives null and nothing happens.
        return m_service.idle_closers.insert(m_service.idle_closers.end(), [executor, self] {
            net::post(executor, [self] {
                if (auto session = self.lock(); session && session->m_idle)
                    beast::get_lowest_layer(session->m_stream).cancel();
            });
        });
    }

    auto& lowest() { return beast::get_lowest_layer(m_stream); }

    // Closing a socket with unread bytes resets the connection, and the client may lose the
    // answer it was sent (a 413 to a body it is still sending): the answer is followed by the
    // end of our side, and what the client still sends is read and dropped for a moment.
    net::awaitable<void> close_lingering() {
        beast::error_code ec;
        tcp::socket& socket = socket_of(m_stream);
        // Fails when the socket is already closed, as after a time-out, and then the loop below is
        // skipped.
        socket.shutdown(tcp::socket::shutdown_send, ec);
        // Set once, outside the loop, so a client that keeps sending gets two seconds in all. The
        // reads go to the lowest layer: under TLS the bytes are dropped without being decrypted.
        lowest().expires_after(k_linger);
        std::array<char, 4096> dropped;
        while (!ec)
            co_await lowest().async_read_some(net::buffer(dropped),
                                              net::redirect_error(net::use_awaitable, ec));
        socket.close(ec);
    }

    net::awaitable<void> serve_requests() {
        beast::error_code ec;
        // Compiled for the TLS stream only. The handshake has a request deadline to itself, and
        // wait_for_request starts another one after it. A failed handshake ends the connection
        // without an HTTP answer, as there is no channel to send one on.
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            lowest().expires_after(m_service.options.request_deadline);
            co_await m_stream.async_handshake(net::ssl::stream_base::server,
                                              net::redirect_error(net::use_awaitable, ec));
            if (ec)
                co_return;
        }
        // The flag is read before each request, so a busy kept-alive connection ends after the
        // request in hand.
        for (bool first = true; !m_service.stopping; first = false) {
            if (!co_await wait_for_request(first))
                co_return;
            if (!co_await answer_one_request())
                co_return;
        }
    }

    // Waits for the first byte of the next request, as an idle connection that a stop may
    // close: a new connection has the request deadline for its whole first request, a kept-alive
    // one may wait for the idle time-out and then has the request deadline.
    net::awaitable<bool> wait_for_request(bool first) {
        const ServiceOptions& options = m_service.options;
        // m_idle stays false on this path, so a stop does not cancel a request that is already
        // partly here.
        if (m_buffer.size() > 0) { // pipelined: the next request has begun
            lowest().expires_after(options.request_deadline);
            co_return true;
        }
        // The buffer is empty here, so this frees whatever the last request made it grow to; while
        // waiting, the connection holds just the 4096 bytes prepared below.
        m_buffer.shrink_to_fit();
        lowest().expires_after(first ? options.request_deadline : options.idle_timeout);
        // Set only around this read, so that a stop's cancel ends a wait and not a request being
        // read or answered.
        m_idle = true;
        beast::error_code ec;
        std::size_t got = co_await m_stream.async_read_some(
            m_buffer.prepare(k_read_size), net::redirect_error(net::use_awaitable, ec));
        m_idle = false;
        m_buffer.commit(got);
        if (ec || m_service.stopping)
            co_return false;
        // A first request goes on under the deadline set when the wait began: with 10 s, a first
        // byte after 9 s leaves 1 s for the rest. A kept-alive connection gets the full deadline
        // from its first byte, because the idle time-out was running until then.
        if (!first)
            lowest().expires_after(options.request_deadline);
        co_return true;
    }

    // Reads, answers and logs one request. False when the connection is to be closed.
    net::awaitable<bool> answer_one_request() {
        // The head is read with an empty body type so that a request can be routed, or refused,
        // before its body is taken. answer_verify later turns this parser into one that stores the
        // body.
        http::request_parser<http::empty_body> head;
        head.header_limit(k_header_limit);
        // A Content-Length above this limit already fails the head read with body_limit, ahead of
        // any routing.
        head.body_limit(k_max_verify_body);
        beast::error_code ec;
        co_await http::async_read_header(m_stream, m_buffer, head,
                                         net::redirect_error(net::use_awaitable, ec));
        // Taken once the head read has ended, so logged durations leave out the wait for the head
        // but, for /verify, include reading the body.
        auto started = Clock::now();
        if (ec)
            co_return co_await answer_unreadable_head(ec);
        const auto& request = head.get();
        if (std::distance(request.begin(), request.end()) > static_cast<long>(k_max_fields)) {
            co_await send(refusal(http::status::request_header_fields_too_large,
                                  "too many header fields", "header_too_large"),
                          request, started);
            co_return false;
        }
        std::string target(request.target());
        // A chunked request counts as having a body even if that may prove empty, since no length
        // is announced.
        bool has_body = head.chunked() || head.content_length().value_or(0) > 0;
        // The whole target is compared, so a POST to "/verify?x=1" does not match and gets 405
        // below, as does any POST on the metrics listener.
        if (request.method() == http::verb::post && target == "/verify" &&
            m_listener == Listener::Public)
            co_return co_await answer_verify(head, started);

        Answer answer;
        bool is_get = request.method() == http::verb::get;
        bool is_head = request.method() == http::verb::head;
        if (!is_get && !is_head) {
            answer = refusal(http::status::method_not_allowed, "method not allowed", "method");
        } else if (target == "/healthz") {
            answer = {http::status::ok, "text/plain", "ok\n", false, Route::Healthz};
        } else if (m_listener == Listener::Metrics) {
            if (target == "/metrics")
                answer = {http::status::ok, "text/plain; version=0.0.4",
                          m_service.metrics.render(m_service.auth->generation(),
                                                   m_service.auth->failed_reloads()),
                          false, Route::Metrics};
            else
                answer = refusal(http::status::not_found, "not found", "not_found");
        } else {
            co_return co_await answer_file(request, is_head, has_body, started);
        }
        answer.close = answer.close || has_body; // a body left unread is never read as a request
        co_await send(answer, request, started, is_head);
        co_return !answer.close;
    }

    net::awaitable<bool> answer_unreadable_head(const beast::error_code& ec) {
        // The stream has closed its socket on expiry, so no answer can be sent and the time-out is
        // only counted.
        if (ec == beast::error::timeout) {
            m_service.metrics.count_refusal("timeout");
        } else if (ec == http::error::header_limit) {
            co_await send_bare(refusal(http::status::request_header_fields_too_large,
                                       "request head too large", "header_too_large"));
        } else if (ec == http::error::body_limit) {
            co_await send_bare(refusal(http::status::payload_too_large, "request body too large",
                                       "too_large", Route::Verify));
        } else if (ec != http::error::end_of_stream && ec != net::error::eof &&
                   ec != net::error::operation_aborted && ec != net::error::connection_reset) {
            // Reached for input that is not HTTP and for a head cut short. A plain end of stream,
            // a reset or a cancelled read falls through all the branches: no answer, no count and
            // no log line.
            co_await send_bare(refusal(http::status::bad_request, "bad request", "bad_request"));
        }
        co_return false;
    }

    // Refuses what the head alone rules out, then reads the body and lets decide judge it. The
    // head parser is moved from on the way; after that the request is reached through the new
    // parser.
    net::awaitable<bool> answer_verify(http::request_parser<http::empty_body>& head,
                                       Clock::time_point started) {
        std::string encoding(head.get()[http::field::content_encoding]);
        if (!encoding.empty() && !equals_ignore_ascii_case(encoding, "identity")) {
            AuthAnswer refused = AuthDecider::refuse(
                415, "compressed request bodies are not accepted", "compressed");
            co_await send(from_auth(refused), head.get(), started);
            co_return false;
        }
        beast::error_code ec;
        // Such a client may hold its body back until this interim answer arrives. It comes after
        // the encoding check, so a body that would be refused is not asked for.
        if (equals_ignore_ascii_case(head.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, 11};
            lowest().expires_after(m_service.options.write_timeout);
            co_await http::async_write(m_stream, go_on,
                                       net::redirect_error(net::use_awaitable, ec));
            if (ec)
                co_return false;
            // The write above replaced the request deadline with the write time-out, so a fresh
            // deadline is set for the body. Without an Expect header the body shares the deadline
            // that already covered the head.
            lowest().expires_after(m_service.options.request_deadline);
        }
        http::request_parser<http::string_body> parser(std::move(head));
        parser.body_limit(k_max_verify_body);
        co_await http::async_read(m_stream, m_buffer, parser,
                                  net::redirect_error(net::use_awaitable, ec));
        // A chunked body announces no length, so it passes the head read and is caught here when
        // it grows past the limit.
        if (ec == http::error::body_limit) {
            AuthAnswer refused = AuthDecider::refuse(413, "request body too large", "too_large");
            co_await send(from_auth(refused), parser.get(), started);
            co_return false;
        }
        if (ec)
            co_return co_await answer_unreadable_head(ec);
        const auto& request = parser.get();
        AuthAnswer decided = m_service.auth->decide(request["X-Timestamp"], request["X-Signature"],
                                                    request.body(), unix_now());
        Answer answer = from_auth(decided);
        co_await send(answer, request, started);
        co_return !answer.close;
    }

    // 200 is the one status that leaves the connection open; any other closes it, just as refusal
    // does.
    static Answer from_auth(const AuthAnswer& decided) {
        return {static_cast<http::status>(decided.status),
                "application/json",
                decided.body,
                decided.status != 200,
                Route::Verify,
                decided.refusal,
                decided.reason};
    }

    // Finds, opens and measures the file and chooses the range before a byte is sent, so that 404
    // and 416 can still be complete answers; once send_file has begun, a failure can only break
    // the transfer off. Failing to decode, find, open or measure the file gives the same 404.
    template <class Request>
    net::awaitable<bool> answer_file(const Request& request, bool is_head, bool has_body,
                                     Clock::time_point started) {
        auto path = decoded_target_path(request.target());
        std::optional<std::filesystem::path> file;
        // The leading slash is cut off so that the name is relative to the root: "/a/b.grf" is
        // looked up as "a/b.grf".
        if (path && path->starts_with('/'))
            file = published_file(m_service.root, std::string_view(*path).substr(1));
        auto opened = file ? platform::File::open_read(*file)
                           : Result<platform::File>(std::unexpected(Error("not found")));
        auto size = opened ? opened->size() : Result<std::uint64_t>(0);
        if (!opened || !size) {
            co_await send(refusal(http::status::not_found, "not found", "not_found", Route::File),
                          request, started, is_head);
            co_return false;
        }
        RangeChoice range = choose_byte_range(request[http::field::range], *size);
        if (range.kind == RangeChoice::Kind::Unsatisfiable) {
            Answer answer = refusal(http::status::range_not_satisfiable, "range not satisfiable",
                                    "range", Route::File);
            co_await send(answer, request, started, is_head, "bytes */" + std::to_string(*size));
            co_return false;
        }
        // Turns a full answer into the range from 0 to the file's size, so that send_file has one
        // way of sending both kinds.
        if (range.kind == RangeChoice::Kind::Whole)
            range = {RangeChoice::Kind::Whole, 0, *size};
        // Worked out before sending because the response head has to announce it. A request body,
        // which is not read here, rules out keeping the connection.
        bool keep_alive = request.keep_alive() && !has_body && !m_service.stopping;
        bool sent = co_await send_file(*opened, range, *size, is_head, keep_alive,
                                       cache_control_for(path_text(file->filename())));
        // A transfer that broke off is logged with its status but with 0 bytes, however many had
        // gone out.
        record(Route::File, range.kind == RangeChoice::Kind::Partial ? 206 : 200,
               sent && !is_head ? range.length : 0, request.method_string(), request.target(),
               request, started);
        co_return sent&& keep_alive;
    }

    // Sends the head, then the file chunk by chunk through one serializer. Returns whether the
    // answer went out whole; after false the connection must close, since the client still expects
    // the rest of Content-Length and would take a next answer for file contents.
    net::awaitable<bool> send_file(platform::File& file, const RangeChoice& range,
                                   std::uint64_t size, bool is_head, bool keep_alive,
                                   std::string_view cache_control) {
        bool partial = range.kind == RangeChoice::Kind::Partial;
        http::response<http::buffer_body> response{
            partial ? http::status::partial_content : http::status::ok, 11};
        response.set(http::field::content_type, "application/octet-stream");
        response.set(http::field::accept_ranges, "bytes");
        response.set(http::field::cache_control, cache_control);
        // The last position is inclusive, hence the - 1: first 200 and length 300 in a file of
        // 1000 bytes give "bytes 200-499/1000".
        if (partial)
            response.set(http::field::content_range,
                         "bytes " + std::to_string(range.first) + "-" +
                             std::to_string(range.first + range.length - 1) + "/" +
                             std::to_string(size));
        response.content_length(range.length);
        response.keep_alive(keep_alive);
        // No data together with more = true tells Beast that the body comes later, so that the
        // head can go out first. For HEAD and for an empty file, more is false from the start.
        response.body().data = nullptr;
        response.body().more = !is_head && range.length > 0;
        http::response_serializer<http::buffer_body> serializer{response};
        beast::error_code ec;
        lowest().expires_after(m_service.options.write_timeout);
        co_await http::async_write_header(m_stream, serializer,
                                          net::redirect_error(net::use_awaitable, ec));
        if (ec || is_head)
            co_return !ec;
        // A short range gets a buffer of just its own length, and an empty one still gets 1 byte.
        std::vector<std::byte> chunk(static_cast<std::size_t>(
            std::min<std::uint64_t>(k_file_chunk, std::max<std::uint64_t>(range.length, 1))));
        std::uint64_t offset = range.first, left = range.length;
        // 150000 bytes go out as 65536, 65536 and 18928; the last chunk has more = false, which
        // completes the message.
        while (left > 0) {
            auto got = file.read_at(offset, std::span(chunk).first(static_cast<std::size_t>(
                                                std::min<std::uint64_t>(left, chunk.size()))));
            if (!got || *got == 0)
                co_return false; // the file shrank: the answer cannot be completed
            offset += *got;
            left -= *got;
            response.body().data = chunk.data();
            response.body().size = *got;
            response.body().more = left > 0;
            // Renewed for each chunk, so a long download has no limit as a whole; a client that
            // does not take one chunk in time is dropped.
            lowest().expires_after(m_service.options.write_timeout);
            co_await http::async_write(m_stream, serializer,
                                       net::redirect_error(net::use_awaitable, ec));
            // Beast reports need_buffer when it has written the chunk and wants the next one, so
            // this is the normal outcome while more is true.
            if (ec == http::error::need_buffer)
                ec = {};
            if (ec)
                co_return false;
        }
        co_return true;
    }

    template <class Request>
    net::awaitable<void> send(const Answer& answer, const Request& request,
                              Clock::time_point started, bool is_head = false,
                              std::string content_range = {}) {
        http::response<http::string_body> response{answer.status, request.version()};
        response.set(http::field::content_type, answer.content_type);
        response.set(http::field::date,
                     qv::net::format_http_date(std::chrono::system_clock::now()));
        if (!content_range.empty())
            response.set(http::field::content_range, content_range);
        // The client, the answer and the service must all agree to go on. During a stop the head
        // therefore announces the close that serve_requests makes on the same flag.
        bool keep_alive = request.keep_alive() && !answer.close && !m_service.stopping;
        response.keep_alive(keep_alive);
        response.body() = answer.body;
        // Sets Content-Length from the body, so it must come before the body is cleared for HEAD:
        // a HEAD of /healthz then announces 3 bytes for "ok\n", as GET does.
        response.prepare_payload();
        if (is_head)
            response.body().clear();
        co_await write(response, is_head);
        if (!answer.refusal.empty())
            m_service.metrics.count_refusal(answer.refusal);
        record(answer.route, static_cast<int>(answer.status), is_head ? 0 : answer.body.size(),
               request.method_string(), request.target(), request, started, answer.reason);
    }

    // An answer to a request whose head could not be read: nothing of it is logged but the
    // status, and the connection closes after it.
    net::awaitable<void> send_bare(const Answer& answer) {
        http::response<http::string_body> response{answer.status, 11};
        response.set(http::field::content_type, answer.content_type);
        response.keep_alive(false);
        response.body() = answer.body;
        response.prepare_payload();
        co_await write(response, false);
        m_service.metrics.count_refusal(answer.refusal);
        m_service.metrics.count_request(answer.route, static_cast<int>(answer.status), {});
        m_service.log({std::chrono::system_clock::now(), m_peer, "-", "-",
                       static_cast<int>(answer.status), answer.body.size(),
                       std::chrono::microseconds(0), answer.reason});
    }

    // One deadline covers the whole answer, unlike the deadline per chunk in send_file. A failed
    // write is not reported to the caller.
    template <class Response>
    net::awaitable<void> write(Response& response, bool is_head) {
        beast::error_code ec;
        lowest().expires_after(m_service.options.write_timeout);
        if (is_head) {
            http::response_serializer<http::string_body> serializer{response};
            co_await http::async_write_header(m_stream, serializer,
                                              net::redirect_error(net::use_awaitable, ec));
        } else {
            co_await http::async_write(m_stream, response,
                                       net::redirect_error(net::use_awaitable, ec));
        }
    }

    // The client's name in the log is worked out from the peer address, X-Forwarded-For and the
    // trusted proxies; send_bare logs the bare peer address, as it has no parsed request to take
    // the field from.
    template <class Request>
    void record(Route route, int status, std::uint64_t bytes, std::string_view method,
                std::string_view target, const Request& request, Clock::time_point started,
                std::string_view reason = {}) {
        auto duration =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
        m_service.metrics.count_request(route, status, duration);
        std::string client =
            client_address(m_peer, request["X-Forwarded-For"], m_service.options.trusted_proxies);
        m_service.log({std::chrono::system_clock::now(), client, method, target, status, bytes,
                       duration, reason});
    }

    Service& m_service;
    Stream m_stream;
    Listener m_listener;
    std::string m_peer;
    beast::flat_buffer m_buffer;
    // Touched only on the session's strand, so a plain bool is enough.
    bool m_idle = false;
};

// Beyond the connection cap: a short answer and the connection closed, never a queue.
net::awaitable<void> turn_away(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // This connection never becomes a Session and is not counted as open, so it takes no place
    // under the cap; the short limit bounds how long it holds its socket.
    stream.expires_after(std::chrono::seconds(1));
    http::response<http::string_body> response{http::status::service_unavailable, 11};
    response.set(http::field::content_type, "text/plain");
    response.set(http::field::retry_after, "1");
    response.keep_alive(false);
    response.body() = "too many connections, try again\n";
    response.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(stream, response, net::redirect_error(net::use_awaitable, ec));
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

void start_session(Service& service, tcp::socket socket, Listener listener) {
    beast::error_code ec;
    // Lets small answers go out at once instead of waiting for earlier data to be acknowledged.
    socket.set_option(tcp::no_delay(true), ec);
    // Fails if the peer has already gone; the session then runs with "-" as its address.
    auto endpoint = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string("-") : endpoint.address().to_string();
    // Taken before the socket is moved into the stream. It is the strand made by
    // accept_connections, so the session's coroutine and a closer posted by a stop do not run at
    // the same time.
    auto executor = socket.get_executor();
    if (service.tls && listener == Listener::Public) {
        using TlsStream = beast::ssl_stream<beast::tcp_stream>;
        auto session = std::make_shared<Session<TlsStream>>(
            service, TlsStream(beast::tcp_stream(std::move(socket)), *service.tls), listener,
            std::move(peer));
        // The shared_ptr captured here owns the session; co_spawn keeps the lambda until run has
        // finished.
        net::co_spawn(
            executor, [session]() { return session->run(); }, net::detached);
    } else {
        auto session = std::make_shared<Session<beast::tcp_stream>>(
            service, beast::tcp_stream(std::move(socket)), listener, std::move(peer));
        net::co_spawn(
            executor, [session]() { return session->run(); }, net::detached);
    }
}

net::awaitable<void> accept_connections(Service& service, tcp::acceptor& acceptor,
                                        Listener listener) {
    auto executor = co_await net::this_coro::executor;
    for (;;) {
        beast::error_code ec;
        // The strand passed in becomes the new socket's executor: the threads may run many
        // sessions at once, but the handlers of one session run one at a time.
        tcp::socket socket = co_await acceptor.async_accept(
            net::make_strand(executor), net::redirect_error(net::use_awaitable, ec));
        // Closing the acceptor shows up as operation_aborted; the flag catches a socket accepted
        // just as a stop began, which is dropped unserved.
        if (ec == net::error::operation_aborted || service.stopping)
            co_return;
        if (ec) { // out of descriptors, say: wait a little rather than spin
            net::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
            continue;
        }
        // The count covers the sessions of both listeners. With a cap of 2 and 2 open, the next
        // connection is turned away.
        if (static_cast<std::size_t>(service.metrics.open_connections()) >=
            service.options.max_connections) {
            service.metrics.count_refusal("connection_limit");
            auto socket_executor = socket.get_executor();
            net::co_spawn(socket_executor, turn_away(std::move(socket)), net::detached);
            continue;
        }
        start_session(service, std::move(socket), listener);
    }
}

// After an error the remaining steps are skipped and the report at the end names it. The host must
// be a literal address: "localhost" is refused, since make_address looks up no names.
Result<> listen_on(tcp::acceptor& acceptor, const std::string& host, int port) {
    beast::error_code ec;
    auto address = net::ip::make_address(host, ec);
    if (ec)
        return fail("cannot listen on {}:{}: {} is not an IP address", host, port, host);
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    // Has to stand between open, which creates the handle, and bind, which claims the port.
    if (!ec)
        platform::hold_port_exclusively(acceptor.native_handle());
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(k_listen_backlog, ec);
    if (ec)
        return fail("cannot listen on {}:{}: {}", host, port, ec.message());
    return {};
}

// Every 250 ms the access lines are written out; once a second the config and the manifest
// are read again if they changed.
net::awaitable<void> watch_files(Service& service) {
    net::steady_timer timer(co_await net::this_coro::executor);
    // Ticks count from 1, so the first reload check comes at tick 4, a second after the start, and
    // not right after serve has loaded the same files.
    for (unsigned tick = 1; !service.stopping; ++tick) {
        timer.expires_after(std::chrono::milliseconds(250));
        beast::error_code ec;
        co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        std::fflush(stdout);
        if (tick % 4 == 0)
            service.auth->reload();
    }
}

void close_idle_sessions(Service& service) {
    // The lock is held only briefly, because each closer just posts its work to a session's
    // strand.
    std::lock_guard lock(service.sessions_mutex);
    for (const auto& close_if_idle : service.idle_closers)
        close_if_idle();
}

// SIGHUP reloads; SIGTERM and SIGINT stop accepting, let requests in flight finish within the
// grace time, close idle connections, and end the loop.
net::awaitable<void> handle_signals(Service& service, std::vector<tcp::acceptor*> acceptors,
                                    net::io_context& loop) {
    net::signal_set signals(co_await net::this_coro::executor, SIGTERM, SIGINT);
    // May be empty; no third signal is added then, and the comparison with it below is false for
    // any signal.
    std::optional<int> reload = platform::reload_signal();
    if (reload)
        signals.add(*reload);
    for (;;) {
        beast::error_code ec;
        int signal = co_await signals.async_wait(net::redirect_error(net::use_awaitable, ec));
        if (ec)
            co_return;
        if (signal == reload) {
            service.auth->reload(true);
            continue;
        }
        std::fprintf(stderr, "Stopping: no new connections, %lld open\n",
                     static_cast<long long>(service.metrics.open_connections()));
        // Set before the acceptors close, so that an accept loop woken by the closing, or a
        // session finishing a request, already sees the stop.
        service.stopping = true;
        for (tcp::acceptor* acceptor : acceptors)
            acceptor->close(ec);
        auto deadline = Clock::now() + service.options.stop_grace;
        net::steady_timer timer(co_await net::this_coro::executor);
        // Repeated every 20 ms because a session that was busy in one round may be idle in a later
        // one. The loop ends early when no connection is open.
        while (service.metrics.open_connections() > 0 && Clock::now() < deadline) {
            close_idle_sessions(service);
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        }
        std::fflush(stdout);
        // Makes run return in every thread; sessions still open after the grace time are cut off.
        loop.stop();
        co_return;
    }
}

Result<> load_tls(Service& service) {
    const ServiceOptions& options = service.options;
    if (!options.tls_certificate)
        return {};
    net::ssl::context context(net::ssl::context::tls_server);
    beast::error_code ec;
    // Switching the older protocols off one by one leaves TLS 1.2 and newer.
    context.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                            net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                            net::ssl::context::no_tlsv1_1,
                        ec);
    context.use_certificate_chain_file(path_text(*options.tls_certificate), ec);
    // The key is dereferenced without a test of its own, so whoever sets a certificate must set a
    // key too, as the serve command does.
    if (!ec)
        context.use_private_key_file(path_text(*options.tls_key), net::ssl::context::pem, ec);
    if (ec)
        return fail("cannot load the TLS certificate {} or its key {}: {}",
                    path_text(*options.tls_certificate), path_text(*options.tls_key), ec.message());
    service.tls.emplace(std::move(context));
    return {};
}

} // namespace

// Does everything that can return an error before it starts a coroutine or a thread, then blocks
// until handle_signals stops the loop.
Result<> serve(const ServiceOptions& options) {
    std::error_code code;
    std::filesystem::path root = std::filesystem::canonical(options.folder, code);
    if (code)
        return fail("cannot serve {}: {}", path_text(options.folder), platform::error_text(code));
    std::filesystem::path config_file = std::filesystem::canonical(options.config_file, code);
    // Both paths are canonical, so links are resolved, and they are compared component by
    // component: with root /srv/files, /srv/files/a.json uses up the whole root and is refused,
    // while /srv/files2/a.json differs at "files2" and is accepted.
    if (!code && std::ranges::mismatch(root, config_file).in1 == root.end())
        return fail("refusing to serve {}: the config file {} lies inside it, and it holds the "
                    "signing key and the keys",
                    path_text(root), path_text(config_file));
    Service service{options, root};
    QV_TRY_ASSIGN(service.auth, LiveAuth::open(options.config_file, options.manifest));
    QV_TRY(load_tls(service));

    // hardware_concurrency may return 0 when the number is unknown; one thread is used then.
    unsigned threads =
        options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    // The number is only a hint to Asio here; the threads themselves are started further down.
    net::io_context loop(static_cast<int>(threads));
    tcp::acceptor public_acceptor(loop);
    QV_TRY(listen_on(public_acceptor, options.host, options.port));
    // Read back from the socket because options.port may be 0, which lets the system choose.
    int port = public_acceptor.local_endpoint().port();
    std::optional<tcp::acceptor> metrics_acceptor;
    if (options.metrics_port) {
        metrics_acceptor.emplace(loop);
        QV_TRY(listen_on(*metrics_acceptor, "127.0.0.1", *options.metrics_port));
    }
    if (platform::readable_by_others(options.config_file))
        std::fprintf(stderr,
                     "Warning: %s may be read by other users, and it holds the signing key and "
                     "the keys: chmod 600 it (readable by the service's user only)\n",
                     path_text(options.config_file).c_str());
    if (!std::filesystem::exists(root / "manifest.json", code))
        std::fprintf(stderr,
                     "Warning: %s holds no manifest.json: patchers fetching it from here get "
                     "\"HTTP 404\" (publish a release into it first)\n",
                     path_text(root).c_str());
    // Must come before the first output to stdout, since setvbuf may only be used on a stream
    // nothing has been done with yet.
    std::setvbuf(stdout, nullptr, _IOFBF, 64 * 1024); // access lines, written out every 250 ms
    std::printf("Serving %s on %s://%s:%d\n", path_text(root).c_str(),
                options.tls_certificate ? "https" : "http", options.host.c_str(), port);
    if (metrics_acceptor)
        std::printf("Metrics on http://127.0.0.1:%d/metrics\n",
                    metrics_acceptor->local_endpoint().port());
    std::fflush(stdout);
    // Written after listen_on has succeeded, so a script waiting for the file can connect at once;
    // the system queues connections until the accept loops run.
    if (options.port_file)
        QV_TRY(platform::write_file(*options.port_file, std::to_string(port)));

    // handle_signals closes the listeners through these pointers, which stay valid because neither
    // acceptor is moved or replaced afterwards.
    std::vector<tcp::acceptor*> acceptors = {&public_acceptor};
    net::co_spawn(loop, accept_connections(service, public_acceptor, Listener::Public),
                  net::detached);
    if (metrics_acceptor) {
        acceptors.push_back(&*metrics_acceptor);
        net::co_spawn(loop, accept_connections(service, *metrics_acceptor, Listener::Metrics),
                      net::detached);
    }
    net::co_spawn(loop, watch_files(service), net::detached);
    net::co_spawn(loop, handle_signals(service, acceptors, loop), net::detached);
    std::vector<std::thread> workers;
    // Counts from 1 because the calling thread runs the loop as well: 4 threads means three
    // started here.
    for (unsigned i = 1; i < threads; ++i)
        workers.emplace_back([&loop] { loop.run(); });
    loop.run();
    // The workers use the loop on this function's stack, so they must have ended before it
    // returns.
    for (std::thread& worker : workers)
        worker.join();
    // Writes out lines that sessions logged after the last flush in handle_signals.
    std::fflush(stdout);
    return {};
}

} // namespace qv::tool
