/*
 * Parses JSON into a Document and reads typed records out of it. Text in memory or chunks from a
 * reader go through nlohmann's SAX parser, whose events DocumentBuilder turns into a tree while it
 * limits nesting, lets a hook replace strings and notes repeated keys. Both parse functions refuse
 * a byte-order mark before parsing and a NUL after it, since the parser itself would let them
 * pass. RecordReader then looks fields up by name or position, and the to_ functions check type
 * and range, with messages worded through describe.
 */
#include "base/json.hpp"

#include <algorithm>
#include <deque>
#include <fmt/format.h>
#include <limits>
#include <vector>

namespace qv::json {

// Builds a Document from SAX events. A repeated key is recorded and its value parsed into a
// slot of its own that is dropped with the builder, so the first value stays.
class DocumentBuilder {
public:
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    DocumentBuilder(Document& document, const ParseOptions& options)
        : m_document(document), m_options(options) {}

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool v) { return put(Value(v)); }
    bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
    bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
    bool number_float(Value::number_float_t v, const string_t&) { return put(Value(v)); }
    bool string(string_t& v) {
        if (!m_options.string_hook)
            return put(Value(std::move(v)));
        // The hook sees string values, not keys. An empty replacement keeps the string as it was;
        // an error stops the parse with the hook's message.
        auto replacement = m_options.string_hook(current_path(), v);
        if (!replacement) {
            m_error = replacement.error().message();
            return false;
        }
        return put(*replacement ? std::move(**replacement) : Value(std::move(v)));
    }
    bool binary(binary_t& v) { return put(Value::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& key) {
        // Remembered for current_path, which names the member that the coming value belongs to.
        m_keys.back() = key;
        Value& object = *m_stack.back();
        auto* members = object.get_ptr<Value::object_t*>();
        if (members->contains(key)) {
            // For {"a":1,"a":2} the 1 stays in the tree, the 2 goes to m_discarded, and "a" is
            // noted so that RecordReader::find can refuse it. The note is filed under the address
            // of the object's map, which stays the same when the Value holding it is moved.
            m_document.m_repeated_keys[members].insert(key);
            m_next_slot = &m_discarded.emplace_back();
        } else {
            // Creates the member as null; the value event that follows overwrites it through
            // m_next_slot.
            m_next_slot = &(*members)[key];
        }
        return true;
    }

    // Drops the library's tag, so "[json.exception.parse_error.101] parse error at..." starts at
    // "parse error". Returning false ends the parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        std::string_view text = error.what();
        if (auto bracket = text.find("] ");
            text.starts_with("[json.exception") && bracket != std::string_view::npos)
            text.remove_prefix(bracket + 2);
        m_error = std::string(text);
        return false;
    }

    const std::string& error() const { return m_error; }

private:
    // Stores `value` where the next value belongs; returns the stored slot.
    Value* place(Value value) {
        // No open container means that this is the top-level value.
        if (m_stack.empty()) {
            m_document.m_root = std::move(value);
            return &m_document.m_root;
        }
        Value& parent = *m_stack.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *m_next_slot = std::move(value);
        // Inside an object, key() has already chosen the slot: the new member or a discarded one.
        return m_next_slot;
    }

    bool put(Value value) {
        place(std::move(value));
        return true;
    }

    bool open(Value container) {
        // Counts containers only, before the new one is added: with max_depth 2, [[1]] parses and
        // a third "[" fails.
        if (m_stack.size() >= m_options.max_depth) {
            m_error = fmt::format("nesting deeper than {} levels", m_options.max_depth);
            return false;
        }
        // place() must run before the push, while the top of the stack is still the parent.
        m_stack.push_back(place(std::move(container)));
        // Keeps m_keys as long as m_stack; for an array the entry stays empty and unused.
        m_keys.emplace_back();
        return true;
    }

    bool close() {
        m_stack.pop_back();
        m_keys.pop_back();
        return true;
    }

    // Where the next value goes: for each open container, the current key or position.
    std::span<const PathElement> current_path() {
        // The span returned points into m_path, so it holds only until the next call.
        m_path.clear();
        for (std::size_t level = 0; level < m_stack.size(); ++level) {
            const Value& container = *m_stack[level];
            // An outer array already holds the open child; the innermost gets the next value.
            bool innermost = level + 1 == m_stack.size();
            // For [7,[8,"x"]] at "x", the outer array has 2 elements, the second being the open
            // child, so its index is 1; the inner one has 1 element, so the next index is also 1.
            std::size_t index = container.size() - (innermost || container.empty() ? 0 : 1);
            if (container.is_array())
                m_path.push_back({.key = {}, .index = index, .in_array = true});
            else
                m_path.push_back({.key = m_keys[level], .index = 0, .in_array = false});
        }
        return m_path;
    }

