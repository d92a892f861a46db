// qm5sim: plays a QM5 measuring unit on a pseudo-terminal linked as comN in
// the user's port map, or on a real serial device, for demos and manual
// tests of QM5 Demo. See docs/simulator.md and --help.
#include "qm5sim/SimLoop.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

namespace {

using namespace qm5sim;

// A raw string, so the \r, \n and \xHH in it reach the user as typed; --help prints it unchanged.
// The ranges it names (COM 1 to 255, delay 0 to 10000, texts of 4 and 3 characters) are enforced
// separately in TakeOption, so a change to one needs the other.
constexpr const char* HelpText = R"(Usage: qm5sim [OPTION]...
Plays a QM5 measuring unit for QM5 Demo: answers the unit's command lines
with a live, slowly varying measured value.

Where the unit sits:
  --com N           make a fresh pseudo-terminal and link it as port COMN in
                    the port map, ${XDG_CONFIG_HOME:-$HOME/.config}/qm5-demo/
                    ports/comN (folders created with mode 0700); choose COMN
                    in QM5 Demo. N from 1 to 255, default 3. The link is
                    removed when qm5sim ends (Ctrl+C, SIGTERM, SIGHUP), if
                    it still points to this simulator's pseudo-terminal;
                    after a kill, at the next look at the port map (by QM5
                    Demo, qm5ctl or the next qm5sim).
  --force           replace a comN link that points to another existing
                    device (a stale link to a vanished one is always replaced)
  --device PATH     serve a real serial device instead, e.g. /dev/ttyUSB0 at
                    the end of a null-modem cable from the machine that runs
                    QM5 Demo; no link is made. The line is raw 8N1, no flow
                    control. qm5sim stops when the device goes away.
  --baud RATE       line rate for --device in bit/s, default 115200
                    (QM5 Demo uses 115200, or 38400 with its check box)

What the unit says:
  --version-text T  the 4-character reply to "V?", default 1.00
  --identity T      the 3-character reply to "U?", default QM5 (anything
                    else shows QM5 Demo refusing a unit that is no QM5)
  --frequency C     frequency code at start, default 5 (100 Hz)
  --delay MS        answer every command MS milliseconds late, 0 to 10000,
                    default 0 (past 50 ms QM5 Demo's exchanges time out, as
                    with a slow unit or a bad cable)
  --seed N          seed of the measurement noise, default 1

Messages (on standard error):
  -q, --quiet       errors only
  -v, --verbose     also every command line and reply, bytes escaped
                    (\r for CR, \n for LF, \xHH for other bytes)
  -h, --help        this text

The protocol: a command is 1 or 2 ASCII characters and a CR; LF is ignored.
Every reply is a fixed-length text and one CR.
  ?    -> OK              presence
  U?   -> QM5             identity
  V?   -> 1.00            version text (4 characters)
  F?   -> F5              'F' and the frequency code
  Fc   -> OK              set the frequency code c: 0..9, A for 5, 10, 20,
                          50, 60, 100, 200, 400, 800, 960, 1200 Hz;
                          any other c (lower case too) -> NG
  M    -> +12.345         current value
  PP   -> +14.020         peak maximum
  PM   -> +09.871         peak minimum
  PS   -> OK              peak hold on: the peaks restart at the current
                          value and follow every sample the unit takes
  PH   -> OK              peak hold off: the peaks keep their values
  PR   -> OK              both peaks to the current value
  ZS   -> OK              zero shift on: values relative to the current one
  ZR   -> OK              zero shift off
Anything else (unknown, lower case, longer than 2 characters, empty) gets
no answer at all.

The value format: exactly 7 characters, sign, two digits, point, three
decimals: "+12.345", "-00.080", "+00.000". Values beyond the range are
clamped to "+99.999" and "-99.999". The unit measures about 12 with slow
swings of a few units and some noise, which grows with the frequency; a new
sample comes at the set frequency. With the zero shift on, every value,
peaks included, is reported relative to the value at "ZS".

Exit status: 0 when stopped by a signal, 1 on an error (port, link, device
gone), 2 on a bad command line.
)";

// Takes a decimal number from 0 to `max`. `value` is written even when the result is false, so
// callers use it only after true.
bool ParseNumber(const char* text, unsigned long long max, unsigned long long& value) {
    // strtoull would accept a minus and wrap the number round: "-1" would come out as the largest
    // value and pass where `max` is ULLONG_MAX, as for --seed.
    if (!text || !*text || *text == '-' || *text == '+')
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    // `end` stops at the first character that is no digit: "12x" leaves it on the x, and "abc" on
    // the a, so both are refused.
    return errno == 0 && *end == '\0' && value <= max;
}

