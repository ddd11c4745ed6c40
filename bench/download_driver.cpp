// Downloads URL into DEST with the patcher's own download_file: the program half of
// bench/download.py.
#include "update/downloader.hpp"

#include <cstdio>
#include <limits>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL DEST\n", argv[0]);
        return 2;
    }
    qv::update::UpdateProgress shown;
    qv::update::TransferTally progress(&shown, 1, std::chrono::steady_clock::now());
    auto downloaded =
        qv::update::download_file(qv::net::system_http_client(), argv[1], argv[2],
                                  std::numeric_limits<std::uint64_t>::max(), progress);
    if (!downloaded) {
        std::fprintf(stderr, "Error: %s\n", downloaded.error().message().c_str());
        return 1;
    }
    return 0;
}
