#pragma once
// How a reply of the unit is shown: the bytes up to the first NUL, each as
// one visible character of its own, so that whatever a faulty unit sends can
// be seen as it came and nothing it sends can break the field it lands in.
//   printable ASCII           as it is
//   control bytes, DEL        their control pictures: CR as U+240D, ESC as U+241B, DEL as U+2421
//   A1..FF (but AD)           the Latin-1 character of that value (0xE9 as "é")
//   80..A0 and AD             U+0100 + (byte - 0x80), since Latin-1 leaves them invisible
#include <string>

std::string ReplyText(const char* reply);
