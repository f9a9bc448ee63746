// SPDX-License-Identifier: MIT

// Comparing what a look at the output found with what is there now.
#pragma once

#ifndef PADSTAMP_OUTPUT_MODULE
#error "the output module's own header: outside it, include output/output.h"
#endif

#include <ctime>

#include <sys/stat.h>

bool same_inode(const struct stat& one, const struct stat& other);
bool same_time(const struct timespec& one, const struct timespec& other);
// Whether `folder`/`name` leads to this very file now.
bool names_the_file(int folder, const char* name, const struct stat& file);
// Whether the path, as the kernel resolves it now, leads to this very file.
bool path_leads_to(const char* path, const struct stat& file);
