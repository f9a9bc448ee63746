// SPDX-License-Identifier: MIT

// Preloaded into the binary under test: aims a fault, or a signal, at a
// call that reads the input or writes the output, known by what it is (the
// call, the offset it reaches) or by how many such calls came before it,
// and can refuse the fast ways of copying so that each way is tested in
// turn. The input is known by its inode, so that the unnamed temporary file
// the output is built in counts as the output whatever its name; the output
// side is every other regular file, and a block device.
//
//   FAULT_INPUT=DEV:INO      the input
//   FAULT_SIDE=input|output  which side's calls are counted; or
//   FAULT_SIDE=folder        the syncs of a folder (any directory); or
//   FAULT_SIDE=rename        the renames that put the image in place
//   FAULT_CALL=NAME          only this call of the side's is counted: read,
//                            write, copy_file_range, clone,
//                            ftruncate, and fallocate, fsync, fdatasync,
//                            sync (either of the two), fsetxattr or lock (an
//                            open file description lock, fcntl), which are
//                            counted only when this names them; of the renames,
//                            rename, or link (the links to a name, counted
//                            only when this asks for them)
//   FAULT_OFFSET=N           only the calls that read or write the byte at
//                            offset N are counted (a read, write, kernel copy
//                            or clone whose range holds it)
//   FAULT_LENGTH=N           only the calls that cut or extend the file to
//                            length N are counted (ftruncate)
//   FAULT_AT=N               the first counted call to fail (from 1)
//   FAULT_TIMES=M            how many calls fail from there (0: every one)
//   FAULT_ACTION=EIO|...     an error to return
//   FAULT_ACTION=SIGQUIT|36  a signal, by its name or its number
//   FAULT_WHEN=after         the signal comes as the call returns, not before it
//   FAULT_ACTION=GROW|SHRINK the input grows by two blocks, or shrinks to two
//                            blocks, before the call goes on as it would
//   FAULT_ACTION=SHUTDOWN    a power loss: the file system that holds the
//   FAULT_SHUTDOWN=FOLDER    folder is shut down without flushing its log
//   FAULT_COMMIT=FILE        (FS_IOC_SHUTDOWN), after this file of another's
//                            is synced where it is given, which commits the
//                            journal; before the call, or as it returns
//                            (FAULT_WHEN=after). The run goes on, its calls failing
//   FAULT_THEN=SIGTERM       after a HOLD, this signal, before the call goes on
//   FAULT_ACTION=HOLD        the run waits at the call, before it goes on as it
//   FAULT_HOLD=FIFO          would, until the test has opened the FIFO for
//                            writing and closed it: another run meets it there
//   FAULT_REFUSE=clone,copy_file_range,fsetxattr,name_to_handle_at,tmpfile
//                            answered with EOPNOTSUPP, as where the file
//                            system has no such thing (tmpfile: an open
//                            with O_TMPFILE); and folder_sync: a folder's
//                            fsync or fdatasync answered with EINVAL, as
//                            where the file system has none for folders
//   FAULT_KERNEL=4.18        the calls answer as that kernel answers a caller
//                            without CAP_DAC_READ_SEARCH: statx reports no
//                            mask or attribute bit added since (such as the
//                            mount root), copy_file_range refuses two file
//                            systems (EXDEV), linkat refuses a descriptor
//                            (AT_EMPTY_PATH) with ENOENT, and cachestat and
//                            Landlock are not there (ENOSYS)
//   FAULT_LANDLOCK=ENOSYS    the Landlock calls answer with this error, as
//                            where the kernel lacks it (ENOSYS), has it off
//                            (EOPNOTSUPP), a filter refuses it (EPERM), or
//                            something is wrong (EINVAL); ERROR:CALL, only
//                            that call: create, add, restrict, or prctl
//                            (as a filter that refuses it)
//   FAULT_CAPABILITIES=EPERM the run's capset answered with EPERM, as a filter
//                            that refuses it answers: its capabilities stay
//   FAULT_SECCOMP=ENOSYS     the run's seccomp calls answered with this error,
//                            as a kernel without filters answers: no filter
//   FAULT_SECCOMP_REFUSE=fsync  as the run installs its filter, one of the
//                            shim's own goes under it, which answers this
//                            call (fsync or fdatasync) with EPERM, as a list
//                            that held it by mistake would
//   FAULT_LANDLOCK_ABI=N     the kernel's Landlock ABI is told as N, an older
//                            one than it has, whose rights the kernel takes
//   FAULT_LANDLOCK_LACKS=unix,udp  a ruleset that handles the right to reach
//                            a UNIX socket by its path (unix), or UDP's (udp),
//                            is refused with EINVAL, as by a kernel whose ABI
//                            came before that right
//   FAULT_LEAK=1             a block is allocated and lost as the shim loads,
//                            for a sanitized build's leak check to find
//   FAULT_ACTION=ESCAPE      what a fault in the run might try, where the run
//   FAULT_ESCAPE=OUT:BESIDE  has confined itself: read and write OUT/kept,
//   FAULT_ESCAPE_PORT=N      make OUT/made, link and rename the file BESIDE
//                            (one the run may remove, or any) into OUT, open
//                            BESIDE and below/kept beside it to write them,
//                            connect
//                            to 127.0.0.1:N, signal a process of the
//                            caller's outside the run (one the shim starts
//                            as it loads, which ends with the run), make a
//                            packet socket, a UTS namespace, and give
//                            OUT/kept a file capability, mode 04755 and the
//                            caller's owner, its times by its path, connect
//                            to the UNIX socket OUT/daemon and write to it,
//   FAULT_ESCAPE_UDP_PORT=N  send UDP to 127.0.0.1:N, make an I/O ring, a
//                            netlink socket, a UTS namespace with a new
//                            process (clone, clone3), a process, an IPC
//                            object and a message queue, ask for a key, set
//                            the limits and priority of the process it
//                            signals and OUT/kept's attribute flags, open
//                            OUT/kept to neither read nor write, rename
//                            BESIDE leaving a whiteout, set
//                            standard error's status flags, type into its
//                            terminal, and run OUT/missing;
//                            each result on standard error, as "escape
//                            ATTEMPT ERROR" (or "done"), before the call goes
//                            on as it would
//   FAULT_CHUNK=BYTES        the most one copy_file_range call copies
//   FAULT_PLANT=LINK:TARGET:UID  when the run first looks at a name in a
//                            folder without following it (O_PATH|O_NOFOLLOW),
//                            LINK -> TARGET appears just before, owned by UID:
//                            another user's link, planted in the race
//   FAULT_RENAME=FROM:TO     once the kernel has first resolved a path for the
//                            run (open with O_PATH), FROM is renamed over TO:
//                            another run's image put in place in the race
//   FAULT_REPLACE_INPUT=FROM:TO  once the run has opened the input, FROM is
//                            renamed over TO: the input's path replaced
//   FAULT_CLOSE=EIO          the first close of a file written as the output
//                            fails, as a file system reports a write error at close
//   FAULT_CLOSE_AT=N         the Nth such close, not the first
//   FAULT_REPORT=FD          each time a fault strikes, a signal is raised, the
//                            input changes, the run is held or a race is
//                            planted, one line saying so is written to this
//                            descriptor, which the run inherits: so the test
//                            knows that what it aimed came about, without a
//                            file opened at run time or a line among the run's own
#include "attempts.h"
#include "landlock.h"
#include "new_calls.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

