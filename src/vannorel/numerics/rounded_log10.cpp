// roundedLog10: a double-double evaluation with a known error bound, and an
// exact decision in wide fixed-point arithmetic where that evaluation cannot
// tell on which side of a rounding boundary log10(x) lies.

#include "vannorel/numerics/rounded_log10.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vannorel {

namespace {

// --- double-double arithmetic (basic operations only) ------------------------

struct Pair {
    double hi;
    double lo;
};

// a + b = s + err exactly.
Pair twoSum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// The same when |a| >= |b| (or a = 0).
Pair fastTwoSum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// a = hi + lo with hi of 26 significant bits (Veltkamp).
Pair split(double a) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    const double hi = c - (c - a);
    return {hi, a - hi};
}

// a * b = p + err exactly (Dekker), for the moderate magnitudes used here.
Pair twoProduct(double a, double b) {
    const double p = a * b;
    const Pair x = split(a);
    const Pair y = split(b);
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

Pair add(Pair a, Pair b) {
    const Pair s = twoSum(a.hi, b.hi);
    return fastTwoSum(s.hi, s.lo + (a.lo + b.lo));
}

Pair multiply(Pair a, Pair b) {
    const Pair p = twoProduct(a.hi, b.hi);
    return fastTwoSum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

Pair scale(Pair a, double power) { return {a.hi * power, a.lo * power}; }

// ln(1 + r) for r = rh + rl (exactly m c - 1, |r| < 2^-8.49):
//     r - r^2/2 + r^3/3 - r^4/4 + r^5 (1/5 - r/6 + ... + r^7/12),
// the first four terms in double-double, the rest in double. The omitted
// terms from r^13 on are below |r| 2^-105; the double tail, of relative size
// |r|^4/5 < 2^-36.2, is computed within a few 2^-53 of itself; the
// double-double terms carry errors of order 2^-100 |r|. So the result is
// within 2^-83 |ln(1 + r)|.
Pair lnOnePlus(double rh, double rl) {
    Pair square = twoProduct(rh, rh);
    square = fastTwoSum(square.hi, square.lo + 2.0 * rh * rl);
    const Pair r{rh, rl};
    const Pair cube = multiply(square, r);
    const Pair fourth = multiply(square, square);
    constexpr Pair third{0x1.5555555555555p-2, 0x1.5555555555555p-56};
    const double tail =
        0.2 + rh * (-1.0 / 6.0 +
                    rh * (1.0 / 7.0 +
                          rh * (-0.125 + rh * (1.0 / 9.0 +
                                               rh * (-0.1 + rh * (1.0 / 11.0 +
                                                                  rh * (-1.0 / 12.0)))))));
    const double fifthTerm = (fourth.hi * rh) * tail;
    Pair sum = add(scale(fourth, -0.25), Pair{fifthTerm, 0.0});
    sum = add(multiply(cube, third), sum);
    sum = add(scale(square, -0.5), sum);
    return add(r, sum);
}

// log10(x) = hi + lo for a positive normal x, within 2^-80 |log10 x|.
// The parts: e log10(2) with log10TwoHi of 42 bits (e * log10TwoHi exact)
// and the rest of log10(2) below 2^-97, so within 2^-93 of |log10 x| per
// unit of |e| (|log10 x| >= 0.15 |e|); the cell's hi + lo within 2^-106 of
// itself; ln(1 + r) / ln(10) as above. Where e != 0 the sum loses at most a
// factor 2 to cancellation (|log10 m| <= 0.151 <= |e log10 2| / 2).
Pair log10Pair(const log10_detail::ReducedArgument& a) {
    const Log10Cell& cell = log10Cells[a.cell];
    const Pair product = twoProduct(a.m, cell.factor);
    const Pair r = twoSum(product.hi - 1.0, product.lo);  // product.hi - 1 is exact
    const Pair ln = lnOnePlus(r.hi, r.lo);
    const Pair fromR = multiply(ln, Pair{invLn10Hi, invLn10Lo});
    const double e = static_cast<double>(a.e);
    const Pair fromExponent = fastTwoSum(e * log10TwoHi, e * log10TwoLo);
    const Pair reduced = add(fromExponent, Pair{cell.hi, cell.lo});
    return add(reduced, fromR);
}

// --- exact decision: fixed-point numbers of many bits ------------------------
//
// A Fixed is a two's complement integer of 32-bit limbs (least significant
// first) read as value / 2^F, F = 32 * fractionLimbs; the top two limbs hold
// the integer part (far more than the values here need).

class Fixed {
public:
    explicit Fixed(int fractionLimbs) : limbs_(static_cast<std::size_t>(fractionLimbs) + 2, 0u) {}

    int fractionBits() const { return 32 * static_cast<int>(limbs_.size() - 2); }

    // value = n * 2^(-shift) for n >= 0 (bits of n below 2^-F are dropped).
    static Fixed ofInteger(int fractionLimbs, std::uint64_t n, int shift) {
        Fixed f(fractionLimbs);
        const int position = f.fractionBits() - shift;  // bit index of n's bit 0
        for (int b = 0; b < 64; ++b) {
            if (((n >> b) & 1u) == 0) continue;
            const int at = position + b;
            if (at < 0) continue;
            f.limbs_[static_cast<std::size_t>(at / 32)] |= std::uint32_t{1} << (at % 32);
        }
        return f;
    }

    bool negative() const { return (limbs_.back() >> 31) != 0; }

    Fixed& operator+=(const Fixed& b) {
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            const std::uint64_t s = std::uint64_t{limbs_[i]} + b.limbs_[i] + carry;
            limbs_[i] = static_cast<std::uint32_t>(s);
            carry = s >> 32;
        }
        return *this;
    }

    Fixed& operator-=(const Fixed& b) {
        std::uint64_t borrow = 0;
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            const std::uint64_t d = std::uint64_t{limbs_[i]} - b.limbs_[i] - borrow;
            limbs_[i] = static_cast<std::uint32_t>(d);
            borrow = (d >> 32) & 1u;
        }
        return *this;
    }

    // The next three for non-negative values only.
    Fixed& multiplyBy(std::uint32_t k) {
        std::uint64_t carry = 0;
        for (auto& limb : limbs_) {
            const std::uint64_t p = std::uint64_t{limb} * k + carry;
            limb = static_cast<std::uint32_t>(p);
            carry = p >> 32;
        }
        return *this;
    }

    // Rounds toward zero: off by less than 2^-F.
    Fixed& divideBy(std::uint32_t k) {
        std::uint64_t rest = 0;
        for (std::size_t i = limbs_.size(); i-- > 0;) {
            const std::uint64_t d = (rest << 32) | limbs_[i];
            limbs_[i] = static_cast<std::uint32_t>(d / k);
            rest = d % k;
        }
        return *this;
    }

    // Divides by 2^n, rounding toward zero.
    Fixed shiftedDown(int n) const {
        Fixed f(static_cast<int>(limbs_.size()) - 2);
        const std::size_t whole = static_cast<std::size_t>(n / 32);
        const int part = n % 32;
        for (std::size_t i = 0; i + whole < limbs_.size(); ++i) {
            std::uint64_t v = limbs_[i + whole] >> part;
            if (part != 0 && i + whole + 1 < limbs_.size()) {
                v |= std::uint64_t{limbs_[i + whole + 1]} << (32 - part);
            }
            f.limbs_[i] = static_cast<std::uint32_t>(v);
        }
        return f;
    }

    // a > b, both read as signed.
    friend bool greater(const Fixed& a, const Fixed& b) {
        if (a.negative() != b.negative()) return b.negative();
        for (std::size_t i = a.limbs_.size(); i-- > 0;) {
            if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] > b.limbs_[i];
        }
        return false;
    }

