// The service's HTTP core on Boost.Beast: an event loop on each of a thread per usable processor,
// each connection on one of them, so an idle or slow connection holds a few kilobytes and no
// thread, and a request's events never wake another thread or wait for another thread's lock. Every
// request runs under a deadline for its whole head and body; heads are capped in size and field
// count; connections beyond the cap are answered 503 and closed; any refused, unread or unparsable
// request closes its connection, so nothing left of it is read as a request.
#include "service/http_service.hpp"

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/listen_socket.hpp"
#include "platform/process.hpp"
#include "platform/service_signals.hpp"
#include "protocol/http_date.hpp"
#include "service/access_log.hpp"
#include "service/live_auth.hpp"
#include "service/published_files.hpp"
#include "service/request_head.hpp"
#include "service/routes.hpp"
#include "service/run_reports.hpp"
#include "service/service_metrics.hpp"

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
#include <memory_resource>
#include <mutex>
#include <thread>
#include <utility> // Boost 1.74's awaitable uses std::exchange without including it
#include <vector>

namespace qv::service {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_header_limit = 16 * 1024;
constexpr std::size_t k_read_size = 4096;
constexpr std::size_t k_kept_buffer = 2 * k_read_size;
constexpr std::size_t k_arena_size = 2048;
constexpr std::size_t k_file_chunk = 64 * 1024;
constexpr int k_listen_backlog = 1024;
constexpr std::chrono::seconds k_linger{2};

// The access lines of this thread's event loop, written out together (every 250 ms, when they
// pass a size, and when the loop ends), so that the threads do not queue for stdout at every
// request.
thread_local std::string t_access_lines;
constexpr std::size_t k_access_lines_limit = 64 * 1024;

void write_out_access_lines() {
    if (!t_access_lines.empty())
        std::fwrite(t_access_lines.data(), 1, t_access_lines.size(), stdout);
    t_access_lines.clear();
    std::fflush(stdout);
}

// On each loop: its access lines written out every 250 ms.
net::awaitable<void> write_out_access_lines_regularly() {
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::milliseconds(250));
        beast::error_code ec;
        co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        write_out_access_lines();
    }
}

struct Service {
    Service(const ServiceOptions& service_options, std::filesystem::path served_root)
        : options(service_options), files(std::move(served_root)) {}

    const ServiceOptions& options;
    PublishedFolder files;
    std::unique_ptr<LiveAuth> auth;
    ServiceMetrics metrics;
    RunReports reports;
    std::optional<net::ssl::context> tls;
    std::atomic<bool> stopping{false};
    // For a stop to close idle connections: each one closes its own session if it is idle.
    std::mutex sessions_mutex;
    std::list<std::function<void()>> idle_closers;

    void log(const AccessRecord& record) {
        append_access_line(t_access_lines, record);
        t_access_lines += '\n';
        if (t_access_lines.size() > k_access_lines_limit)
            write_out_access_lines();
    }
};

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The answer's Connection field: "close" is written out in HTTP/1.0 too, where it is the default.
template <class Response>
void set_keep_alive(Response& response, bool keep_alive) {
    response.keep_alive(keep_alive);
    if (!keep_alive)
        response.set(http::field::connection, "close");
}

template <class Stream>
tcp::socket& socket_of(Stream& stream) {
    return beast::get_lowest_layer(stream).socket();
}

// The header fields of a request and its answer, and a /verify body, live in their connection's
// arena, emptied at the next request: reading and answering a request of the usual size takes no
// memory from the heap for them.
using ArenaAllocator = std::pmr::polymorphic_allocator<char>;
using Fields = http::basic_fields<ArenaAllocator>;
using HeadParser = http::request_parser<http::empty_body, ArenaAllocator>;
using ArenaStringBody = http::basic_string_body<char, std::char_traits<char>, ArenaAllocator>;
using VerifyParser = http::request_parser<ArenaStringBody, ArenaAllocator>;

