#include "fakes/task_waiter.h"
#include "fuzz_support.h"
#include "platform/crypto/aes_gcm.h"
#include "services/internet/internet_session_envelope.h"

#include <QJsonDocument>
#include <QThreadPool>

// The sealed signaling envelope and the offer's password check, as a guest meets them in a
// record anyone could have written. The first byte picks what the rest is: an envelope to open,
// a payload to seal and open again, or an offer and a typed password (after the first newline).
namespace {

const InternetJoinToken &token()
{
    static const InternetJoinToken made(
        QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), QByteArray(InternetJoinToken::secretBytes, 'k'));
    return made;
}

const QLatin1String purposes[]
    = {offerPurpose, answerPurpose, hostCandidatePurpose, guestCandidatePurpose};

std::optional<QJsonObject> objectOf(const QByteArray &text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

void openEnvelope(const QJsonObject &envelope, QLatin1String purpose)
{
    try {
        decryptEnvelope(token(), purpose, envelope);
        // Only the token's secret seals, and the fuzzer does not know it.
        FUZZ_CHECK(!"an envelope the fuzzer made was opened");
    } catch (const SignalingFormatError &) {
    } catch (const CipherAuthenticationError &) {
    }
}

void sealAndOpen(const QJsonObject &payload, QLatin1String purpose, QLatin1String otherPurpose)
{
    const QJsonObject envelope = encryptEnvelope(token(), purpose, payload);
    FUZZ_CHECK(decryptEnvelope(token(), purpose, envelope) == payload);
    if (otherPurpose == purpose)
        return;
    try {
        decryptEnvelope(token(), otherPurpose, envelope);
        FUZZ_CHECK(!"an envelope opened under another purpose");
    } catch (const CipherAuthenticationError &) {
    }
}

// The derivation runs on the global pool. Its threads end as soon as they are idle, so that
// OpenSSL's per-thread state is released with each one (a leak there is reported with the
// input) and no thread outlives the exit-time leak check, whose order against OpenSSL's own
// clean-up at exit is not ours to set.
void startApplication()
{
    static const bool started = [] {
        fuzzApplication();
        QThreadPool::globalInstance()->setExpiryTimeout(0);
        return true;
    }();
    (void)started;
}

void checkPassword(const QJsonObject &offer, const QString &typed)
{
    startApplication();
    try {
        awaitTask(checkOfferPassword(offer, typed));
        // Accepted: the share is open, or the password derives the verifier.
        if (offer.value(QStringLiteral("passwordProtected")) == QJsonValue(true))
            FUZZ_CHECK(!typed.trimmed().isEmpty());
    } catch (const SessionPasswordError &) {
    } catch (const SignalingFormatError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t mode = data[0];
    const QLatin1String purpose = purposes[mode % 4];
    const QLatin1String otherPurpose = purposes[(mode / 4) % 4];
    const QByteArray rest = fuzzByteArray(data + 1, size - 1);
    switch ((mode / 16) % 3) {
    case 0:
        if (const auto envelope = objectOf(rest))
            openEnvelope(*envelope, purpose);
        break;
    case 1:
        if (const auto payload = objectOf(rest))
            sealAndOpen(*payload, purpose, otherPurpose);
        break;
    default: {
        const qsizetype newline = rest.indexOf('\n');
        const QByteArray offerText = newline < 0 ? rest : rest.left(newline);
        const QString typed = newline < 0 ? QString() : QString::fromUtf8(rest.mid(newline + 1));
        if (const auto offer = objectOf(offerText))
            checkPassword(*offer, typed);
        break;
    }
    }
    return 0;
}
