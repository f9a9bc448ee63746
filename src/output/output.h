// SPDX-License-Identifier: MIT

// The output file's life: the image is built in a temporary file beside the
// output and put in place under the output's name in one step once it is
// complete, so that the output path always holds either the earlier file or
// the whole new image. Where the output cannot be replaced that way (a device,
// a mount point, a folder that refuses the temporary file or the rename, an
// owner and group the caller cannot give the new file) the image is written
// in place: the earlier file then stays as it was until the first byte, and
// is given up whole after a failure from there.
//
// The module's files: location.cpp (where the output is), temporary.cpp (the
// temporary file and its signals), permissions.cpp (what a replaced file
// keeps), placing.cpp (putting the image in place or abandoning it),
// in_place.cpp (the output written in place), way.cpp (which of these a run takes).
#pragma once

#include <climits>
#include <cstdint>

#include <sys/stat.h>

enum class output_way {
    unnamed,   // an O_TMPFILE file in the output's folder: no name until it is complete
    named,     // a temporary file under an unpredictable name, removed on failure and signals
    in_place,  // the output itself, written over
};

struct output_file {
    int fd = -1;  // where the image is written
    output_way way = output_way::in_place;
    // The folder of the file the output path names, its links resolved by the
    // kernel, and the file's name there; it need not exist yet. -1 where the
    // path leads to no name in a folder (a device, /proc/self/fd/N of a
    // deleted file, a mount point): such an output is never removed.
    int directory = -1;
    char name[NAME_MAX + 1] = {};
    // The existing regular output, opened without changing it: proof that
    // the caller may write it, and the file written when it is rebuilt in place.
    int existing = -1;
    struct stat earlier {};  // its owner, group, mode and links: carried over, or freed with it
    std::uint64_t image_length = 0;  // what a regular file written in place must be able to hold
    // Written in place: a regular file, locked; room reserved on it; its
    // earlier bytes given up (from the first byte on, or from the start for
    // a file it made); and written in place only because there was room for
    // one image, not two, so that the room must be known to be there.
    bool locked = false;
    bool reserved = false;
    bool written = false;
    bool room_for_one = false;
    bool made_at_first_byte = false;  // a new file, not made yet: its folder would keep its name
};

// Opens a file to write an image of this length for the output path,
// without changing anything there; false when there is none (the line is
// "Error opening a file"), the earlier file untouched.
bool open_output(const char* path, std::uint64_t image_length, output_file& output);

// After a reservation beside the existing output failed with `error`: where
// the file system is short of room (not a quota) and the earlier image has
// no other name that must keep its bytes, gives up the temporary file to
// write the image in place instead, over the earlier image's own blocks.
// False with errno set to `error` otherwise, and the earlier image stays.
bool rebuild_in_place(output_file& output, int error);

// The input from where the image's body begins: blocks the file shares with
// it there stay shared when the body is shared with the input again.
struct body_source {
    int fd = -1;
    std::uint64_t from = 0;
};

// Written in place, before the first byte: the file-size limit, and room for
// the whole image held on the file without changing its length or bytes.
// False with errno set; the earlier file as it was.
bool prepare_in_place(output_file& output, const body_source& input);

// Written in place, at the first byte: from here a failure or a signal that
// ends the run gives up the earlier file (emptied, and removed where the
// folder allows). A new file is made only now where its folder would keep
// its name: false with errno set where it cannot be.
bool begin_in_place(output_file& output);

// Puts the complete image in place under the output's name and closes it.
// False with errno set; the output path then holds what it held before.
bool commit_output(output_file& output);

// After a failure: removes the temporary file, or an incomplete regular
// output written in place, where the folder allows it.
void abandon_output(output_file& output);