// `length` counts bytes. A text with a CR in it must not pass, since a CR ends a reply on the
// line.
bool Printable(const std::string& text, std::size_t length) {
    if (text.size() != length)
        return false;
    // Unsigned, so that a byte of 0x80 and up compares as above 0x7E whether or not plain char is
    // signed. A space (0x20) passes.
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

// Starts at 256, above every character code, so getopt_long's results for these options cannot
// collide with 'q', 'v', 'h', ':' or '?'. ParseOptions tests the range from Com to Seed, so a new
// option belongs between those two.
enum OptionId { Com = 256, Device, Baud, Force, VersionText, Identity, Frequency, Delay, Seed };

// One option that sets the unit or its line into the options. Empty, or why
// the value is refused.
std::string TakeOption(int id, const char* arg, Options& options) {
    // Each case stores its value only after the check passed; when an option is repeated, the last
    // one wins. Only --force comes without a value, so its case must not touch `arg`.
    unsigned long long n = 0;
    switch (id) {
    case Com:
        if (!ParseNumber(arg, 255, n) || n == 0)
            return "--com wants a port number from 1 to 255, not '" + std::string(arg) + "'";
        // ComGiven tells an explicit "--com 3" from the default 3, which CheckTogether could not
        // see from the number alone.
        options.Com = unsigned(n), options.ComGiven = true;
        break;
    case Device:
        if (!*arg)
            return "--device wants a device path";
        options.Device = arg;
        break;
    case Baud:
        if (!ParseNumber(arg, 4000000, n) || n < 50)
            return "--baud wants a rate from 50 to 4000000 bit/s, not '" + std::string(arg) + "'";
        // The cast loses nothing: the limit of 4000000 fits 32 bits.
        options.Baud = std::uint32_t(n), options.BaudGiven = true;
        break;
    case Force:
        options.Force = true;
        break;
    case VersionText:
        if (!Printable(arg, 4))
            return "--version-text wants exactly 4 printable ASCII characters";
        options.Unit.VersionText = arg;
        break;
    case Identity:
        if (!Printable(arg, 3))
            return "--identity wants exactly 3 printable ASCII characters";
        options.Unit.Identity = arg;
        break;
    case Frequency:
        // The length comes first, so "10" is refused rather than read as code 1; a frequency of 0
        // Hz marks a character that is no code.
        if (std::strlen(arg) != 1 || FrequencyHz(arg[0]) == 0)
            return "--frequency wants a code 0..9 or A";
        options.Unit.FrequencyCode = arg[0];
        break;
    case Delay:
        if (!ParseNumber(arg, 10000, n))
            return "--delay wants milliseconds from 0 to 10000";
        options.DelayMs = unsigned(n);
        break;
    case Seed:
        // With this maximum only overflow is left to refuse a large number, which ParseNumber
        // learns from errno.
        if (!ParseNumber(arg, ULLONG_MAX, n))
            return "--seed wants a whole number";
        options.Unit.Seed = n;
        break;
    }
    return {};
}

// Options that exclude each other or do not apply together. Empty, or why.
std::string CheckTogether(const Options& options, bool quiet, bool verbose) {
    if (quiet && verbose)
        return "--quiet and --verbose exclude each other";
    if (!options.Device.empty() && options.ComGiven)
        return "--com and --device exclude each other";
    if (options.Device.empty() && options.BaudGiven)
        return "--baud applies to --device only (a pseudo-terminal has no line rate)";
    return {};
}

// Returns -1 to go on, or the exit status.
int ParseOptions(int argc, char** argv, Options& options) {
    // With a null flag pointer getopt_long returns the last field, so --quiet arrives as 'q' just
    // like -q. The all-zero entry ends the table.
    static const option longOptions[] = {
        {"com", required_argument, nullptr, Com},
        {"device", required_argument, nullptr, Device},
        {"baud", required_argument, nullptr, Baud},
        {"force", no_argument, nullptr, Force},
        {"version-text", required_argument, nullptr, VersionText},
        {"identity", required_argument, nullptr, Identity},
        {"frequency", required_argument, nullptr, Frequency},
        {"delay", required_argument, nullptr, Delay},
        {"seed", required_argument, nullptr, Seed},
        {"quiet", no_argument, nullptr, 'q'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    bool quiet = false, verbose = false;
    // 2 is the exit status for a bad command line, which main passes on.
    auto bad = [](const std::string& text) {
        Fail(text + " (see qm5sim --help)");
        return 2;
    };
    // Keeps getopt from printing its own messages, since `bad` reports them. The colon that leads
    // the short options below makes a missing value come back as ':' instead of '?'.
    opterr = 0;
    for (int c; (c = ::getopt_long(argc, argv, ":qvh", longOptions, nullptr)) != -1;) {
        switch (c) {
        case 'q':
            quiet = true;
            break;
        case 'v':
            verbose = true;
            break;
        // Ends the parsing on the spot: "-h --baud x" prints the help and gives 0, while "--baud x
        // -h" fails on the rate first and gives 2.
        case 'h':
            std::fputs(HelpText, stdout);
            return 0;
        case ':':
            // A value can only be missing at the end of the command line, so the argument before
            // optind is the option itself.
            return bad(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            // getopt's '?' for an option it does not know is 63, below Com, and ends here.
            if (c < Com || c > Seed)
                return bad(std::string("unknown option ") + argv[optind - 1]);
            if (std::string error = TakeOption(c, optarg, options); !error.empty())
                return bad(error);
        }
    }
    // Once the loop is over, optind stands at the first argument that is no option; qm5sim takes
    // none.
    if (optind < argc)
        return bad(std::string("unexpected argument '") + argv[optind] + "'");
    // Checked after the loop, because the options may come in any order.
    if (std::string error = CheckTogether(options, quiet, verbose); !error.empty())
        return bad(error);
    // 0 is errors only, 1 the default, 2 adds the command lines and replies. Both flags at once
    // were refused just above.
    options.Verbosity = quiet ? 0 : verbose ? 2 : 1;
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    // A status of 0 stops here too: after --help no simulator starts.
    if (int status = ParseOptions(argc, argv, options); status >= 0)
        return status;
    return RunSimulator(options);
}
