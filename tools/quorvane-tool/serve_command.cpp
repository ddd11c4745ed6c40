// quorvane-tool serve: the published files and the authentication service.
#include "base/text.hpp"
#include "commands.hpp"
#include "service/http_service.hpp"

#include <memory>

namespace qv::tool {

namespace {

// Declares the serve subcommand and turns its command-line values into the ServiceOptions that
// service::serve runs on. Parsing only fills a shared Options object; when serve is chosen, the
// subcommand's callback stores a run closure in the Command, and that closure, once called,
// converts paths, checks combinations and ranges, and calls serve. Times are read in seconds,
// fractions included, and handed on as whole milliseconds: 2.5 becomes 2500. Nothing is opened or
// listened on here, so a refused option ends the run before the service starts.
std::chrono::milliseconds seconds_to_ms(double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

} // namespace

void register_serve_command(CLI::App& app, Command& command) {
    struct Options {
        std::string folder, config, manifest, host = "127.0.0.1", port_file, cert, key;
        int port = 0;
        // Stays empty unless the option is given; without a value no metrics listener is opened.
        std::optional<int> metrics_port;
        std::vector<std::string> trusted_proxies;
        std::size_t max_connections = 10000;
        unsigned threads = 0;
        double request_timeout = 10, idle_timeout = 30;
    };
    // CLI11 keeps references to these fields until it parses, and the run closure reads them after
    // this function has returned, so the closures share ownership of the object.
    auto options = std::make_shared<Options>();
    CLI::App* serve_cmd = app.add_subcommand(
        "serve", "Serve a folder of published files and the authentication service (/verify)");
    serve_cmd->add_option("FOLDER", options->folder, "Folder with manifest.json and patches")
        ->required();
    serve_cmd
        ->add_option("--config", options->config,
                     "Service config: signing key, keys, accepted hashes (JSON); read again "
                     "when it changes")
        ->required();
    serve_cmd->add_option("--manifest", options->manifest,
                          "Manifest whose file_hashes are accepted, read again when it changes "
                          "(default: FOLDER/manifest.json)");
    serve_cmd->add_option("--host", options->host, "Address to listen on (default 127.0.0.1)");
    serve_cmd->add_option("--port", options->port, "Port (default: any free port)");
    serve_cmd->add_option("--port-file", options->port_file, "Write the port chosen to this file");
    serve_cmd->add_option("--tls-cert", options->cert, "PEM certificate: serve HTTPS");
    serve_cmd->add_option("--tls-key", options->key, "PEM private key of the certificate");
    serve_cmd->add_option("--metrics-port", options->metrics_port,
                          "Serve /metrics (Prometheus) and /healthz on 127.0.0.1 at this port");
    serve_cmd->add_option("--trusted-proxy", options->trusted_proxies,
                          "Address of a proxy whose X-Forwarded-For names the client in the "
                          "access log (repeat for several)");
    serve_cmd->add_option("--max-connections", options->max_connections,
                          "Open connections at most; more are answered 503 (default 10000)");
    serve_cmd->add_option("--threads", options->threads,
                          "Worker threads, each with its own event loop (default: one per "
                          "processor the process may use)");
    serve_cmd->add_option("--request-timeout", options->request_timeout,
                          "Seconds a client has to send a whole request, head and body "
                          "(default 10)");
    serve_cmd->add_option("--idle-timeout", options->idle_timeout,
                          "Seconds a kept-alive connection may wait for its next request "
                          "(default 30)");
    // CLI11 calls this only when serve is on the command line. The command is captured by
    // reference, so it must outlive the parse.
    serve_cmd->callback([options, &command] {
        command.default_log_filter = "info";
        command.run = [options]() -> Result<> {
            service::ServiceOptions service;
            service.folder = path_from_utf8(options->folder);
            service.config_file = path_from_utf8(options->config);
            // The default is built from service.folder, so the folder has to be set first.
            service.manifest = options->manifest.empty() ? service.folder / "manifest.json"
                                                         : path_from_utf8(options->manifest);
            service.host = options->host;
            service.port = options->port;
            if (!options->port_file.empty())
                service.port_file = path_from_utf8(options->port_file);
            // Either option alone is refused, as load_tls reads the key whenever a certificate is
            // set. With neither, the service speaks plain HTTP.
            if (!options->cert.empty() || !options->key.empty()) {
                if (options->cert.empty() || options->key.empty())
                    return fail("--tls-cert and --tls-key go together");
                service.tls_certificate = path_from_utf8(options->cert);
                service.tls_key = path_from_utf8(options->key);
            }
            service.metrics_port = options->metrics_port;
            service.trusted_proxies.insert(options->trusted_proxies.begin(),
                                           options->trusted_proxies.end());
            // With a cap of 0 the accept loop's test "open >= cap" would hold from the start and
            // turn every connection away.
            if (options->max_connections == 0)
                return fail("--max-connections must be at least 1");
            service.max_connections = options->max_connections;
            service.threads = options->threads;
            // Written as a negated range so that NaN, for which these comparisons are false, is
            // refused too. 3600 passes; 0 and 3600.5 do not.
            if (!(options->request_timeout > 0 && options->request_timeout <= 3600) ||
                !(options->idle_timeout > 0 && options->idle_timeout <= 3600))
                return fail("--request-timeout and --idle-timeout take 0 < SECONDS <= 3600");
            service.request_deadline = seconds_to_ms(options->request_timeout);
            service.idle_timeout = seconds_to_ms(options->idle_timeout);
            // serve blocks until the service stops, so this local object outlives the reference
            // kept to it.
            return service::serve(service);
        };
    });
}

} // namespace qv::tool
