// SPDX-License-Identifier: MIT

// Which way the image is written, from the facts found about the output:
// beside it in a temporary file that then replaces it, or in place where it
// cannot be replaced. A pure function, asked again whenever a try changes
// the facts; any other failure ends the run with the earlier file untouched.
#pragma once

#ifndef PADSTAMP_OUTPUT_MODULE
#error "the output module's own header: outside it, include output/output.h"
#endif

#include "output/output.h"

enum class output_way {
    unnamed,   // an O_TMPFILE file in the output's folder: no name until it is complete
    named,     // a temporary file under an unpredictable name, removed on failure and signals
    in_place,  // the output itself, written over, or a new file made under its name
    // A new file in a folder that keeps every name it is given (append-only),
    // where there are no unnamed files: made under its name only at the first
    // byte, so that a run that gives up before it leaves no name there.
    made_at_first_byte,
};

struct way_facts {
    output_kind kind = output_kind::new_file;
    // A rename over the existing output would be refused: an append-only or
    // immutable folder, or a sticky one where neither the folder nor the
    // output belongs to the caller.
    bool replacing_refused = false;
    // The folder is append-only or immutable, and so keeps every name made in
    // it; looked at for a new file once unnamed files are refused.
    bool folder_keeps_names = false;
    // What tries refused: no unnamed files here (or none that can be linked),
    // no new file in the folder for this caller, the earlier owner and group
    // for the temporary file, and room for the image beside the earlier one.
    bool unnamed_refused = false;
    bool temporary_refused = false;
    bool owner_refused = false;
    bool room_for_one = false;
};

output_way choose_way(const way_facts& facts);
