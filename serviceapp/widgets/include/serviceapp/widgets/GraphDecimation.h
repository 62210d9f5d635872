// Min/max decimation of a series onto pixel columns: a series of any length is
// drawn as at most one vertical stroke per column plus the joins between
// neighbouring columns, and still shows every peak.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace serviceapp {

struct GraphColumn {
    std::int32_t column = 0;  // pixel column, 0 .. columns-1
    float first = 0;          // first and last sample of the column (NaN: a gap)
    float last = 0;
    float min = 0;  // over the column's finite samples (infinity is a gap too);
    float max = 0;  // min > max when it has none
};

// Sample i of n falls in column i * columns / n. Columns without samples are
// left out, so with fewer samples than columns every sample is its own column.
// A join is drawn from one column's last sample to the next column's first
// only when both are finite (JoinsNext): NaN breaks the line.
std::vector<GraphColumn> DecimateSeries(std::span<const float> samples, std::int32_t columns);

inline bool HasFinite(const GraphColumn& c) {
    return c.min <= c.max;
}

}  // namespace serviceapp
