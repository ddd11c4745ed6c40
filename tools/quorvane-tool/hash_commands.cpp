// quorvane-tool hash FILE...   and   quorvane-tool exe hash | keys | patch
#include "base/little_endian.hpp"
#include "base/text.hpp"
#include "commands.hpp"
#include "hashing/exe_hash.hpp"
#include "hashing/file_hash.hpp"
#include "keys/exe_patcher.hpp"
#include "named_errors.hpp"
#include "platform/files.hpp"
#include "progress_line.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qv::tool {

namespace {

namespace fs = std::filesystem;

// Hashes files, and reads or rewrites the three keys inside a game executable. Registration builds
// the CLI11 subcommands and binds their arguments to heap storage; parsing fills that storage, and
// the chosen subcommand's callback only stores a closure in command.run. The work starts when main
// calls command.run after parsing, so a usage error ends the program before a handler runs.
// Handlers print their own results and return failures as a Result, which main prints.
constexpr const char* k_key_block_help =
    "The key block is where the patcher writes the three keys the authentication service\n"
    "gives: the bytes C1 E8 10 (shr eax,16), then within 12 bytes 25 FF 7F 00 00\n"
    "(and eax,0x7FFF), then within 150 bytes three moves C7 41 04 <key1>, C7 41 08 <key2>,\n"
    "C7 41 0C <key3> (mov [ecx+4/8/12], a 32-bit little-endian key each). `exe keys EXE`\n"
    "says whether an executable has one and where; `exe hash EXE` prints the hash the\n"
    "manifest vouches for, with the keys zeroed, so writing keys does not change it.";

Result<> hash_files(const std::vector<std::string>& files) {
    ProgressLine progress;
    for (const std::string& file : files) {
        progress.start("Hashing " + file);
        fs::path path = path_from_utf8(file);
        auto hashed = hashing::compute_file_hash(path, progress.reporter());
        progress.clear();
        // A file that is there and cannot be read is damaged, as the patcher's check has it.
        std::error_code code;
        if (!hashed && fs::is_regular_file(path, code))
            return fail(hashing::unreadable_text(file, hashed.error()));
        QV_TRY_ASSIGN(std::string hash, about_file(std::move(hashed), "hash", file));
        std::printf("%s  %s\n", hash.c_str(), file.c_str());
    }
    return {};
}

Result<> print_canonical_hash(const std::string& exe) {
    QV_TRY_ASSIGN(std::string hash,
                  about_file(hashing::canonical_exe_hash(path_from_utf8(exe)), "hash", exe));
    std::printf("%s\n", hash.c_str());
    return {};
}

Result<> print_keys(const std::string& exe) {
    QV_TRY_ASSIGN(std::vector<std::uint8_t> image, hashing::read_executable(path_from_utf8(exe)));
    auto block = hashing::find_key_block(image);
    if (!block)
        return fail("{} has no key block", exe);
    std::printf("key block at offset 0x%zX\n", *block);
    for (int i = 0; i < 3; ++i)
        std::printf("key%d %u\n", i + 1, load_le32(image, *block + hashing::k_key_offsets[i]));
    return {};
}

} // namespace

void register_hash_commands(CLI::App& app, Command& command) {
    auto files = std::make_shared<std::vector<std::string>>();
    CLI::App* hash =
        app.add_subcommand("hash", "Print the BLAKE3 hash of files, as the patcher checks them");
    hash->add_option("FILE", *files, "Files to hash")->required();
    hash->callback([files, &command] { command.run = [files] { return hash_files(*files); }; });

    CLI::App* exe =
        app.add_subcommand("exe", "Read and patch the key block of the game executable");
    exe->require_subcommand(1);
    exe->footer(k_key_block_help);
    auto path = std::make_shared<std::string>();
    auto new_keys = std::make_shared<protocol::ObfuscationKeys>();

    CLI::App* exe_hash = exe->add_subcommand("hash", "Print the canonical hash (keys zeroed)");
    exe_hash->add_option("EXE", *path, "Game executable")->required();
    exe_hash->callback(
        [path, &command] { command.run = [path] { return print_canonical_hash(*path); }; });

    CLI::App* exe_keys = exe->add_subcommand("keys", "Print the key block's offset and keys");
    exe_keys->add_option("EXE", *path, "Game executable")->required();
    exe_keys->callback([path, &command] { command.run = [path] { return print_keys(*path); }; });

    CLI::App* exe_patch = exe->add_subcommand("patch", "Write three keys into the key block");
    exe_patch->add_option("EXE", *path, "Game executable")->required();
    exe_patch->add_option("KEY1", new_keys->key1, "First key (0 to 4294967295)")->required();
    exe_patch->add_option("KEY2", new_keys->key2, "Second key")->required();
    exe_patch->add_option("KEY3", new_keys->key3, "Third key")->required();
    exe_patch->callback([path, new_keys, &command] {
        // A line of what it did; --verbose adds the key step's own account.
        command.run = [path, new_keys]() -> Result<> {
            QV_TRY(keys::patch_exe_keys(path_from_utf8(*path), *new_keys));
            std::printf("Wrote the three keys into the key block of %s\n", path->c_str());
            return {};
        };
    });
}

} // namespace qv::tool
