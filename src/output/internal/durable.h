// SPDX-License-Identifier: MIT

// Making what was written survive a power loss.
#pragma once

#ifndef PADSTAMP_OUTPUT_MODULE
#error "the output module's own header: outside it, include output/output.h"
#endif

// The file's data and the metadata that lead to it, on the disk. True also
// where the descriptor has no sync of its own (a pipe, a FIFO, a terminal, a
// socket, a character device such as an MTD flash device), which the kernel
// answers with EINVAL. Any other failure is one, whatever the error (EIO,
// EROFS from a file system that has gone read-only after an error): false
// with errno set.
bool make_durable(int fd);

// The file's data and what reading it back needs (its length, the map of
// its blocks), on the disk, with fdatasync: not its times, owner or mode.
// Enough for a file written in place, whose name and permissions stay as
// they were. The same errors as make_durable's.
bool make_data_durable(int fd);

// The folder's entries, on the disk: a name just given in it survives a
// power loss. Where the folder cannot be opened to be synced (a mode 0300
// folder) or its file system has no sync for folders (EINVAL), the named
// file's own sync stands in: on ext4, XFS and btrfs it makes the rename or
// link that last changed it durable too. False with errno set.
bool make_name_durable(int folder, int named_file);
