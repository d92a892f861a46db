/*
 * Answers the unit's text commands from a computed signal instead of a measured one. LineReader
 * gathers bytes into a line, and Unit::Handle turns its text into a reply or into none. A sample
 * depends just on the seed, its index and the frequency, so no history is stored: Handle first
 * lets CatchUp bring the held peaks up to `now`, then works out the current value when a command
 * needs it. Peaks and the zero point are kept as raw values, and the zero shift is applied when a
 * value is reported.
 */
#include "qm5sim/SimUnit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace qm5sim {

namespace {

// Indexed by the code's digit, with 'A' for the eleventh entry: '0' is 5 Hz, '5' is 100 Hz, 'A' is
// 1200 Hz.
constexpr unsigned FrequencyList[] = {5, 10, 20, 50, 60, 100, 200, 400, 800, 960, 1200};

// SplitMix64: a good 64-bit mix of a counter, enough for noise.
std::uint64_t Mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Uniform in [-1, 1).
double Uniform(std::uint64_t bits) {
    // The shift leaves 53 bits, which a double holds exactly; scaled by 2^-52 they lie in [0, 2).
    return double(bits >> 11) * 0x1.0p-52 - 1.0;
}

} // namespace

unsigned FrequencyHz(char code) {
    if (code >= '0' && code <= '9')
        return FrequencyList[code - '0'];
    if (code == 'A')
        return FrequencyList[10];
    return 0;
}

std::string FormatValue(double value) {
    constexpr double limit = 99.999;
    if (std::isnan(value))
        value = 0;
    value = std::clamp(value, -limit, limit);
    // Rounding comes before the choice of sign, so -0.0004 gives "+00.000" and not a negative
    // zero. -3.0456 becomes -3046 thousandths and prints as "-03.046".
    long long thousandths = std::llround(value * 1000);
    char sign = thousandths < 0 ? '-' : '+';
    long long magnitude = thousandths < 0 ? -thousandths : thousandths;
    char text[32];
    std::snprintf(text, sizeof text, "%c%02lld.%03lld", sign, magnitude / 1000, magnitude % 1000);
    return text;
}

