/*
 * Writes the client index as a compact binary file and reads it back only when it belongs to the
 * index text at hand. Encoding puts the reference's size and hash first, then the fields, and ends
 * with a code computed with the cache's key over all of it. Decoding checks in the order marker,
 * code, reference, fields, and gives up with nullopt at the first thing that does not fit. The
 * encoder and the Reader calls must name the same fields in the same order, as the file carries no
 * field names.
 */
#include "update/decoded_index.hpp"

#include "base/hex.hpp"
#include "base/log.hpp"
#include "platform/files.hpp"
#include "update/file_repair.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace qv::update {

namespace {

// A change to the layout needs another marker of this kind, so that files of the old layout are
// turned away before their fields are read.
constexpr std::string_view k_magic = "QVDECIX1";
// Goes into the code both when writing and when checking; changing it makes the kept files count
// as absent.
constexpr std::string_view k_purpose = "decoded client index";
constexpr std::size_t k_hash_size = 32;
constexpr std::size_t k_code_size = 32;
// Every field of a file but its path's bytes and its chunk values.
constexpr std::size_t k_min_file_size = 4 + 8 + 2 * k_hash_size + 4;
// The decoded form is smaller than the text (raw hashes, no field names), but for this much.
constexpr std::uint64_t k_header_allowance = 1024;

// Lowest byte first whatever the machine's own order: 0x01020304 is written as 04 03 02 01.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

// The raw bytes of a checked hash (64 lowercase hexadecimal digits).
void put_hash(std::string& out, std::string_view hex) {
    std::array<std::uint8_t, k_hash_size> bytes{};
    parse_hex(hex, bytes);
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads the fields in order; any read past the end leaves it failed.
class Reader {
public:
    explicit Reader(std::string_view bytes) : m_bytes(bytes) {}

    bool failed() const { return m_failed; }
    std::size_t left() const { return m_bytes.size(); }

    // The count is compared with what is left before anything is cut off, so a length taken from
    // the file cannot reach past its end. A failure sticks, so a caller may read several fields in
    // a row and ask failed() once.
    std::string_view take(std::size_t count) {
        if (m_failed || count > m_bytes.size()) {
            m_failed = true;
            return {};
        }
        std::string_view taken = m_bytes.substr(0, count);
        m_bytes.remove_prefix(count);
        return taken;
    }

    // Goes from the last byte to the first, as the lowest byte is stored first: 04 03 02 01 gives
    // 0x01020304. After a failed take there are no bytes and the result is 0, so a 0 means
    // something only while failed() is false.
    std::uint64_t number(std::size_t width) {
        std::string_view bytes = take(width);
        std::uint64_t value = 0;
        for (std::size_t i = bytes.size(); i-- > 0;)
            value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
        return value;
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
    std::uint64_t u64() { return number(8); }
    std::string hash() { return hex_string(take(k_hash_size)); }

private:
    std::string_view m_bytes;
    bool m_failed = false;
};

// A view of the same memory, not a copy: the text must outlive it and stay unchanged while it is
// used.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<protocol::IndexedFile> read_indexed_file(Reader& reader) {
    protocol::IndexedFile file;
    file.path = std::string(reader.take(reader.u32()));
    file.size = reader.u64();
    file.hash = reader.hash();
    file.content = reader.hash();
    std::uint32_t chunks = reader.u32();
    // Checked before reserving, so that a wrong count cannot ask for a huge allocation: 100 bytes
    // left hold 3 values of 32 bytes, so a count of 4 is refused. Once this passes, the reads in
    // the loop below cannot run out of bytes.
    if (reader.failed() || chunks > reader.left() / k_hash_size)
        return std::nullopt;
    file.chunks.reserve(chunks);
    for (std::uint32_t i = 0; i < chunks; ++i)
        file.chunks.push_back(reader.hash());
    return file;
}

} // namespace

std::string encode_decoded_index(const protocol::ClientIndex& index,
                                 const protocol::IndexReference& reference,
                                 const hashing::CacheKey& key) {
    std::string out(k_magic);
    put_u64(out, reference.size);
    put_hash(out, reference.hash);
    put_u32(out, index.last_id);
    put_u64(out, index.chunk_size);
    put_u32(out, static_cast<std::uint32_t>(index.files.size()));
    for (const protocol::IndexedFile& file : index.files) {
        put_u32(out, static_cast<std::uint32_t>(file.path.size()));
        out += file.path;
        put_u64(out, file.size);
        put_hash(out, file.hash);
        put_hash(out, file.content);
        put_u32(out, static_cast<std::uint32_t>(file.chunks.size()));
        for (const std::string& chunk : file.chunks)
            put_hash(out, chunk);
    }
    // Computed while `out` ends with the last field, since the code covers the marker and the
    // fields but not itself.
    auto code = hashing::authentication_code(key, k_purpose, as_bytes(out));
    out.append(reinterpret_cast<const char*>(code.data()), code.size());
    return out;
}

std::optional<protocol::ClientIndex> decode_decoded_index(std::string_view bytes,
                                                          const protocol::IndexReference& reference,
                                                          const hashing::CacheKey& key) {
    // At least 40 bytes, the marker and the code, are needed for the subtraction below not to wrap
    // around.
    if (bytes.size() < k_magic.size() + k_code_size || !bytes.starts_with(k_magic) ||
        !is_hash_hex(reference.hash))
        return std::nullopt;
    std::string_view body = bytes.substr(0, bytes.size() - k_code_size);
    auto code = hashing::authentication_code(key, k_purpose, as_bytes(body));
    // Comes before any field is read, so a file that was altered or made with another key stops
    // here.
    if (!equal_in_constant_time(bytes.substr(body.size()),
                                {reinterpret_cast<const char*>(code.data()), code.size()}))
        return std::nullopt;
    Reader reader(body.substr(k_magic.size()));
    // These two reads also move the reader on to last_id. A valid file kept for an earlier index
    // text ends here, as its size or hash differs.
    if (reader.u64() != reference.size || reader.hash() != reference.hash)
        return std::nullopt;
    protocol::ClientIndex index;
    index.last_id = reader.u32();
    index.chunk_size = reader.u64();
    std::uint32_t files = reader.u32();
    // Even a file with an empty path and no chunks takes 80 bytes, so 1000 bytes left allow at
    // most 12 files; a larger count is refused before the reserve.
    if (reader.failed() || files > reader.left() / k_min_file_size)
        return std::nullopt;
    index.files.reserve(files);
    for (std::uint32_t i = 0; i < files; ++i) {
        auto file = read_indexed_file(reader);
        if (!file)
            return std::nullopt;
        index.files.push_back(std::move(*file));
    }
    // Bytes left over mean that the counts and the content disagree, so the index is refused as a
    // whole.
    if (reader.failed() || reader.left() != 0)
        return std::nullopt;
    return index;
}

std::optional<protocol::ClientIndex> read_decoded_index(const std::filesystem::path& game_dir,
                                                        const protocol::IndexReference& reference,
                                                        const hashing::CacheKey& key) {
    // The limit follows the text's size: for a text of 5,000,000 bytes it is 5,001,024.
    auto bytes = platform::read_file(game_dir / k_decoded_index_file_name,
                                     reference.size + k_header_allowance);
    if (!bytes)
        return std::nullopt;
    return decode_decoded_index(*bytes, reference, key);
}

void keep_decoded_index(const std::filesystem::path& game_dir, const protocol::ClientIndex& index,
                        const protocol::IndexReference& reference, const hashing::CacheKey& key) {
    auto file = platform::AtomicFile::create(game_dir / k_decoded_index_file_name);
    // Each step runs only if the one before it succeeded, and `kept` carries the first error to
    // the warning; `file` is not touched when creating it failed.
    Result<> kept = file ? file->write(encode_decoded_index(index, reference, key))
                         : Result<>(std::unexpected(file.error()));
    if (kept)
        kept = file->commit();
    if (!kept)
        QV_LOG_WARN(k_repair_target, "The client index is decoded again next start: {}",
                    kept.error());
}

} // namespace qv::update
