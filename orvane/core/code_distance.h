// Correlation distances between bin-code columns, the input of the token
// planner's feature clustering: D[p][q] = 1 - |r| with r the Pearson
// correlation of the codes of columns p and q over their first rows.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/core/isa.h"

namespace orvane {

// columns: m pointers to at least `rows` codes each. Returns the m x m matrix,
// row-major, with a zero diagonal; every entry is 1 when rows < 2.
//
// The sums behind r are sums of small integers, exact in any order, so the
// fast version forms them with integer dot products over blocks of rows and
// gives the same bits as the reference, which sums row by row in double.
// Kernels of the table (orvane/dispatch/kernel_table.h).
inline namespace ORVANE_ISA {
std::vector<double> CodeDistanceMatrix(const std::vector<const uint8_t*>& columns, int64_t rows);
std::vector<double> CodeDistanceMatrixReference(const std::vector<const uint8_t*>& columns, int64_t rows);
}  // inline namespace ORVANE_ISA

}  // namespace orvane
