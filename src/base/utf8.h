#pragma once

#include <string>
#include <string_view>

namespace vigla {

// The text with every byte sequence that is not valid UTF-8 replaced by
// U+FFFD. Printers do not always send UTF-8.
std::string ToValidUtf8(std::string_view text);

// Appends the code point (at most U+10FFFF, no surrogate) as UTF-8.
void AppendUtf8(std::string& out, char32_t code_point);

// Whether the text is valid UTF-8 already, so it can be used without the
// copy that ToValidUtf8 makes.
bool IsValidUtf8(std::string_view text);

// The text without the white space (Unicode's White_Space code points: the
// ASCII ones, the no-break spaces, the typographic spaces, line and
// paragraph separators) at its two ends. What people paste from other
// programs often ends in a no-break space.
std::string_view TrimUnicodeSpace(std::string_view text);

// Lower-cases by Unicode rules (simple case mapping, including Turkish İ, Ş,
// Ö, Ü, Ç, Ğ), for ordering names as a person would.
std::string Utf8ToLower(std::string_view text);

}  // namespace vigla
