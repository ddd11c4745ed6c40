/*
 * Checks SHA-256 and HMAC-SHA256 against published test vectors, comparing the digests as
 * lower-case hex text. Both functions return a result that is dereferenced directly, so these
 * tests expect hashing itself to succeed.
 */
#include "base/hex.hpp"
#include "net/crypto.hpp"
#include "support/system_texts.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qv::net {
namespace {

TEST(Sha256, MatchesKnownVectors) {
    EXPECT_EQ(hex_string(*sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_string(*sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The rows differ mainly in length. SHA-256 works on blocks of 64 bytes: the short keys are padded
// to one block, while the 131-byte keys must first be hashed down to 32 bytes. The last row also
// has data longer than a block.
TEST(HmacSha256, MatchesRfc4231) {
    struct Case {
        std::string key;
        std::string data;
        const char* mac;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex_string(*hmac_sha256(c.key, c.data)), c.mac) << c.data;
}

} // namespace
} // namespace qv::net
