#pragma once

#include <QByteArray>
#include <stdexcept>

inline constexpr int aesGcmKeyBytes = 32;
inline constexpr int aesGcmNonceBytes = 12;
inline constexpr int aesGcmTagBytes = 16;

// The tag did not verify: a wrong key, nonce or associated data, or changed bytes.
class CipherAuthenticationError : public std::runtime_error
{
public:
    CipherAuthenticationError();
};

struct AesGcmSealed
{
    QByteArray ciphertext;
    QByteArray tag;
};

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. Wrong key or nonce lengths throw
// InvalidArgumentError; a failing cipher library throws std::runtime_error.
AesGcmSealed aes256GcmSeal(const QByteArray &key, const QByteArray &nonce,
    const QByteArray &plaintext, const QByteArray &associatedData);

// The plaintext, or CipherAuthenticationError when the tag does not verify.
QByteArray aes256GcmOpen(const QByteArray &key, const QByteArray &nonce,
    const QByteArray &ciphertext, const QByteArray &tag, const QByteArray &associatedData);
