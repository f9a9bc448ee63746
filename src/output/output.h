// SPDX-License-Identifier: MIT

// The output file's life, in the shape of a file output buffer: opened for
// the located output and the image's length, prepared before the first byte
// (room held for the image), begun at the first byte, then committed, or
// abandoned after a failure. The image is built in a temporary file beside
// the output and put in place under the output's name in one step once it is
// complete, so that the output path always holds either the earlier file or
// the whole new image. Where the output cannot be replaced that way (a device,
// a mount point, a folder that refuses the temporary file or the rename, an
// owner and group the caller cannot give the new file, room for one image
// only) the image is written in place: the earlier file then stays as it was
// until the first byte, and is given up whole after a failure from there.
//
// The module's files, each calling only those after it: output.cpp (the
// object), way.cpp (which way a run takes, from the facts found),
// replacing.cpp (the temporary file and putting it in place), in_place.cpp
// (the output written in place), permissions.cpp (what a replaced file
// keeps), folder.cpp (what the folder allows), room.cpp (room held for the
// image), durable.cpp (what survives a power loss), cleanup.cpp (what a
// signal undoes) and location.cpp (where the output is).
#pragma once

#include "body/body.h"
#include "descriptor.h"
#include "output/in_place.h"
#include "output/replacing.h"
#include "output/way.h"
#include "pages/pages.h"

#include <climits>
#include <cstdint>
#include <optional>

#include <sys/stat.h>

// Where the output path leads, looked at once, before the run's first line.
struct located_output {
    const char* path = nullptr;  // as the caller gave it
    int error = 0;               // why it could not be located; 0 where it was
    output_kind kind = output_kind::new_file;
    // The folder of the file the path names, its links resolved by the kernel,
    // and the file's name there; it need not exist yet. Not open where the
    // path leads to no name in a folder (a device, /proc/self/fd/N of a
    // deleted file, a mount point): such an output is never removed.
    descriptor folder;
    char name[NAME_MAX + 1] = {};
    struct stat file {};  // the file the path leads to; zeros for a new name
};

// False in `error` where the kernel refuses the path or a resource runs out.
located_output locate_output(const char* path);

// `padstamp vmlinux /dev/stdout > img`: the lines must not land in the image.
bool is_standard_output(const located_output& where);

// Writing the output would truncate the input before it is read.
bool is_the_input(const located_output& where, int input, const struct stat& input_status);

class output_file {
public:
    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file() { abandon(); }

    // Where the image's bytes are written.
    int fd() const;

    // The folder whose names the rest of the run may make, write, rename or
    // remove: the output's, where the output is a file there or is to be
    // one; -1 where it is written only through the descriptor already open
    // (a device, a FIFO, a mount point, a file without a name).
    int folder_written() const;

    // Before the first byte: the body shared with the input where the file
    // system can, or room held for the whole image, so that a file system
    // too small for it is found before the first byte. Where there is room
    // for one image but not two, the earlier image is rebuilt in place, where
    // room for it can be held there. False with errno set; the earlier file
    // as it was.
    bool prepare(int input, image_body& body);

    // At the first byte: written in place, the earlier file gives way to the
    // image only now (a new one whose folder would keep its name is made only
    // now), and the body's blocks are shared with the input where they can
    // be. Then the first block, stamped for this padded length, is written.
    // False with errno set.
    bool begin(int input, image_body& body, std::uint8_t* first_block);

    // The earlier image's cached pages, which the copy of the body can hand back.
    earlier_pages pages_to_hand_back(std::uint64_t body_end) const;

    // Once the body is written: the image, with the replaced file's
    // permissions, made durable before it is named, so that a power loss
    // after its name leads to it finds it whole.
    // Written in place, its stamped first block is written only now, from
    // the input's first block read again into the block buffer. Which side
    // failed, errno set.
    body_fault finish(int input, std::uint8_t* block_buffer);

    // Puts the complete image in place under the output's name, durably,
    // and closes it. False with errno set; the output path then holds what
    // it held before, unless `placed()`: only the name's sync failed, and
    // the whole new image is under the name, which a power loss may undo.
    bool commit();
    bool placed() const { return placed_; }

    // After a failure: removes the temporary file, or gives up an output
    // written in place, where the folder allows it. Nothing once committed.
    void abandon() noexcept;

private:
    friend bool open_output(located_output& where, std::uint64_t image_length, output_file& output);
    bool open_located(located_output& where);
    bool open_way(located_output& where);

    std::uint64_t image_length_ = 0;
    located_output* where_ = nullptr;
    way_facts facts_{};
    descriptor earlier_;  // the existing regular output, opened without changing it
    // The way taken: at most one of the two.
    std::optional<replacing_output> replacing_;
    std::optional<in_place_output> in_place_;
    bool placed_ = false;
};

// Opens a file to write an image of this length for the located output,
// without changing anything there; false with errno set when there is none,
// the earlier file untouched. Where another run changes the output
// meanwhile, it is located again.
bool open_output(located_output& where, std::uint64_t image_length, output_file& output);
