// The stable partition of a leaf's rows by a split: the rows going left, in
// their order, then the rows going right, in theirs. Leaves keep their rows
// ascending this way, which fixes the order of every histogram sum.
//
// Two passes: the first looks up each row's side from its code in the split
// feature's column (random reads, nothing else waiting on them), the second
// moves the rows eight at a time, each group's left rows and right rows
// packed by one permutation apiece (bench/tree_learner_bench.cc, BM_Partition).
#pragma once

#include <cstdint>

namespace orvane {

// side[i] is nonzero when src[i] goes left; num_left of them do. Writes the
// count rows to dst: the left rows at dst[0, num_left), the right ones after.
void PartitionRows(const int32_t* src, const uint8_t* side, int64_t count, int64_t num_left, int32_t* dst);

// Where a partition written piece by piece stands: the next left and right
// positions in dst, whose left rows end at num_left and right rows at count.
struct PartitionCursor {
  int64_t left = 0;
  int64_t right = 0;
  int64_t num_left = 0;
  int64_t count = 0;
};

// The next n rows of a partition into dst, advancing the cursor: pieces in
// order give PartitionRows's result over their concatenation, so a caller
// looks the sides up a piece at a time into a small buffer.
void PartitionRowsPiece(const int32_t* src, const uint8_t* side, int64_t n, int32_t* dst, PartitionCursor& at);

// The same, one row at a time: the definition PartitionRows is tested against.
void PartitionRowsReference(const int32_t* src, const uint8_t* side, int64_t count, int64_t num_left,
                            int32_t* dst);

// The sides of a run of codes under a split at threshold_bin: side[i] = 1
// when codes[i] goes left (bin 0 when missing_left, another bin b when
// b <= threshold_bin), else 0. For a leaf whose rows are consecutive (a root
// without a bag), whose codes lie side by side in the column: 32 at a time
// with AVX2.
void SidesOfCodes(const uint8_t* codes, int64_t n, int threshold_bin, bool missing_left, uint8_t* side);

// The same, one code at a time: the definition SidesOfCodes is tested against.
void SidesOfCodesReference(const uint8_t* codes, int64_t n, int threshold_bin, bool missing_left, uint8_t* side);

}  // namespace orvane
