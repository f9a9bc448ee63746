// SPDX-License-Identifier: MIT

// What a signal that ends the run must undo, in one record that the signal
// handlers read: the named temporary file to remove, an output written in
// place to give up from its first byte on, or the room reserved on it to
// give back before that. At most one is armed at a time; it is armed and
// disarmed with signals blocked, and the handlers do only what is
// async-signal-safe.
#pragma once

#ifndef PADSTAMP_OUTPUT_MODULE
#error "the output module's own header: outside it, include output/output.h"
#endif

#include <csignal>
#include <cstdint>

#include <sys/stat.h>

// Every signal blocked for as long as it lives (32 and 33 too, which the C
// library keeps for its threads and will not block), and unblocked when it goes,
// unless kept: once the image is in place the run has succeeded, and a
// signal from then on would end it with a status that says it failed.
class signals_blocked {
public:
    signals_blocked();
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;
    ~signals_blocked();
    // Signals stay blocked until the run exits; those that came are dropped with it.
    void keep() { kept_ = true; }

private:
    // The kernel's own mask, as it gives it: the C library's sigprocmask
    // leaves out the two signals it keeps for itself.
    alignas(8) unsigned char previous_[16] = {};
    bool kept_ = false;
};

// The C library's own signals, 32 up to SIGRTMIN, which it lets no program
// catch or block: blocked by the system call itself for the rest of the
// run, so that none can end it part-way with nothing undone. One that
// comes is dropped when the run exits, as if it had come just after.
void block_library_signals();

// With signals blocked. The name is copied: the handler cannot rely on the
// caller's memory.
void arm_removal(int folder, const char* name, int fd);
void arm_give_up(int folder, const char* name, int fd);
void arm_give_back(int fd, const struct stat& earlier);
void disarm();
// With signals blocked: the armed file is now known by this descriptor.
void armed_descriptor_is(int fd);

// After a failure: what is armed, undone now, as a signal would undo it,
// and disarmed; the one undo of both. True where that closed the armed
// descriptor (a removal, a give-up), which its owner must then let go of.
bool undo_armed();

// Cuts the file to this length, going on after a signal's interruption;
// false with errno set. Also from a signal handler.
bool cut_file(int fd, std::uint64_t length);
// Cuts it to 0 bytes, also from a signal handler.
void empty_file(int fd);

// A reservation counts as a change to the file: what it took past the
// earlier end is freed and the modification time put back, the bytes as
// they were. Also from a signal handler.
void give_back_room(int fd, const struct stat& earlier);

// The file's status as the file system has it now: one that keeps it cached
// (FUSE, NFS) is asked again. Also from a signal handler.
bool fresh_status(int fd, struct stat& status);
