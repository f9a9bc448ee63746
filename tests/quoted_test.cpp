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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown(c.name), c.shown) << c.what;
    }
}

}  // namespace
