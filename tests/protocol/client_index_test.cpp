/*
 * Checks that a client index comes back equal after encoding and decoding, and that the decoder
 * refuses texts that break its rules. The refused texts are JSON put together by small lambdas, so
 * that a row can change one part of an otherwise ordinary index. Only the fact of a refusal is
 * checked, not its message, so a new row should differ from a good index in nothing but the point
 * it names.
 */
#include "base/hex.hpp"
#include "hashing/blake3_tree.hpp"
#include "hashing/file_hash.hpp"
#include "protocol/client_index.hpp"
#include "support/client_files.hpp"

#include <gtest/gtest.h>

namespace qv::protocol {
namespace {

// Equals 65536, the number the JSON texts below spell out as chunk_size; change both together.
constexpr std::uint64_t k_chunk = 64 * 1024;

using test::blake3_of;
using test::pattern;

IndexedFile indexed(const std::string& path, const std::string& content, bool chunked) {
    return test::indexed(path, content, chunked, k_chunk);
}

TEST(ClientIndex, EncodesAndDecodesAndRefusesWhatCannotBeTrusted) {
    ClientIndex index{.last_id = 3, .chunk_size = k_chunk, .files = {}};
    // 2 * 65536 + 1 bytes need three chunks, the last of them holding a single byte.
    index.files.push_back(indexed("data.grf", pattern(2 * k_chunk + 1, 5), true));
    index.files.push_back(indexed("sub/notice.txt", "n", false));
    auto decoded = decode_client_index(encode_client_index(index));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, index);

    std::string hash(64, 'a');
    auto with_files = [&](const std::string& files) {
        return R"({"format": 2, "last_id": 3, "chunk_size": 65536, "files": [)" + files + "]}";
    };
    auto file = [&](const std::string& path, const std::string& extra = "",
                    const std::string& size = "70000") {
        return R"({"path": ")" + path + R"(", "size": )" + size + R"(, "hash": ")" + hash +
               R"(", "content": ")" + hash + "\"" + extra + "}";
    };
    // At the default size of 70000 a file needs two chunks of 65536. So chunks(1) has the wrong
    // count, while chunks(2) has the right count and fails against the content hash. At size 1000
    // one chunk would cover the file, yet a list of one is still refused.
    auto chunks = [&](int count) {
        std::string list;
        for (int i = 0; i < count; ++i)
            list += (i == 0 ? "\"" : ", \"") + hash + "\"";
        return R"(, "chunks": [)" + list + "]";
    };
    // In the row "not a hash", find() stops at the first copy, which is the "hash" member, so
    // "content" keeps its good form.
    const std::pair<const char*, std::string> bad[] = {
        {"outside the game", with_files(file("../evil.dll"))},
        {"absolute", with_files(file("/etc/passwd"))},
        {"a Windows device name", with_files(file("data/CON.txt"))},
        {"a character Windows refuses", with_files(file("data/a?.txt"))},
        {"the same path twice", with_files(file("Data.grf") + "," + file("data.GRF"))},
        {"chunks that do not add up", with_files(file("data.grf", chunks(1)))},
        {"chunk values that do not give the content hash", with_files(file("data.grf", chunks(2)))},
        {"a chunk list of one chunk", with_files(file("data.grf", chunks(1), "1000"))},
        {"not a hash", with_files(file("data.grf").replace(file("data.grf").find(hash), 64, "zz"))},
        {"a chunk size too small", R"({"format": 2, "last_id": 3, "chunk_size": 1, "files": []})"},
        {"a chunk size not a power of two",
         R"({"format": 2, "last_id": 3, "chunk_size": 100000, "files": []})"},
        {"the earlier format (chunks hashed on their own)",
         R"({"format": 1, "last_id": 3, "chunk_size": 65536, "files": []})"},
        {"an unknown format", R"({"format": 3, "last_id": 3, "chunk_size": 65536, "files": []})"},
        {"deeply nested", std::string(100, '[') + std::string(100, ']')},
        {"not an object", "[]"},
    };
    for (const auto& [name, text] : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(decode_client_index(text));
    }
    EXPECT_FALSE(decode_client_index(std::string(k_max_index_size + 1, ' ')));
}

} // namespace
} // namespace qv::protocol
