// The smoothing steps round (1 - alpha) * old to double before the new term is
// added. A fused multiply-add (the PowerPC FPU has one, and a compiler may
// contract the expression into it) would add the exact product instead. The
// values below make the double sum fall exactly halfway between two singles
// when the product is rounded first, so the stored value rounds to even; the
// exact product lies a little above that midpoint and would round up. They
// were found by an exact rational search over the rounding rules.

#include <gtest/gtest.h>

#include <cstdint>

#include "byte_order.h"
#include "cue_analysis.h"

namespace {

TEST(FusedMultiplyAdd, CorrelationSmoothingRoundsTheProductFirst) {
    const float alpha = floatOf(0x3A836861u);  // 0.0010025614
    float left[1] = {floatOf(0x44E115DCu)};    // 1800.6831
    float right[1] = {-1.0f};                  // (alpha * x) * y: -1.8052953 (0xBFE713EB)
    const StereoSignal signal{left, right, 1};
    float cross[1] = {floatOf(0x3FE74F49u)};   // 1.8071071
    float centre[1] = {1.0f};
    float shifted[1] = {1.0f};
    CorrelationBank bank{0, cross, centre, shifted};

    update(bank, alpha, signal, 0);
    // 6.936081e-09, the even single below the midpoint; fused: 0x31EE526B.
    EXPECT_EQ(bitsOf(cross[0]), 0x31EE526Au);
}

TEST(FusedMultiplyAdd, LevelSmoothingRoundsTheProductFirst) {
    const float a1 = floatOf(0x3BC32E3Au);     // 0.0059564384
    float left[1] = {floatOf(0x418DF09Au)};    // 17.742481; (a1 * l) * l: 1.8750608 (0x3FF001FE)
    float right[1] = {0.0f};
    const StereoSignal signal{left, right, 1};
    float leftPower[1] = {floatOf(0xBFF17229u)};  // -1.8862964 (a state reached with a1 outside 0..1)
    float rightPower[1] = {0.0f};
    LevelBank bank{0, leftPower, rightPower};

    update(bank, a1, signal, 0);
    // 1.3454088e-08, the even single below the midpoint; fused: 0x326723B5.
    EXPECT_EQ(bitsOf(leftPower[0]), 0x326723B4u);
}

}  // namespace
