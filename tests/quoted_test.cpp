// SPDX-License-Identifier: MIT

// File names as the lines on standard error show them: no name can forge a
// line or drive the terminal, and each reads back in a shell as itself.
#include "names/quoted.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string shown(const char* name)
{
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* stream = open_memstream(&text, &length);
    print_quoted(stream, name);
    std::fclose(stream);
    std::string out(text, length);
    std::free(text);
    return out;
}

TEST(Quoted, NamesAreQuotedForAShellAndEscapedWhereTheyCouldDriveATerminal)
{
    const struct {
        const char* what;
        const char* name;
        const char* shown;
    } cases[] = {
        {"a plain name", "vmlinux.img", "'vmlinux.img'"},
        {"no name", "", "''"},
        {"spaces and shell characters", "a b;$(x)*", "'a b;$(x)*'"},
        {"a quote", "it's", "'it'\\''s'"},
        {"a newline", "a\nb", "'a'$'\\n''b'"},
        {"a terminal's escape sequences", "\x1b]0;PWNED\a\x1b[2J\nfake line: Image is consistent",
         "$'\\033'']0;PWNED'$'\\a\\033''[2J'$'\\n''fake line: Image is consistent'"},
        {"valid UTF-8, whatever the locale", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
         "'caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac'"},
        {"a byte that is no UTF-8", "a\xff", "'a'$'\\377'"},
        {"a C1 control character (CSI)",
         "\xc2\x9b"
         "2J",
         "$'\\302\\233''2J'"},
        {"an overlong slash", "\xc0\xaf", "$'\\300\\257'"},
        {"a character cut short", "\xe6\x97", "$'\\346\\227'"},
        {"DEL and a tab", "\x7f\t", "$'\\177\\t'"},
        // A right-to-left override would turn the rest of the line around.
        {"a right-to-left override (U+202E)", "a\xe2\x80\xaegmi.txt",
         "'a'$'\\342\\200\\256''gmi.txt'"},
        {"the Arabic letter mark (U+061C)", "\xd8\x9c", "$'\\330\\234'"},
        {"marks and embeddings (U+200E, U+200F, U+202A)", "\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa",
         "$'\\342\\200\\216\\342\\200\\217\\342\\200\\252'"},
        {"an isolate and its end (U+2066, U+2069)", "\xe2\x81\xa6x\xe2\x81\xa9",
         "$'\\342\\201\\246''x'$'\\342\\201\\251'"},
        {"the line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9",
         "$'\\342\\200\\250\\342\\200\\251'"},
        // Their neighbours stay as they are.
        {"a zero-width joiner and a narrow space", "\xe2\x80\x8d\xe2\x80\xaf",
         "'\xe2\x80\x8d\xe2\x80\xaf'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown(c.name), c.shown) << c.what;
    }
}

}  // namespace