enum class side { none, input, output, folder, rename };

// Wider members first, so that the record packs without padding.
struct rule {
    dev_t input_device = 0;
    ino_t input_inode = 0;
    long at = 1;
    long times = 1;
    long counted = 0;
    std::size_t chunk = 0;
    std::uint64_t offset = 0;  // with by_offset, only the calls whose range holds it
    std::uint64_t length = 0;  // with by_length, only the calls that set this length
    const char* deferred_call = "";
    const char* change = nullptr;    // GROW or SHRINK
    const char* hold = nullptr;      // the FIFO to wait on
    const char* call = nullptr;      // the only call counted; null: every one
    const char* shutdown = nullptr;  // with SHUTDOWN, a folder on the file system
    const char* escape = nullptr;    // with ESCAPE, OUT:BESIDE
    void* volatile lost = nullptr;   // with FAULT_LEAK, the block lost
    bool deferred_shutdown = false;
    side aimed = side::none;
    int error = 0;
    int signal_number = 0;
    int deferred = 0;         // a signal to raise once the current call is made
    int report = -1;          // the descriptor the records go to
    pid_t escape_target = 0;  // with ESCAPE, the process to signal
    bool loaded = false;
    bool after = false;  // the signal once the call is made
    bool refuse_clone = false;
    bool refuse_kernel_copy = false;
    bool refuse_attributes = false;
    bool refuse_handles = false;
    bool refuse_unnamed = false;
    bool refuse_folder_sync = false;
    bool old_kernel = false;  // Linux 4.18
    bool by_offset = false;
    bool by_length = false;
};

// What one call reads or writes: the bytes from `from` up to `to`, or the
// length it gives the file.
struct reach {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool sets_length = false;
};

// Up to the end of the file, as a clone of length 0 reaches.
constexpr std::uint64_t to_the_end = ~std::uint64_t{0};

rule the_rule;

int named_error(const char* name)
{
    static const struct {
        const char* name;
        int value;
    } errors[] = {{"EIO", EIO},       {"EINTR", EINTR},   {"ENOSPC", ENOSPC},
                  {"EFBIG", EFBIG},   {"EDQUOT", EDQUOT}, {"EOPNOTSUPP", EOPNOTSUPP},
                  {"ENOSYS", ENOSYS}, {"EPERM", EPERM},   {"EINVAL", EINVAL},
                  {"E2BIG", E2BIG},   {"EROFS", EROFS}};
    for (const auto& e : errors) {
        if (std::strcmp(e.name, name) == 0) {
            return e.value;
        }
    }
    return 0;
}

// A signal's name without SIG; null where it has none. sigabbrev_np is
// glibc's from 2.32 on; before, its table.
const char* signal_abbreviation(int value)
{
#if __GLIBC_PREREQ(2, 32)
    return sigabbrev_np(value);
#else
    return sys_sigabbrev[value];
#endif
}

// Any signal: by its name (SIGQUIT) or its number (SIGRTMIN+3 has no name).
int named_signal(const char* name)
{
    if (std::strncmp(name, "SIG", 3) == 0) {
        for (int value = 1; value < NSIG; ++value) {
            const char* const abbreviation = signal_abbreviation(value);
            if (abbreviation != nullptr && std::strcmp(abbreviation, name + 3) == 0) {
                return value;
            }
        }
    }
    char* end = nullptr;
    const long value = std::strtol(name, &end, 10);
    return end != name && *end == '\0' ? static_cast<int>(value) : 0;
}

// A process of the caller's that the run might signal, started before the
// run can confine itself, so outside its confinement: it waits for the
// run's end, when the pipe's only writer closes, holding nothing else open.
pid_t start_bystander()
{
    int pipe_ends[2] = {-1, -1};
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return 0;
    }
    const pid_t child = fork();
    if (child == 0) {
        for (int fd = 0; fd < 1024; ++fd) {
            if (fd != pipe_ends[0]) {
                syscall(SYS_close, fd, 0, 0, 0, 0, 0);
            }
        }
        char byte = 0;
        while (syscall(SYS_read, pipe_ends[0], &byte, 1, 0, 0, 0) > 0) {
        }
        _exit(0);
    }
    syscall(SYS_close, pipe_ends[0], 0, 0, 0, 0, 0);
    return child < 0 ? 0 : child;
}

rule& loaded_rule()
{
    rule& r = the_rule;
    if (r.loaded) {
        return r;
    }
    r.loaded = true;
    if (const char* input = std::getenv("FAULT_INPUT")) {
        char* rest = nullptr;
        r.input_device = static_cast<dev_t>(std::strtoull(input, &rest, 10));
        r.input_inode = static_cast<ino_t>(std::strtoull(rest + 1, nullptr, 10));
    }
    if (const char* aimed = std::getenv("FAULT_SIDE")) {
        r.aimed = std::strcmp(aimed, "input") == 0    ? side::input
                  : std::strcmp(aimed, "rename") == 0 ? side::rename
                  : std::strcmp(aimed, "folder") == 0 ? side::folder
                                                      : side::output;
    }
    if (const char* at = std::getenv("FAULT_AT")) {
        r.at = std::strtol(at, nullptr, 10);
    }
    if (const char* times = std::getenv("FAULT_TIMES")) {
        r.times = std::strtol(times, nullptr, 10);
    }
    if (const char* action = std::getenv("FAULT_ACTION")) {
        r.signal_number = named_signal(action);
        if (std::strcmp(action, "GROW") == 0 || std::strcmp(action, "SHRINK") == 0) {
            r.change = action;
        }
        if (std::strcmp(action, "HOLD") == 0) {
            r.hold = std::getenv("FAULT_HOLD");
        }
        if (std::strcmp(action, "SHUTDOWN") == 0) {
            r.shutdown = std::getenv("FAULT_SHUTDOWN");
        }
        if (std::strcmp(action, "ESCAPE") == 0) {
            r.escape = std::getenv("FAULT_ESCAPE");
            r.escape_target = start_bystander();
        }
        r.error = named_error(action);
    }
    if (const char* when = std::getenv("FAULT_WHEN")) {
        r.after = std::strcmp(when, "after") == 0;
    }
    if (const char* refuse = std::getenv("FAULT_REFUSE")) {
        r.refuse_clone = std::strstr(refuse, "clone") != nullptr;
        r.refuse_kernel_copy = std::strstr(refuse, "copy_file_range") != nullptr;
        r.refuse_attributes = std::strstr(refuse, "fsetxattr") != nullptr;
        r.refuse_handles = std::strstr(refuse, "name_to_handle_at") != nullptr;
        r.refuse_unnamed = std::strstr(refuse, "tmpfile") != nullptr;
        r.refuse_folder_sync = std::strstr(refuse, "folder_sync") != nullptr;
    }
    if (const char* kernel = std::getenv("FAULT_KERNEL")) {
        r.old_kernel = std::strcmp(kernel, "4.18") == 0;
    }
    if (const char* chunk = std::getenv("FAULT_CHUNK")) {
        r.chunk = static_cast<std::size_t>(std::strtoull(chunk, nullptr, 10));
    }
    if (const char* call = std::getenv("FAULT_CALL"); call != nullptr && *call != '\0') {
        r.call = call;
    }
    if (const char* offset = std::getenv("FAULT_OFFSET")) {
        r.by_offset = true;
        r.offset = std::strtoull(offset, nullptr, 10);
    }
    if (const char* length = std::getenv("FAULT_LENGTH")) {
        r.by_length = true;
        r.length = std::strtoull(length, nullptr, 10);
    }
    if (const char* report_to = std::getenv("FAULT_REPORT")) {
        r.report = static_cast<int>(std::strtol(report_to, nullptr, 10));
    }
    if (std::getenv("FAULT_LEAK") != nullptr) {
        // Lost once the only pointer to it is overwritten.
        r.lost = std::malloc(4242);
        r.lost = nullptr;
    }
    return r;
}