private:
    std::vector<std::uint32_t> limbs_;
};

// ln(1 + 2^-k), k >= 1: the alternating series of 2^-kj / j. Error at most
// (F/k + 1) units of 2^-F (one per term, and the tail).
Fixed lnOnePlusPowerOfTwo(int fractionLimbs, int k) {
    Fixed sum(fractionLimbs);
    const int bits = sum.fractionBits();
    for (int j = 1; k * j <= bits; ++j) {
        Fixed term = Fixed::ofInteger(fractionLimbs, 1, k * j);
        term.divideBy(static_cast<std::uint32_t>(j));
        if (j % 2 == 1) {
            sum += term;
        } else {
            sum -= term;
        }
    }
    return sum;
}

// ln 2 = sum of 2^-j / j: error at most F + 1 units.
Fixed lnTwo(int fractionLimbs) {
    Fixed sum(fractionLimbs);
    const int bits = sum.fractionBits();
    for (int j = 1; j <= bits; ++j) {
        Fixed term = Fixed::ofInteger(fractionLimbs, 1, j);
        term.divideBy(static_cast<std::uint32_t>(j));
        sum += term;
    }
    return sum;
}

// ln(m) for m = significand / 2^52 in [1, 2), by factors 1 + 2^-k: the loop
// keeps x <= m < x (1 + 2^-k) + 2k units, x falling below the exact product
// X of the chosen factors by at most 2F units, so at the end |m - X| <= 2F + 2
// units and ln m = sum of the chosen ln(1 + 2^-k) + ln(m / X). Error at most
// F (log2 F + 2) units for the series plus 2F + 2.
Fixed lnSignificand(int fractionLimbs, std::uint64_t significand) {
    const Fixed m = Fixed::ofInteger(fractionLimbs, significand, 52);
    Fixed x = Fixed::ofInteger(fractionLimbs, 1, 0);
    Fixed sum(fractionLimbs);
    const int bits = x.fractionBits();
    for (int k = 1; k <= bits; ++k) {
        Fixed next = x;
        next += x.shiftedDown(k);
        if (greater(next, m)) continue;
        x = next;
        sum += lnOnePlusPowerOfTwo(fractionLimbs, k);
    }
    return sum;
}