// Runs one connection: requests in turn until the peer leaves, a deadline passes, a request is
// refused or the service stops.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(Service& service, Stream stream, Listener listener, std::string peer)
        : m_service(service), m_stream(std::move(stream)), m_listener(listener),
          m_peer(std::move(peer)), m_buffer(k_header_limit + k_read_size),
          m_arena(m_arena_bytes.data(), m_arena_bytes.size()) {}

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
        socket.shutdown(tcp::socket::shutdown_send, ec);
        lowest().expires_after(k_linger);
        std::array<char, 4096> dropped;
        while (!ec)
            co_await lowest().async_read_some(net::buffer(dropped),
                                              net::redirect_error(net::use_awaitable, ec));
        socket.close(ec);
    }

    net::awaitable<void> serve_requests() {
        beast::error_code ec;
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            lowest().expires_after(m_service.options.request_deadline);
            co_await m_stream.async_handshake(net::ssl::stream_base::server,
                                              net::redirect_error(net::use_awaitable, ec));
            if (ec)
                co_return;
        }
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
        if (m_buffer.size() > 0) { // pipelined: the next request has begun
            lowest().expires_after(options.request_deadline);
            co_return true;
        }
        if (m_buffer.capacity() > k_kept_buffer)
            m_buffer.shrink_to_fit(); // after a large body: an idle connection holds little
        lowest().expires_after(first ? options.request_deadline : options.idle_timeout);
        m_idle = true;
        beast::error_code ec;
        std::size_t got = co_await m_stream.async_read_some(
            m_buffer.prepare(k_read_size), net::redirect_error(net::use_awaitable, ec));
        m_idle = false;
        m_buffer.commit(got);
        if (ec || m_service.stopping)
            co_return false;
        if (!first)
            lowest().expires_after(options.request_deadline);
        co_return true;
    }

    // Reads until the buffer holds a whole head, whose bytes are then looked at as they came
    // (the parser joins folded lines without a trace) and parsed. The end of the stream in the
    // middle of a head is a partial message, at its start the peer's leaving.
    net::awaitable<beast::error_code> read_head(HeadParser& head, bool& folded) {
        beast::error_code ec;
        for (std::size_t searched = 0;;) {
            std::string_view data(static_cast<const char*>(m_buffer.data().data()),
                                  m_buffer.size());
            std::size_t end = data.find("\r\n\r\n", searched < 3 ? 0 : searched - 3);
            if (end != std::string_view::npos) {
                std::string_view bytes = data.substr(0, end + 4);
                folded = has_folded_line(bytes);
                std::size_t used = head.put(net::buffer(bytes.data(), bytes.size()), ec);
                m_buffer.consume(used);
                if (!ec && !head.is_header_done())
                    ec = http::error::bad_value;
                co_return ec;
            }
            if (data.size() > k_header_limit)
                co_return http::error::header_limit;
            searched = data.size();
            std::size_t got = co_await m_stream.async_read_some(
                m_buffer.prepare(k_read_size), net::redirect_error(net::use_awaitable, ec));
            m_buffer.commit(got);
            if (ec == net::error::eof)
                co_return m_buffer.size() == 0 ? http::error::end_of_stream
                                               : http::error::partial_message;
            if (ec)
                co_return ec;
        }
    }

    // What the routes read of the head; `joined` holds the Transfer-Encoding fields' values.
    static RequestHead head_of(const HeadParser& parser, bool folded, std::string& joined) {
        const auto& request = parser.get();
        RequestHead head{.method = request.method_string(),
                         .target = request.target(),
                         .has_body = parser.chunked() || parser.content_length().value_or(0) > 0,
                         .content_encoding = request[http::field::content_encoding],
                         .expect = request[http::field::expect]};
        HeadFacts& facts = head.facts;
        facts.version = request.version();
        facts.folded = folded;
        for (const auto& field : request) {
            ++head.field_count;
            if (field.name() == http::field::host) {
                if (facts.host_fields++ == 0)
                    facts.host = field.value();
            } else if (field.name() == http::field::transfer_encoding) {
                if (facts.transfer_encoding_fields++ > 0)
                    joined += ", ";
                joined += field.value();
            } else if (field.name() == http::field::content_length) {
                facts.content_length = true;
            }
        }
        facts.transfer_encoding = joined;
        return head;
    }

    // Reads, answers and logs one request. False when the connection is to be closed.
    net::awaitable<bool> answer_one_request() {
        m_arena.release(); // what the last request's fields took: it is over
        HeadParser head(std::piecewise_construct, std::make_tuple(), std::make_tuple(arena()));
        head.header_limit(k_header_limit);
        head.body_limit(k_max_verify_body);
        bool folded = false;
        beast::error_code ec = co_await read_head(head, folded);
        auto started = Clock::now();
        if (ec)
            co_return co_await answer_unreadable_head(ec);
        const auto& request = head.get();
        std::string joined_codings;
        RequestHead facts = head_of(head, folded, joined_codings);
        Decision decision = route_request(facts, m_listener);
        switch (decision.kind) {
        case Decision::Kind::Verify:
            co_return co_await answer_verify(head, decision.continue_first, started);
        case Decision::Kind::Report:
            co_return co_await answer_report(head, decision.continue_first, started);
        case Decision::Kind::File:
            co_return co_await answer_file(request, decision.path, decision.head_only,
                                           facts.has_body, started);
        case Decision::Kind::Metrics:
            decision.answer.body = m_service.metrics.render(m_service.auth->generation(),
                                                            m_service.auth->failed_reloads(),
                                                            m_service.auth->manifest_expiry()) +
                                   m_service.reports.render();
            break;
        case Decision::Kind::Answer:
            break;
        }
        co_return co_await send(std::move(decision.answer), request, started, decision.head_only);
    }

    net::awaitable<bool> answer_unreadable_head(const beast::error_code& ec) {
        if (ec == beast::error::timeout) {
            m_service.metrics.count_refusal("timeout");
        } else if (ec == http::error::header_limit) {
            co_await send_bare(refusal(431, "request head too large", "header_too_large"));
        } else if (ec == http::error::body_limit) {
            co_await send_bare(refusal(413, "request body too large", "too_large", Route::Verify));
        } else if (ec != http::error::end_of_stream && ec != net::error::eof &&
                   ec != net::error::operation_aborted && ec != net::error::connection_reset) {
            co_await send_bare(refusal(400, "bad request", "bad_request"));
        }
        co_return false;
    }

    // Sends "100 Continue" to a client that waits for it before its body. False when it failed.
    net::awaitable<bool> continue_if_asked(bool continue_first) {
        if (!continue_first)
            co_return true;
        beast::error_code ec;
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        lowest().expires_after(m_service.options.write_timeout);
        co_await http::async_write(m_stream, go_on, net::redirect_error(net::use_awaitable, ec));
        lowest().expires_after(m_service.options.request_deadline);
        co_return !ec;
    }

    // A run report: admitted by its client's rate before its body is read, then signed, then
    // decoded and counted. It changes nothing but the counters.
    net::awaitable<bool> answer_report(HeadParser& head, bool continue_first,
                                       Clock::time_point started) {
        std::string client = client_address(m_peer, head.get()["X-Forwarded-For"],
                                            m_service.options.trusted_proxies);
        if (!m_service.reports.admit(client, Clock::now())) {
            co_await send(refusal(429, "too many reports", "rate_limited", Route::Report),
                          head.get(), started);
            co_return false;
        }
        // The head was read under the larger limit of a /verify: a length above a report's is
        // refused before its body is read.
        if (head.content_length().value_or(0) > protocol::k_max_report_body) {
            co_await send(refusal(413, "report too large", "too_large", Route::Report), head.get(),
                          started);
            co_return false;
        }
        if (!co_await continue_if_asked(continue_first))
            co_return false;
        beast::error_code ec;
        VerifyParser parser(std::move(head), arena());
        parser.body_limit(protocol::k_max_report_body);
        co_await http::async_read(m_stream, m_buffer, parser,
                                  net::redirect_error(net::use_awaitable, ec));
        if (ec == http::error::body_limit) {
            co_await send(refusal(413, "report too large", "too_large", Route::Report),
                          parser.get(), started);
            co_return false;
        }
        if (ec)
            co_return co_await answer_unreadable_head(ec);
        const auto& request = parser.get();
        Answer answer =
            count_report(request["X-Timestamp"], request["X-Signature"], request.body());
        co_return co_await send(std::move(answer), request, started);
    }

    // The answer to a report's body: refused unless signed and well formed, counted otherwise.
    Answer count_report(std::string_view timestamp, std::string_view signature,
                        std::string_view body) {
        if (auto refused = m_service.auth->refuse_unsigned(timestamp, signature, body, unix_now()))
            return refusal(refused->status, refused->reason, refused->refusal, Route::Report);
        auto report = protocol::decode_report(body);
        if (!report)
            return refusal(400, "malformed report: " + report.error().message(), "malformed",
                           Route::Report);
        m_service.reports.count(*report);
        return {204, "text/plain", "", false, Route::Report};
    }

    net::awaitable<bool> answer_verify(HeadParser& head, bool continue_first,
                                       Clock::time_point started) {
        beast::error_code ec;
        if (!co_await continue_if_asked(continue_first))
            co_return false;
        VerifyParser parser(std::move(head), arena());
        parser.body_limit(k_max_verify_body);
        co_await http::async_read(m_stream, m_buffer, parser,
                                  net::redirect_error(net::use_awaitable, ec));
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
        co_return co_await send(from_auth(decided), request, started);
    }

    template <class Request>
    net::awaitable<bool> answer_file(const Request& request, std::string_view path, bool is_head,
                                     bool has_body, Clock::time_point started) {
        std::optional<PublishedFile> file = m_service.files.open(path);
        if (!file) {
            co_await send(file_not_found(), request, started, is_head);
            co_return false;
        }
        std::string_view range = request[http::field::range];
        PrecompressedChoice choice =
            choose_precompressed(path, request[http::field::accept_encoding], range);
        std::optional<PublishedFile> precompressed;
        if (choice.look)
            precompressed = m_service.files.open(std::string(path) + ".gz");
        bool gzip = choice.send && precompressed;
        PublishedFile& sent_file = gzip ? *precompressed : *file;
        auto head = file_head(gzip ? "" : range, sent_file.size, file->relative);
        if (!head) {
            co_await send(std::move(head.error()), request, started, is_head);
            co_return false;
        }
        head->content_encoding = gzip ? "gzip" : "";
        head->vary = precompressed.has_value();
        bool keep_alive = request.keep_alive() && !has_body && !m_service.stopping;
        bool sent = co_await send_file(sent_file.file, *head, is_head, keep_alive);
        record(Route::File, head->status, sent && !is_head ? head->length : 0,
               request.method_string(), request.target(), request, started);
        co_return sent&& keep_alive;
    }

    net::awaitable<bool> send_file(platform::File& file, const FileHead& head, bool is_head,
                                   bool keep_alive) {
        auto response = answer_head<http::buffer_body>(static_cast<http::status>(head.status), 11);
        response.set(http::field::content_type, "application/octet-stream");
        response.set(http::field::accept_ranges, "bytes");
        response.set(http::field::cache_control, head.cache_control);
        if (!head.content_range.empty())
            response.set(http::field::content_range, head.content_range);
        if (!head.content_encoding.empty())
            response.set(http::field::content_encoding, head.content_encoding);
        if (head.vary)
            response.set(http::field::vary, "Accept-Encoding");
        response.content_length(head.length);
        set_keep_alive(response, keep_alive);
        response.body().data = nullptr;
        response.body().more = !is_head && head.length > 0;
        http::response_serializer<http::buffer_body, Fields> serializer{response};
        beast::error_code ec;
        lowest().expires_after(m_service.options.write_timeout);
        co_await http::async_write_header(m_stream, serializer,
                                          net::redirect_error(net::use_awaitable, ec));
        if (ec || is_head)
            co_return !ec;
        std::vector<std::byte> chunk(static_cast<std::size_t>(
            std::min<std::uint64_t>(k_file_chunk, std::max<std::uint64_t>(head.length, 1))));
        std::uint64_t offset = head.first, left = head.length;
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
            lowest().expires_after(m_service.options.write_timeout);
            co_await http::async_write(m_stream, serializer,
                                       net::redirect_error(net::use_awaitable, ec));
            if (ec == http::error::need_buffer)
                ec = {};
            if (ec)
                co_return false;
        }
        co_return true;
    }

    // Sends a short answer and logs it; true when the connection stays open for another request.
    template <class Request>
    net::awaitable<bool> send(Answer answer, const Request& request, Clock::time_point started,
                              bool is_head = false) {
        auto response = answer_head<http::string_body>(static_cast<http::status>(answer.status),
                                                       request.version());
        response.set(http::field::content_type, answer.content_type);
        response.set(http::field::date,
                     protocol::format_http_date(std::chrono::system_clock::now()));
        if (!answer.content_range.empty())
            response.set(http::field::content_range, answer.content_range);
        bool keep_alive = request.keep_alive() && !answer.close && !m_service.stopping;
        set_keep_alive(response, keep_alive);
        std::size_t body_size = answer.body.size();
        response.body() = std::move(answer.body);
        response.prepare_payload();
        if (is_head)
            response.body().clear();
        co_await write(response, is_head);
        if (!answer.refusal.empty())
            m_service.metrics.count_refusal(answer.refusal);
        record(answer.route, answer.status, is_head ? 0 : body_size, request.method_string(),
               request.target(), request, started, answer.reason);
        co_return keep_alive;
    }

    // An answer to a request whose head could not be read: nothing of it is logged but the
    // status, and the connection closes after it.
    net::awaitable<void> send_bare(const Answer& answer) {
        auto response =
            answer_head<http::string_body>(static_cast<http::status>(answer.status), 11);
        response.set(http::field::content_type, answer.content_type);
        response.keep_alive(false);
        response.body() = answer.body;
        response.prepare_payload();
        co_await write(response, false);
        m_service.metrics.count_refusal(answer.refusal);
        m_service.metrics.count_request(answer.route, answer.status, {});
        m_service.log({std::chrono::system_clock::now(), m_peer, "-", "-", answer.status,
                       answer.body.size(), std::chrono::microseconds(0), answer.reason});
    }

    ArenaAllocator arena() { return ArenaAllocator(&m_arena); }

    template <class Body>
    http::response<Body, Fields> answer_head(http::status status, unsigned version) {
        http::response<Body, Fields> response(std::piecewise_construct, std::make_tuple(),
                                              std::make_tuple(arena()));
        response.result(status);
        response.version(version);
        return response;
    }

    template <class Response>
    net::awaitable<void> write(Response& response, bool is_head) {
        beast::error_code ec;
        lowest().expires_after(m_service.options.write_timeout);
        if (is_head) {
            http::serializer<false, typename Response::body_type, typename Response::fields_type>
                serializer{response};
            co_await http::async_write_header(m_stream, serializer,
                                              net::redirect_error(net::use_awaitable, ec));
        } else {
            co_await http::async_write(m_stream, response,
                                       net::redirect_error(net::use_awaitable, ec));
        }
    }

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
    std::array<std::byte, k_arena_size> m_arena_bytes;
    std::pmr::monotonic_buffer_resource m_arena;
    bool m_idle = false;
};

