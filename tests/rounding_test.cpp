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
#include "vannorel/analysis/cue_analysis.h"

using namespace vannorel;

namespace {

// Bank entries of a one-lag run (D = 0) after one frame on the sample pair
// (l, r), from the given starting entries instead of the usual ones.
struct OneLag {
    float cross, centreEnergy, shiftedEnergy, leftPower, rightPower;
};

OneLag afterOneFrame(const CueParams& params, float l, float r, const OneLag& start) {
    float left[1] = {l};
    float right[1] = {r};
    const StereoSignal signal{left, right, 1};
    OneLag ic = start;
    OneLag itd = start;
    OneLag level = start;
    CueFrameState state;
    state.icBank = CorrelationBank{0, &ic.cross, &ic.centreEnergy, &ic.shiftedEnergy};
    state.itdBank = CorrelationBank{0, &itd.cross, &itd.centreEnergy, &itd.shiftedEnergy};
    state.levelBank = LevelBank{0, &level.leftPower, &level.rightPower};
    state.chosenLag = 0;
    float ild[1] = {}, itdValue[1] = {}, icValue[1] = {}, power[1] = {};
    CueSeries series{ild, itdValue, icValue, power, 1};
    runCueFrames(params, signal, state, series);
    return OneLag{ic.cross, ic.centreEnergy, ic.shiftedEnergy, level.leftPower, level.rightPower};
}

TEST(FusedMultiplyAdd, CorrelationSmoothingRoundsTheProductFirst) {
    CueParams params;
    params.fs = 44100;
    params.maxild = 20.0f;
    params.a = floatOf(0x3A836861u);  // 0.0010025614
    params.a1 = 0.5f;
    params.a2 = 0.5f;
    // x = 1800.6831 and y = -1: (a * x) * y = -1.8052953 (0xBFE713EB).
    const OneLag start{floatOf(0x3FE74F49u), 1.0f, 1.0f, 1.0f, 1.0f};  // cross 1.8071071
    const OneLag after = afterOneFrame(params, floatOf(0x44E115DCu), -1.0f, start);
    // 6.936081e-09, the even single below the midpoint; fused: 0x31EE526B.
    EXPECT_EQ(unsignedBitsOf(after.cross), 0x31EE526Au);
}

TEST(FusedMultiplyAdd, LevelSmoothingRoundsTheProductFirst) {
    CueParams params;
    params.fs = 44100;
    params.maxild = 20.0f;
    params.a = 0.5f;
    params.a1 = floatOf(0x3BC32E3Au);  // 0.0059564384
    params.a2 = 0.5f;
    // l = 17.742481: (a1 * l) * l = 1.8750608 (0x3FF001FE). The starting
    // left power -1.8862964 is a state reached with a1 outside 0..1.
    const OneLag start{1.0f, 1.0f, 1.0f, floatOf(0xBFF17229u), 1.0f};
    const OneLag after = afterOneFrame(params, floatOf(0x418DF09Au), 0.0f, start);
    // 1.3454088e-08, the even single below the midpoint; fused: 0x326723B5.
    EXPECT_EQ(unsignedBitsOf(after.leftPower), 0x326723B4u);
}

}  // namespace
