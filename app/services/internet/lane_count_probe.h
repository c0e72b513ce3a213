#pragma once

#include <QtGlobal>
#include <array>
#include <cstddef>

// How many lanes a download wants, found by measuring: one more while the last ones raised the
// rate. The rate of a few seconds is noisy (a dip on a busy machine, a loss over distance), so
// the count settles only after several lanes in a row brought too little.
class LaneCountProbe
{
public:
    // The seconds of rate compared before and after a lane, the gain over the best rate so far
    // that counts, and how many lanes in a row without it settle the count.
    static constexpr std::size_t rateSeconds = 3;
    static constexpr double worthwhileGain = 1.1;
    static constexpr int lanesWithoutGainToSettle = 2;

    // The bytes of one second in which the download had work for another lane.
    void addSecond(qint64 bytes);
    // The lanes changed: the seconds measured before no longer tell their rate.
    void restart() { m_seconds = 0; }
    // Whether to add a lane now: once rateSeconds were measured since the last change, unless
    // the count has settled. A yes is taken as the lane being added.
    bool wantsLane();
    bool settled() const { return m_settled; }

private:
    // The last seconds measured, the slot of the next, and how many count since the last change.
    std::array<qint64, rateSeconds> m_last {};
    std::size_t m_next = 0;
    std::size_t m_seconds = 0;
    double m_bestRate = 0;
    int m_withoutGain = 0;
    bool m_settled = false;
};
