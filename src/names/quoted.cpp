// SPDX-License-Identifier: MIT

#include "names/quoted.h"

#include <cstddef>
#include <cstdint>

namespace {

// The bidirectional controls, which make a terminal that follows them
// reorder the rest of the line (an override in a name could turn its end
// around), and the line and paragraph separators: shown as escapes, so
// that what follows the name reads as written.
bool reorders_or_separates(std::uint32_t point)
{
    return point == 0x061C || point == 0x200E || point == 0x200F ||
           (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) ||
           point == 0x2028 || point == 0x2029;
}

// The length of the printable UTF-8 character at `text`, 0 where the byte
// there starts none: a control character (C0, DEL, C1, a bidirectional
// control or a separator), a stray or overlong byte, a surrogate or a code
// point past U+10FFFF.
std::size_t printable_length(const unsigned char* text)
{
    const unsigned char lead = text[0];
    if (lead >= 0x20 && lead < 0x7F) {
        return 1;
    }
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0FU;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07U;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0U) != 0x80U) {
            return 0;
        }
        point = (point << 6U) | (text[i] & 0x3FU);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF) ||
        point < 0xA0 || reorders_or_separates(point)) {
        return 0;
    }
    return length;
}

void escape(std::FILE* stream, unsigned char byte)
{
    static const char letters[] = "abtnvfr";  // \a (7) to \r (13)
    if (byte >= 7 && byte <= 13) {
        std::fprintf(stream, "\\%c", letters[byte - 7]);
    } else if (byte == '\'') {
        std::fputs("\\'", stream);  // bare, or inside $'...'
    } else {
        std::fprintf(stream, "\\%03o", static_cast<unsigned>(byte));
    }
}

// Printable text in '...', other bytes in $'...', and a quote bare, as \'.
enum class stretch { bare, quoted, escaped };

// Ends the stretch the text is in and begins the one it needs next.
void move_to(std::FILE* stream, stretch& now, stretch wanted)
{
    if (now == wanted) {
        return;
    }
    std::fputs(now == stretch::bare ? "" : "'", stream);
    std::fputs(wanted == stretch::quoted ? "'" : wanted == stretch::escaped ? "$'" : "", stream);
    now = wanted;
}

}  // namespace

void print_quoted(std::FILE* stream, const char* name)
{
    const auto* text = reinterpret_cast<const unsigned char*>(name);
    stretch now = stretch::bare;
    bool printed = false;
    for (std::size_t at = 0; text[at] != '\0'; printed = true) {
        const std::size_t length = text[at] == '\'' ? 0 : printable_length(text + at);
        const stretch wanted = text[at] == '\'' ? stretch::bare
                               : length != 0    ? stretch::quoted
                                                : stretch::escaped;
        move_to(stream, now, wanted);
        if (length != 0) {
            std::fwrite(name + at, 1, length, stream);
            at += length;
        } else {
            escape(stream, text[at]);
            ++at;
        }
    }
    std::fputs(now != stretch::bare ? "'" : printed ? "" : "''", stream);
}