int bitLength(int n) {
    int length = 0;
    while (n > 0) {
        ++length;
        n >>= 1;
    }
    return length;
}

// Whether log10(x) > mu for mu = boundary * 2^-shift, x = significand * 2^(e - 52)
// (significand in [2^52, 2^53)), deciding with ever more bits, up to
// 8192 bits. 1 when above, -1 when below, 0 if still undecided there.
int compareWithBoundary(std::uint64_t significand, int e, std::int64_t boundary, int shift) {
    for (int limbs = 8; limbs <= 256; limbs *= 2) {
        const int bits = 32 * limbs;
        // D = ln m + e ln 2 - mu ln 10, with ln 10 = 3 ln 2 + ln(1 + 2^-2).
        const Fixed ln2 = lnTwo(limbs);
        Fixed ln10 = ln2;
        ln10.multiplyBy(3);
        ln10 += lnOnePlusPowerOfTwo(limbs, 2);
        Fixed d = lnSignificand(limbs, significand);
        Fixed exponentPart = ln2;
        exponentPart.multiplyBy(static_cast<std::uint32_t>(e < 0 ? -e : e));
        if (e < 0) {
            d -= exponentPart;
        } else {
            d += exponentPart;
        }
        const std::uint64_t magnitude =
            boundary < 0 ? static_cast<std::uint64_t>(-boundary) : static_cast<std::uint64_t>(boundary);
        Fixed low = ln10;
        low.multiplyBy(static_cast<std::uint32_t>(magnitude & 0xffffffffu));
        Fixed high = ln10;
        high.multiplyBy(static_cast<std::uint32_t>(magnitude >> 32));
        high.multiplyBy(0x10000u);
        high.multiplyBy(0x10000u);
        low += high;
        const Fixed boundaryPart = low.shiftedDown(shift);
        if (boundary < 0) {
            d += boundaryPart;
        } else {
            d -= boundaryPart;
        }
        // Error bound in units of 2^-F: ln m, |e| ln 2 (F + 1 each), and
        // |mu| ln 10 (|mu| < 310, ln 10 within 4F + 4) plus the shift's unit.
        const std::uint64_t f = static_cast<std::uint64_t>(bits);
        const std::uint64_t bound = f * static_cast<std::uint64_t>(bitLength(bits) + 2) + 2 * f + 2 +
                                    static_cast<std::uint64_t>(e < 0 ? -e : e) * (f + 1) +
                                    310 * (4 * f + 4) + 1;
        const Fixed limit = Fixed::ofInteger(limbs, bound, bits);
        Fixed negativeLimit(limbs);
        negativeLimit -= limit;
        if (greater(d, limit)) return 1;
        if (greater(negativeLimit, d)) return -1;
    }
    return 0;
}

