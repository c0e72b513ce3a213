/*
 * Decides from measured throughput whether a download gets another lane: seconds fill a ring, and
 * each full window is averaged and compared with the best rate so far.
 */
#include "services/internet/lane_count_probe.h"

#include <algorithm>
#include <numeric>

void LaneCountProbe::addSecond(qint64 bytes)
{
    m_last[m_next] = bytes;
    m_next = (m_next + 1) % rateSeconds;
    m_seconds = std::min(m_seconds + 1, rateSeconds);
}

bool LaneCountProbe::wantsLane()
{
    if (m_settled || m_seconds < rateSeconds)
        return false;
    const double rate
        = double(std::accumulate(m_last.begin(), m_last.end(), qint64(0))) / double(rateSeconds);
    // With a best of 100, a rate of 105 misses the required 110 yet becomes the new best, so the
    // next must reach 115.5.
    if (m_bestRate > 0 && rate < m_bestRate * worthwhileGain) {
        if (++m_withoutGain >= lanesWithoutGainToSettle) {
            m_settled = true;
            return false;
        }
    } else {
        m_withoutGain = 0;
    }
    m_bestRate = std::max(m_bestRate, rate);
    m_seconds = 0;
    return true;
}
