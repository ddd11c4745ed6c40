#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

// Strict JSON reading shared by every decoder of the program:
// - the text is parsed through nlohmann's SAX interface into a document that remembers which
//   keys an object repeated (the first value is kept), so a decoder refuses a repeated key it
//   reads and ignores repeats of keys it does not know;
// - nesting deeper than a limit, a byte-order mark and text after the value are refused;
// - records are read from an object or, positionally, from an array of their fields;
// - numbers are taken only as integers in the field's unsigned range.
namespace qv::json {

using Value = nlohmann::json;

// One step from the root to a value: a key of an object or a position in an array.
struct PathElement {
    std::string_view key; // empty for a position in an array
    std::size_t index = 0;
    bool in_array = false;
};

// Sees each string value as it is read, with its place in the document. It may replace the value
// (with nullopt the string is kept) or fail the whole parse with its error. Replacing a large
// string with the decoded form it stands for keeps only the decoded form in memory.
using StringHook = std::function<Result<std::optional<nlohmann::json>>(std::span<const PathElement>,
                                                                       std::string&)>;

struct ParseOptions {
    std::size_t max_depth = 128;
    StringHook string_hook;
};

// Fills `buffer` with the next bytes of a text; 0 at its end.
using ChunkReader = std::function<Result<std::size_t>(std::span<char> buffer)>;

// Move-only: repeated keys are remembered by the address of their object's members.
class Document {
public:
    Document() = default;
    Document(Document&&) = default;
    Document& operator=(Document&&) = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    const Value& root() const { return m_root; }
    bool repeats(const Value& object, std::string_view key) const;

private:
    friend class DocumentBuilder;
    Value m_root;
    std::map<const Value::object_t*, std::set<std::string, std::less<>>> m_repeated_keys;
};

Result<Document> parse(std::string_view text, const ParseOptions& options = {});
// Parses a text read piece by piece, so the text is never in memory as a whole. A read error is
// returned as it is.
Result<Document> parse(const ChunkReader& read, const ParseOptions& options = {});

// A JSON type name with the value, as decoding errors show it: `string "x"`, `integer -1`.
std::string describe(const Value& value);

// A record being decoded: its fields by name, from an object or from an array that lists the
// fields in declaration order.
class RecordReader {
public:
    static Result<RecordReader> open(const Document& document, const Value& value,
                                     std::string_view record_name,
                                     std::span<const std::string_view> field_names);

    // The field's value, or an error when it is missing or repeated.
    Result<const Value*> required(std::string_view field) const;
    // The field's value, nullptr when absent; an error when repeated.
    Result<const Value*> optional(std::string_view field) const;

private:
    RecordReader(const Document& document, const Value& value,
                 std::span<const std::string_view> field_names)
        : m_document(&document), m_value(&value), m_field_names(field_names) {}

    Result<const Value*> find(std::string_view field) const;

    const Document* m_document;
    const Value* m_value;
    std::span<const std::string_view> m_field_names;
};

Result<std::uint8_t> to_u8(const Value& value);
Result<std::uint32_t> to_u32(const Value& value);
Result<std::uint64_t> to_u64(const Value& value);
Result<std::string> to_string(const Value& value);

} // namespace qv::json
