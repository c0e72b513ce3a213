/*
 * Pins sha256 to published digests and constantTimeEquals to its result for equal, differing and
 * unequally long inputs; timing is not measured.
 */
#include "platform/crypto/digest.h"

#include <gtest/gtest.h>

namespace {

TEST(Digest, Sha256KnownAnswers)
{
    // FIPS 180-2 examples.
    EXPECT_EQ(
        sha256("abc").toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(
        sha256("").toHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, ConstantTimeEquals)
{
    struct Case
    {
        QByteArray a, b;
        bool equal;
    };
    // The last row passes a length because a plain literal would end at the zero byte, leaving "a"
    // on both sides and comparing equal.
    const Case cases[] = {
        {"secret", "secret", true},
        {"secret", "secreT", false},
        {"secret", "secret!", false},
        {"", "", true},
        {"", "x", false},
        {QByteArray(32, '\0'), QByteArray(32, '\0'), true},
        {QByteArray("a\0b", 3), QByteArray("a\0c", 3), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal) << c.a.toHex().constData();
}

} // namespace