// x = significand * 2^exponent, significand an integer (signed), for a
// finite nonzero double.
void decompose(double x, std::int64_t& significand, int& exponent) {
    const std::uint64_t bits = unsignedBitsOf(x);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::int64_t s = static_cast<std::int64_t>(bits & log10_detail::fractionMask);
    if (biased != 0) s += std::int64_t{1} << 52;
    exponent = (biased != 0 ? biased : 1) - 1075;
    significand = (bits >> 63) != 0 ? -s : s;
}

// The double nearest log10(x) when it is one of the neighbours a < b, whose
// midpoint lies within the error bound of the fast evaluation; x is the
// positive normal double of these bits times 2^scaleExponent.
double decideBetween(std::uint64_t bits, int scaleExponent, double a, double b) {
    std::int64_t sa, sb;
    int ea, eb;
    decompose(a, sa, ea);
    decompose(b, sb, eb);
    if (a == 0.0) ea = eb;
    if (b == 0.0) eb = ea;
    const int common = ea < eb ? ea : eb;
    // mu = (a + b) / 2 = boundary * 2^-shift.
    const std::int64_t boundary = sa * (std::int64_t{1} << (ea - common)) +
                                  sb * (std::int64_t{1} << (eb - common));
    const int shift = 1 - common;
    const int e = static_cast<int>(bits >> 52) - 1023 + scaleExponent;
    const std::uint64_t significand = (bits & log10_detail::fractionMask) | (std::uint64_t{1} << 52);
    const int side = compareWithBoundary(significand, e, boundary, shift);
    if (side > 0) return b;
    if (side < 0) return a;
    return a;  // not reached: log10(x) is never halfway between two doubles
}

// log10(x) = v.hi + v.lo for a positive finite x, as log10Pair; bits and
// scaleExponent as decideBetween takes them.
Pair log10OfPositive(double x, std::uint64_t& bits, int& scaleExponent) {
    bits = unsignedBitsOf(x);
    scaleExponent = 0;
    if (!log10_detail::isPositiveNormal(bits)) {
        // Subnormal: 2^54 x is normal (and exact), with 54 less in the exponent.
        bits = unsignedBitsOf(x * 0x1p54);
        scaleExponent = -54;
    }
    log10_detail::ReducedArgument reduced = log10_detail::reduceArgument(bits);
    reduced.e += scaleExponent;
    return log10Pair(reduced);
}

}  // namespace

double log10_detail::log10ByExactDecision(double x) {
    std::uint64_t bits;
    int scaleExponent;
    const Pair v = log10OfPositive(x, bits, scaleExponent);
    if (v.hi == 0.0) return v.hi;
    const double towards = v.lo >= 0.0 ? std::numeric_limits<double>::infinity()
                                       : -std::numeric_limits<double>::infinity();
    const double other = std::nextafter(v.hi, towards);
    return v.lo >= 0.0 ? decideBetween(bits, scaleExponent, v.hi, other)
                       : decideBetween(bits, scaleExponent, other, v.hi);
}

double roundedLog10(double x) {
    if (!(x > 0.0) || x == std::numeric_limits<double>::infinity()) {
        if (x != x) return x + x;
        if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
        if (x == 0.0) return -std::numeric_limits<double>::infinity();
        return x;
    }
    std::uint64_t bits;
    int scaleExponent;
    const Pair v = log10OfPositive(x, bits, scaleExponent);
    // v is within 2^-80 |v.hi| of log10(x) (|v.lo| <= ulp/2). Both ends of
    // v -+ 2^-78 |v.hi| (each computed end is off by less than half the
    // extra margin) round to the same double unless a rounding boundary lies
    // between them; then the double nearest log10(x) is that one.
    const double margin = (v.hi < 0.0 ? -v.hi : v.hi) * 0x1p-78;
    const double below = v.hi + (v.lo - margin);
    const double above = v.hi + (v.lo + margin);
    if (below == above) return below;
    return decideBetween(bits, scaleExponent, below, above);
}

}  // namespace vannorel
