/*
 * Hashes and compares byte arrays with OpenSSL.
 */
#include "platform/crypto/digest.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

QByteArray sha256(const QByteArray &bytes)
{
    QByteArray digest(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    SHA256(reinterpret_cast<const unsigned char *>(bytes.constData()),
           static_cast<size_t>(bytes.size()), reinterpret_cast<unsigned char *>(digest.data()));
    return digest;
}

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    // CRYPTO_memcmp reads the same count from both arrays, so unequal lengths must be settled
    // first; two empty arrays compare equal.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}
