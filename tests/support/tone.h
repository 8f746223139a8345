#pragma once
// Test tones and how clean a received tone is.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace orvo::test {

// `frames` frames of a sine at `hz`, the same on every channel, starting at frame `from`.
inline std::vector<float> sine(double hz, std::size_t frames, int channels, double amplitude = 0.5,
                               std::size_t from = 0) {
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t f = 0; f < frames; ++f) {
        const float v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f + from) / 48000));
        for (int c = 0; c < channels; ++c) out[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
    }
    return out;
}

// Signal-to-noise ratio in dB of one channel against the best-fitting sine at `hz` (any
// phase and gain).
inline double toneSnr(std::span<const float> interleaved, int channels, int channel, double hz) {
    const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        const double w = 2 * std::numbers::pi * hz * static_cast<double>(f) / 48000;
        const double s = std::sin(w), c = std::cos(w);
        const double x = interleaved[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)];
        ss += s * s;
        sc += s * c;
        cc += c * c;
        xs += x * s;
        xc += x * c;
    }
    const double det = ss * cc - sc * sc;
    if (det == 0) return -1000;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double signal = 0, noise = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        const double w = 2 * std::numbers::pi * hz * static_cast<double>(f) / 48000;
        const double fit = a * std::sin(w) + b * std::cos(w);
        const double x = interleaved[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)];
        signal += fit * fit;
        noise += (x - fit) * (x - fit);
    }
    if (noise == 0) return 1000;
    return 10 * std::log10(signal / noise);
}

inline double rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float x : samples) sum += static_cast<double>(x) * x;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace orvo::test
