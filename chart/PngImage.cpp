/*
 * Encodes a pixel buffer as the bytes of a PNG file in memory. PngImage first builds all rows,
 * each led by a filter byte and stored as differences to the row above; Deflate compresses them
 * through BitWriter, and Adler32 sums the uncompressed rows. PutChunk then wraps header, data and
 * end marker with length and CRC. The differences matter to Deflate: a row equal to the one above
 * becomes zeros, which its short-distance copies shrink well.
 */
#include "chart/PngImage.h"

#include <array>
#include <cstdint>

namespace {

std::uint32_t Crc32(const std::string& bytes, std::size_t from) {
    // Built once, at the first call; an entry holds the effect of one byte value on the CRC, so
    // the loop below takes a whole byte per step.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = from; i < bytes.size(); ++i)
        c = table[(c ^ std::uint8_t(bytes[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void PutBigEndian(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(char((v >> shift) & 0xFF));
}

void PutChunk(std::string& out, const char* type, const std::string& data) {
    PutBigEndian(out, std::uint32_t(data.size()));
    // Marks where the type begins: the CRC covers type and data but not the length before them.
    const std::size_t from = out.size();
    out.append(type, 4);
    out += data;
    PutBigEndian(out, Crc32(out, from));
}

// Bits in deflate's order: values from their lowest bit, codes from their
// highest.
class BitWriter {
public:
    explicit BitWriter(std::string& out) : out_(out) {}
    void Bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i)
            Bit((value >> i) & 1);
    }
    void Code(std::uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i)
            Bit((code >> i) & 1);
    }
    // Pads the last byte with zero bits. On a byte boundary nothing is pending and no byte is
    // added.
    void Flush() {
        if (used_)
            out_.push_back(char(byte_));
        byte_ = used_ = 0;
    }

private:
    void Bit(std::uint32_t bit) {
        byte_ |= bit << used_;
        if (++used_ == 8) {
            out_.push_back(char(byte_));
            byte_ = used_ = 0;
        }
    }
    std::string& out_;
    std::uint32_t byte_ = 0;
    int used_ = 0;
};

// A literal byte or length symbol in the fixed code.
void PutSymbol(BitWriter& w, unsigned symbol) {
    // Literal 65 goes out as 0x71 in 8 bits, literal 200 as 0x1C8 in 9, and symbol 256, the end of
    // the block, as seven zero bits.
    if (symbol < 144)
        w.Code(0x30 + symbol, 8);
    else if (symbol < 256)
        w.Code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
        w.Code(symbol - 256, 7);
    else
        w.Code(0xC0 + symbol - 280, 8);
}

constexpr unsigned kLengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

void PutLength(BitWriter& w, unsigned length) {
    // Searches down for the largest base not above length, which must be at least 3 for the search
    // to stop inside the table. Length 20 finds base 19 at index 12: symbol 269, then the value 1
    // in two extra bits.
    int code = 28;
    while (kLengthBase[code] > length)
        --code;
    PutSymbol(w, 257 + unsigned(code));
    w.Bits(length - kLengthBase[code], kLengthExtra[code]);
}

// Deflate with the fixed codes, one block; repeats are copies of the last
// byte or the last pixel (distances 1 and 3), which is what a drawing's
// filtered rows hold.
std::string Deflate(const std::string& data) {
    std::string out;
    BitWriter w(out);
    w.Bits(1, 1); // the last block
    w.Bits(1, 2); // fixed codes
    std::size_t i = 0;
    while (i < data.size()) {
        unsigned best = 0, bestDistance = 0;
        for (unsigned distance : {1u, 3u}) {
            if (i < distance)
                continue;
            unsigned n = 0;
            // A copy may overlap what it produces: ten equal bytes at the start of the data become
            // one literal and a copy of length 9 at distance 1.
            while (n < 258 && i + n < data.size() && data[i + n] == data[i + n - distance])
                ++n;
            if (n > best)
                best = n, bestDistance = distance;
        }
        if (best >= 3) {
            PutLength(w, best);
            w.Code(bestDistance - 1, 5); // distance codes 0 and 2: no extra bits
            i += best;
        } else {
            PutSymbol(w, std::uint8_t(data[i]));
            ++i;
        }
    }
    PutSymbol(w, 256);
    w.Flush();
    return out;
}

std::uint32_t Adler32(const std::string& data) {
    std::uint32_t a = 1, b = 0;
    for (char c : data) {
        // Reducing at each step keeps both sums below 65521, so each fits its 16 bits of the
        // result.
        a = (a + std::uint8_t(c)) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

} // namespace

std::string PngImage(const vcl::TPixels& pixels) {
    if (pixels.Width <= 0 || pixels.Height <= 0 ||
        pixels.Colors.size() != std::size_t(pixels.Width) * std::size_t(pixels.Height))
        return {};
    const std::size_t stride = std::size_t(pixels.Width) * 3;
    std::string raw;
    raw.reserve((stride + 1) * std::size_t(pixels.Height));
    std::string above(stride, '\0'), row(stride, '\0');
    for (int y = 0; y < pixels.Height; ++y) {
        for (int x = 0; x < pixels.Width; ++x) {
            const vcl::TColor c = pixels.At(x, y);
            row[std::size_t(x) * 3] = char((c >> 16) & 0xFF);
            row[std::size_t(x) * 3 + 1] = char((c >> 8) & 0xFF);
            row[std::size_t(x) * 3 + 2] = char(c & 0xFF);
        }
        raw.push_back(2); // each byte less the one above it
        // The difference wraps modulo 256, so 10 below 250 is stored as 16. The first row is taken
        // against zeros, which leaves it unchanged.
        for (std::size_t k = 0; k < stride; ++k)
            raw.push_back(char(std::uint8_t(row[k]) - std::uint8_t(above[k])));
        above.swap(row);
    }

    std::string header;
    PutBigEndian(header, std::uint32_t(pixels.Width));
    PutBigEndian(header, std::uint32_t(pixels.Height));
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    header += std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB, deflate, no interlace

    std::string compressed("\x78\x01", 2); // deflate, no dictionary
    compressed += Deflate(raw);
    PutBigEndian(compressed, Adler32(raw));

    std::string png("\x89PNG\r\n\x1A\n", 8);
    PutChunk(png, "IHDR", header);
    PutChunk(png, "IDAT", compressed);
    PutChunk(png, "IEND", {});
    return png;
}