// One event loop per thread, each with its own readiness queue and timers; connections are dealt
// to the loops in turn as they are accepted (on the first), and live on theirs until they close.
class EventLoops {
public:
    explicit EventLoops(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            m_loops.push_back(std::make_unique<net::io_context>(1));
            m_keep_running.emplace_back(m_loops.back()->get_executor());
        }
    }

    net::io_context& first() { return *m_loops.front(); }
    net::any_io_executor next() {
        return m_loops[m_next.fetch_add(1, std::memory_order_relaxed) % m_loops.size()]
            ->get_executor();
    }

    // Runs every loop, the first on this thread, until stop(); each thread writes out its
    // access lines at the end.
    void run() {
        for (auto& loop : m_loops)
            net::co_spawn(*loop, write_out_access_lines_regularly(), net::detached);
        std::vector<std::thread> workers;
        for (std::size_t i = 1; i < m_loops.size(); ++i)
            workers.emplace_back([loop = m_loops[i].get()] {
                loop->run();
                write_out_access_lines();
            });
        m_loops.front()->run();
        write_out_access_lines();
        for (std::thread& worker : workers)
            worker.join();
    }

    void stop() {
        for (auto& loop : m_loops)
            loop->stop();
    }

private:
    std::vector<std::unique_ptr<net::io_context>> m_loops;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> m_keep_running;
    std::atomic<std::size_t> m_next{0};
};