    Document& m_document;
    const ParseOptions& m_options;
    // Pointers into the tree, outermost container first. They stay valid because an array gets its
    // next element only after the child before it has closed, so growth never moves an open
    // container.
    std::vector<Value*> m_stack;
    std::vector<std::string> m_keys; // per open container: its current key (objects)
    std::vector<PathElement> m_path;
    Value* m_next_slot = nullptr;
    // A deque, because adding to it leaves earlier elements in place while m_stack may point into
    // them. Freeing them sooner could also give a later object the address of a discarded one, and
    // with it that object's repeated keys.
    std::deque<Value> m_discarded; // values of repeated keys, alive until parsing ends
    std::string m_error;
};

bool Document::repeats(const Value& object, std::string_view key) const {
    // The lookup is by address, so it works for objects inside this document, not for copies of
    // them.
    auto* members = object.get_ptr<const Value::object_t*>();
    auto found = m_repeated_keys.find(members);
    return found != m_repeated_keys.end() && found->second.contains(key);
}

namespace {

// nlohmann's lexer skips a leading byte-order mark silently, so both parse functions test for it
// first.
constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

std::unexpected<Error> byte_order_mark_error() {
    return fail("expected value at line 1 column 1 (byte-order mark)");
}

// Hands nlohmann's parser the bytes of a ChunkReader one by one, refilling a buffer; the end
// of the text or a read error both look like the end of input to the parser.
class ChunkSource {
public:
    explicit ChunkSource(const ChunkReader& read) : m_read(read), m_buffer(1 << 20) {}

    // May call the reader. current() and advance() need a false answer from here first, or they
    // would read past the bytes filled in.
    bool at_end() { return m_position == m_end && !refill(); }
    char current() const { return m_buffer[m_position]; }
    void advance() {
        // m_offset counts over all refills, so the position reported is one in the whole text, not
        // in the buffer.
        if (m_buffer[m_position] == '\0' && !m_first_nul)
            m_first_nul = m_offset;
        ++m_position;
        ++m_offset;
    }

    // Where the parser read the first NUL byte, if it read one.
    std::optional<std::size_t> first_nul() const { return m_first_nul; }

    // Whether the text starts with `prefix` (fills the buffer as far as needed).
    bool starts_with(std::string_view prefix) {
        // Loops because a reader may return fewer bytes than the prefix has. It consumes nothing,
        // and must come before the first advance(), as it compares from the start of the buffer.
        while (m_end < prefix.size() && !m_finished)
            fill_more();
        return std::string_view(m_buffer.data(), m_end).starts_with(prefix);
    }

    const std::optional<Error>& error() const { return m_error; }

private:
    // Called once the buffer is used up, so its contents can be overwritten. After the end or an
    // error it leaves the buffer empty, which at_end() reports as the end.
    bool refill() {
        m_position = 0;
        m_end = 0;
        if (!m_finished)
            fill_more();
        return m_end > 0;
    }

    // Appends after m_end. A count of 0 means the end of the text; after that or an error the
    // reader is not called again.
    void fill_more() {
        auto count = m_read(std::span(m_buffer).subspan(m_end));
        if (!count) {
            m_error = count.error();
            m_finished = true;
        } else if (*count == 0) {
            m_finished = true;
        } else {
            m_end += *count;
        }
    }

    const ChunkReader& m_read;
    std::vector<char> m_buffer;
    std::size_t m_position = 0;
    std::size_t m_end = 0;
    std::size_t m_offset = 0; // of m_position in the whole text
    std::optional<std::size_t> m_first_nul;
    bool m_finished = false;
    std::optional<Error> m_error;
};

// A single-pass iterator: copies share one source, so advancing one advances them all. Without a
// source it is the end marker.
class ChunkIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    explicit ChunkIterator(ChunkSource* source = nullptr) : m_source(source) {}
    char operator*() const { return m_source->current(); }
    ChunkIterator& operator++() {
        m_source->advance();
        return *this;
    }
    // Tells only whether both are at the end, which is what a loop against the end marker asks;
    // two iterators in mid-text compare equal.
    bool operator==(const ChunkIterator& other) const { return at_end() == other.at_end(); }

private:
    bool at_end() const { return m_source == nullptr || m_source->at_end(); }
    ChunkSource* m_source;
};

// nlohmann's lexer takes a NUL byte for the end of the input, so a parse that succeeded may
// have stopped at one and left text after the value unread. A NUL anywhere inside a value
// fails the parse, so one seen after a success always lies after the value.
std::unexpected<Error> nul_after_value_error(std::size_t offset) {
    return fail("syntax error at byte {}: a NUL byte after the value; expected end of input",
                offset);
}

template <class Parse>
Result<Document> build(const ParseOptions& options, Parse&& parse_into) {
    Document document;
    DocumentBuilder builder(document, options);
    // The builder's message covers syntax errors, the depth limit and the hook alike.
    if (!parse_into(builder))
        return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    return document;
}

} // namespace

