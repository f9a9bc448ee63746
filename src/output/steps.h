// SPDX-License-Identifier: MIT

// The steps the output module's files share; the run sees only output.h.
#pragma once

#include "output/output.h"

#include <csignal>

#include <sys/stat.h>
#include <sys/types.h>

// What the output path leads to, as the kernel resolves it for the caller.
enum class output_kind {
    new_file,     // nothing yet: the image is created in `directory` under `name`
    regular,      // a regular file at `directory`/`name`: replaced
    mount_point,  // a regular file mounted on its name: written in place
    not_regular,  // a device, a FIFO, a folder: written in place as it is
    nameless,     // a regular file no name leads back to (/proc/self/fd/N): written in place
};

// location.cpp: fills in output.directory and output.name, and
// output.earlier for an existing file. False with errno set where the kernel
// refuses the path or a resource runs out.
bool locate_output(const char* path, output_file& output, output_kind& kind);
bool same_file(const struct stat& one, const struct stat& other);

// temporary.cpp
bool open_unnamed(output_file& output, mode_t mode);
bool open_named(output_file& output, mode_t mode);
// The named temporary file's name in the output's folder.
const char* named_temporary();
// Removes the temporary file, named or unnamed, and closes it.
void close_temporary(output_file& output);
// A regular output written in place is removed, as after a failure, by a
// signal that ends the run before it is closed; once it is closed, no
// longer. Both with signals held, from the moment it is truncated or made.
void remove_on_signals(const output_file& output);
void removal_done();
// A name beside the output that no one can guess; false if none can be had.
bool random_name(char (&name)[32]);
// Held around the steps that must not be parted by a signal.
sigset_t hold_signals();
void release_signals(const sigset_t& previous);

// permissions.cpp: gives the new image the earlier file's owner, group,
// mode and access ACL. False with errno set where it would end up with wider
// permissions than the earlier file.
bool keep_permissions(int fd, int existing, const struct stat& earlier);

// placing.cpp
bool truncate_existing_in_place(output_file& output);
// Whether the unnamed file can be linked into the folder once it is
// complete, through /proc or by its descriptor; where neither way is open
// to the caller, the named way is taken instead.
bool unnamed_linkable(int fd, int directory);
void close_if_open(int& fd);
