// SPDX-License-Identifier: MIT

// What the output's folder allows: whether it keeps every name made in it,
// and whether a rename over the existing output would be refused there.
#pragma once

#ifndef PADSTAMP_OUTPUT_MODULE
#error "the output module's own header: outside it, include output/output.h"
#endif

#include <sys/stat.h>

// Whether the folder is append-only or immutable, and so keeps every name made in it.
bool folder_keeps_names(int folder);

// A rename over the existing output is refused in an append-only or
// immutable folder, and in a sticky one where neither the folder nor the
// output belongs to the caller.
bool replacing_refused(int folder, const struct stat& earlier);
