/*
 * Checks AES-256-GCM sealing and opening against fixed vectors and then checks what is refused.
 * Each vector is run in both directions, so a mistake shared by sealing and opening can't cancel
 * itself out. The last vector is also the base of the tampering test, where one input at a time is
 * changed and opening must throw CipherAuthenticationError. Wrong key or nonce lengths when
 * sealing are a separate error, InvalidArgumentError.
 */
#include "domain/errors.h"
#include "platform/crypto/aes_gcm.h"

#include <gtest/gtest.h>

namespace {

// The fields after name are hex text, two digits to a byte. The expected results must be in lower
// case, because they are compared with the output of toHex().
struct KnownAnswer
{
    const char *name;
    const char *key;
    const char *nonce;
    const char *plaintext;
    const char *associatedData;
    const char *ciphertext;
    const char *tag;
};

// Test cases 13, 14 and 16 of the published GCM test vectors (AES-256, 96-bit nonces).
const KnownAnswer knownAnswers[] = {
    {"EmptyMessage", "0000000000000000000000000000000000000000000000000000000000000000",
        "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"OneBlock", "0000000000000000000000000000000000000000000000000000000000000000",
        "000000000000000000000000", "00000000000000000000000000000000", "",
        "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"PartialBlockWithAssociatedData",
        "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
        "cafebabefacedbaddecaf888",
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
        "a6"
        "b525b16aedf5aa0de657ba637b39",
        "feedfacedeadbeeffeedfacedeadbeefabaddad2",
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
        "828838c5f61e6393ba7a0abcc9f662",
        "76fc6ece0f4e1768cddf8853bb2d551b"},
};

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

TEST(AesGcm, MatchesThePublishedVectors)
{
    for (const KnownAnswer &c : knownAnswers) {
        const AesGcmSealed sealed
            = aes256GcmSeal(hex(c.key), hex(c.nonce), hex(c.plaintext), hex(c.associatedData));
        EXPECT_EQ(sealed.ciphertext.toHex(), QByteArray(c.ciphertext)) << c.name;
        EXPECT_EQ(sealed.tag.toHex(), QByteArray(c.tag)) << c.name;
        // Opens the listed ciphertext and not the one just sealed, so that opening is tested on
        // its own.
        EXPECT_EQ(aes256GcmOpen(hex(c.key), hex(c.nonce), hex(c.ciphertext), hex(c.tag),
                      hex(c.associatedData)),
            hex(c.plaintext))
            << c.name;
    }
}

TEST(AesGcm, RefusesAnyChangeToWhatTheTagCovers)
{
    // This vector has a 60-byte ciphertext, so index 59 below is its last byte and left(59) drops
    // just that byte.
    const KnownAnswer &c = knownAnswers[2];
    const QByteArray key = hex(c.key), nonce = hex(c.nonce), ciphertext = hex(c.ciphertext),
                     tag = hex(c.tag), associatedData = hex(c.associatedData);
    // Takes the bytes by value, so the original stays intact for the next check. Only the top bit
    // of one byte changes: the tag's last byte 1b becomes 9b.
    auto flipped = [](QByteArray bytes, qsizetype at) {
        bytes[at] = char(bytes.at(at) ^ 0x80);
        return bytes;
    };
    EXPECT_THROW(aes256GcmOpen(flipped(key, 31), nonce, ciphertext, tag, associatedData),
        CipherAuthenticationError);
    EXPECT_THROW(aes256GcmOpen(key, flipped(nonce, 0), ciphertext, tag, associatedData),
        CipherAuthenticationError);
    EXPECT_THROW(aes256GcmOpen(key, nonce, flipped(ciphertext, 59), tag, associatedData),
        CipherAuthenticationError);
    EXPECT_THROW(aes256GcmOpen(key, nonce, ciphertext.left(59), tag, associatedData),
        CipherAuthenticationError);
    EXPECT_THROW(aes256GcmOpen(key, nonce, ciphertext, flipped(tag, 15), associatedData),
        CipherAuthenticationError);
    // The first 12 bytes of the right tag are not enough. A shortened tag counts as failed
    // authentication and not as a wrong argument.
    EXPECT_THROW(aes256GcmOpen(key, nonce, ciphertext, tag.left(12), associatedData),
        CipherAuthenticationError);
    EXPECT_THROW(aes256GcmOpen(key, nonce, ciphertext, tag, flipped(associatedData, 0)),
        CipherAuthenticationError);
    EXPECT_THROW(
        aes256GcmOpen(key, nonce, ciphertext, tag, QByteArray()), CipherAuthenticationError);
}

TEST(AesGcm, RefusesWrongKeyAndNonceLengths)
{
    // Each call has one wrong length only: a 16-byte key with a good nonce, then a 16-byte nonce
    // with a good key.
    EXPECT_THROW(
        aes256GcmSeal(QByteArray(16, 'k'), QByteArray(12, 'n'), "x", {}), InvalidArgumentError);
    EXPECT_THROW(
        aes256GcmSeal(QByteArray(32, 'k'), QByteArray(16, 'n'), "x", {}), InvalidArgumentError);
}

} // namespace
