// The PNG writer, checked by the toolkit's own PNG reader: every picture
// reads back pixel for pixel, plain areas stay small, and a picture that
// its colours do not fill gives no file.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdint>

#include "chart/PngImage.h"

namespace {

using vcl::TColor;
using vcl::TPixels;

// Colours are laid down row by row with x running fastest. The mask drops the top byte, which the
// noise case fills, so that a stored colour can equal the 24 bits compared after reading.
TPixels Picture(int width, int height, TColor (*color)(int x, int y)) {
    TPixels p{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.Colors.push_back(color(x, y) & 0xFFFFFF);
    return p;
}

struct Case {
    const char* Name;
    int Width, Height;
    TColor (*Color)(int x, int y);
};

// PlainAreasTakeFewBytes picks entries 1 and 3 by position, so a case added before them moves
// those indexes. In "every byte value" each row shifts x into another byte: x = 200 gives
// 0x0000C8, 0x00C800 and 0xC80000.
const Case kCases[] = {
    {"one pixel", 1, 1, [](int, int) -> TColor { return 0x123456; }},
    {"plain, long runs", 640, 360, [](int, int) -> TColor { return 0xF0F0F0; }},
    {"every byte value", 256, 3, [](int x, int y) -> TColor { return TColor(x) << (8 * y); }},
    {"a drawing: lines on a field", 300, 200,
     [](int x, int y) -> TColor { return y == x / 2 ? 0x1F5FA8 : (x % 50 == 0 ? 0xE0E0E0 : 0xFFFFFF); }},
    {"noise", 97, 31,
     [](int x, int y) -> TColor {
         // Unsigned products wrap by definition, so the noise is the same on each run.
         std::uint32_t v = std::uint32_t(x * 2654435761u) ^ std::uint32_t(y * 40503u + 12345u);
         v ^= v >> 13;
         return v * 2246822519u;
     }},
    {"one column", 1, 300, [](int, int y) -> TColor { return y % 7 ? 0x000000 : 0xFFFFFF; }},
};

TEST(PngImage, EveryPictureReadsBackPixelForPixel) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.Name);
        const TPixels picture = Picture(c.Width, c.Height, c.Color);
        const std::string png = PngImage(picture);
        QImage read;
        ASSERT_TRUE(read.loadFromData(reinterpret_cast<const uchar*>(png.data()), qsizetype(png.size()), "PNG"));
        ASSERT_EQ(read.width(), c.Width);
        ASSERT_EQ(read.height(), c.Height);
        // Counting gives one failure for a bad picture instead of up to 230,400; the mask drops
        // the alpha byte that QImage adds.
        int wrong = 0;
        for (int y = 0; y < c.Height; ++y)
            for (int x = 0; x < c.Width; ++x)
                wrong += (read.pixel(x, y) & 0xFFFFFF) != picture.At(x, y);
        EXPECT_EQ(wrong, 0);
    }
}

TEST(PngImage, PlainAreasTakeFewBytesAndAnUnfilledPictureGivesNoFile) {
    // At three bytes a pixel these pictures hold 691,200 and 180,000 bytes.
    EXPECT_LT(PngImage(Picture(640, 360, kCases[1].Color)).size(), 16000u);
    EXPECT_LT(PngImage(Picture(300, 200, kCases[3].Color)).size(), 20000u);

    // No size at all, three colours for four pixels, and a negative width.
    EXPECT_TRUE(PngImage(TPixels{}).empty());
    EXPECT_TRUE(PngImage(TPixels{2, 2, {0, 0, 0}}).empty());
    EXPECT_TRUE(PngImage(TPixels{-1, 2, {}}).empty());
}

} // namespace