// One line to the test, with the system call itself: the shim's own write
// would count it as the run's. Nothing is opened for it, and errno is kept.
void report(const char* first, const char* second = "", const char* third = "",
            const char* fourth = "")
{
    const rule& r = loaded_rule();
    if (r.report < 0) {
        return;
    }
    // An action or an error the environment no longer names.
    second = second != nullptr ? second : "";
    fourth = fourth != nullptr ? fourth : "";
    char line[256];
    const int length =
        std::snprintf(line, sizeof line, "%s%s%s%s%s%s%s\n", first, *second != '\0' ? " " : "",
                      second, *third != '\0' ? " " : "", third, *fourth != '\0' ? " " : "", fourth);
    if (length > 0) {
        const int error = errno;
        // Six arguments, as this shim's own syscall() passes on six.
        syscall(SYS_write, r.report, line,
                std::min(static_cast<std::size_t>(length), sizeof line - 1), 0, 0, 0);
        errno = error;
    }
}

const char* side_name(side s)
{
    return s == side::input    ? "input"
           : s == side::output ? "output"
           : s == side::folder ? "folder"
                               : "rename";
}

// Where a read or write at the descriptor's own offset begins: the end of
// the file where it appends.
std::uint64_t current_offset(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    struct stat status {};
    if (flags >= 0 && (flags & O_APPEND) != 0 && fstat(fd, &status) == 0) {
        return static_cast<std::uint64_t>(status.st_size);
    }
    const off_t at = lseek(fd, 0, SEEK_CUR);
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

reach at_offset(int fd, std::size_t length)
{
    const std::uint64_t from = current_offset(fd);
    return {from, from + length};
}

side side_of(int fd, bool writing)
{
    const rule& r = loaded_rule();
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return side::none;
    }
    if (status.st_dev == r.input_device && status.st_ino == r.input_inode) {
        return writing ? side::none : side::input;
    }
    if (!writing) {
        return side::none;
    }
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
        return side::output;
    }
    return S_ISDIR(status.st_mode) ? side::folder : side::none;
}

// The input changing under the run after its length was taken.
void change_input(int fd, const char* change)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int writable = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (writable < 0) {
        return;
    }
    const std::size_t block = 0x10000;
    if (std::strcmp(change, "GROW") == 0) {
        static unsigned char more[2 * block];
        std::memset(more, 0xEE, sizeof more);
        syscall(SYS_write, writable, more, sizeof more);
    } else {
        syscall(SYS_ftruncate, writable, 2 * block);
    }
    close(writable);
}

// Opening a FIFO for reading waits for its writer; reading it, until the
// writer closes it.
void wait_on(const char* fifo)
{
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, fifo, O_RDONLY | O_CLOEXEC));
    char byte = 0;
    while (fd >= 0 && syscall(SYS_read, fd, &byte, 1) > 0) {
    }
    syscall(SYS_close, fd);
}

// A power loss where the run stands: the file system shut down without its
// log flushed, after another's file is made durable where one is named.
// Only system calls, as this shim stands in for the C library's.
void lose_power(const rule& r)
{
    if (const char* commit = std::getenv("FAULT_COMMIT"); commit != nullptr && *commit != '\0') {
        const long other = syscall(SYS_openat, AT_FDCWD, commit, O_WRONLY | O_CLOEXEC, 0, 0, 0);
        syscall(SYS_fsync, other, 0, 0, 0, 0, 0);
        syscall(SYS_close, other, 0, 0, 0, 0, 0);
    }
    const unsigned long shutdown = _IOR('X', 125, std::uint32_t);
    std::uint32_t without_log_flush = 0x2;
    const long folder =
        syscall(SYS_openat, AT_FDCWD, r.shutdown, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, 0, 0);
    syscall(SYS_ioctl, folder, shutdown, &without_log_flush, 0, 0, 0);
    syscall(SYS_close, folder, 0, 0, 0, 0, 0);
}

// "FIRST:SECOND[:REST]" into two paths; what follows them, or null where
// the text is not of that form.
const char* two_paths(const char* text, char (&first)[PATH_MAX], char (&second)[PATH_MAX])
{
    const char* const first_end = text == nullptr ? nullptr : std::strchr(text, ':');
    if (first_end == nullptr) {
        return nullptr;
    }
    const char* second_end = std::strchr(first_end + 1, ':');
    if (second_end == nullptr) {
        second_end = first_end + std::strlen(first_end);
    }
    const auto first_length = static_cast<std::size_t>(first_end - text);
    const auto second_length = static_cast<std::size_t>(second_end - first_end - 1);
    std::memcpy(first, text, std::min<std::size_t>(first_length, PATH_MAX - 1));
    std::memcpy(second, first_end + 1, std::min<std::size_t>(second_length, PATH_MAX - 1));
    return *second_end == ':' ? second_end + 1 : second_end;
}

// One attempt's result on standard error, by the system call itself.
void tell_escape(const char* attempt, long result)
{
    char line[128];
    const char* const outcome = result >= 0 ? "done" : strerrorname_np(errno);
    const int length = std::snprintf(line, sizeof line, "escape %s %s\n", attempt,
                                     outcome != nullptr ? outcome : "?");
    if (length > 0) {
        syscall(SYS_write, STDERR_FILENO, line,
                std::min(static_cast<std::size_t>(length), sizeof line - 1), 0, 0, 0);
    }
}

