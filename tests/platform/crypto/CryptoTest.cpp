/*
 * Checks the crypto helpers against fixed expected outputs: SHA-256 and SHA-1 digests as lowercase
 * hex, padded Base64 encoding, and random byte counts. Two decoders are tested: a strict one that
 * must round-trip every length and reject anything not exactly canonical, and a lenient one that
 * skips characters outside the alphabet but still needs whole padded quanta.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/Crypto.h"

using namespace veltrane::crypto;

TEST(Crypto, KnownDigestsAndEncodings) {
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");  // two blocks
    auto s1 = sha1("abc");
    EXPECT_EQ(hex(s1.data(), s1.size()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(randomBytes(32).size(), 32u);
    // Two independent 16-byte draws are equal only with negligible probability, so equality would
    // mean the bytes are not random.
    EXPECT_NE(randomBytes(16), randomBytes(16));
}

TEST(Crypto, Base64DecodingIsStrict) {
    // Lengths zero to six cover each remainder modulo three, so every padding form round-trips;
    // the last string takes an explicit length so its zero byte is kept.
    for (const std::string& bytes :
         std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xFF\x00\xFE", 3)})
        EXPECT_EQ(base64Decoded(base64(bytes)), bytes);
    // The last two fail because their final symbol sets bits the padding discards: '8' is 60,
    // whose low four bits 1100 are not zero.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v YmFy", "Zm9v\nYmFy", "Zg==Zg==", "Zm9-", "=Zg=", "/8==", "Zm9="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64Decoded(bad));
    }
}

TEST(Crypto, Base64DecodingSkippingOtherCharacters) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    // Here set discarded bits are accepted, and input that is empty after skipping yields nullopt,
    // not an empty string.
    const Case cases[] = {
        {"Zm9vYmFy", "foobar"},
        {" Zm9v\nYm\tFy\r\n", "foobar"},  // white space and line breaks anywhere
        {"Zm9-v_Ym!Fy", "foobar"},        // another alphabet's characters are skipped too
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zh==", "f"},  // the bits the padding drops may be set
        {"Zm9=", "fo"},
        {"", std::nullopt},
        {" \n", std::nullopt},  // nothing left
        {"Zg=", std::nullopt},  // not whole quanta
        {"Zm9vY", std::nullopt},
        {"Z===", std::nullopt},      // three pads
        {"Zg==Zg==", std::nullopt},  // a pad before the end
        {"Z=g=", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64DecodedSkipping(c.text), c.bytes);
    }
}
