#pragma once

#include <filesystem>
#include <string>

namespace qv::test {

// A fake game executable for a POSIX test machine: a shell script that writes its arguments and
// working directory to args.txt, followed (after its exit) by a key block so the key step can
// patch it.
std::string fake_game_executable();

// A game folder: data.ini naming data.grf, the archive, and the fake game executable.
void make_installation(const std::filesystem::path& game_dir);

} // namespace qv::test
