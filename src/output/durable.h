// SPDX-License-Identifier: MIT

// Making what was written survive a power loss.
#pragma once

// The file's data and the metadata that lead to it, on the disk; true where
// the file cannot be synced at all (a pipe, a terminal). False with errno set.
bool make_durable(int fd);

// The folder's entries, on the disk: a name just given in it survives a
// power loss. Where the folder cannot be opened to be synced (a mode 0300
// folder), the named file's own sync stands in: on ext4, XFS and btrfs it
// makes the rename or link that last changed it durable too.
bool make_name_durable(int folder, int named_file);
