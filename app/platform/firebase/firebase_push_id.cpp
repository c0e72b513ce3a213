/*
 * Builds 20-character keys from base-64 digits, the time first and the random part after it. The
 * generator remembers its last time and random indices, so a repeated millisecond counts up from
 * them instead of drawing new ones.
 */
#include "platform/firebase/firebase_push_id.h"

#include "domain/secure_token.h"

namespace {

constexpr char pushChars[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
constexpr int alphabetSize = 64;
constexpr int timeLength = 8;

PushIdGenerator::RandomIndices secureIndices()
{
    const QByteArray bytes = secureRandomBytes(PushIdGenerator::randomLength);
    PushIdGenerator::RandomIndices indices {};
    // 256 is a multiple of 64, so the remainder favours no index.
    for (int i = 0; i < PushIdGenerator::randomLength; ++i)
        indices[i] = static_cast<unsigned char>(bytes.at(i)) % alphabetSize;
    return indices;
}

} // namespace

PushIdGenerator::PushIdGenerator()
    : PushIdGenerator(secureIndices)
{
}

PushIdGenerator::PushIdGenerator(std::function<RandomIndices()> randomSource)
    : m_randomSource(std::move(randomSource))
{
}

QString PushIdGenerator::next(qint64 nowMilliseconds)
{
    const bool sameMillisecond = nowMilliseconds == m_lastTime;
    m_lastTime = nowMilliseconds;

    QString key(timeLength + randomLength, u'-');
    qint64 time = nowMilliseconds;
    // Filled from the right, lowest digit first, so that the highest leads and keys sort by time:
    // 65 gives "------00". The time must not be negative, or the remainder would be too.
    for (int i = timeLength - 1; i >= 0; --i) {
        key[i] = QLatin1Char(pushChars[time % alphabetSize]);
        time /= alphabetSize;
    }

    if (sameMillisecond) {
        int i = randomLength - 1;
        // Adds one with carry: trailing 63s turn to 0 and the index before them goes up, so 5, 63
        // becomes 6, 0.
        for (; i >= 0 && m_lastRandom[i] == alphabetSize - 1; --i)
            m_lastRandom[i] = 0;
        if (i >= 0)
            ++m_lastRandom[i];
    } else {
        m_lastRandom = m_randomSource();
    }
    for (int i = 0; i < randomLength; ++i)
        key[timeLength + i] = QLatin1Char(pushChars[m_lastRandom[i]]);
    return key;
}