std::string Escape(std::string_view bytes) {
    std::string out = "\"";
    // Taken as unsigned char, so that a byte from 0x80 up is not negative and prints as two hex
    // digits.
    for (unsigned char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\' || c == '"')
            out += '\\', out += char(c);
        else if (c >= 0x20 && c < 0x7F)
            out += char(c);
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "\"";
}

std::int64_t Signal::SampleAt(Elapsed at, unsigned hz) {
    constexpr std::int64_t second = 1'000'000'000;
    // Times before the start count as sample 0. At 5 Hz, 2.5 s gives 2 * 5 + 2 = sample 12.
    std::int64_t ns = std::max<std::int64_t>(at.count(), 0);
    // In two parts, so that years at 1200 Hz do not overflow.
    return ns / second * hz + ns % second * hz / second;
}

double Signal::Sample(std::int64_t k, unsigned hz) const {
    constexpr double tau = 2 * std::numbers::pi;
    const double t = double(k) / hz;
    double value = 12.0                                    // the level
                   + 2.5 * std::sin(tau * t / 47.0 + 0.3)  // slow swell
                   + 0.9 * std::sin(tau * t / 11.3 + 1.0)  // wander
                   + 0.25 * std::sin(tau * t / 2.9 + 2.0); // ripple
    // Noise: less averaging at a higher frequency, so more noise; the sum of
    // three uniform draws looks about normal.
    std::uint64_t bits = Mix(seed_ ^ Mix(std::uint64_t(k) ^ (std::uint64_t(hz) << 48)));
    // The factor below is 0.002 at 100 Hz and doubles to 0.004 at 400 Hz.
    double noise = Uniform(bits) + Uniform(Mix(bits)) + Uniform(Mix(bits + 1));
    return value + 0.002 * std::sqrt(hz / 100.0) * noise;
}

Unit::Unit(UnitSettings settings)
    : settings_(std::move(settings)), signal_(settings_.Seed), code_(settings_.FrequencyCode), hz_(FrequencyHz(code_)) {
    // An unknown code in the settings falls back to 100 Hz, so hz_ is never 0 when Sample divides
    // by it.
    if (hz_ == 0)
        code_ = '5', hz_ = FrequencyHz(code_);
    peakMax_ = peakMin_ = signal_.Sample(0, hz_);
}

double Unit::RawNow(Elapsed now) {
    return signal_.Sample(Signal::SampleAt(now, hz_), hz_);
}

void Unit::CatchUp(Elapsed now) {
    const std::int64_t current = Signal::SampleAt(now, hz_);
    if (current <= lastSample_)
        return;
    if (peakHold_) {
        const std::int64_t count = current - lastSample_;
        // Rounded up, so that a long silence costs at most MaxSamplesPerUpdate samples: one sample
        // more than that makes the step 2. Walking back from `current` makes sure the newest
        // sample is among those looked at.
        const std::int64_t step = (count + MaxSamplesPerUpdate - 1) / MaxSamplesPerUpdate;
        for (std::int64_t k = current; k > lastSample_; k -= step) {
            double v = signal_.Sample(k, hz_);
            peakMax_ = std::max(peakMax_, v);
            peakMin_ = std::min(peakMin_, v);
        }
    }
    lastSample_ = current;
}

std::string Unit::Report(double raw) const {
    return FormatValue(raw - (zeroShift_ ? zero_ : 0.0)) + LineEnd;
}

std::optional<std::string> Unit::Handle(std::string_view command, Elapsed now) {
    static const std::string ok = std::string("OK") + LineEnd;
    CatchUp(now);
    if (command == "?")
        return ok;
    if (command == "U?")
        return settings_.Identity + LineEnd;
    if (command == "V?")
        return settings_.VersionText + LineEnd;
    // Must precede the two-character test below, which would take '?' for a frequency code and
    // answer NG.
    if (command == "F?")
        return std::string{'F', code_, LineEnd};
    if (command.size() == 2 && command[0] == 'F') {
        unsigned hz = FrequencyHz(command[1]);
        if (hz == 0)
            return std::string("NG") + LineEnd;
        code_ = command[1];
        hz_ = hz;
        // Indexes count at the current rate, so the old one means nothing now. Going from 1200 Hz
        // to 5 Hz at 10 s, it would stay at 12000 while the new count is 50, and CatchUp would
        // skip peaks until 2400 s.
        lastSample_ = Signal::SampleAt(now, hz_);
        if (peakHold_) { // the first sample at the new rate counts too
            double v = RawNow(now);
            peakMax_ = std::max(peakMax_, v);
            peakMin_ = std::min(peakMin_, v);
        }
        return ok;
    }
    if (command == "M")
        return Report(RawNow(now));
    if (command == "PP")
        return Report(peakMax_);
    if (command == "PM")
        return Report(peakMin_);
    // Both restart the peaks from the current value, but PR leaves peakHold_ as it is. While that
    // is off, PP and PM keep reporting the stored peaks.
    if (command == "PS" || command == "PR") {
        peakMax_ = peakMin_ = RawNow(now);
        if (command == "PS")
            peakHold_ = true;
        return ok;
    }
    if (command == "PH") {
        peakHold_ = false;
        return ok;
    }
    if (command == "ZS") {
        // Stored raw, so a second ZS does not build on the first. With zero_ at 12.0, a raw 12.5
        // is reported as "+00.500".
        zero_ = RawNow(now);
        zeroShift_ = true;
        return ok;
    }
    if (command == "ZR") {
        zeroShift_ = false;
        zero_ = 0;
        return ok;
    }
    return std::nullopt;
}

std::optional<LineReader::Line> LineReader::Take(char byte) {
    // Dropped wherever it comes, so CR LF ends one line, not two.
    if (byte == '\n')
        return std::nullopt;
    if (byte == '\r') {
        Line line{std::move(text_), length_};
        Reset();
        return line;
    }
    if (text_.size() < MaxKept)
        text_ += byte;
    // Counts bytes beyond MaxKept too, which is how OnLine knows that the text was cut and must
    // not be handled as a command.
    ++length_;
    return std::nullopt;
}

} // namespace qm5sim
