// Ratios of two rates measured back to back: each window of one between two windows of the
// other, the ratio over their geometric mean. This machine's memory bandwidth is shared with other
// machines, and at the large frames a rate moves by half within seconds; the best round of each
// rate then comes from different moments. A pair's ratio cancels a drift slower than the pair, and
// the median over many pairs sets the odd pair aside.
#pragma once

#include <stddef.h>

#include <functional>
#include <vector>

namespace kvbench {

class PairedRatio {
public:
    // One pair: over(b) / geometric mean of under(a) before and after it. A pair in which a
    // window measured nothing is not kept.
    void Measure(const std::function<double()>& under, const std::function<double()>& over);
    // The same with the roles swapped in the order of the windows (over, under, over), still
    // giving over/under: rounds that alternate the two orders leave out which runs first.
    void MeasureSwapped(const std::function<double()>& under, const std::function<double()>& over);

    size_t Count() const { return m_ratios.size(); }
    double Median() const;
    double Lowest() const;
    double Highest() const;

private:
    std::vector<double> m_ratios;
};

}  // namespace kvbench