// Beyond the connection cap: a short answer and the connection closed, never a queue.
net::awaitable<void> turn_away(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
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
    socket.set_option(tcp::no_delay(true), ec);
    auto endpoint = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string("-") : endpoint.address().to_string();
    auto executor = socket.get_executor();
    if (service.tls && listener == Listener::Public) {
        using TlsStream = beast::ssl_stream<beast::tcp_stream>;
        auto session = std::make_shared<Session<TlsStream>>(
            service, TlsStream(beast::tcp_stream(std::move(socket)), *service.tls), listener,
            std::move(peer));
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
                                        Listener listener, EventLoops& loops) {
    auto executor = co_await net::this_coro::executor;
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(
            loops.next(), net::redirect_error(net::use_awaitable, ec));
        if (ec == net::error::operation_aborted || service.stopping)
            co_return;
        if (ec) { // out of descriptors, say: wait a little rather than spin
            net::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
            continue;
        }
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

Result<> listen_on(tcp::acceptor& acceptor, const std::string& host, int port) {
    beast::error_code ec;
    auto address = net::ip::make_address(host, ec);
    if (ec)
        return fail("cannot listen on {}:{}: {} is not an IP address", host, port, host);
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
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

// Once a second the config and the manifest are read again if they changed.
net::awaitable<void> watch_files(Service& service) {
    net::steady_timer timer(co_await net::this_coro::executor);
    while (!service.stopping) {
        timer.expires_after(std::chrono::seconds(1));
        beast::error_code ec;
        co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        service.auth->reload();
    }
}

void close_idle_sessions(Service& service) {
    std::lock_guard lock(service.sessions_mutex);
    for (const auto& close_if_idle : service.idle_closers)
        close_if_idle();
}

// SIGHUP reloads; SIGTERM and SIGINT stop accepting, let requests in flight finish within the
// grace time, close idle connections, and end the loop.
net::awaitable<void> handle_signals(Service& service, std::vector<tcp::acceptor*> acceptors,
                                    EventLoops& loops) {
    net::signal_set signals(co_await net::this_coro::executor, SIGTERM, SIGINT);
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
        service.stopping = true;
        for (tcp::acceptor* acceptor : acceptors)
            acceptor->close(ec);
        auto deadline = Clock::now() + service.options.stop_grace;
        net::steady_timer timer(co_await net::this_coro::executor);
        while (service.metrics.open_connections() > 0 && Clock::now() < deadline) {
            close_idle_sessions(service);
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        }
        std::fflush(stdout);
        loops.stop();
        co_return;
    }
}

Result<> load_tls(Service& service) {
    const ServiceOptions& options = service.options;
    if (!options.tls_certificate)
        return {};
    net::ssl::context context(net::ssl::context::tls_server);
    beast::error_code ec;
    context.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                            net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                            net::ssl::context::no_tlsv1_1,
                        ec);
    context.use_certificate_chain_file(path_text(*options.tls_certificate), ec);
    if (!ec)
        context.use_private_key_file(path_text(*options.tls_key), net::ssl::context::pem, ec);
    if (ec)
        return fail("cannot load the TLS certificate {} or its key {}: {}",
                    path_text(*options.tls_certificate), path_text(*options.tls_key), ec.message());
    service.tls.emplace(std::move(context));
    return {};
}

} // namespace

