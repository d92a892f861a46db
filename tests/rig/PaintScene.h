#pragma once
// What the paint box tests draw, on each toolkit, and the pixels that show
// it: a red field, its left half cut by a clip where a blue fill runs over
// the whole width, and a green line across it. Coordinates in 96-dpi
// pixels of a 100 x 60 box.
#include <gtest/gtest.h>

#include "platform/vcl/Graphics.h"

namespace rig {

inline constexpr vcl::TColor kSceneRed = 0xFF0000, kSceneBlue = 0x0000FF, kSceneGreen = 0x00C000;

inline void DrawScene(vcl::TCanvas& c) {
    c.Brush.Color = kSceneRed;
    c.FillRect({0, 0, 100, 60});
    c.SetClip({0, 0, 50, 60});
    c.Brush.Color = kSceneBlue;
    c.FillRect({0, 0, 100, 30}); // cut off at x 50
    c.ResetClip();
    c.Pen = {kSceneGreen, 1};
    c.Line(0, 45, 100, 45);
    c.Font.Height = 12;
    EXPECT_GT(c.TextWidth("10.0 V"), c.TextWidth("1"));
    EXPECT_GE(c.TextHeight("10.0 V"), 12);
}

struct ScenePixel {
    int X, Y;
    vcl::TColor Color;
};
inline constexpr ScenePixel kScenePixels[] = {
    {10, 10, kSceneBlue},  {49, 29, kSceneBlue},  {50, 10, kSceneRed}, {90, 10, kSceneRed},
    {10, 45, kSceneGreen}, {90, 45, kSceneGreen}, {10, 44, kSceneRed}, {10, 46, kSceneRed},
};

} // namespace rig
