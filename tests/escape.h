// SPDX-License-Identifier: MIT

// What a fault in a confined run might try, made by the shim's ESCAPE
// action at the run's first read of its input, once the run has confined
// itself: read and write a file outside the output's folder, make one
// there, link and rename a file of the output's folder there, open that
// file to write it, connect to a
// port on 127.0.0.1 that listens, signal the test, and what only a
// capability opens: a packet socket, a namespace, a file capability. Each
// attempt's result is a line on the run's standard error.
#pragma once

#include "harness.h"

#include <string>
#include <vector>

// The Landlock ABI of this kernel as a run is told it: 0 where it has none.
long landlock_abi();

class escape_probe {
public:
    // Makes `folder` (then `outside`) with a file in it, and a socket
    // listening on 127.0.0.1; removes the file, and what the attempts made
    // there, when it goes.
    explicit escape_probe(const fs::path& folder);
    escape_probe(const escape_probe&) = delete;
    escape_probe& operator=(const escape_probe&) = delete;
    ~escape_probe();

    // The shim's environment for a run of `input` that tries to escape,
    // linking and renaming `beside` out; on the 4.18 simulation, where the
    // run cannot confine itself and every attempt must succeed.
    std::vector<std::string> environment(const fs::path& input, const fs::path& beside,
                                         bool old_kernel = false) const;

    // The Landlock ABI the run is told the kernel has: this kernel's, or an
    // older one, whose rights the run then handles alone.
    long abi = landlock_abi();

    // Each attempt refused where the run is `confined` (and the kernel has
    // that kind of right), or done where it is not, and nothing made or
    // changed outside by a refused one; the attempts' lines are taken out of
    // the run's standard error, so that what is left is the run's own. What
    // only a capability opens is refused on every kernel, unless the run
    // keeps its capabilities (`capable`: root, whose giving them up a filter
    // refused).
    void expect_attempts(run_result& result, bool confined, const std::string& row,
                         bool capable = false) const;

    // What the run was aimed at, for expect_fired.
    static fault aimed();

    fs::path outside;

private:
    std::vector<std::string> listed_;  // what `outside` held before the run
    int listener_ = -1;
    int port_ = 0;
    std::string connect_outcome_ = "done";  // of the test's own connect
};