Result<> serve(const ServiceOptions& options) {
    std::error_code code;
    std::filesystem::path root = std::filesystem::canonical(options.folder, code);
    if (code)
        return fail("cannot serve {}: {}", path_text(options.folder), platform::error_text(code));
    std::filesystem::path config_file = std::filesystem::canonical(options.config_file, code);
    if (!code && std::ranges::mismatch(root, config_file).in1 == root.end())
        return fail("refusing to serve {}: the config file {} lies inside it, and it holds the "
                    "signing key and the keys",
                    path_text(root), path_text(config_file));
    Service service{options, root};
    QV_TRY_ASSIGN(service.auth, LiveAuth::open(options.config_file, options.manifest));
    QV_TRY(load_tls(service));

    unsigned threads = options.threads != 0 ? options.threads
                                            : static_cast<unsigned>(platform::usable_processors());
    EventLoops loops(threads);
    net::io_context& loop = loops.first();
    tcp::acceptor public_acceptor(loop);
    QV_TRY(listen_on(public_acceptor, options.host, options.port));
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
    std::setvbuf(stdout, nullptr, _IOFBF, 64 * 1024); // access lines, written out every 250 ms
    std::printf("Serving %s on %s://%s:%d\n", path_text(root).c_str(),
                options.tls_certificate ? "https" : "http", options.host.c_str(), port);
    if (metrics_acceptor)
        std::printf("Metrics on http://127.0.0.1:%d/metrics\n",
                    metrics_acceptor->local_endpoint().port());
    std::fflush(stdout);
    if (options.port_file)
        QV_TRY(platform::write_file(*options.port_file, std::to_string(port)));

    std::vector<tcp::acceptor*> acceptors = {&public_acceptor};
    net::co_spawn(loop, accept_connections(service, public_acceptor, Listener::Public, loops),
                  net::detached);
    if (metrics_acceptor) {
        acceptors.push_back(&*metrics_acceptor);
        net::co_spawn(loop,
                      accept_connections(service, *metrics_acceptor, Listener::Metrics, loops),
                      net::detached);
    }
    net::co_spawn(loop, watch_files(service), net::detached);
    net::co_spawn(loop, handle_signals(service, acceptors, loops), net::detached);
    loops.run();
    std::fflush(stdout);
    return {};
}

} // namespace qv::service
