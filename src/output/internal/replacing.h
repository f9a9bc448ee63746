// SPDX-License-Identifier: MIT

// The replacing way: the image is built in a temporary file in the output's
// folder, unnamed (O_TMPFILE) where the file system can, so that nothing is
// left if the run dies, or otherwise named, and then removed on every signal
// that would end the run; once complete it is put in place under the
// output's name in one step (a rename).
#pragma once

#ifndef PADSTAMP_OUTPUT_MODULE
#error "the output module's own header: outside it, include output/output.h"
#endif

#include "descriptor.h"

#include <climits>
#include <cstdint>

#include <sys/stat.h>

class replacing_output {
public:
    // A temporary file in the folder, to take the place of folder/name. With
    // an earlier file (`earlier_file` open), it gets the earlier owner and
    // group at once. False with errno set; EOPNOTSUPP where the file system
    // has no unnamed files or they cannot be linked; `owner_refused` where
    // the file could be made but the earlier owner and group not given to it.
    bool open(int folder, const char* name, bool unnamed, const descriptor& earlier_file,
              const struct stat& earlier, bool& owner_refused);

    int fd() const { return fd_.get(); }
    // Room for the whole image; false with errno set (ENOSPC, EDQUOT, EIO).
    bool reserve(std::uint64_t image_length);
    // What the reservation took is freed (the file cut to 0); false with
    // errno set.
    bool free_reservation();
    // Once the body is written: the earlier file's permissions given to the
    // image, then its data and metadata, those included, made durable
    // before it is named.
    bool finish(const descriptor& earlier_file, const struct stat& earlier);
    // Named in one step, then the name made durable. False with errno set;
    // `placed()` then tells whether the image is under the name already.
    bool commit(bool replaces);
    bool placed() const { return placed_; }
    // Removes the temporary file where it was not put in place, and closes it.
    void abandon();

private:
    bool open_unnamed(mode_t mode);
    bool open_named(mode_t mode);
    bool commit_unnamed(bool replaces);
    bool commit_named();

    descriptor fd_;
    int folder_ = -1;  // borrowed from the located output
    const char* name_ = nullptr;
    bool named_ = false;
    bool placed_ = false;
    char temporary_name_[32] = {};  // the named file's, in the output's folder
};

// Where the file system has no unnamed temporary files (some FUSE and network ones).
bool unnamed_refused(int error);
// The folder takes no new file from this caller (not writable, immutable):
// the one failure of the temporary file that writing in place answers.
bool folder_refuses(int error);
