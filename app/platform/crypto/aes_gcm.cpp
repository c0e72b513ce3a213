/*
 * Encrypts and decrypts whole messages with AES-256-GCM through OpenSSL's EVP interface. Sealing
 * and opening share one path: startMessage checks the lengths and feeds the associated data,
 * process runs the message through, and the final step makes or verifies the tag. OpenSSL requires
 * that order.
 */
#include "platform/crypto/aes_gcm.h"

#include "domain/errors.h"

#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <string>

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Reports the oldest entry in this thread's OpenSSL error queue, so entries left behind by an
// earlier failure would give a misleading reason.
[[noreturn]] void throwLibraryError(const char *step)
{
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw std::runtime_error(std::string("AES-GCM ") + step + " failed: " + reason);
}

void check(int result, const char *step)
{
    if (result != 1)
        throwLibraryError(step);
}

// The non-const data() detaches, so writing through this pointer leaves other copies of the array
// unchanged.
unsigned char *bytes(QByteArray &data)
{
    return reinterpret_cast<unsigned char *>(data.data());
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

void requireLength(const QByteArray &data, int length, const char *name)
{
    if (data.size() != length)
        throw InvalidArgumentError(
            QStringLiteral("Must be %1 bytes").arg(length), QString::fromLatin1(name));
}

// A context set up for one message: AES-256-GCM, the key and nonce, then the associated data.
CipherContext startMessage(
    bool encrypt, const QByteArray &key, const QByteArray &nonce, const QByteArray &associatedData)
{
    // OpenSSL gets bare pointers for the key and nonce and reads a fixed number of bytes, so a
    // short array would be read past its end.
    requireLength(key, aesGcmKeyBytes, "key");
    requireLength(nonce, aesGcmNonceBytes, "nonce");
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context)
        throwLibraryError("setup");
    check(EVP_CipherInit_ex(
              context.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce), encrypt ? 1 : 0),
        "setup");
    // A null output buffer marks the input as associated data: authenticated but not encrypted. It
    // has to precede the message bytes.
    int written = 0;
    if (!associatedData.isEmpty())
        check(EVP_CipherUpdate(context.get(), nullptr, &written, bytes(associatedData),
                  int(associatedData.size())),
            "associated data");
    return context;
}

QByteArray process(EVP_CIPHER_CTX *context, const QByteArray &input)
{
    // GCM is a stream mode: the output is exactly as long as the input.
    QByteArray output(input.size(), Qt::Uninitialized);
    int written = 0;
    if (!input.isEmpty())
        check(EVP_CipherUpdate(context, bytes(output), &written, bytes(input), int(input.size())),
            "update");
    return output;
}

} // namespace

CipherAuthenticationError::CipherAuthenticationError()
    : std::runtime_error("Message authentication failed: the key is wrong or the data was changed.")
{
}

// The ciphertext is as long as the plaintext, with the tag kept apart: 100 bytes give 100 plus a
// 16-byte tag. The caller must never use a nonce twice with the same key, since that breaks GCM's
// protection.
AesGcmSealed aes256GcmSeal(const QByteArray &key, const QByteArray &nonce,
    const QByteArray &plaintext, const QByteArray &associatedData)
{
    CipherContext context = startMessage(true, key, nonce, associatedData);
    AesGcmSealed sealed {process(context.get(), plaintext), QByteArray(aesGcmTagBytes, '\0')};
    int written = 0;
    // GCM has no bytes left to flush, hence the null buffer, but the tag can be read only after
    // this call.
    check(EVP_CipherFinal_ex(context.get(), nullptr, &written), "final");
    check(
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, aesGcmTagBytes, bytes(sealed.tag)),
        "tag");
    return sealed;
}

QByteArray aes256GcmOpen(const QByteArray &key, const QByteArray &nonce,
    const QByteArray &ciphertext, const QByteArray &tag, const QByteArray &associatedData)
{
    // A tag of another length, say 15 bytes, cannot verify, so it counts as a failed
    // authentication and not as a bad argument.
    if (tag.size() != aesGcmTagBytes)
        throw CipherAuthenticationError();
    CipherContext context = startMessage(false, key, nonce, associatedData);
    // Not yet authenticated: these bytes must not leave the function before the final step
    // succeeds.
    QByteArray plaintext = process(context.get(), ciphertext);
    QByteArray expectedTag = tag;
    check(EVP_CIPHER_CTX_ctrl(
              context.get(), EVP_CTRL_GCM_SET_TAG, aesGcmTagBytes, bytes(expectedTag)),
        "tag");
    int written = 0;
    if (EVP_CipherFinal_ex(context.get(), nullptr, &written) != 1) {
        // Keeps this expected failure out of the queue, where a later throwLibraryError would
        // report it as its own reason.
        ERR_clear_error();
        throw CipherAuthenticationError();
    }
    return plaintext;
}
