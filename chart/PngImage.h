#pragma once
// A picture as a PNG file: 8-bit RGB, each row stored as its difference to
// the row above and compressed with deflate's fixed codes, so that the
// large plain areas of a drawing take a few bytes. Needs no library.
#include <string>

#include "platform/vcl/Graphics.h"

// The file's bytes; empty for a picture of no pixels or whose colours do
// not fill it.
std::string PngImage(const vcl::TPixels& pixels);
