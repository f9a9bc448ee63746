// SPDX-License-Identifier: MIT

// What a replaced image keeps of the earlier file.
#pragma once

#ifndef PADSTAMP_OUTPUT_MODULE
#error "the output module's own header: outside it, include output/output.h"
#endif

#include <sys/stat.h>

// Gives the new image, which has the earlier file's owner and group already,
// its mode and access ACL. False with errno set where it would end up with
// wider permissions than the earlier file.
bool keep_permissions(int fd, int earlier_file, const struct stat& earlier);
