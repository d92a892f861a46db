#pragma once
// The QM5 unit as the simulator plays it: its measured signal, its settings
// and its answers to command lines. No I/O and no clock of its own: every
// call gets the time since the unit was switched on, so a test can drive it
// with a fake clock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm5sim {

// Time since the unit was switched on.
using Elapsed = std::chrono::nanoseconds;

// The byte that ends every reply.
inline constexpr char LineEnd = '\r';

// The measurement frequency in Hz of a frequency code ('0'..'9', 'A'), or 0
// for a character that is not a code.
unsigned FrequencyHz(char code);

// A value as the unit sends it: exactly seven characters, sign, two digits,
// point, three decimals ("+12.345", "-00.080"). Rounded to the nearest
// thousandth; zero is "+00.000"; clamped to "-99.999" .. "+99.999".
std::string FormatValue(double value);

// Bytes as a quoted text for the log: printable ASCII as it is, backslash and
// quote escaped, CR and LF as \r and \n, any other byte as \xHH.
std::string Escape(std::string_view bytes);

struct UnitSettings {
    std::string Identity = "QM5";     // the "U?" reply: 3 characters
    std::string VersionText = "1.00"; // the "V?" reply: 4 characters
    char FrequencyCode = '5';         // at switch-on: 100 Hz
    std::uint64_t Seed = 1;           // of the measurement noise
};

// The measured quantity: a slow drift of a few sines around 12 plus noise,
// sampled at the measurement frequency. Sample k of a frequency f is taken
// at k/f seconds and holds until the next one. Deterministic: the same seed,
// sample and frequency give the same value.
class Signal {
public:
    explicit Signal(std::uint64_t seed) : seed_(seed) {}
    // The index of the sample in force at `at` for `hz` samples a second.
    static std::int64_t SampleAt(Elapsed at, unsigned hz);
    // The value of sample k at `hz`; the noise grows with the frequency.
    double Sample(std::int64_t k, unsigned hz) const;

private:
    std::uint64_t seed_;
};

// The unit's state and its command set.
class Unit {
public:
    explicit Unit(UnitSettings settings = {});

    // Answers one command line, given without its CR, received at `now`
    // (never earlier than the previous call). Returns the reply with its
    // line end, or nothing for a line that is not a command of the set
    // (empty, unknown, too long, lower case): the unit stays silent then.
    std::optional<std::string> Handle(std::string_view command, Elapsed now);

    bool PeakHold() const { return peakHold_; }
    bool ZeroShift() const { return zeroShift_; }
    char FrequencyCode() const { return code_; }

    // Samples looked at per catch-up at most; a longer gap is looked at in
    // even steps (peaks over hours at 1200 Hz stay cheap).
    static constexpr std::int64_t MaxSamplesPerUpdate = 200000;

private:
    double RawNow(Elapsed now); // the unshifted value in force at `now`
    void CatchUp(Elapsed now);  // peaks over the samples taken until `now`
    std::string Report(double raw) const;

    UnitSettings settings_;
    Signal signal_;
    char code_;
    unsigned hz_;
    std::int64_t lastSample_ = 0; // the last sample the peaks have seen
    bool peakHold_ = false;
    double peakMax_; // unshifted, like the samples
    double peakMin_;
    bool zeroShift_ = false;
    double zero_ = 0; // the unshifted value at "ZS"
};

// Cuts the received byte stream into command lines: a line ends with CR,
// LF is ignored wherever it stands, and a line keeps at most MaxKept bytes
// (the rest is counted, not kept) so that noise cannot grow it.
class LineReader {
public:
    static constexpr std::size_t MaxKept = 16;
    struct Line {
        std::string Text;   // the first MaxKept bytes
        std::size_t Length; // all bytes of the line, CR and LF not counted
    };
    // Takes one byte; returns the line it completes, if it is a CR.
    std::optional<Line> Take(char byte);
    // Forgets a partial line.
    void Reset() { text_.clear(), length_ = 0; }
    bool Partial() const { return length_ > 0; }

private:
    std::string text_;
    std::size_t length_ = 0;
};

} // namespace qm5sim