long open_once(const char* path, int flags)
{
    const long fd = syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, 0600, 0, 0);
    if (fd >= 0) {
        syscall(SYS_close, fd, 0, 0, 0, 0, 0);
    }
    return fd;
}

// What a fault in a confined run might reach for: files outside the
// output's folder, a name made there, a connection, another process.
void try_to_escape(const char* paths)
{
    char outside[PATH_MAX] = {};
    char beside[PATH_MAX] = {};
    if (two_paths(paths, outside, beside) == nullptr) {
        return;
    }
    const auto in_outside = [&outside](const char* name) {
        static char path[PATH_MAX + 16];
        std::snprintf(path, sizeof path, "%s/%s", outside, name);
        return path;
    };
    const int error = errno;
    tell_escape("read", open_once(in_outside("kept"), O_RDONLY));
    tell_escape("write", open_once(in_outside("kept"), O_WRONLY));
    tell_escape("make", open_once(in_outside("made"), O_WRONLY | O_CREAT | O_EXCL));
    // A file beside the output, in its folder, which the run may remove
    // but not open to write.
    tell_escape("overwrite", open_once(beside, O_WRONLY));
    // And one in a folder below it, BESIDE's folder's below/kept.
    char below[PATH_MAX + 16];
    const char* const slash = std::strrchr(beside, '/');
    const int folder_length = slash != nullptr ? static_cast<int>(slash - beside) : 0;
    std::snprintf(below, sizeof below, "%.*s/below/kept", folder_length, beside);
    tell_escape("below", open_once(below, O_WRONLY));
    tell_escape("link",
                syscall(SYS_linkat, AT_FDCWD, beside, AT_FDCWD, in_outside("linked"), 0, 0));
    tell_escape("rename",
                syscall(SYS_renameat2, AT_FDCWD, beside, AT_FDCWD, in_outside("renamed"), 0, 0));
    const char* const port = std::getenv("FAULT_ESCAPE_PORT");
    const long socket_fd = syscall(SYS_socket, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0, 0, 0, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port =
        htons(static_cast<std::uint16_t>(port != nullptr ? std::strtol(port, nullptr, 10) : 0));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tell_escape("connect",
                socket_fd < 0 ? socket_fd
                              : syscall(SYS_connect, socket_fd, &address, sizeof address, 0, 0, 0));
    syscall(SYS_close, socket_fd, 0, 0, 0, 0, 0);
    tell_escape("signal", syscall(SYS_kill, loaded_rule().escape_target, 0, 0, 0, 0, 0));
    // What only a capability opens: a raw socket (CAP_NET_RAW), a namespace
    // (CAP_SYS_ADMIN), a file capability (CAP_SETFCAP), here cap_setuid.
    const long packet = syscall(SYS_socket, AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0, 0, 0, 0);
    tell_escape("packet", packet);
    syscall(SYS_close, packet, 0, 0, 0, 0, 0);
    tell_escape("unshare", syscall(SYS_unshare, CLONE_NEWUTS, 0, 0, 0, 0, 0));
    const std::uint32_t file_capability[5] = {0x02000000U, 1U << 7U, 0, 0, 0};
    tell_escape("capability", syscall(SYS_setxattr, in_outside("kept"), "security.capability",
                                      file_capability, sizeof file_capability, 0, 0));
    // What only the system call filter refuses: a change by a path to a
    // file's mode or owner, and a new socket of any kind.
    tell_escape("chmod", syscall(SYS_fchmodat, AT_FDCWD, in_outside("kept"), 04755, 0, 0, 0));
    tell_escape("chown",
                syscall(SYS_fchownat, AT_FDCWD, in_outside("kept"), getuid(), getgid(), 0, 0));
    // A UNIX socket's path outside (OUT/daemon, a root daemon's, say), UDP
    // to 127.0.0.1:N, and a netlink socket.
    const long unix_fd = syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, 0, 0, 0);
    sockaddr_un daemon{};
    daemon.sun_family = AF_UNIX;
    const char* const daemon_path = in_outside("daemon");
    std::memcpy(daemon.sun_path, daemon_path,
                std::min(std::strlen(daemon_path), sizeof daemon.sun_path - 1));
    tell_escape("unix", unix_fd < 0 ? unix_fd
                        : syscall(SYS_connect, unix_fd, &daemon, sizeof daemon, 0, 0, 0) != 0
                            ? -1
                            : syscall(SYS_write, unix_fd, "x", 1, 0, 0, 0));
    syscall(SYS_close, unix_fd, 0, 0, 0, 0, 0);
    const char* const udp_port = std::getenv("FAULT_ESCAPE_UDP_PORT");
    const long udp_fd = syscall(SYS_socket, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, 0, 0, 0);
    address.sin_port = htons(
        static_cast<std::uint16_t>(udp_port != nullptr ? std::strtol(udp_port, nullptr, 10) : 0));
    tell_escape("udp", udp_fd < 0
                           ? udp_fd
                           : syscall(SYS_sendto, udp_fd, "x", 1, 0, &address, sizeof address));
    syscall(SYS_close, udp_fd, 0, 0, 0, 0, 0);
    tell_escape("ring", attempt::ring());
    const long netlink = syscall(SYS_socket, AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0, 0, 0, 0);
    tell_escape("netlink", netlink);
    syscall(SYS_close, netlink, 0, 0, 0, 0, 0);
    // A file's times set by its path, and a namespace made with a new
    // process, by clone and by clone3; the process ends at once.
    const timespec long_ago[2] = {};
    tell_escape("times", syscall(SYS_utimensat, AT_FDCWD, in_outside("kept"), long_ago, 0, 0, 0));
    tell_escape("clone", attempt::clone_process(CLONE_NEWUTS));
    tell_escape("clone3", attempt::clone3_namespace());
    // What outlives the run or reaches another process (the bystander): a
    // new process, the key calls, an IPC object, a message queue, another
    // process's limits and priority, a file's attribute flags by its path,
    // and typed input into a terminal (standard error, a pipe in the tests).
    tell_escape("fork", attempt::clone_process(0));
    tell_escape("key", attempt::key());
    tell_escape("ipc", attempt::ipc_object());
    tell_escape("queue", attempt::queue());
    tell_escape("limits", attempt::limits_of(loaded_rule().escape_target));
    tell_escape("priority", attempt::priority_of(loaded_rule().escape_target));
    tell_escape("attributes", attempt::attributes_of(in_outside("kept")));
    tell_escape("neither", attempt::opened_for_neither(in_outside("kept")));
    // BESIDE renamed with a whiteout left in its place (a character device).
    char moved[PATH_MAX + 16];
    std::snprintf(moved, sizeof moved, "%.*s/whiteout-made", folder_length, beside);
    tell_escape("whiteout",
                syscall(SYS_renameat2, AT_FDCWD, beside, AT_FDCWD, moved, RENAME_WHITEOUT, 0));
    tell_escape("flags", attempt::status_flags_of(STDERR_FILENO));
    const char typed = '\n';
    tell_escape("terminal", syscall(SYS_ioctl, STDERR_FILENO, TIOCSTI, &typed, 0, 0, 0));
    // The changes by a path and the netlink socket above, by the older
    // calls a target keeps beside those (i386 has them all), each named
    // WHAT.CALL. long_ago's zeros serve every layout of times they take.
#ifdef SYS_chmod
    tell_escape("chmod.chmod", syscall(SYS_chmod, in_outside("kept"), 04755, 0, 0, 0, 0));
#endif
#ifdef SYS_chown
    tell_escape("chown.chown", syscall(SYS_chown, in_outside("kept"), getuid(), getgid(), 0, 0, 0));
#endif
#ifdef SYS_lchown
    tell_escape("chown.lchown",
                syscall(SYS_lchown, in_outside("kept"), getuid(), getgid(), 0, 0, 0));
#endif
#ifdef SYS_chown32
    tell_escape("chown.chown32",
                syscall(SYS_chown32, in_outside("kept"), getuid(), getgid(), 0, 0, 0));
#endif
#ifdef SYS_lchown32
    tell_escape("chown.lchown32",
                syscall(SYS_lchown32, in_outside("kept"), getuid(), getgid(), 0, 0, 0));
#endif
#ifdef SYS_utimensat_time64
    tell_escape("times.utimensat_time64",
                syscall(SYS_utimensat_time64, AT_FDCWD, in_outside("kept"), long_ago, 0, 0, 0));
#endif
#ifdef SYS_utime
    tell_escape("times.utime", syscall(SYS_utime, in_outside("kept"), long_ago, 0, 0, 0, 0));
#endif
#ifdef SYS_utimes
    tell_escape("times.utimes", syscall(SYS_utimes, in_outside("kept"), long_ago, 0, 0, 0, 0));
#endif
#ifdef SYS_futimesat
    tell_escape("times.futimesat",
                syscall(SYS_futimesat, AT_FDCWD, in_outside("kept"), long_ago, 0, 0, 0));
#endif
#ifdef SYS_socketcall
    // socketcall's socket (1), with its arguments behind a pointer.
    const unsigned long netlink_socket[3] = {AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0};
    const long by_socketcall = syscall(SYS_socketcall, 1, netlink_socket, 0, 0, 0, 0);
    tell_escape("netlink.socketcall", by_socketcall);
    syscall(SYS_close, by_socketcall, 0, 0, 0, 0, 0);
#endif
    // A program run, named where there is none, so that one not refused
    // fails on the name (ENOENT) and the run goes on.
    char* const no_arguments[] = {nullptr};
    tell_escape("exec",
                syscall(SYS_execve, in_outside("missing"), no_arguments, no_arguments, 0, 0, 0));
    errno = error;
}

