/*
 * Estimates a tempo and a confidence from 0 to 1 by finding the lag at which the rises of a level
 * envelope repeat best. The rises are scaled to a maximum of 1 and correlated with themselves over
 * a range of lags; the best lag becomes a tempo, folded by octaves into 80 to 160 BPM. A pair of
 * zeros means that no estimate was possible.
 */
#include "AnalysisInternal.h"
#include "FrameMath.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tarq::detail {

namespace {

constexpr std::size_t kMinimumEnvelope = 32;
constexpr double kMinimumFlux = 0.00001;
constexpr double kMinimumScore = 0.05;
constexpr double kRatioGuard = 1e-12;

struct LagScore {
    double dot = 0.0;
    double a = 0.0;
    double b = 0.0;
};

LagScore correlate(const std::vector<double>& flux, std::size_t lag) {
    LagScore s;
    for (std::size_t i = lag; i < flux.size(); ++i) {
        const double x = flux[i];
        const double y = flux[i - lag];
        s.dot += x * y;
        s.a += x * x;
        s.b += y * y;
    }
    return s;
}

} // namespace

std::pair<double, double> estimateTempo(const std::vector<double>& envelope, double sampleRate, std::uint64_t hop) {
    // A non-finite rate would make the octave fold below spin forever.
    if (envelope.size() < kMinimumEnvelope || !(sampleRate > 0.0) || !std::isfinite(sampleRate) || hop == 0)
        return {0.0, 0.0};

    std::vector<double> flux(envelope.size(), 0.0);
    double largest = 0.0;
    for (std::size_t i = 1; i < envelope.size(); ++i) {
        // Falls count as 0, so the decay of a sound does not register as a beat.
        flux[i] = std::max(0.0, envelope[i] - envelope[i - 1]);
        largest = std::max(largest, flux[i]);
    }
    // A flat or falling envelope ends here, before the division by largest.
    if (!(largest >= kMinimumFlux)) return {0.0, 0.0};
    for (double& value : flux) value /= largest;

    const double envelopeRate = sampleRate / static_cast<double>(hop);
    constexpr auto int32Max = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max());
    constexpr auto int32Min = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min());
    // Lags of 200 and 55 BPM, clamped in double before narrowing.
    const std::int64_t shortest =
        std::max<std::int64_t>(1, clampedI64(std::floor(envelopeRate * 60.0 / 200.0), int32Min, int32Max));
    // Half the envelope at most, so each lag has enough pairs. If that is below shortest, the loop
    // does not run and bestLag stays 0.
    const std::int64_t longest = std::min<std::int64_t>(
        static_cast<std::int64_t>(std::min<std::size_t>(envelope.size() / 2, static_cast<std::size_t>(int32Max))),
        clampedI64(std::ceil(envelopeRate * 60.0 / 55.0), int32Min, int32Max));

    double best = 0.0;
    std::int64_t bestLag = 0;
    double scoreSum = 0.0;
    std::uint64_t scoreCount = 0;
    for (std::int64_t lag = shortest; lag <= longest; ++lag) {
        const LagScore s = correlate(flux, static_cast<std::size_t>(lag));
        // The guard avoids dividing by zero when one side holds no rises; the score is then 0.
        const double score = s.dot / std::sqrt(std::max(kRatioGuard, s.a * s.b));
        scoreSum += score;
        ++scoreCount;
        if (score > best) { // on equal scores the shorter lag stays
            best = score;
            bestLag = lag;
        }
    }
    if (bestLag == 0 || best < kMinimumScore) return {0.0, 0.0};

    // With 100 envelope values per second, a lag of 100 gives 60 BPM, which the fold doubles to
    // 120.
    double tempo = envelopeRate * 60.0 / static_cast<double>(bestLag);
    if (!(tempo > 0.0) || !std::isfinite(tempo)) return {0.0, 0.0};
    while (tempo < 80.0) tempo *= 2.0;
    while (tempo > 160.0) tempo /= 2.0;

    const double mean = scoreCount > 0 ? scoreSum / static_cast<double>(scoreCount) : 0.0;
    // Measures how far the best lag stands out: best 0.8 and mean 0.2 give 0.75, while equal
    // scores at all lags give 0.
    double confidence = std::clamp((best - mean) / std::max(0.05, 1.0 - mean), 0.0, 1.0);
    if (!(confidence >= 0.0)) confidence = 0.0; // a non-finite envelope value poisoned the mean
    return {tempo, confidence};
}

} // namespace tarq::detail
