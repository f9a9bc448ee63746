// SPDX-License-Identifier: MIT

// The output file's life, in the shape of a file output buffer: opened for
// the located output and the image's length, then written (room held for
// the image first, then the run's lines let out, then its bytes), then
// committed under the output's name, or abandoned after a failure. The
// image is built in a temporary file beside the output and put in place
// under the output's name in one step once it is complete, so that the
// output path always holds either the earlier file or the whole new image.
// Where the output cannot be replaced that way (a device, a mount point, a
// folder that refuses the temporary file or the rename, an owner and group
// the caller cannot give the new file, room for one image only) the image
// is written in place: the earlier file then stays as it was until the
// first byte, and is given up whole after a failure from there.
#pragma once

#include "descriptor.h"

#include <climits>
#include <cstdint>

#include <sys/stat.h>

// What the output path leads to, as the kernel resolves it for the caller.
enum class output_kind {
    new_file,     // nothing yet: the image is created in the folder under the name
    regular,      // a regular file in the folder: replaced
    mount_point,  // a regular file mounted on its name: written in place
    not_regular,  // a device, a FIFO, a folder: written in place as it is
    nameless,     // a regular file no name leads back to (/proc/self/fd/N): written in place
};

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

// What the run hands over for the image to be written: the input, read
// again from the end of its first block, and the run's one block buffer,
// holding the first block stamped for the padded length.
struct image_source {
    int input = -1;
    std::uint32_t input_length = 0;  // as the file system records it
    std::uint32_t padded = 0;
    std::uint8_t* block_buffer = nullptr;
    // Stamps every size field of a first block with this length, as the
    // format has it (0 leaves them holding no image's length).
    void (*stamp)(std::uint8_t* block, std::uint32_t length) = nullptr;
    // Writes out the run's lines, once room for the image is held and before
    // its first byte; false where they could not be written, and said so.
    bool (*lines_written)() = nullptr;
};

enum class write_outcome {
    written,     // whole, and durable
    lines_lost,  // before the first byte: the earlier file as it was
    reading,     // the input failed, errno set
    writing,     // the output failed, errno set
};

enum class commit_outcome {
    committed,  // the new image under the output's name, durably
    failed,     // the output holds what it held before; errno set
    // The whole new image is under the name, but the name's sync failed:
    // a power loss may still give the name back to the earlier file.
    placed_not_durable,
};

// What the module keeps of the output; its own.
class output_state;

// The run's one output. Its state is the module's own: one output per
// process, as one run writes one image.
class output_file {
public:
    output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file();

    // A file to write an image of this length for the located output,
    // without changing anything there; false with errno set when there is
    // none, the earlier file untouched. Where another run changes the output
    // meanwhile, it is located again.
    bool open(located_output where, std::uint64_t image_length);

    // The folder whose names the rest of the run may make, rename or
    // remove: the output's, where the output is a file there or is to be
    // one; -1 where it is written only through the descriptor already open
    // (a device, a FIFO, a mount point, a file without a name). Whether the
    // run must also open a file there by its name to write it: only a new
    // file made at its first byte, in a folder that keeps every name.
    int folder_to_confine(bool& opens_by_name) const;

    // The whole image, durable: room held for it first (or its body shared
    // with the input), so that a file system too small for it is found
    // before the first byte; then the run's lines; then the first block, the
    // body and the zeros. After a failure the output is abandoned.
    write_outcome write(const image_source& image);

    // Puts the written image in place under the output's name, durably,
    // and closes it.
    commit_outcome commit();

private:
    output_state* state_;
};
