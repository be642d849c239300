#include "processing/butterworth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

// Why second-order sections: the program reaches normalised cutoffs down to
// 1e-6 (a 0 Hz setting, or 0.05 Hz at 850 Hz). There the poles lie within
// about 1e-6 of z = 1, and the expanded numerator/denominator polynomials of
// an order-4 filter lose all significant digits in double precision: a steady
// 25 °C came back as 23.6 °C, or as nearly 0. Each section only carries one
// pole pair, which keeps the cascade usable down to the lowest cutoff.
//
// Why the exact order of operations below: the test reference comes from
// scipy (butter(output='sos'), sosfiltfilt, sosfilt). At the lowest cutoffs
// even a section is ill-conditioned: 1 + a1 + a2, its gain at 0 Hz, is about
// 2e-12, so one rounding step more or less in a coefficient or in the initial
// state moves the output by parts in 1e5. The design, the initial state and
// the recursion therefore round in the same sequence as scipy/numpy/LAPACK
// do, which makes the results agree to the last digits at every cutoff.

namespace halvorn::processing {

namespace {

constexpr double kMinFsHz = 0.001;
constexpr double kMinWn = 0.000001;
constexpr double kMaxWn = 0.999;

struct Complex {
    double re;
    double im;
};

Complex mul(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// Smith's division with a reciprocal scale, as numpy divides complex values.
Complex div(Complex a, Complex b) {
    if (std::fabs(b.re) >= std::fabs(b.im)) {
        const double rat = b.im / b.re;
        const double scl = 1.0 / (b.re + b.im * rat);
        return {(a.re + a.im * rat) * scl, (a.im - a.re * rat) * scl};
    }
    const double rat = b.re / b.im;
    const double scl = 1.0 / (b.im + b.re * rat);
    return {(a.re * rat + a.im) * scl, (a.im * rat - a.re) * scl};
}

bool is_real(Complex c) { return c.im == 0.0; }

// Distance from the unit circle; the poles closest to it go into the last
// sections, where the signal has already been smoothed by the others.
double circle_distance(Complex p) { return std::fabs(1.0 - std::hypot(p.re, p.im)); }

// Each section takes the zeros nearest to its pole (first one on a tie).
std::size_t nearest_zero(const std::vector<double>& zeros, Complex p) {
    std::size_t best = 0;
    double best_distance = std::hypot(zeros[0] - p.re, p.im);
    for (std::size_t i = 1; i < zeros.size(); ++i) {
        const double d = std::hypot(zeros[i] - p.re, p.im);
        if (d < best_distance) {
            best_distance = d;
            best = i;
        }
    }
    return best;
}

// Input needed in each section's two state variables for its output to stay
// put when a unit step has been applied for ever: solves (I - A) zi = B for the
// transposed direct form II. Pivoted elimination with a reciprocal scale, in
// the order LAPACK's dgesv takes on a 2 x 2 system.
std::array<double, 2> unit_step_state(const Biquad& s) {
    double m11 = 1.0 + s.a1;
    double m12 = -1.0;
    double m21 = s.a2;
    double m22 = 1.0;
    double r1 = s.b1 - s.a1 * s.b0;
    double r2 = s.b2 - s.a2 * s.b0;
    if (std::fabs(m21) > std::fabs(m11)) {
        std::swap(m11, m21);
        std::swap(m12, m22);
        std::swap(r1, r2);
    }
    const double l21 = m21 * (1.0 / m11);
    const double u22 = m22 + (-m12) * l21;
    const double y2 = r2 - r1 * l21;
    const double x2 = y2 / u22;
    const double x1 = (r1 - x2 * m12) / m11;
    return {x1, x2};
}

// Transposed direct form II, one section after the other, over p[0], p[step],
// ... (n values), in place; state holds two values per section and carries
// over from one call to the next. L series of one length go through side by
// side, each with its own state (lanes): each value depends on the one
// before it in its own series, so a second series fills the time the first
// waits on its own recursion, and costs little more than the first alone.
//
// The cascade lives in locals for the whole run so that the compiler keeps
// coefficients and state in registers (with the series behind a pointer it
// would otherwise have to store and reload the state at every sample). Kept
// in the same order of operations as scipy's sosfilt, in every lane.
template <std::size_t L>
using Lanes = std::array<double*, L>;

template <std::size_t N, std::size_t L>
void run_fixed(const Biquad* sections, const Lanes<L>& state, const Lanes<L>& p, std::size_t n,
               std::ptrdiff_t step) {
    Biquad s[N];
    double z0[N][L];
    double z1[N][L];
    for (std::size_t k = 0; k < N; ++k) {
        s[k] = sections[k];
        for (std::size_t l = 0; l < L; ++l) {
            z0[k][l] = state[l][2 * k];
            z1[k][l] = state[l][2 * k + 1];
        }
    }
    std::ptrdiff_t at = 0;
    for (std::size_t i = 0; i < n; ++i, at += step) {
        double x[L];
        for (std::size_t l = 0; l < L; ++l) x[l] = p[l][at];
        for (std::size_t k = 0; k < N; ++k) {
            for (std::size_t l = 0; l < L; ++l) {
                const double y = s[k].b0 * x[l] + z0[k][l];
                z0[k][l] = s[k].b1 * x[l] - s[k].a1 * y + z1[k][l];
                z1[k][l] = s[k].b2 * x[l] - s[k].a2 * y;
                x[l] = y;
            }
        }
        for (std::size_t l = 0; l < L; ++l) p[l][at] = x[l];
    }
    for (std::size_t k = 0; k < N; ++k) {
        for (std::size_t l = 0; l < L; ++l) {
            state[l][2 * k] = z0[k][l];
            state[l][2 * k + 1] = z1[k][l];
        }
    }
}

// Any number of sections (orders above 8): the same recursion, state in
// memory, one lane after the other.
template <std::size_t L>
void run_any(const std::vector<Biquad>& sections, const Lanes<L>& state, const Lanes<L>& lanes, std::size_t n,
             std::ptrdiff_t step) {
    const std::size_t count = sections.size();
    for (std::size_t l = 0; l < L; ++l) {
        double* p = lanes[l];
        for (std::size_t i = 0; i < n; ++i, p += step) {
            double x = *p;
            for (std::size_t k = 0; k < count; ++k) {
                const Biquad& s = sections[k];
                double* z = state[l] + 2 * k;
                const double y = s.b0 * x + z[0];
                z[0] = s.b1 * x - s.a1 * y + z[1];
                z[1] = s.b2 * x - s.a2 * y;
                x = y;
            }
            *p = x;
        }
    }
}

template <std::size_t L>
void run_sections(const std::vector<Biquad>& sections, const Lanes<L>& state, const Lanes<L>& p, std::size_t n,
                  std::ptrdiff_t step) {
    switch (sections.size()) {
        case 1: return run_fixed<1, L>(sections.data(), state, p, n, step);
        case 2: return run_fixed<2, L>(sections.data(), state, p, n, step);
        case 3: return run_fixed<3, L>(sections.data(), state, p, n, step);
        case 4: return run_fixed<4, L>(sections.data(), state, p, n, step);
        default: return run_any<L>(sections, state, p, n, step);
    }
}

// One series.
void run_sections(const std::vector<Biquad>& sections, double* state, double* p, std::size_t n,
                  std::ptrdiff_t step) {
    run_sections<1>(sections, Lanes<1>{state}, Lanes<1>{p}, n, step);
}

double normalised_cutoff(double cutoff_hz, double fs_hz) {
    const double nyquist = 0.5 * std::max(fs_hz, kMinFsHz);
    const double wn = cutoff_hz / nyquist;
    if (wn > kMaxWn) return kMaxWn;
    if (wn >= kMinWn) return wn;
    return kMinWn;  // also for NaN
}

}  // namespace

std::vector<Biquad> butter_lowpass_sections(int order, double wn) {
    if (order < 1) return {};
    const auto n = static_cast<std::size_t>(order);
    const double pi = std::numbers::pi;

    // Analogue prototype poles -exp(i pi m / 2N), m = -N+1, -N+3, ..., N-1, moved
    // to the pre-warped cutoff 4 tan(pi wn / 2) and mapped through the bilinear
    // transform z = (4 + s) / (4 - s). All zeros land on z = -1.
    const double warped = 4.0 * std::tan(pi * wn / 2.0);
    const double angle_scale = 1.0 / (2.0 * order);
    std::vector<Complex> poles;
    poles.reserve(n + 1);
    Complex denominator{1.0, 0.0};
    for (int m = -order + 1; m < order; m += 2) {
        const double theta = (pi * m) * angle_scale;
        const Complex analogue = m == 0 ? Complex{-1.0, -0.0}
                                        : Complex{-std::cos(theta), -std::sin(theta)};
        const Complex s{warped * analogue.re, warped * analogue.im};
        const Complex q{4.0 - s.re, -s.im};
        denominator = mul(denominator, q);
        poles.push_back(div(Complex{4.0 + s.re, 0.0 + s.im}, q));
    }
    // Gain for 1 at 0 Hz: warped^N from the analogue scaling, 1 / prod(4 - s)
    // from the bilinear transform (the analogue filter has no finite zeros).
    const double gain = std::pow(warped, static_cast<double>(order)) *
                        div(Complex{1.0, 0.0}, denominator).re;

    // Pair the poles into sections: one of each conjugate pair (positive
    // imaginary part) plus the real ones, with a pole at 0 (and a zero at 0)
    // added for an odd order so that every section has two of each.
    std::vector<double> zeros(n, -1.0);
    std::vector<Complex> candidates;
    std::vector<double> real_poles;
    for (const Complex& p : poles) {
        if (std::fabs(p.im) <= 100 * std::numeric_limits<double>::epsilon() * std::hypot(p.re, p.im)) {
            real_poles.push_back(p.re);
        } else if (p.im > 0) {
            candidates.push_back(p);
        }
    }
    if (order % 2 == 1) {
        real_poles.push_back(0.0);
        zeros.push_back(0.0);
    }
    std::sort(candidates.begin(), candidates.end(), [](const Complex& a, const Complex& b) {
        return a.re != b.re ? a.re < b.re : std::fabs(a.im) < std::fabs(b.im);
    });
    std::sort(real_poles.begin(), real_poles.end());
    for (double r : real_poles) candidates.push_back({r, 0.0});

    const std::size_t count = (n + 1) / 2;
    std::vector<Biquad> sections(count);
    auto take_worst = [](std::vector<Complex>& from, auto&& eligible) {
        std::size_t best = from.size();
        for (std::size_t i = 0; i < from.size(); ++i) {
            if (!eligible(from[i])) continue;
            if (best == from.size() || circle_distance(from[i]) < circle_distance(from[best])) best = i;
        }
        const Complex p = from[best];
        from.erase(from.begin() + static_cast<std::ptrdiff_t>(best));
        return p;
    };
    for (std::size_t si = count; si-- > 0;) {
        const Complex p1 = take_worst(candidates, [](const Complex&) { return true; });
        Complex p2{0.0, 0.0};
        if (!is_real(p1)) {
            p2 = {p1.re, -p1.im};
        } else if (std::any_of(candidates.begin(), candidates.end(), is_real)) {
            p2 = take_worst(candidates, is_real);
        }
        const std::size_t i1 = nearest_zero(zeros, p1);
        const double z1 = zeros[i1];
        zeros.erase(zeros.begin() + static_cast<std::ptrdiff_t>(i1));
        const std::size_t i2 = nearest_zero(zeros, p1);
        const double z2 = zeros[i2];
        zeros.erase(zeros.begin() + static_cast<std::ptrdiff_t>(i2));

        // (1 - z1 x)(1 - z2 x) and (1 - p1 x)(1 - p2 x), expanded as numpy.poly does.
        Biquad& s = sections[si];
        s.b0 = 1.0;
        s.b1 = -z2 + -z1;
        s.b2 = z1 * z2;
        const Complex np1{-p1.re, -p1.im};
        const Complex np2{-p2.re, -p2.im};
        s.a1 = np2.re + np1.re;
        s.a2 = mul(np1, np2).re;
    }
    sections[0].b0 *= gain;
    sections[0].b1 *= gain;
    sections[0].b2 *= gain;
    return sections;
}

namespace {

// Steady state of the whole cascade for a unit input held for ever; each
// section's state is scaled by the gain of the sections before it.
std::vector<double> cascade_step_state(const std::vector<Biquad>& sections) {
    std::vector<double> step_state(2 * sections.size());
    double scale = 1.0;
    for (std::size_t k = 0; k < sections.size(); ++k) {
        const Biquad& s = sections[k];
        const std::array<double, 2> zi = unit_step_state(s);
        step_state[2 * k] = scale * zi[0];
        step_state[2 * k + 1] = scale * zi[1];
        scale *= ((s.b0 + s.b1) + s.b2) / ((1.0 + s.a1) + s.a2);
    }
    return step_state;
}

// The zero-phase pass over L series of finite values and of one length, in
// place: the extensions are taken from each series before the forward pass
// overwrites it.
template <std::size_t L>
void filtfilt_finite(const std::array<std::span<double>, L>& data, double cutoff_hz, double fs_hz, int order) {
    const std::size_t n = data[0].size();
    if (order < 1 || n < min_filter_length(order)) return;

    const std::vector<Biquad> sections =
        butter_lowpass_sections(order, normalised_cutoff(cutoff_hz, fs_hz));
    const std::size_t per_lane = 2 * sections.size();
    std::vector<double> states(L * per_lane, 0.0);
    Lanes<L> state;
    Lanes<L> series;
    for (std::size_t l = 0; l < L; ++l) {
        state[l] = states.data() + l * per_lane;
        series[l] = data[l].data();
    }
    const std::size_t pad = edge_padding(order);
    // Every lane at its i-th value (its last at i = n - 1).
    const auto at = [](Lanes<L> lanes, std::size_t i) {
        for (double*& p : lanes) p += i;
        return lanes;
    };

    const std::vector<double> step_state = cascade_step_state(sections);

    // Odd extension: point-mirror `pad` samples about each end value, so that
    // the ends neither jump nor bend towards zero. The extensions sit in their
    // own buffers and the series is filtered where it lies; each pass runs
    // through the three pieces in sequence with one state.
    std::vector<double> heads(L * pad);
    std::vector<double> tails(L * pad);
    Lanes<L> head;
    Lanes<L> tail;
    for (std::size_t l = 0; l < L; ++l) {
        head[l] = heads.data() + l * pad;
        tail[l] = tails.data() + l * pad;
        const std::span<double> x = data[l];
        const double first2 = 2 * x[0];
        const double last2 = 2 * x[n - 1];
        for (std::size_t i = 0; i < pad; ++i) {
            head[l][i] = first2 - x[pad - i];
            tail[l][i] = last2 - x[n - 2 - i];
        }
    }

    for (std::size_t l = 0; l < L; ++l) {
        for (std::size_t i = 0; i < per_lane; ++i) state[l][i] = step_state[i] * head[l][0];
    }
    run_sections<L>(sections, state, head, pad, 1);
    run_sections<L>(sections, state, series, n, 1);
    run_sections<L>(sections, state, tail, pad, 1);

    for (std::size_t l = 0; l < L; ++l) {
        for (std::size_t i = 0; i < per_lane; ++i) state[l][i] = step_state[i] * tail[l][pad - 1];
    }
    run_sections<L>(sections, state, at(tail, pad - 1), pad, -1);
    run_sections<L>(sections, state, at(series, n - 1), n, -1);
    // The backward pass stops at the first value: its output over the head
    // would only be cut off again.
}

bool all_finite(std::span<const double> data) {
    return std::all_of(data.begin(), data.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

void butter_filtfilt_in_place(std::span<double> data, double cutoff_hz, double fs_hz, int order) {
    const auto bad = [](double v) { return !std::isfinite(v); };
    auto it = std::find_if(data.begin(), data.end(), bad);
    if (it == data.end()) return filtfilt_finite<1>({data}, cutoff_hz, fs_hz, order);
    // A missing value would spread through both passes and empty the whole
    // series: the runs between missing values are filtered each on its own.
    std::size_t begin = 0;
    while (begin < data.size()) {
        while (begin < data.size() && bad(data[begin])) ++begin;
        std::size_t end = begin;
        while (end < data.size() && !bad(data[end])) ++end;
        if (end > begin) filtfilt_finite<1>({data.subspan(begin, end - begin)}, cutoff_hz, fs_hz, order);
        begin = end;
    }
}

void butter_filtfilt_in_place(std::span<double> a, std::span<double> b, double cutoff_hz, double fs_hz,
                              int order) {
    if (a.size() == b.size() && all_finite(a) && all_finite(b)) {
        return filtfilt_finite<2>({a, b}, cutoff_hz, fs_hz, order);
    }
    // Missing values split each series at its own places: one at a time.
    butter_filtfilt_in_place(a, cutoff_hz, fs_hz, order);
    butter_filtfilt_in_place(b, cutoff_hz, fs_hz, order);
}

std::vector<double> butter_filtfilt(std::span<const double> data, double cutoff_hz, double fs_hz,
                                    int order) {
    std::vector<double> out(data.begin(), data.end());
    butter_filtfilt_in_place(out, cutoff_hz, fs_hz, order);
    return out;
}

void butter_filtfilt_blocks(std::size_t n, double cutoff_hz, double fs_hz, int order, const BlockIo& io,
                            std::size_t block) {
    block = std::max<std::size_t>(block, 1);
    std::vector<double> buffer(std::min(block, std::max<std::size_t>(n, 1)));
    // Input to output unchanged, block by block.
    const auto copy_through = [&] {
        for (std::size_t first = 0; first < n; first += block) {
            const std::span<double> piece(buffer.data(), std::min(block, n - first));
            io.read_input(first, piece);
            io.write_output(first, piece);
        }
    };
    if (order < 1 || n < min_filter_length(order)) return copy_through();

    const std::vector<Biquad> sections =
        butter_lowpass_sections(order, normalised_cutoff(cutoff_hz, fs_hz));
    std::vector<double> state(2 * sections.size(), 0.0);
    const std::size_t pad = edge_padding(order);
    // The same passes as butter_filtfilt, in the same order, with the state
    // carried from one block to the next.
    const auto forward = [&] {
        for (std::size_t first = 0; first < n; first += block) {
            const std::span<double> piece(buffer.data(), std::min(block, n - first));
            io.read_input(first, piece);
            run_sections(sections, state.data(), piece.data(), piece.size(), 1);
            io.write_output(first, piece);
        }
    };
    const std::vector<double> step_state = cascade_step_state(sections);
    // The odd extensions need the first pad + 1 and the last pad + 1 values.
    std::vector<double> front(pad + 1);
    std::vector<double> back(pad + 1);
    io.read_input(0, front);
    io.read_input(n - pad - 1, back);  // back[pad] is the last value
    std::vector<double> head(pad);
    std::vector<double> tail(pad);
    const double first2 = 2 * front[0];
    const double last2 = 2 * back[pad];
    for (std::size_t i = 0; i < pad; ++i) {
        head[i] = first2 - front[pad - i];
        tail[i] = last2 - back[pad - 1 - i];
    }

    for (std::size_t i = 0; i < state.size(); ++i) state[i] = step_state[i] * head[0];
    run_sections(sections, state.data(), head.data(), pad, 1);
    forward();
    run_sections(sections, state.data(), tail.data(), pad, 1);

    for (std::size_t i = 0; i < state.size(); ++i) state[i] = step_state[i] * tail[pad - 1];
    run_sections(sections, state.data(), tail.data() + pad - 1, pad, -1);
    for (std::size_t end = n; end > 0;) {
        const std::size_t first = end - std::min(block, end);
        const std::span<double> piece(buffer.data(), end - first);
        io.read_output(first, piece);
        run_sections(sections, state.data(), piece.data() + piece.size() - 1, piece.size(), -1);
        io.write_output(first, piece);
        end = first;
    }
}

std::optional<double> noise_pkpk(std::span<const double> data) {
    double sum = 0.0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    std::size_t count = 0;
    for (double v : data) {
        if (!std::isfinite(v)) continue;  // a missing value
        sum += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        ++count;
    }
    if (count < 2) return std::nullopt;
    const double mean = sum / static_cast<double>(count);
    // Subtracting the mean rounds monotonically, so the extremes of the
    // centred series are the centred extremes.
    return (hi - mean) - (lo - mean);
}

}  // namespace halvorn::processing
