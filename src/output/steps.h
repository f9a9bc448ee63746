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
// Whether output.directory and output.name, or the path as the kernel
// resolves it now, lead to this very file.
bool names_the_file(const output_file& output, const struct stat& file);
bool path_leads_to(const char* path, const struct stat& file);

// temporary.cpp
bool open_unnamed(output_file& output, mode_t mode);
bool open_named(output_file& output, mode_t mode);
// The named temporary file's name in the output's folder.
const char* named_temporary();
// Removes the temporary file, named or unnamed, and closes it.
void close_temporary(output_file& output);
// A regular output written in place is given up, as after a failure, by a
// signal that ends the run before it is closed; once it is closed, no
// longer. Both with signals held, from its first byte or from when it is made.
void remove_on_signals(const output_file& output);
// Before its first byte, a signal that ends the run gives back the room
// reserved on it instead (give_back_room); once it is written or closed, no longer.
void give_back_on_signals(const output_file& output);
void removal_done();
// A name beside the output that no one can guess; false if none can be had.
bool random_name(char (&name)[32]);
// Held around the steps that must not be parted by a signal.
sigset_t hold_signals();
void release_signals(const sigset_t& previous);

// permissions.cpp: gives the new image, which has the earlier file's owner
// and group already, its mode and access ACL. False with errno set where it
// would end up with wider permissions than the earlier file.
bool keep_permissions(int fd, int existing, const struct stat& earlier);

// way.cpp: whether the folder is append-only or immutable, and so keeps
// every name made in it.
bool folder_locked(int directory);

// in_place.cpp: opens the output to write it in place, the existing file
// or a new one, in its folder or, where it has none, by its path; a regular
// one locked and known to be still under its name (ESTALE where it is not).
bool open_in_place(output_file& output, bool exists);
// A new output in a folder that keeps every name it is given (append-only,
// on a file system without unnamed files) is made only at the first byte,
// so that a run that gives up before it leaves no name there.
void make_at_first_byte(output_file& output);
bool open_by_path(const char* path, output_file& output, bool regular);
// Cuts it to 0 bytes, also from a signal handler.
void empty_image(int fd);
// Frees what a reservation took past the earlier file's end and puts its
// modification time back, its bytes unchanged; also from a signal handler.
void give_back_room(int fd, const struct stat& earlier);
// Closes it; an incomplete regular one, or one whose close reports a failed
// write, is given up. False with errno set if the close failed.
bool close_in_place(output_file& output, bool complete);

// placing.cpp
// Whether the unnamed file can be linked into the folder once it is
// complete, through /proc or by its descriptor; where neither way is open
// to the caller, the named way is taken instead.
bool unnamed_linkable(int fd, int directory);
void close_if_open(int& fd);
// Once the image is in place the run has succeeded: signals held by
// hold_signals stay held until it exits. Otherwise they are released.
void keep_signals_held_once_placed(bool placed, const sigset_t& previous);
