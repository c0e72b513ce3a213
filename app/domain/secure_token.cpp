/*
 * Draws random bytes from OpenSSL and encodes them as text that fits in a URL.
 */
#include "domain/secure_token.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <stdexcept>

QByteArray secureRandomBytes(int count)
{
    // The array holds arbitrary memory until RAND_bytes fills it, so a failure must throw before
    // it is returned. A count of zero skips the generator.
    QByteArray bytes(count, Qt::Uninitialized);
    if (count > 0
        && RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        throw std::runtime_error(std::string("Secure random generator failed: ") + reason);
    }
    return bytes;
}

QString base64UrlUnpadded(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString secureToken(int byteCount)
{
    return base64UrlUnpadded(secureRandomBytes(byteCount));
}
