// The library's copy, move and fill against a byte-by-byte model: every alignment of both
// ends, lengths around the four-byte steps, and moves in both directions over every overlap.
#include "core/internal.h"
#include <gtest/gtest.h>
#include <vector>

namespace {

// Runs the library's copy, fill and move on buffers of known bytes and repeats each operation on a
// model, one byte at a time. The whole area is compared afterwards, so a stray write before or
// after the range fails as surely as a wrong byte inside it. The furthest end reached is 23 + 9 +
// 511 = 543, which the area's 600 bytes hold.
const size_t kArea = 600;

// Neighbouring bytes differ by 31, which is odd, so a value comes back only after 256 bytes and
// data copied from a wrong offset shows. Different seeds keep source and target unlike at the same
// index.
std::vector<unsigned char> Numbered(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>(i * 31 + seed * 7 + 1);
    return v;
}

std::vector<size_t> Lengths()
{
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; n++)
        lengths.push_back(n);
    for (size_t n : {127, 128, 129, 255, 256, 257, 511})
        lengths.push_back(n);
    return lengths;
}

TEST(MemoryRoutines, CopyAndFillEveryAlignmentAndLength)
{
    for (size_t from = 0; from < 8; from++)
        for (size_t to = 0; to < 8; to++)
            for (size_t n : Lengths()) {
                if (from + n > kArea || to + n > kArea)
                    continue;
                std::vector<unsigned char> source = Numbered(kArea, 1), target = Numbered(kArea, 2);
                std::vector<unsigned char> model = target;
                for (size_t i = 0; i < n; i++)
                    model[to + i] = source[from + i];
                EXPECT_EQ(target.data() + to,
                          LibCopyBytes(target.data() + to, source.data() + from, n));
                ASSERT_EQ(model, target) << "copy of " << n << " from +" << from << " to +" << to;
                if (from == 0) {
                    for (size_t i = 0; i < n; i++)
                        model[to + i] = 0xA5;
                    // The fill value is wider than a byte on purpose: only its low byte, 0xA5, may
                    // reach the buffer.
                    EXPECT_EQ(target.data() + to, LibFillBytes(target.data() + to, 0x1A5, n));
                    ASSERT_EQ(model, target) << "fill of " << n << " at +" << to;
                }
            }
}

TEST(MemoryRoutines, MovesOverEveryOverlapInBothDirections)
{
    for (int shift = -9; shift <= 9; shift++)
        for (size_t start = 16; start < 24; start++)
            for (size_t n : Lengths()) {
                // The lowest target is 16 - 9 = 7, so the subtraction cannot wrap below zero.
                size_t to = static_cast<size_t>(static_cast<int>(start) + shift);
                if (start + n > kArea || to + n > kArea)
                    continue;
                std::vector<unsigned char> area = Numbered(kArea, 3), model = area;
                // The model reads from a snapshot, since copying in place would read bytes it had
                // already overwritten.
                std::vector<unsigned char> moved(area.begin() + start, area.begin() + start + n);
                for (size_t i = 0; i < n; i++)
                    model[to + i] = moved[i];
                EXPECT_EQ(area.data() + to, LibMoveBytes(area.data() + to, area.data() + start, n));
                ASSERT_EQ(model, area) << "move of " << n << " by " << shift << " from +" << start;
            }
    // The direction flag is clear again after a backward move: a copy still goes forward.
    std::vector<unsigned char> area = Numbered(64, 4);
    LibMoveBytes(area.data() + 5, area.data(), 40);
    std::vector<unsigned char> source = Numbered(16, 5), target(16);
    LibCopyBytes(target.data(), source.data(), 16);
    EXPECT_EQ(source, target);
}

} // namespace
