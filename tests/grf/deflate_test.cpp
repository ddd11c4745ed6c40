#include "grf/deflate.hpp"

#include <gtest/gtest.h>
#include <random>
#include <string>

namespace qv::grf {
namespace {

// Table-like text (repetitive names and numbers) followed by bytes that do not compress.
std::vector<std::uint8_t> sample_content() {
    std::vector<std::uint8_t> content;
    for (int i = 0; i < 20'000; ++i) {
        std::string record =
            "data\\texture\\dir" + std::to_string(i % 37) + "\\file" + std::to_string(i) + ".bmp";
        content.insert(content.end(), record.begin(), record.end());
        content.push_back(static_cast<std::uint8_t>(i * 7));
    }
    std::mt19937 random(5);
    for (int i = 0; i < 300'000; ++i)
        content.push_back(static_cast<std::uint8_t>(random()));
    return content;
}

// The compressor's stream must be byte for byte what one call makes of the whole content,
// however the content is cut: the file table of a rebuilt archive is compressed this way, and
// archives are vouched for by their hash.
TEST(Compressor, GivesTheBytesOfOneCompressionHoweverTheContentIsCut) {
    std::vector<std::uint8_t> content = sample_content();
    auto whole = compress(content);
    ASSERT_TRUE(whole);
    for (std::size_t piece_size :
         {std::size_t{1} << 30, std::size_t{256} * 1024, std::size_t{4093}, std::size_t{17}}) {
        SCOPED_TRACE(piece_size);
        Compressor compressor;
        for (std::size_t at = 0; at < content.size(); at += piece_size) {
            std::size_t length = std::min(piece_size, content.size() - at);
            ASSERT_TRUE(compressor.add(std::span(content).subspan(at, length)));
        }
        auto pieces = compressor.finish();
        ASSERT_TRUE(pieces);
        EXPECT_EQ(*pieces, *whole);
    }
}

TEST(Compressor, EmptyContentIsAnEmptyStream) {
    Compressor compressor;
    auto stream = compressor.finish();
    ASSERT_TRUE(stream);
    EXPECT_EQ(*stream, *compress({}));
    auto content = inflate_all(*stream, 16);
    ASSERT_TRUE(content);
    EXPECT_TRUE(content->empty());
}

} // namespace
} // namespace qv::grf
