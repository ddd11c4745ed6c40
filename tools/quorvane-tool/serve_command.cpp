// quorvane-tool serve: the development server (published files and the authentication service).
#include "base/text.hpp"
#include "commands.hpp"
#include "dev_server.hpp"

#include <memory>

namespace qv::tool {

void register_serve_command(CLI::App& app, Command& command) {
    struct Options {
        std::string folder, config, manifest, host = "127.0.0.1", port_file, cert, key;
        int port = 0;
    };
    auto options = std::make_shared<Options>();
    CLI::App* serve_cmd = app.add_subcommand(
        "serve", "Serve a folder of published files and the authentication service (/verify)");
    serve_cmd->add_option("FOLDER", options->folder, "Folder with manifest.json and patches")
        ->required();
    serve_cmd
        ->add_option("--config", options->config,
                     "Server config: signing key, keys, accepted hashes (JSON)")
        ->required();
    serve_cmd->add_option(
        "--manifest", options->manifest,
        "Manifest whose file_hashes are accepted (default: FOLDER/manifest.json)");
    serve_cmd->add_option("--host", options->host, "Address to listen on (default 127.0.0.1)");
    serve_cmd->add_option("--port", options->port, "Port (default: any free port)");
    serve_cmd->add_option("--port-file", options->port_file, "Write the port chosen to this file");
    serve_cmd->add_option("--tls-cert", options->cert, "PEM certificate: serve HTTPS");
    serve_cmd->add_option("--tls-key", options->key, "PEM private key of the certificate");
    serve_cmd->callback([options, &command] {
        command.default_log_filter = "info";
        command.run = [options]() -> Result<> {
            std::filesystem::path folder = path_from_utf8(options->folder);
            std::optional<std::filesystem::path> manifest;
            if (!options->manifest.empty())
                manifest = path_from_utf8(options->manifest);
            else if (std::filesystem::exists(folder / "manifest.json"))
                manifest = folder / "manifest.json";
            QV_TRY_ASSIGN(ServerConfig config,
                          load_server_config(path_from_utf8(options->config), manifest));
            ServeOptions serve_options;
            serve_options.folder = folder;
            serve_options.config_file = path_from_utf8(options->config);
            serve_options.host = options->host;
            serve_options.port = options->port;
            if (!options->port_file.empty())
                serve_options.port_file = path_from_utf8(options->port_file);
            if (!options->cert.empty() || !options->key.empty()) {
                if (options->cert.empty() || options->key.empty())
                    return fail("--tls-cert and --tls-key go together");
                serve_options.tls_certificate = path_from_utf8(options->cert);
                serve_options.tls_key = path_from_utf8(options->key);
            }
            return serve(serve_options, config);
        };
    });
}

} // namespace qv::tool