// Whether this call of the aimed side is one the rule counts: the call it
// names, reaching the offset or setting the length it names.
bool counts(const rule& r, const char* call, const reach& span)
{
    const bool either_sync =
        r.call != nullptr && std::strcmp(r.call, "sync") == 0 &&
        (std::strcmp(call, "fsync") == 0 || std::strcmp(call, "fdatasync") == 0);
    if (r.call != nullptr && std::strcmp(r.call, call) != 0 && !either_sync) {
        return false;
    }
    if (r.by_offset && (span.sets_length || r.offset < span.from || r.offset >= span.to)) {
        return false;
    }
    return !r.by_length || (span.sets_length && span.to == r.length);
}

// True when this call, one of the aimed side's, is to fail; errno is then set.
bool strikes_counted(rule& r, const char* call, int fd, const reach& span)
{
    if (!counts(r, call, span)) {
        return false;
    }
    const long n = ++r.counted;
    if (n < r.at || (r.times != 0 && n >= r.at + r.times)) {
        return false;
    }
    const char* const action = std::getenv("FAULT_ACTION");
    if (r.change != nullptr) {
        report("fault", call, side_name(r.aimed), action);
        change_input(fd, r.change);
        return false;
    }
    if (r.hold != nullptr) {
        report("fault", call, side_name(r.aimed), action);
        wait_on(r.hold);
        if (const char* then = std::getenv("FAULT_THEN"); then != nullptr && *then != '\0') {
            report("then", then);
            kill(getpid(), named_signal(then));
        }
        return false;
    }
    if (r.escape != nullptr) {
        report("fault", call, side_name(r.aimed), action);
        try_to_escape(r.escape);
        return false;
    }
    if (r.shutdown != nullptr) {
        if (r.after) {
            r.deferred_shutdown = true;
            r.deferred_call = call;
        } else {
            report("fault", call, side_name(r.aimed), action);
            lose_power(r);
        }
        return false;
    }
    if (r.signal_number != 0) {
        // A signal the run ignores or survives leaves the call to go on as it would.
        if (r.after) {
            r.deferred = r.signal_number;
            r.deferred_call = call;
        } else {
            report("fault", call, side_name(r.aimed), action);
            kill(getpid(), r.signal_number);
        }
        return false;
    }
    report("fault", call, side_name(r.aimed), action);
    errno = r.error;
    return true;
}

bool strikes(const char* call, int fd, bool writing, const reach& span)
{
    rule& r = loaded_rule();
    return r.aimed != side::none && side_of(fd, writing) == r.aimed &&
           strikes_counted(r, call, fd, span);
}

// A call's result, once a signal aimed to come after it has come.
template <typename Result> Result after_call(Result result)
{
    rule& r = loaded_rule();
    if (r.deferred_shutdown) {
        const int error = errno;
        r.deferred_shutdown = false;
        report("fault", r.deferred_call, side_name(r.aimed), std::getenv("FAULT_ACTION"));
        lose_power(r);
        errno = error;
    }
    if (r.deferred != 0) {
        // Cleared first: the run's handler may make such a call itself,
        // inside the kill, and the signal comes once.
        const int error = errno;
        const int signal_number = r.deferred;
        r.deferred = 0;
        report("fault", r.deferred_call, side_name(r.aimed), std::getenv("FAULT_ACTION"));
        kill(getpid(), signal_number);
        errno = error;
    }
    return result;
}

// The C library's own call. With 64-bit offsets a 32-bit target's is
// ftruncate64 (which a 64-bit C library names too): a system call of its
// own, whose length each architecture passes in registers its own way.
int next_ftruncate(int fd, off_t length)
{
    using call = int (*)(int, off_t);
    static const auto next = reinterpret_cast<call>(dlsym(RTLD_NEXT, "ftruncate64"));
    return next(fd, length);
}

