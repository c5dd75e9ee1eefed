/*
 * Collects ratios of two rates, each from three windows run back to back, and gives their median
 * and extremes. Both measuring methods store over/under, whichever rate runs in the middle, so
 * rounds of either order can be pooled; without ratios the statistics are 0.
 */
#include "bench/BenchPaired.h"

#include <math.h>

#include <algorithm>

namespace kvbench {

namespace {

double OverGeometricMean(double value, double before, double after)
{
    return value > 0 && before > 0 && after > 0 ? value / sqrt(before * after) : 0.0;
}

}  // namespace

void PairedRatio::Measure(const std::function<double()>& under,
                          const std::function<double()>& over)
{
    const double before = under();
    const double value = over();
    const double after = under();
    // A steady drift cancels out: under at 100 and then 121 has the mean 110, so over at 220 gives
    // 2.
    const double ratio = OverGeometricMean(value, before, after);
    if (ratio > 0)
        m_ratios.push_back(ratio);
}

void PairedRatio::MeasureSwapped(const std::function<double()>& under,
                                 const std::function<double()>& over)
{
    const double before = over();
    const double value = under();
    const double after = over();
    const double inverse = OverGeometricMean(value, before, after);
    // Turned round to over/under: under at 50 between two windows of 100 gives 0.5, stored as 2.
    if (inverse > 0)
        m_ratios.push_back(1.0 / inverse);
}

double PairedRatio::Median() const
{
    if (m_ratios.empty())
        return 0.0;
    std::vector<double> sorted = m_ratios;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

double PairedRatio::Lowest() const
{
    return m_ratios.empty() ? 0.0 : *std::min_element(m_ratios.begin(), m_ratios.end());
}

double PairedRatio::Highest() const
{
    return m_ratios.empty() ? 0.0 : *std::max_element(m_ratios.begin(), m_ratios.end());
}

}  // namespace kvbench
