// SPDX-License-Identifier: MIT

// The temporary file the image is built in, beside the output: unnamed
// (O_TMPFILE) where the file system can, so that nothing is left if the run
// dies; otherwise named, and then removed on every signal that would end the
// run, as a regular output written in place is given up.
#include "output/steps.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// The file a signal that ends the run removes: the named temporary file, or
// a regular output written in place, which is emptied first. Set and cleared
// with signals held.
int removal_folder = -1;
int removal_fd = -1;
char removal_name[NAME_MAX + 1];
volatile std::sig_atomic_t removal_due = 0;
// An output written in place is removed only where the name still leads to
// it: another run may have put its image there meanwhile. The named
// temporary file's name is its own.
volatile std::sig_atomic_t removal_in_place = 0;
// Before the first byte of an output written in place, a signal gives back
// the room reserved on it instead. Set and cleared with signals held.
volatile std::sig_atomic_t give_back_due = 0;
int give_back_fd = -1;
struct stat give_back_earlier {};

// Every signal whose default action ends the process, of those the target
// defines. SIGXFSZ is among them but is ignored by the run, which reports a
// file-size limit as a write error.
const int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
    SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
    SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,  // not on MIPS, SPARC and Alpha
#endif
#ifdef SIGEMT
    SIGEMT,  // MIPS, SPARC and Alpha only
#endif
};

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

void remove_due_file()
{
    struct stat written {};
    struct stat named {};
    if (removal_in_place != 0) {
        empty_image(removal_fd);  // where the folder keeps the name, it keeps no part of an image
    }
    const bool ours = removal_in_place == 0 ||
                      (fstat(removal_fd, &written) == 0 &&
                       fstatat(removal_folder, removal_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                       same_file(written, named));
    // Closed first: a FUSE file system keeps a file that is still open as
    // .fuse_hidden... until it is closed.
    close(removal_fd);
    if (ours) {
        unlinkat(removal_folder, removal_name, 0);
    }
    removal_due = 0;
}

void remove_on_signal(int signal_number)
{
    if (removal_due != 0) {
        remove_due_file();
    }
    if (give_back_due != 0) {
        give_back_room(give_back_fd, give_back_earlier);
        give_back_due = 0;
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

void catch_ending_signals()
{
    struct sigaction action {};
    action.sa_handler = remove_on_signal;
    sigfillset(&action.sa_mask);
    for_each_ending_signal([&action](int signal_number) { catch_signal(signal_number, action); });
}

// With signals held: the handlers are in place before the file is due.
void make_due(int folder, const char* name, int fd, bool in_place)
{
    catch_ending_signals();
    give_back_due = 0;
    removal_in_place = in_place ? 1 : 0;
    removal_folder = folder;
    removal_fd = fd;
    std::strncpy(removal_name, name, NAME_MAX);
    removal_name[NAME_MAX] = '\0';
    removal_due = 1;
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
    if (!unnamed_linkable(output.fd, output.directory)) {
        close_if_open(output.fd);
        errno = EOPNOTSUPP;  // as good as no unnamed files here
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
        // Due for removal before any handler can run.
        const sigset_t previous = hold_signals();
        output.fd = openat(output.directory, name,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        const int error = errno;
        if (output.fd >= 0) {
            make_due(output.directory, name, output.fd, false);
        }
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
    return removal_name;
}

void remove_on_signals(const output_file& output)
{
    make_due(output.directory, output.name, output.fd, true);
}

void give_back_on_signals(const output_file& output)
{
    catch_ending_signals();
    give_back_fd = output.fd;
    give_back_earlier = output.earlier;
    give_back_due = 1;
}

void removal_done()
{
    removal_due = 0;
    give_back_due = 0;
}

void close_temporary(output_file& output)
{
    // Once placed, the name is the output's: never removed after that. An
    // unnamed file has no name: closing it is removing it.
    const sigset_t previous = hold_signals();
    if (output.way == output_way::named && removal_due != 0) {
        remove_due_file();  // closes it too
        output.fd = -1;
    }
    close_if_open(output.fd);
    release_signals(previous);
}
