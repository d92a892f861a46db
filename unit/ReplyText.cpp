/*
 * Picks a visible code point for each reply byte by its range and collects these as UTF-8 text.
 */
#include "unit/ReplyText.h"

namespace {
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else {
        // Three bytes reach U+FFFF, and U+2421 is the highest passed: CR, U+240D, becomes E2 90
        // 8D.
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}
} // namespace

std::string ReplyText(const char* reply) {
    std::string text;
    // Unsigned, because bytes from 0x80 up could otherwise be negative and pass for control bytes
    // below.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(reply); *p; ++p) {
        unsigned char b = *p;
        if (b >= 0x20 && b < 0x7F)
            AppendUtf8(text, b);
        else if (b < 0x20)
            AppendUtf8(text, char32_t(0x2400 + b));
        else if (b == 0x7F)
            AppendUtf8(text, U'\u2421');
        else if (b <= 0xA0 || b == 0xAD)
            AppendUtf8(text, char32_t(0x100 + (b - 0x80)));
        else
            AppendUtf8(text, b);
    }
    return text;
}
