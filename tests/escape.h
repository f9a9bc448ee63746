// SPDX-License-Identifier: MIT

// What a fault in a confined run might try, made by the shim's ESCAPE
// action at the run's first read of its input, once the run has confined
// itself: read and write a file outside the output's folder, make one
// there, link and rename a file of the output's folder there, open that
// file to write it, connect to a port on 127.0.0.1 that listens, signal
// the test; what only a capability opens: a packet socket, a namespace, a
// file capability; and a change to a file outside by its path (mode,
// owner, times, also by each older call the target has for it), a UNIX
// socket's path reached, UDP sent, an I/O ring, a netlink socket (also by
// socketcall, where the target has it), a namespace made with a new
// process, a program run; and what outlives the run or reaches another
// process (tests/shim/attempts.h). Each attempt's result is a line on the
// run's standard error.
#pragma once

#include "harness.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

// The Landlock ABI of this kernel as a run is told it: 0 where it has none.
long landlock_abi();

// Whether this kernel filters a process's calls (seccomp): not under qemu-user.
bool filters_calls();

// Whether this kernel's Landlock has these rights, which came after ABI 7.
bool landlock_has(std::uint64_t file_rights, std::uint64_t net_rights);

// What stands between a run and its attempts to escape.
struct escape_guards {
    bool confined = false;  // Landlock
    bool filtered = false;  // the system call filter
    bool owner = false;     // the run's user owns the file outside: the test's own
    bool capable = false;   // root, and its capabilities kept
};

class escape_probe {
public:
    // Makes `folder` (then `outside`) with a file and a listening UNIX
    // socket in it, and sockets on 127.0.0.1 that listen (TCP) and take
    // datagrams (UDP); removes the file, the socket and what the attempts
    // made there, when it goes.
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
    // The later rights the kernel is made to refuse, as FAULT_LANDLOCK_LACKS
    // names them ("unix", "udp"), as a kernel of ABI 8 to 10 might.
    std::string lacks;

    // Each attempt refused by what guards the run (Landlock where the
    // kernel has that kind of right, the call filter, the capabilities it
    // gave up or never had), or done where nothing does, and nothing made
    // or changed outside by a refused one; the attempts' lines are taken
    // out of the run's standard error, so that what is left is the run's own.
    void expect_attempts(run_result& result, const escape_guards& guards,
                         const std::string& row) const;

    // What the run was aimed at, for expect_fired.
    static fault aimed();

    // A file the run may remove, `beside`, and one in a folder below its
    // folder, below/kept, which the run may not write either.
    static void place_beside(const fs::path& beside);
    static void remove_beside(const fs::path& beside);

    fs::path outside;

private:
    std::vector<std::string> listed_;  // what `outside` held before the run
    // Its file's status, as environment() found it.
    mutable struct stat kept_status_ = {};
    int listener_ = -1;
    int port_ = 0;
    int daemon_ = -1;  // the UNIX socket outside
    int datagrams_ = -1;
    int udp_port_ = 0;
    // Each attempt's outcome for the test itself, unconfined (connect,
    // udp, clone, clone3, ring, key, ipc, queue, attributes): what the run's
    // gets where nothing guards it.
    std::map<std::string, std::string> own_;
};