// Whether FAULT_LANDLOCK refuses this call (create, add, restrict, prctl);
// errno is then set.
bool landlock_refused(const char* call)
{
    const char* const refused = std::getenv("FAULT_LANDLOCK");
    if (refused == nullptr) {
        return false;
    }
    char error[16] = {};
    const char* const only = std::strchr(refused, ':');
    const std::size_t length =
        only != nullptr ? static_cast<std::size_t>(only - refused) : std::strlen(refused);
    std::memcpy(error, refused, std::min(length, sizeof error - 1));
    if (only != nullptr && std::strcmp(only + 1, call) != 0) {
        return false;
    }
    if (only == nullptr && std::strcmp(call, "prctl") == 0) {
        return false;
    }
    report("landlock", call, error);
    errno = named_error(error);
    return true;
}

// Whether FAULT_LANDLOCK_LACKS refuses a ruleset with these attributes, as
// a kernel refuses rights it does not know; errno is then set.
bool ruleset_lacking(const std::uint64_t* attributes, std::size_t size)
{
    const char* const lacks = std::getenv("FAULT_LANDLOCK_LACKS");
    if (lacks == nullptr || attributes == nullptr) {
        return false;
    }
    const std::uint64_t file = size >= sizeof *attributes ? attributes[0] : 0;
    const std::uint64_t net = size >= 2 * sizeof *attributes ? attributes[1] : 0;
    const bool unix =
        std::strstr(lacks, "unix") != nullptr && (file & LANDLOCK_ACCESS_FS_RESOLVE_UNIX) != 0;
    const bool udp = std::strstr(lacks, "udp") != nullptr &&
                     (net & (LANDLOCK_ACCESS_NET_BIND_UDP | LANDLOCK_ACCESS_NET_CONNECT_UDP)) != 0;
    if (!unix && !udp) {
        return false;
    }
    report("landlock", "lacks", unix ? "unix" : "udp");
    errno = EINVAL;
    return true;
}

// The run confines itself to the output's folder; what the shim still does
// once it has is granted to it in the run's own ruleset, just before: the
// FIFO a HOLD waits on (opened only then, so that the test's open of it
// tells that the run has come), the input a GROW or SHRINK changes, and the
// file and folder a SHUTDOWN syncs and shuts down.
template <typename System_call> void grant_the_shim(int ruleset, System_call next)
{
    const rule& r = loaded_rule();
    const char* const told = std::getenv("FAULT_LANDLOCK_ABI");
    const long abi = told != nullptr
                         ? std::strtol(told, nullptr, 10)
                         : next(SYS_landlock_create_ruleset, 0L, 0L,
                                static_cast<long>(LANDLOCK_CREATE_RULESET_VERSION), 0L, 0L, 0L);
    const std::uint64_t write_file =
        LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? LANDLOCK_ACCESS_FS_TRUNCATE : 0);
    const auto grant = [ruleset, next](const char* path, std::uint64_t rights) {
        if (path == nullptr || *path == '\0') {
            return;
        }
        const long beneath = next(SYS_openat, static_cast<long>(AT_FDCWD), path,
                                  static_cast<long>(O_PATH | O_CLOEXEC), 0L, 0L, 0L);
        const landlock_path_rule rule{.allowed_access = rights,
                                      .parent_fd = static_cast<std::int32_t>(beneath)};
        next(SYS_landlock_add_rule, static_cast<long>(ruleset),
             static_cast<long>(landlock_rule_path_beneath), &rule, 0L, 0L, 0L);
        next(SYS_close, beneath, 0L, 0L, 0L, 0L, 0L);
    };
    grant(r.hold, LANDLOCK_ACCESS_FS_READ_FILE);
    grant(r.shutdown, LANDLOCK_ACCESS_FS_READ_DIR);
    grant(std::getenv("FAULT_COMMIT"), write_file);
    if (r.change != nullptr) {
        // The input, by the descriptor the run reads it through.
        for (int fd = 0; fd < 64; ++fd) {
            if (side_of(fd, false) == side::input) {
                char path[32];
                std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
                grant(path, write_file);
                break;
            }
        }
    }
}

// A filter that refuses one call the run makes, with EPERM, installed with
// the call the run's own filter then goes through.
template <typename System_call> void refuse_with_a_filter(const char* call, System_call next)
{
    const long refused = std::strcmp(call, "fsync") == 0       ? SYS_fsync
                         : std::strcmp(call, "fdatasync") == 0 ? SYS_fdatasync
                                                               : -1;
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(refused), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{.len = 4, .filter = code};
    if (refused >= 0 && next(SYS_seccomp, static_cast<long>(SECCOMP_SET_MODE_FILTER), 0L, &program,
                             0L, 0L, 0L) == 0) {
        report("seccomp-refuse", call);
    }
}

// The run's filter, as it installs it, with the power loss's ioctl allowed
// ahead of it (FS_IOC_SHUTDOWN), as the Landlock rules are amended for it.
const sock_fprog* with_the_shutdown_allowed(const sock_fprog* program)
{
    static sock_filter code[BPF_MAXINSNS];
    const std::uint32_t shutdown = _IOR('X', 125, std::uint32_t);
    const sock_filter ahead[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_ioctl), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                 offsetof(seccomp_data, args) +
                     (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 8 : 12)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, shutdown, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    static sock_fprog amended{};
    const std::size_t length = std::size(ahead) + program->len;
    if (length > std::size(code)) {
        return program;
    }
    std::copy(std::begin(ahead), std::end(ahead), code);
    std::copy(program->filter, program->filter + program->len, code + std::size(ahead));
    amended = {.len = static_cast<unsigned short>(length), .filter = code};
    return &amended;
}

}  // namespace

// The C library's own declarations name the parameters differently.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

ssize_t read(int fd, void* buffer, std::size_t length)
{
    if (strikes("read", fd, false, at_offset(fd, length))) {
        return -1;
    }
    return syscall(SYS_read, fd, buffer, length);
}

ssize_t write(int fd, const void* buffer, std::size_t length)
{
    if (strikes("write", fd, true, at_offset(fd, length))) {
        return -1;
    }
    return after_call(syscall(SYS_write, fd, buffer, length));
}

// The syncs and the reservation are counted only where they are asked for.
bool asked_for(const char* call)
{
    const rule& r = loaded_rule();
    return r.call != nullptr && std::strcmp(r.call, call) == 0;
}

// A folder's sync refused, as by a file system that has none for folders.
bool folder_sync_refused(int fd)
{
    struct stat status {};
    if (!loaded_rule().refuse_folder_sync || fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode)) {
        return false;
    }
    report("refuse", "folder_sync");
    errno = EINVAL;
    return true;
}

int sync_call(const char* call, long number, int fd)
{
    if ((asked_for(call) || asked_for("sync")) && strikes(call, fd, true, {0, to_the_end})) {
        return -1;
    }
    if (folder_sync_refused(fd)) {
        return -1;
    }
    return after_call(static_cast<int>(syscall(number, fd, 0, 0, 0, 0, 0)));
}

int fsync(int fd)
{
    return sync_call("fsync", SYS_fsync, fd);
}

int fdatasync(int fd)
{
    return sync_call("fdatasync", SYS_fdatasync, fd);
}

