// SPDX-License-Identifier: MIT

// The temporary file the image is built in, beside the output: unnamed
// (O_TMPFILE) where the file system can, so that nothing is left if the run
// dies; otherwise named, and then removed on every signal that would end the run.
#include "output/steps.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// The named temporary file, for the signal handler to remove.
int temporary_folder = -1;
int temporary_fd = -1;
char temporary_name[32];
volatile std::sig_atomic_t temporary_exists = 0;

// Every signal whose default action ends the process. SIGXFSZ is among them
// but is ignored by the run, which reports a file-size limit as a write error.
const int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                              SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                              SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                              SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

// Only a caught signal can clean up; one that was ignored stays ignored.
void catch_signal(int signal_number, const struct sigaction& action)
{
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        sigaction(signal_number, &action, nullptr);
    }
}

template <typename Each> void for_each_ending_signal(Each each)
{
    for (const int signal_number : ending_signals) {
        each(signal_number);
    }
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        each(signal_number);
    }
}

void remove_named_temporary(int signal_number)
{
    if (temporary_exists != 0) {
        // Closed first: a FUSE file system keeps a file that is still open
        // as .fuse_hidden... until it is closed.
        close(temporary_fd);
        unlinkat(temporary_folder, temporary_name, 0);
    }
    // Every signal is held while this runs. The run ends by this signal: the
    // others that came meanwhile are dropped, and this one's default action
    // is set back here, not on entry (SA_RESETHAND), where a second signal
    // arriving in between would end the run before the file is removed.
    // Raised again, it ends the run once the handler returns.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    for_each_ending_signal([&action, signal_number](int other) {
        if (other != signal_number) {
            sigaction(other, &action, nullptr);
        }
    });
    action.sa_handler = SIG_DFL;
    sigaction(signal_number, &action, nullptr);
    raise(signal_number);
}

void remove_named_temporary_on_signals()
{
    struct sigaction action {};
    action.sa_handler = remove_named_temporary;
    sigfillset(&action.sa_mask);
    for_each_ending_signal([&action](int signal_number) { catch_signal(signal_number, action); });
}

}  // namespace

sigset_t hold_signals()
{
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    return previous;
}

void release_signals(const sigset_t& previous)
{
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

bool random_name(char (&name)[32])
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char noise[12] = {};
    if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
        return false;
    }
    std::memcpy(name, ".padstamp-", 10);
    for (std::size_t i = 0; i < sizeof noise; ++i) {
        name[10 + i] = letters[noise[i] % (sizeof letters - 1)];
    }
    name[10 + sizeof noise] = '\0';
    return true;
}

bool open_unnamed(output_file& output, mode_t mode)
{
    output.fd = openat(output.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (output.fd < 0) {
        return false;
    }
    output.way = output_way::unnamed;
    return true;
}

bool open_named(output_file& output, mode_t mode)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        if (!random_name(name)) {
            return false;
        }
        // The handlers are in place before the file exists, and the file is
        // marked as existing before any of them can run.
        const sigset_t previous = hold_signals();
        remove_named_temporary_on_signals();
        output.fd = openat(output.directory, name,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (output.fd >= 0) {
            std::memcpy(temporary_name, name, sizeof name);
            temporary_folder = output.directory;
            temporary_fd = output.fd;
            temporary_exists = 1;
        }
        const int error = errno;
        release_signals(previous);
        if (output.fd >= 0) {
            output.way = output_way::named;
            return true;
        }
        if (error != EEXIST) {
            errno = error;
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

const char* named_temporary()
{
    return temporary_name;
}

void named_temporary_placed()
{
    temporary_exists = 0;
}

void close_temporary(output_file& output)
{
    // Once placed, the name is the output's: never removed after that.
    // Closed before it is removed, as in the handler.
    if (output.way == output_way::named && temporary_exists != 0) {
        const sigset_t previous = hold_signals();
        close_if_open(output.fd);
        unlinkat(temporary_folder, temporary_name, 0);
        temporary_exists = 0;
        release_signals(previous);
    }
    // An unnamed file has no name: closing it is removing it.
    close_if_open(output.fd);
}
