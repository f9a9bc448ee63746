// SPDX-License-Identifier: MIT

// The run confined, once its files are open, to what is left for it to do:
// where the kernel has Landlock (Linux 5.13 on), nothing opened, made,
// removed or renamed after this outside the output's folder, no TCP bind
// or connect (6.7 on), and no signal or abstract socket reaching another
// process (6.12 on). What was open before stays as it was opened. Then
// every capability but those the rest of the run uses is given up, on any
// kernel.
#pragma once

// Confines the run to the folder (a descriptor, O_PATH will do; -1 for
// none, as for `--check`, which only reads what it has open): it may make,
// rename and remove files there, and write a file there through what it
// opened before, or by its name where `opens_by_name`. True where
// the run is confined, and where the kernel has no Landlock or a policy
// refuses it: the run then goes on as it would have before. False with
// errno set on any other failure: a fault to report before the first byte.
bool confine_run(int folder, bool opens_by_name);
