// SPDX-License-Identifier: MIT

// A file name as the run's lines on standard error show it: quoted for a
// shell, as coreutils' shell-escape style quotes it, so that no name can
// forge a line or drive the terminal. Printable text, valid UTF-8 included
// whatever the locale, stands inside single quotes; a quote, control bytes
// (C1 ones too), the bidirectional controls and the line and paragraph
// separators, a newline and bytes that are no UTF-8 are written as the
// shell's $'...' escapes between them.
#pragma once

#include <cstdio>

void print_quoted(std::FILE* stream, const char* name);