Result<Document> parse(std::string_view text, const ParseOptions& options) {
    if (text.starts_with(k_byte_order_mark))
        return byte_order_mark_error();
    auto document = build(options, [&](DocumentBuilder& builder) {
        // The final true makes the parser demand the end of input after the value, so "1 2" fails.
        return Value::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
    });
    // Looked for only after a success, so a syntax error keeps its own message.
    if (auto nul = text.find('\0'); document && nul != std::string_view::npos)
        return nul_after_value_error(nul);
    return document;
}

Result<Document> parse(const ChunkReader& read, const ParseOptions& options) {
    ChunkSource source(read);
    if (source.starts_with(k_byte_order_mark))
        return byte_order_mark_error();
    auto document = build(options, [&](DocumentBuilder& builder) {
        return Value::sax_parse(ChunkIterator(&source), ChunkIterator(), &builder,
                                nlohmann::json::input_format_t::json, true);
    });
    // Must come before the result is used: if reading fails after "12" of "123", the parser sees a
    // complete 12, and a cut elsewhere would be told as a syntax error.
    if (source.error())
        return std::unexpected(*source.error());
    if (document && source.first_nul())
        return nul_after_value_error(*source.first_nul());
    return document;
}

std::string describe(const Value& value) {
    switch (value.type()) {
    case Value::value_t::null:
        return "null";
    case Value::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    // The parser stores integers without a minus sign as unsigned and those with one as signed.
    case Value::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_float:
        return fmt::format("floating point `{}`", value.get<double>());
    case Value::value_t::string:
        // dump() adds quotes and escapes; the replace handler keeps it from throwing on bytes that
        // are not UTF-8.
        return fmt::format("string {}",
                           value.dump(-1, ' ', false, Value::error_handler_t::replace));
    case Value::value_t::array:
        return "sequence";
    case Value::value_t::object:
        return "map";
    default:
        return "value";
    }
}

Result<RecordReader> RecordReader::open(const Document& document, const Value& value,
                                        std::string_view record_name,
                                        std::span<const std::string_view> field_names) {
    // A record may be an array with its fields in the order of `field_names`. A shorter array
    // passes, and find() reports the missing tail as absent; a longer one is refused.
    if (value.is_array() && value.size() > field_names.size())
        return fail("invalid length {}, expected struct {} with {} elements", value.size(),
                    record_name, field_names.size());
    if (!value.is_object() && !value.is_array())
        return fail("invalid type: {}, expected struct {}", describe(value), record_name);
    return RecordReader(document, value, field_names);
}

// A null pointer means that the field is absent, while a JSON null comes back as a pointer to a
// null value.
Result<const Value*> RecordReader::find(std::string_view field) const {
    if (m_value->is_object()) {
        auto found = m_value->find(field);
        if (found == m_value->end())
            return nullptr;
        // Checked only for fields asked for, so a repeated key that nobody reads causes no error.
        if (m_document->repeats(*m_value, field))
            return fail("duplicate field `{}`", field);
        return &*found;
    }
    // With names a, b, c and the value [1,2], c is at position 2 and so absent. A name not in the
    // list gets position 3, which open() ensured is never below the array's size.
    auto position = std::ranges::find(m_field_names, field) - m_field_names.begin();
    if (static_cast<std::size_t>(position) >= m_value->size())
        return nullptr;
    return &(*m_value)[position];
}

Result<const Value*> RecordReader::required(std::string_view field) const {
    QV_TRY_ASSIGN(const Value* value, find(field));
    // Tests presence only: a field holding JSON null passes, and the conversion after it has to
    // refuse that.
    if (value == nullptr)
        return fail("missing field `{}`", field);
    return value;
}

Result<const Value*> RecordReader::optional(std::string_view field) const {
    return find(field);
}

namespace {
template <class Unsigned>
Result<Unsigned> to_unsigned(const Value& value, std::string_view type_name) {
    // Tested first because is_number_integer() is true for unsigned numbers too. For u8, 255
    // passes, 300 and -1 are invalid values, and 1.0 is an invalid type. An integer above the
    // 64-bit range is parsed as floating point, so it too is an invalid type.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number <= std::numeric_limits<Unsigned>::max())
            return static_cast<Unsigned>(number);
        return fail("invalid value: {}, expected {}", describe(value), type_name);
    }
    if (value.is_number_integer()) {
        // Only "-0" arrives as a signed integer that is not negative.
        if (value.get<std::int64_t>() == 0)
            return Unsigned{0};
        return fail("invalid value: {}, expected {}", describe(value), type_name);
    }
    return fail("invalid type: {}, expected {}", describe(value), type_name);
}
} // namespace

Result<std::uint8_t> to_u8(const Value& value) {
    return to_unsigned<std::uint8_t>(value, "u8");
}
Result<std::uint32_t> to_u32(const Value& value) {
    return to_unsigned<std::uint32_t>(value, "u32");
}
Result<std::uint64_t> to_u64(const Value& value) {
    return to_unsigned<std::uint64_t>(value, "u64");
}

Result<std::string> to_string(const Value& value) {
    if (!value.is_string())
        return fail("invalid type: {}, expected a string", describe(value));
    return value.get<std::string>();
}

} // namespace qv::json
