#pragma once

#include <QString>
#include <array>
#include <functional>

// Child keys made of 8 characters of the time in milliseconds and 12 random characters, in an
// alphabet whose order is ASCII order, so that keys sort in creation order.
class PushIdGenerator
{
public:
    static constexpr int randomLength = 12;
    using RandomIndices = std::array<int, randomLength>;

    // Random indices (0..63) come from the secure generator unless a source is given.
    PushIdGenerator();
    explicit PushIdGenerator(std::function<RandomIndices()> randomSource);

    // A key for this moment. Within one millisecond the random part counts up, so keys from
    // one generator are strictly increasing.
    QString next(qint64 nowMilliseconds);

private:
    std::function<RandomIndices()> m_randomSource;
    qint64 m_lastTime = -1;
    RandomIndices m_lastRandom {};
};
