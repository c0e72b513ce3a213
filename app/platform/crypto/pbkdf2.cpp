/*
 * Derives key bytes from a password with OpenSSL's PBKDF2, in one blocking call.
 */
#include "platform/crypto/pbkdf2.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>

QByteArray pbkdf2HmacSha256(
    const QByteArray &password, const QByteArray &salt, int iterations, int outputBytes)
{
    // Left uninitialised because success fills all outputBytes; on failure the function throws, so
    // the unset bytes are never returned.
    QByteArray output(outputBytes, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
            reinterpret_cast<const unsigned char *>(salt.constData()), int(salt.size()), iterations,
            EVP_sha256(), outputBytes, reinterpret_cast<unsigned char *>(output.data()))
        != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        throw std::runtime_error(std::string("PBKDF2 failed: ") + reason);
    }
    return output;
}