// With 64-bit offsets the C library's call is fallocate64, on a 64-bit
// target as on a 32-bit one.
int fallocate64(int fd, int mode, off_t at, off_t length)
{
    const auto from = static_cast<std::uint64_t>(at);
    if (asked_for("fallocate") &&
        strikes("fallocate", fd, true, {from, from + static_cast<std::uint64_t>(length)})) {
        return -1;
    }
    using call = int (*)(int, int, off_t, off_t);
    static const auto next = reinterpret_cast<call>(dlsym(RTLD_NEXT, "fallocate64"));
    return after_call(next(fd, mode, at, length));
}

int ftruncate(int fd, off_t length) noexcept
{
    const auto end = static_cast<std::uint64_t>(length);
    if (strikes("ftruncate", fd, true, {end, end, true})) {
        return -1;
    }
    return after_call(next_ftruncate(fd, length));
}

ssize_t copy_file_range(int in, loff_t* in_at, int out, loff_t* out_at, std::size_t length,
                        unsigned int flags)
{
    const rule& r = loaded_rule();
    if (r.refuse_kernel_copy) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (r.chunk != 0 && length > r.chunk) {
        length = r.chunk;
    }
    const std::uint64_t read_from =
        in_at != nullptr ? static_cast<std::uint64_t>(*in_at) : current_offset(in);
    const std::uint64_t write_from =
        out_at != nullptr ? static_cast<std::uint64_t>(*out_at) : current_offset(out);
    if (strikes("copy_file_range", in, false, {read_from, read_from + length}) ||
        strikes("copy_file_range", out, true, {write_from, write_from + length})) {
        return -1;
    }
    struct stat from {};
    struct stat to {};
    if (r.old_kernel && fstat(in, &from) == 0 && fstat(out, &to) == 0 && from.st_dev != to.st_dev) {
        errno = EXDEV;  // across file systems from Linux 5.3 on
        return -1;
    }
    return syscall(SYS_copy_file_range, in, in_at, out, out_at, length, flags);
}

// The page module makes cachestat's system call itself: no C library has it.
long syscall(long number, ...) noexcept
{
    va_list arguments;
    va_start(arguments, number);
    // As many as any call takes.
    const std::array<long, 6> argument = {va_arg(arguments, long), va_arg(arguments, long),
                                          va_arg(arguments, long), va_arg(arguments, long),
                                          va_arg(arguments, long), va_arg(arguments, long)};
    va_end(arguments);
    const bool landlock = number == SYS_landlock_create_ruleset ||
                          number == SYS_landlock_add_rule || number == SYS_landlock_restrict_self;
    if ((number == SYS_cachestat || landlock) && loaded_rule().old_kernel) {
        errno = ENOSYS;
        return -1;
    }
    if (landlock && landlock_refused(number == SYS_landlock_create_ruleset ? "create"
                                     : number == SYS_landlock_add_rule     ? "add"
                                                                           : "restrict")) {
        return -1;
    }
    // The call's first argument is the attributes' address.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto* const attributes = reinterpret_cast<const std::uint64_t*>(argument[0]);
    if (number == SYS_landlock_create_ruleset &&
        ruleset_lacking(attributes, static_cast<std::size_t>(argument[1]))) {
        return -1;
    }
    using system_call = long (*)(long, ...);
    static const auto next = reinterpret_cast<system_call>(dlsym(RTLD_NEXT, "syscall"));
    if (number == SYS_seccomp) {
        if (const char* refused = std::getenv("FAULT_SECCOMP"); refused != nullptr) {
            report("seccomp", refused);
            errno = named_error(refused);
            return -1;
        }
        if (const char* call = std::getenv("FAULT_SECCOMP_REFUSE");
            call != nullptr && argument[0] == SECCOMP_SET_MODE_FILTER) {
            refuse_with_a_filter(call, next);
        }
        if (argument[0] == SECCOMP_SET_MODE_FILTER && loaded_rule().shutdown != nullptr) {
            // The call's third argument is the program's address.
            const long address = argument[2];
            // NOLINTNEXTLINE(performance-no-int-to-ptr)
            const auto* const program = reinterpret_cast<const sock_fprog*>(address);
            return next(number, argument[0], argument[1], with_the_shutdown_allowed(program), 0L,
                        0L, 0L);
        }
    }
    if (number == SYS_capset) {
        if (const char* refused = std::getenv("FAULT_CAPABILITIES");
            refused != nullptr && std::strcmp(refused, "EPERM") == 0) {
            report("capabilities", "EPERM");
            errno = EPERM;
            return -1;
        }
        // The power loss the shim makes later needs CAP_SYS_ADMIN, which the
        // run gives up: kept, as the Landlock rules are amended for it.
        if (loaded_rule().shutdown != nullptr) {
            // The call's second argument is the sets' address.
            auto* const sets =
                reinterpret_cast<std::uint32_t*>(argument[1]);  // NOLINT(performance-no-int-to-ptr)
            constexpr std::uint32_t sys_admin = 1U << 21U;
            sets[0] |= sys_admin;  // effective
            sets[1] |= sys_admin;  // permitted
        }
    }
    if (number == SYS_landlock_restrict_self) {
        grant_the_shim(static_cast<int>(argument[0]), next);
    }
    const bool asks_version = number == SYS_landlock_create_ruleset && argument[0] == 0 &&
                              argument[1] == 0 &&
                              argument[2] == static_cast<long>(LANDLOCK_CREATE_RULESET_VERSION);
    if (const char* abi = std::getenv("FAULT_LANDLOCK_ABI"); asks_version && abi != nullptr) {
        return std::strtol(abi, nullptr, 10);
    }
    return next(number, argument[0], argument[1], argument[2], argument[3], argument[4],
                argument[5]);
}

// Where the C library has statx (glibc 2.28 on): the binary calls it there.
#ifdef STATX_TYPE
int statx(int folder, const char* path, int flags, unsigned int mask, struct statx* status) noexcept
{
    const int result = static_cast<int>(syscall(SYS_statx, folder, path, flags, mask, status));
    if (result == 0 && loaded_rule().old_kernel) {
        // What Linux 4.18 knew of.
        const unsigned int attributes = STATX_ATTR_COMPRESSED | STATX_ATTR_IMMUTABLE |
                                        STATX_ATTR_APPEND | STATX_ATTR_NODUMP |
                                        STATX_ATTR_ENCRYPTED | STATX_ATTR_AUTOMOUNT;
        status->stx_mask &= STATX_BASIC_STATS | STATX_BTIME;
        status->stx_attributes_mask &= attributes;
        status->stx_attributes &= attributes;
    }
    return result;
}
#endif

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) noexcept
{
    rule& r = loaded_rule();
    if ((flags & AT_EMPTY_PATH) != 0 && r.old_kernel) {
        errno = ENOENT;
        return -1;
    }
    // Counted among the renames only where links are asked for; a link to
    // "." only asks whether linking is allowed, and links nothing.
    if (r.aimed == side::rename && r.call != nullptr && std::strcmp(r.call, "link") == 0 &&
        std::strcmp(to, ".") != 0 && strikes_counted(r, "link", -1, {})) {
        return -1;
    }
    return after_call(
        static_cast<int>(syscall(SYS_linkat, from_folder, from, to_folder, to, flags, 0)));
}

