/*
 * Lays out a minimal game folder: an ini file, an archive with one entry, and a runnable script
 * that carries key bytes behind its last command.
 */
#include "support/installation.hpp"

#include "support/grf_builder.hpp"
#include "support/key_block.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

namespace qv::test {

std::string fake_game_executable() {
    // The output reaches args.txt by a rename, so whoever waits for that file finds it complete.
    // The exit keeps the shell from running the binary bytes that follow.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.tmp\npwd >> args.tmp\n"
                         "mv args.tmp args.txt\nexit 0\n";
    return script + k_anchor_bytes + k_mask_bytes + key_block(1, 2, 3) + std::string(40, '\n');
}

void make_installation(const std::filesystem::path& game_dir) {
    write_text(game_dir / "data.ini", "[Data]\n0=data.grf\n");
    write_text(game_dir / "data.grf",
               TestArchive{.entries = {{.name = "data\\a.txt", .content = "alpha"}}}.bytes());
    write_text(game_dir / "Quorvane.exe", fake_game_executable());
    ::chmod((game_dir / "Quorvane.exe").c_str(), 0755);
}

} // namespace qv::test
