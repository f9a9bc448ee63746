// SPDX-License-Identifier: MIT

// The output file's life: the image is built in a temporary file beside the
// output and put in place under the output's name in one step once it is
// complete, so that the output path always holds either the earlier file or
// the whole new image. Where the output cannot be replaced that way (a device,
// a directory that refuses the rename) the image is written in place.
#pragma once

#include <climits>
#include <cstdint>

#include <sys/stat.h>

enum class output_way {
    unnamed,   // an O_TMPFILE file in the output's directory: no name until it is complete
    named,     // a temporary file under an unpredictable name, removed on failure and signals
    in_place,  // the output itself, created or truncated
};

struct output_file {
    int fd = -1;  // where the image is written
    output_way way = output_way::in_place;
    // The file the output path names, symbolic links followed; it need not
    // exist. Empty where the links are no paths (/proc/self/fd/N).
    char target[PATH_MAX] = {};
    // The existing regular output, opened without truncating it: proof that
    // the caller may write it, and the file written when it is rebuilt in place.
    int existing = -1;
    struct stat earlier {};  // its owner, group, mode and links: carried over, or freed with it
    int directory = -1;      // the target's directory, for the link and the rename
};

// Opens a file to write the image for the output path; false when there is
// none (the line is "Error opening a file").
bool open_output(const char* path, output_file& output);

// Whether a failed reservation beside the existing output may be retried in
// place: the file system has room for the new image once the earlier one's
// blocks are freed, only not for both. Otherwise the earlier one is kept.
bool can_rebuild_in_place(const output_file& output, std::uint64_t image_length);

// Gives up the temporary file and truncates the existing output to write the
// image there instead. False with errno set.
bool rebuild_in_place(output_file& output);

// Puts the complete image in place under the output's name and closes it.
// False with errno set; the output path then holds what it held before.
bool commit_output(output_file& output);

// After a failure: removes the temporary file, or an incomplete regular
// output written in place, where the directory allows it.
void abandon_output(output_file& output);
