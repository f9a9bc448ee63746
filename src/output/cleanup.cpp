// SPDX-License-Identifier: MIT

#include "cleanup.h"

#include "descriptor.h"
#include "location.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <sys/syscall.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class undo : int {
    nothing,
    removal,    // the named temporary file: closed, then removed
    give_up,    // written in place: emptied, and removed where its name still leads to it
    give_back,  // written in place, before its first byte: the reservation given back
};

// The record the handlers read. `armed` is set last when it is armed and
// first when it is disarmed, and both with signals blocked.
struct armed_undo {
    volatile std::sig_atomic_t armed = static_cast<int>(undo::nothing);
    int folder = -1;
    int fd = -1;
    char name[NAME_MAX + 1] = {};
    struct stat earlier {};
};

armed_undo record;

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

// The C library keeps the signals from 32 up to SIGRTMIN for its threads
// (cancellation, set*id), and refuses handlers and masks for them; padstamp
// starts no thread. The kernel's mask is a set of (NSIG - 1) / 8 bytes, in
// words of the machine's long.
constexpr int first_kept_signal = 32;
constexpr std::size_t kernel_set_size = (NSIG - 1) / 8;
constexpr std::size_t bits_per_word = 8 * sizeof(unsigned long);

template <typename Each> void for_each_ending_signal(Each each)
{
    for (const int signal_number : ending_signals) {
        each(signal_number);
    }
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        each(signal_number);
    }
}

// The file written in place is emptied, so that where its folder keeps the
// name it keeps no part of an image, and removed only where its name still
// leads to it: another run may have put its image there meanwhile. The name
// goes before the descriptor, whose lock keeps a run waiting for the file
// from taking it in between. A FUSE file system keeps a file removed while
// open as .fuse_hidden... until it is closed, which follows at once.
void give_up_file()
{
    empty_file(record.fd);
    struct stat written {};
    if (record.folder >= 0 && fstat(record.fd, &written) == 0 &&
        names_the_file(record.folder, record.name, written)) {
        unlinkat(record.folder, record.name, 0);
    }
    close(record.fd);
}

// What is armed, undone; true where that closed the armed descriptor.
bool undo_armed_now()
{
    const auto what = static_cast<undo>(record.armed);
    record.armed = static_cast<int>(undo::nothing);
    switch (what) {
    case undo::nothing:
        return false;
    case undo::removal:
        close(record.fd);
        unlinkat(record.folder, record.name, 0);
        return true;
    case undo::give_up:
        give_up_file();
        return true;
    case undo::give_back:
        give_back_room(record.fd, record.earlier);
        return false;
    }
    return false;
}

void undo_on_signal(int signal_number)
{
    undo_armed_now();
    // Every signal is blocked while this runs. The run ends by this signal:
    // the others that came meanwhile are dropped, and this one's default
    // action is set back here, not on entry (SA_RESETHAND), where a second
    // signal arriving in between would end the run before the undoing is
    // done. Raised again, it ends the run once the handler returns.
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

// Only a caught signal can undo anything; one that was ignored stays ignored.
// Caught once, at the first arming: the handler does nothing while nothing
// is armed, and each arming after would ask again what the first found.
void catch_ending_signals()
{
    static bool caught = false;
    if (caught) {
        return;
    }
    caught = true;
    struct sigaction action {};
    action.sa_handler = undo_on_signal;
    sigfillset(&action.sa_mask);
    // One call each: the handler is set, and the earlier action put back
    // where the signal was ignored. Arming comes with signals blocked, so
    // none comes in between.
    for_each_ending_signal([&action](int signal_number) {
        struct sigaction earlier {};
        if (sigaction(signal_number, &action, &earlier) == 0 && earlier.sa_handler == SIG_IGN) {
            sigaction(signal_number, &earlier, nullptr);
        }
    });
}

// The handlers are in place before the record is armed.
void arm(undo what, int folder, const char* name, int fd)
{
    catch_ending_signals();
    record.armed = static_cast<int>(undo::nothing);
    record.folder = folder;
    record.fd = fd;
    std::strncpy(record.name, name, NAME_MAX);
    record.name[NAME_MAX] = '\0';
    record.armed = static_cast<int>(what);
}

}  // namespace

void block_library_signals()
{
    unsigned long words[16 / sizeof(unsigned long)] = {};
    static_assert(kernel_set_size <= sizeof words, "the kernel's mask fits");
    for (int signal_number = first_kept_signal; signal_number < SIGRTMIN; ++signal_number) {
        const auto bit = static_cast<std::size_t>(signal_number - 1);
        words[bit / bits_per_word] |= 1UL << (bit % bits_per_word);
    }
    const errno_kept kept;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, words, nullptr, kernel_set_size);
}

signals_blocked::signals_blocked()
{
    static_assert(kernel_set_size <= sizeof previous_, "the kernel's mask fits");
    unsigned char all[sizeof previous_];
    std::memset(all, 0xFF, sizeof all);
    const errno_kept kept;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, all, previous_, kernel_set_size);
}

signals_blocked::~signals_blocked()
{
    if (!kept_) {
        const errno_kept kept;
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, previous_, nullptr, kernel_set_size);
    }
}

void arm_removal(int folder, const char* name, int fd)
{
    arm(undo::removal, folder, name, fd);
}

void arm_give_up(int folder, const char* name, int fd)
{
    arm(undo::give_up, folder, name, fd);
}

void arm_give_back(int fd, const struct stat& earlier)
{
    record.earlier = earlier;
    arm(undo::give_back, -1, "", fd);
}

void disarm()
{
    record.armed = static_cast<int>(undo::nothing);
}

void armed_descriptor_is(int fd)
{
    record.fd = fd;
}

bool undo_armed()
{
    const signals_blocked blocked;
    const errno_kept kept;
    return undo_armed_now();
}

bool cut_file(int fd, std::uint64_t length)
{
    int cut = 0;
    do {
        cut = ftruncate(fd, static_cast<off_t>(length));
    } while (cut != 0 && errno == EINTR);
    return cut == 0;
}

void empty_file(int fd)
{
    cut_file(fd, 0);
}

bool fresh_status(int fd, struct stat& status)
{
    struct statx asked {};
    statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &asked);
    return fstat(fd, &status) == 0;
}

// What the reservation took past the earlier end is freed by a truncation to
// the length the file has (ext4, XFS, btrfs and tmpfs free blocks past the
// end there; the bytes stay), and the modification time is put back, so
// that a build does not take the earlier image for a new one. Only the owner
// and root may set it. A file that the reservation left as it was (a file
// system that reserves nothing: FUSE, some NFS) is not touched.
void give_back_room(int fd, const struct stat& earlier)
{
    struct stat now {};
    if (!fresh_status(fd, now) ||
        (now.st_blocks == earlier.st_blocks && same_time(now.st_mtim, earlier.st_mtim))) {
        return;
    }
    cut_file(fd, static_cast<std::uint64_t>(now.st_size));
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, earlier.st_mtim};
    futimens(fd, times);
}