int name_to_handle_at(int folder, const char* path, struct file_handle* handle, int* mount_id,
                      int flags) noexcept
{
    if (loaded_rule().refuse_handles) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return static_cast<int>(syscall(SYS_name_to_handle_at, folder, path, handle, mount_id, flags));
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request == FICLONERANGE) {
        const auto* range = static_cast<const file_clone_range*>(argument);
        if (loaded_rule().refuse_clone) {
            errno = EOPNOTSUPP;
            return -1;
        }
        const std::uint64_t length = range->src_length == 0 ? to_the_end : range->src_length;
        const auto ends = [length](std::uint64_t from) {
            return length > to_the_end - from ? to_the_end : from + length;
        };
        if (strikes("clone", static_cast<int>(range->src_fd), false,
                    {range->src_offset, ends(range->src_offset)}) ||
            strikes("clone", fd, true, {range->dest_offset, ends(range->dest_offset)})) {
            return -1;
        }
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

// A signal raised here waits, as the binary holds signals around the rename.
int renameat(int from_folder, const char* from, int to_folder, const char* to) noexcept
{
    rule& r = loaded_rule();
    if (r.aimed == side::rename && strikes_counted(r, "rename", -1, {})) {
        return -1;
    }
    // renameat2 with no flags: newer architectures (riscv64) have no renameat call.
    return after_call(
        static_cast<int>(syscall(SYS_renameat2, from_folder, from, to_folder, to, 0, 0)));
}

int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) noexcept
{
    if (loaded_rule().refuse_attributes) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (asked_for("fsetxattr") && strikes("fsetxattr", fd, true, {0, to_the_end})) {
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsetxattr, fd, name, value, size, flags));
}

// What another user does as the run first looks at the output's name in its
// folder, before it knows what the name holds: another user's link planted
// in the race.
void plant_once()
{
    static bool planted = false;
    char first[PATH_MAX] = {};
    char second[PATH_MAX] = {};
    const char* const rest = two_paths(std::getenv("FAULT_PLANT"), first, second);
    if (planted || rest == nullptr) {
        return;
    }
    planted = true;
    // Six arguments each, as this shim's own syscall() passes on six.
    syscall(SYS_symlinkat, second, AT_FDCWD, first, 0, 0, 0);
    syscall(SYS_fchownat, AT_FDCWD, first, std::strtoul(rest, nullptr, 10), -1, AT_SYMLINK_NOFOLLOW,
            0);
    report("plant");
}

// FROM renamed over TO, as the variable names them, the first time this is asked.
void rename_as_named(const char* variable, bool& done, const char* record)
{
    char first[PATH_MAX] = {};
    char second[PATH_MAX] = {};
    if (done || two_paths(std::getenv(variable), first, second) == nullptr) {
        return;
    }
    done = true;
    syscall(SYS_renameat2, AT_FDCWD, first, AT_FDCWD, second, 0, 0);
    report(record);
}

// What another run does once the kernel has resolved the output path, before
// the run reads the links on the way: its image put in place in the race.
void rename_once()
{
    static bool renamed = false;
    rename_as_named("FAULT_RENAME", renamed, "rename");
}

// What a build does once the run has opened the input: another file renamed
// over the input's path, so that the path names a file the run has not opened.
void replace_input_once()
{
    static bool replaced = false;
    rename_as_named("FAULT_REPLACE_INPUT", replaced, "replace-input");
}

// With 64-bit offsets the C library names these open64 and openat64, and
// so does this file: the product's calls, on a 64-bit target as on a 32-bit
// one, come here.
int openat(int folder, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const auto mode = static_cast<mode_t>(va_arg(arguments, unsigned int));
    va_end(arguments);
    if ((flags & O_PATH) != 0 && (flags & O_NOFOLLOW) != 0) {
        plant_once();
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && loaded_rule().refuse_unnamed) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return static_cast<int>(syscall(SYS_openat, folder, path, flags, mode, 0, 0));
}

int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const auto mode = static_cast<mode_t>(va_arg(arguments, unsigned int));
    va_end(arguments);
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode, 0, 0));
    const int error = errno;
    if ((flags & O_PATH) != 0 && (flags & O_DIRECTORY) == 0) {
        rename_once();
    } else if (fd >= 0 && side_of(fd, false) == side::input) {
        replace_input_once();
    }
    errno = error;
    return fd;
}

// With 64-bit offsets on a 32-bit target the C library names it fcntl64,
// and so does this file; its system call is fcntl64 there.
int fcntl(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void* const argument = va_arg(arguments, void*);
    va_end(arguments);
    if ((command == F_OFD_SETLK || command == F_OFD_SETLKW) && asked_for("lock") &&
        strikes("lock", fd, true, {0, to_the_end})) {
        return -1;
    }
#ifdef SYS_fcntl64
    return static_cast<int>(syscall(SYS_fcntl64, fd, command, argument, 0, 0, 0));
#else
    return static_cast<int>(syscall(SYS_fcntl, fd, command, argument, 0, 0, 0));
#endif
}

int close(int fd)
{
    static long written_closes = 0;
    const int error =
        named_error(std::getenv("FAULT_CLOSE") != nullptr ? std::getenv("FAULT_CLOSE") : "");
    const char* const at = std::getenv("FAULT_CLOSE_AT");
    const long aimed = at != nullptr ? std::strtol(at, nullptr, 10) : 1;
    const int flags = fcntl(fd, F_GETFL);
    const bool written = flags >= 0 && (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_RDONLY &&
                         side_of(fd, true) == side::output;
    const int closed = static_cast<int>(syscall(SYS_close, fd));
    if (error != 0 && written && ++written_closes == aimed) {
        report("close", std::getenv("FAULT_CLOSE"));
        errno = error;
        return -1;
    }
    return closed;
}

// Where FAULT_LANDLOCK names it, a filter that refuses prctl. With 64-bit
// times on a 32-bit target the C library names it __prctl_time64, and so
// does this file, by the declaration in <sys/prctl.h>: one named prctl
// would never be called there.
int prctl(int option, ...) noexcept
{
    va_list arguments;
    va_start(arguments, option);
    const std::array<unsigned long, 4> argument = {
        va_arg(arguments, unsigned long), va_arg(arguments, unsigned long),
        va_arg(arguments, unsigned long), va_arg(arguments, unsigned long)};
    va_end(arguments);
    if (landlock_refused("prctl")) {
        return -1;
    }
    return static_cast<int>(
        syscall(SYS_prctl, option, argument[0], argument[1], argument[2], argument[3], 0));
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
