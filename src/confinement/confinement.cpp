// SPDX-License-Identifier: MIT

#include "confinement/confinement.h"

#include "descriptor.h"
#include "landlock.h"
#include "new_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/fiemap.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mtd/mtd-abi.h>

// AddressSanitizer, as g++ and clang++ tell it.
#if defined(__SANITIZE_ADDRESS__)
#define PADSTAMP_SANITIZED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PADSTAMP_SANITIZED
#endif
#endif

// The architecture whose calls the filter knows, as the kernel names it in
// each call's record: a call of another (a 32-bit call made by a 64-bit
// process, x32's) is refused whole. On one it has no list for, no filter.
#if defined(__x86_64__) && !defined(__ILP32__)
#define PADSTAMP_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define PADSTAMP_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
#define PADSTAMP_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && !defined(__ARMEB__)
#define PADSTAMP_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__mips__) && defined(__MIPSEL__) && _MIPS_SIM == _ABI64
#define PADSTAMP_AUDIT_ARCH AUDIT_ARCH_MIPSEL64
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define PADSTAMP_AUDIT_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__s390x__)
#define PADSTAMP_AUDIT_ARCH AUDIT_ARCH_S390X
#elif defined(__riscv) && __riscv_xlen == 64
#ifndef AUDIT_ARCH_RISCV64
#define AUDIT_ARCH_RISCV64 (243 | __AUDIT_ARCH_64BIT | __AUDIT_ARCH_LE)  // EM_RISCV
#endif
#define PADSTAMP_AUDIT_ARCH AUDIT_ARCH_RISCV64
#endif

namespace {

// The ruleset's attributes as ABI 6 has them; an older kernel is given only
// the leading part it knows, since it refuses a field it does not know
// that is set (E2BIG). The fields ABIs 8 to 11 add after them choose which
// refusals go unrecorded in the audit log: the run records them all.
struct ruleset_attributes {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;  // ABI 4
    std::uint64_t scoped = 0;              // ABI 6
};
constexpr std::size_t attributes_of_abi_1 = sizeof(std::uint64_t);
constexpr std::size_t attributes_of_abi_4 = 2 * sizeof(std::uint64_t);

// Every file-system right of this ABI: each is refused unless a rule grants it.
std::uint64_t file_rights_of(long abi)
{
    std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
    if (abi >= 2) {
        rights |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (abi >= 3) {
        rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    }
    if (abi >= 5) {
        rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    }
    return rights;
}

// ABI 7 added the audit log's choices alone, ABI 8 the first of the later
// rights: reaching a UNIX socket by its path, and UDP. Since the kernel
// does not tell which of ABIs 8 to 11 brought which, a kernel of those
// that refuses the ruleset (EINVAL) is asked again with fewer of them.
constexpr long first_abi_of_later_rights = 8;
constexpr struct {
    std::uint64_t file;
    std::uint64_t net;
} later_rights[] = {
    {.file = LANDLOCK_ACCESS_FS_RESOLVE_UNIX, .net = 0},
    {.file = 0, .net = LANDLOCK_ACCESS_NET_BIND_UDP | LANDLOCK_ACCESS_NET_CONNECT_UDP},
};

// A ruleset that handles every right of this ABI, or -1 with errno set.
int make_ruleset(long abi)
{
    ruleset_attributes attributes{.handled_access_fs = file_rights_of(abi)};
    std::size_t attributes_size = attributes_of_abi_1;
    if (abi >= 4) {
        attributes.handled_access_net =
            LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
        attributes_size = attributes_of_abi_4;
    }
    if (abi >= 6) {
        attributes.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
        attributes_size = sizeof attributes;
    }
    // Each set of the later rights, all of them first, none last.
    unsigned asked = abi >= first_abi_of_later_rights ? (1U << std::size(later_rights)) - 1 : 0;
    for (;; --asked) {
        ruleset_attributes these = attributes;
        for (std::size_t i = 0; i < std::size(later_rights); ++i) {
            if ((asked & (1U << i)) != 0) {
                these.handled_access_fs |= later_rights[i].file;
                these.handled_access_net |= later_rights[i].net;
            }
        }
        const auto ruleset =
            static_cast<int>(syscall(SYS_landlock_create_ruleset, &these, attributes_size, 0));
        if (ruleset >= 0 || errno != EINVAL || asked == 0) {
            return ruleset;
        }
    }
}

// What the rest of the run does in the output's folder: makes the image's
// name there (an unnamed file linked in, a named one renamed over the
// earlier file), removes what it made after a failure (the signal handlers
// too), and opens the folder to make its names durable. The file it writes
// and cuts was opened before, and keeps the rights it was opened with:
// only a new file made at its first byte is opened by its name after, and
// only then may a file there be opened to be written or cut. Nothing there
// is read or executed, and no folder, link or special file is made.
// Nothing outside it is needed: a device, a FIFO or a mount point is
// written through the descriptor opened before, and the unnamed file is
// linked in through /proc/self/fd, whose lookup Landlock does not govern,
// to a name in the folder.
std::uint64_t folder_rights_of(long abi, bool opens_by_name)
{
    std::uint64_t rights =
        LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE;
    if (opens_by_name) {
        rights |= LANDLOCK_ACCESS_FS_WRITE_FILE;
        if (abi >= 3) {
            rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
        }
    }
    return rights;
}

// Calls that leave the run as it was: Landlock not built in (ENOSYS), built
// in but not enabled at boot (EOPNOTSUPP), or refused by a system call
// filter or another security module (EPERM).
bool landlock_missing(int error)
{
    return error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

// Without new privileges, as Landlock asks of a caller without
// CAP_SYS_ADMIN: the run executes nothing, so it loses nothing by it. A
// caller's own sandbox may have set it already, and refuse prctl.
bool without_new_privileges()
{
    return prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ||
           prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

bool grant(int ruleset, int beneath, std::uint64_t rights)
{
    const landlock_path_rule rule{.allowed_access = rights, .parent_fd = beneath};
    return syscall(SYS_landlock_add_rule, ruleset, landlock_rule_path_beneath, &rule, 0) == 0;
}

// A sanitized build's run-time reads the process's own records in /proc as
// the run ends, to look for leaks, and cannot report where it is refused
// them. It needs /proc from its start anyway.
bool grant_sanitizer([[maybe_unused]] int ruleset)
{
#ifdef PADSTAMP_SANITIZED
    const descriptor own(open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return own.open() &&
           grant(ruleset, own.get(), LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR);
#else
    return true;
#endif
}

// The capabilities the rest of the run uses, where the caller has them (as
// root): to give a replaced file its earlier owner (CAP_CHOWN), mode, ACL
// and times, keeping set-ID bits (CAP_FOWNER, CAP_FSETID); to write and
// link through a descriptor what its mode would refuse another user
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH); and to take ext4's reserved
// blocks and go past a quota, as the caller could (CAP_SYS_RESOURCE). A
// sanitized build's leak check at exit also traces the process's threads.
constexpr unsigned kept_capabilities[] = {
    CAP_CHOWN,      CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_FSETID, CAP_SYS_RESOURCE,
#ifdef PADSTAMP_SANITIZED
    CAP_SYS_PTRACE,
#endif
};

bool kept(unsigned capability)
{
    return std::ranges::any_of(kept_capabilities,
                               [capability](unsigned one) { return one == capability; });
}

// Every other capability given up: none can then make a raw socket, mount,
// make a namespace, trace, load a module, set a file's capabilities or
// reach anything else a capability opens. Where an executed program could
// take them back (the call filter refuses every exec, and then neither
// limits anything), the bounding set first, while CAP_SETPCAP is still
// held (an ordinary user's process holds nothing to give up, and may not
// change it: EPERM), up to the kernel's last capability (EINVAL past it): a
// call each, a new set of credentials each, 0.06 ms in all; then the
// ambient set (Linux 4.3). Then the process's own sets, the inheritable one
// whole, where that changes them: an ordinary user's hold nothing. A
// filter that refuses a call (EPERM) leaves the run as it was, as for
// Landlock.
bool drop_capabilities(bool may_execute)
{
    if (may_execute) {
        for (unsigned capability = 0; capability < 64; ++capability) {
            if (!kept(capability) && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
                break;
            }
        }
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    }
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct sets[2] = {};
    if (syscall(SYS_capget, &header, sets) != 0) {
        return errno == EPERM;
    }
    bool changes = false;
    for (std::size_t word = 0; word < 2; ++word) {
        std::uint32_t keep = 0;
        for (const unsigned capability : kept_capabilities) {
            if (capability / 32 == word) {
                // cppcheck-suppress useStlAlgorithm
                keep |= 1U << (capability % 32);
            }
        }
        __user_cap_data_struct& set = sets[word];
        changes = changes || (set.effective & ~keep) != 0 || (set.permitted & ~keep) != 0 ||
                  set.inheritable != 0;
        set.effective &= keep;
        set.permitted &= keep;
        set.inheritable = 0;
    }
    return !changes || syscall(SYS_capset, &header, sets) == 0 || errno == EPERM;
}

// The calls a confined run never makes, and a fault in it must not: a change
// by a path to any file's mode, owner, attributes or times (by a descriptor,
// as the run gives the image its permissions, they stay open), a new socket
// (an inherited standard output may be one already), an I/O ring, whose
// operations would make a socket or set an attribute past the filter, a
// namespace, a mount, tracing another process or reading its memory, a BPF
// program, a new kernel or a module, and executing a program. Each is
// answered EPERM, so that a fault that tries one fails as a refused call
// does. Those a target lacks are left out.
constexpr long refused_calls[] = {
    SYS_execve,
#ifdef SYS_execveat
    SYS_execveat,
#endif
#ifdef SYS_chmod
    SYS_chmod,
#endif
    SYS_fchmodat,
    SYS_fchmodat2,
#ifdef SYS_chown
    SYS_chown,
#endif
#ifdef SYS_lchown
    SYS_lchown,
#endif
#ifdef SYS_chown32
    SYS_chown32,
#endif
#ifdef SYS_lchown32
    SYS_lchown32,
#endif
    SYS_fchownat,
    SYS_setxattr,
    SYS_lsetxattr,
    SYS_removexattr,
    SYS_lremovexattr,
    SYS_setxattrat,
    SYS_removexattrat,
    SYS_file_setattr,
#ifdef SYS_utime
    SYS_utime,
#endif
#ifdef SYS_utimes
    SYS_utimes,
#endif
#ifdef SYS_futimesat
    SYS_futimesat,
#endif
    SYS_socket,
    SYS_socketpair,
#ifdef SYS_socketcall
    SYS_socketcall,
#endif
    SYS_io_uring_setup,
    SYS_io_uring_enter,
    SYS_io_uring_register,
    SYS_unshare,
    SYS_setns,
    SYS_mount,
#ifdef SYS_umount
    SYS_umount,
#endif
    SYS_umount2,
    SYS_pivot_root,
    SYS_open_tree,
    SYS_move_mount,
    SYS_fsopen,
    SYS_fsconfig,
    SYS_fsmount,
    SYS_fspick,
    SYS_mount_setattr,
    SYS_open_tree_attr,
#ifndef PADSTAMP_SANITIZED
    SYS_ptrace,  // which a sanitized build's leak check at exit uses
#endif
    SYS_process_vm_readv,
    SYS_process_vm_writev,
    SYS_open_by_handle_at,  // a file by its handle, wherever it is
    SYS_bpf,
#ifdef SYS_kexec_load
    SYS_kexec_load,
#endif
#ifdef SYS_kexec_file_load
    SYS_kexec_file_load,
#endif
    SYS_init_module,
    SYS_finit_module,
    SYS_delete_module,
    // What outlives the run or reaches another process: keys, System V IPC
    // objects and message queues, and another process's priority and
    // scheduling. A new process: fork, and clone without a thread below.
    SYS_add_key,
    SYS_request_key,
    SYS_keyctl,
#ifdef SYS_ipc
    SYS_ipc,
#endif
#ifdef SYS_shmget
    SYS_shmget,
    SYS_shmat,
    SYS_shmdt,
    SYS_shmctl,
    SYS_msgget,
    SYS_msgsnd,
    SYS_msgrcv,
    SYS_msgctl,
    SYS_semget,
    SYS_semctl,
#endif
#ifdef SYS_semop
    SYS_semop,
#endif
#ifdef SYS_semtimedop
    SYS_semtimedop,
#endif
#ifdef SYS_semtimedop_time64
    SYS_semtimedop_time64,
#endif
    SYS_mq_open,
    SYS_mq_unlink,
#ifdef SYS_mq_timedsend
    SYS_mq_timedsend,
#endif
#ifdef SYS_mq_timedsend_time64
    SYS_mq_timedsend_time64,
#endif
#ifdef SYS_mq_timedreceive
    SYS_mq_timedreceive,
#endif
#ifdef SYS_mq_timedreceive_time64
    SYS_mq_timedreceive_time64,
#endif
    SYS_mq_notify,
    SYS_mq_getsetattr,
    SYS_setpriority,
    SYS_sched_setparam,
    SYS_sched_setscheduler,
    SYS_sched_setaffinity,
    SYS_sched_setattr,
    SYS_ioprio_set,
#ifdef SYS_fork
    SYS_fork,
#endif
#ifdef SYS_vfork
    SYS_vfork,
#endif
};

// The commands of fcntl that change a descriptor's file for every process
// that shares it (an inherited terminal left non-blocking), or reach
// other processes (a lease that stalls their opens, signals on input).
constexpr std::uint32_t refused_fcntl_commands[] = {
    F_SETFL, F_SETLEASE, F_SETOWN, F_SETOWN_EX, F_SETSIG, F_NOTIFY,
    1036,  // F_SET_RW_HINT (Linux 4.13)
};

// The requests the run makes of ioctl: the kernel's copy of shared blocks,
// the extent map, a device's size (a block device, an MTD) and a folder's
// flags. Any other is refused: an inherited terminal would take typed input
// (TIOCSTI, run by the caller's shell) or new settings.
constexpr std::uint32_t ioctl_requests[] = {
    static_cast<std::uint32_t>(FICLONERANGE),    static_cast<std::uint32_t>(FS_IOC_FIEMAP),
    static_cast<std::uint32_t>(BLKGETSIZE64),    static_cast<std::uint32_t>(MEMGETINFO),
    static_cast<std::uint32_t>(FS_IOC_GETFLAGS),
};

// The calls that set a file's times, refused where they name a path (their
// second argument); by a descriptor alone (a null path) they are futimens.
constexpr long timing_calls[] = {
    SYS_utimensat,
#ifdef SYS_utimensat_time64
    SYS_utimensat_time64,
#endif
};

// A new namespace made with a new process, as unshare makes one for this one.
constexpr std::uint32_t namespace_flags = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC |
                                          CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET |
                                          0x02000000U;  // NEWCGROUP

// Whether clone may make only threads: a sanitized build's leak check makes
// a process to look at the others.
#ifdef PADSTAMP_SANITIZED
constexpr bool thread_only = false;
#else
constexpr bool thread_only = true;
#endif

// clone's flags: its first argument, but its second on s390.
#ifdef __s390__
constexpr unsigned clone_flags_argument = 1;
#else
constexpr unsigned clone_flags_argument = 0;
#endif

constexpr std::uint32_t refused = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
// clone3's flags are behind a pointer, where a filter cannot look: answered
// as a kernel before it, so that the C library makes do with clone.
constexpr std::uint32_t absent = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
constexpr std::uint32_t allowed = SECCOMP_RET_ALLOW;

// Where a call's record keeps the low and the high 32 bits of an argument.
constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
constexpr std::uint32_t argument_low(unsigned argument)
{
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                      sizeof(std::uint64_t) * argument + (little_endian ? 0 : 4));
}
constexpr std::uint32_t argument_high(unsigned argument)
{
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                      sizeof(std::uint64_t) * argument + (little_endian ? 4 : 0));
}

// A classic BPF program: the refused calls, each jumping to the one refusal
// at the end (numbers that follow one another as one range), then the
// calls whose arguments decide. Its first load is of the call's address,
// which the kernel cannot know ahead: as it installs a filter, it runs it
// for every call number of every architecture, to learn which calls it may
// let through without running it, and stops at such a load. That learning
// cost more than running the filter on each of the few dozen calls the
// rest of the run makes (some 40 ns each); and the kernel spends time on
// each instruction as it compiles the filter, hence one refusal for all.
class call_filter {
public:
    call_filter()
    {
        load(offsetof(seccomp_data, instruction_pointer));
        load(offsetof(seccomp_data, arch));
#ifdef PADSTAMP_AUDIT_ARCH
        jump_if(PADSTAMP_AUDIT_ARCH, 1, 0);
#endif
        put(BPF_RET | BPF_K, refused);
        load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
        to_refusal(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, true);  // x32's calls
#endif
        refuse_all(refused_calls);
        answer(SYS_clone3, absent);
        // openat2's flags are behind a pointer too.
        answer(SYS_openat2, absent);
        // A file opened with access mode 3 asks for neither reading nor
        // writing, so Landlock refuses it nowhere, yet its descriptor takes
        // fchmod, fchown, fsetxattr and futimens.
#ifdef SYS_open
        refuse_where(SYS_open, 1, O_ACCMODE, O_ACCMODE);
#endif
        refuse_where(SYS_openat, 2, O_ACCMODE, O_ACCMODE);
        // A rename that leaves a whiteout (a character device) behind.
        refuse_where(SYS_renameat2, 4, RENAME_WHITEOUT, RENAME_WHITEOUT);
        refuse_any_of(SYS_fcntl, 1, refused_fcntl_commands);
#ifdef SYS_fcntl64
        refuse_any_of(SYS_fcntl64, 1, refused_fcntl_commands);
#endif
        for (const long call : timing_calls) {
            // A path that is not null, in either half, is refused.
            jump_if(static_cast<std::uint32_t>(call), 0, 5);
            load(argument_low(1));
            refuse_unless(0);
            load(argument_high(1));
            refuse_unless(0);
            put(BPF_RET | BPF_K, allowed);
        }
        // Another process's resource limits, set or read (its first
        // argument, the process, not 0 for the run's own).
        jump_if(static_cast<std::uint32_t>(SYS_prlimit64), 0, 3);
        load(argument_low(0));
        refuse_unless(0);
        put(BPF_RET | BPF_K, allowed);
        // ioctl, with one of the run's requests (its second argument, of 32
        // bits in the kernel).
        jump_if(static_cast<std::uint32_t>(SYS_ioctl), 0,
                static_cast<std::uint8_t>(std::size(ioctl_requests) + 3));
        load(argument_low(1));
        for (std::size_t i = 0; i < std::size(ioctl_requests); ++i) {
            jump_if(ioctl_requests[i], static_cast<std::uint8_t>(std::size(ioctl_requests) - i), 0);
        }
        put(BPF_RET | BPF_K, refused);
        put(BPF_RET | BPF_K, allowed);
        // clone, as any other call left, is allowed unless it makes a
        // namespace or a new process rather than a thread (which a
        // sanitized build's leak check at exit makes).
        jump_if(static_cast<std::uint32_t>(SYS_clone), 0, thread_only ? 3 : 2);
        load(argument_low(clone_flags_argument));
        to_refusal(BPF_JMP | BPF_JSET | BPF_K, namespace_flags, true);
        if (thread_only) {
            to_refusal(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, false);
        }
        put(BPF_RET | BPF_K, allowed);
        // The refusal every jump above leads to.
        for (std::size_t i = 0; i < pending_count_; ++i) {
            const std::size_t at = pending_[i].at;
            const std::size_t skip = length_ - at - 1;
            if (skip > 255) {
                fits_ = false;
                break;
            }
            (pending_[i].if_true ? code_[at].jt : code_[at].jf) = static_cast<std::uint8_t>(skip);
        }
        put(BPF_RET | BPF_K, refused);
    }

    bool fits() const
    {
        return fits_;
    }
    sock_fprog program()
    {
        return {.len = static_cast<unsigned short>(length_), .filter = code_};
    }

private:
    void put(std::uint16_t operation, std::uint32_t operand, std::uint8_t if_true = 0,
             std::uint8_t if_false = 0)
    {
        if (length_ == capacity) {
            fits_ = false;
            return;
        }
        code_[length_++] = sock_filter{operation, if_true, if_false, operand};
    }
    void load(std::uint32_t offset)
    {
        put(BPF_LD | BPF_W | BPF_ABS, offset);
    }
    void jump_if(std::uint32_t value, std::uint8_t if_true, std::uint8_t if_false)
    {
        put(BPF_JMP | BPF_JEQ | BPF_K, value, if_true, if_false);
    }
    // A jump to the refusal where the comparison holds (or fails), made
    // once the program's length is known.
    void to_refusal(std::uint16_t operation, std::uint32_t value, bool if_true)
    {
        if (pending_count_ == std::size(pending_)) {
            fits_ = false;
            return;
        }
        pending_[pending_count_++] = {.at = length_, .if_true = if_true};
        put(operation, value);
    }
    // The calls, by their sorted numbers: each run of three or more that
    // follow one another in two comparisons, any other in one.
    template <std::size_t count> void refuse_all(const long (&calls)[count])
    {
        std::uint32_t numbers[count] = {};
        std::transform(std::begin(calls), std::end(calls), numbers,
                       [](long call) { return static_cast<std::uint32_t>(call); });
        std::sort(std::begin(numbers), std::end(numbers));
        for (std::size_t first = 0; first < std::size(numbers);) {
            std::size_t last = first;
            while (last + 1 < std::size(numbers) && numbers[last + 1] <= numbers[last] + 1) {
                ++last;
            }
            if (last - first >= 2) {
                // At or past the first and not past the last: refused.
                put(BPF_JMP | BPF_JGE | BPF_K, numbers[first], 0, 1);
                to_refusal(BPF_JMP | BPF_JGT | BPF_K, numbers[last], false);
            } else {
                for (std::size_t i = first; i <= last; ++i) {
                    to_refusal(BPF_JMP | BPF_JEQ | BPF_K, numbers[i], true);
                }
            }
            first = last + 1;
        }
    }
    void refuse_unless(std::uint32_t value)
    {
        to_refusal(BPF_JMP | BPF_JEQ | BPF_K, value, false);
    }
    // The call refused where its argument, masked, is this value.
    void refuse_where(long call, unsigned argument, std::uint32_t mask, std::uint32_t value)
    {
        jump_if(static_cast<std::uint32_t>(call), 0, 4);
        load(argument_low(argument));
        put(BPF_ALU | BPF_AND | BPF_K, mask);
        to_refusal(BPF_JMP | BPF_JEQ | BPF_K, value, true);
        put(BPF_RET | BPF_K, allowed);
    }
    // The call refused where its argument is one of these.
    template <std::size_t count>
    void refuse_any_of(long call, unsigned argument, const std::uint32_t (&values)[count])
    {
        jump_if(static_cast<std::uint32_t>(call), 0, static_cast<std::uint8_t>(count + 2));
        load(argument_low(argument));
        for (const std::uint32_t value : values) {
            to_refusal(BPF_JMP | BPF_JEQ | BPF_K, value, true);
        }
        put(BPF_RET | BPF_K, allowed);
    }
    void answer(long call, std::uint32_t action)
    {
        jump_if(static_cast<std::uint32_t>(call), 0, 1);
        put(BPF_RET | BPF_K, action);
    }

    static constexpr std::size_t capacity = 160;
    sock_filter code_[capacity] = {};
    std::size_t length_ = 0;
    bool fits_ = true;
    struct pending_jump {
        std::size_t at = 0;
        bool if_true = true;
    };
    pending_jump pending_[128] = {};
    std::size_t pending_count_ = 0;
};

// The calls above refused for the rest of the run; `filtered` says whether
// they are. Where the kernel has no filters (ENOSYS, as qemu-user answers),
// does not take this action (EINVAL), or a filter or a sandbox refuses the
// calls (EPERM), the run goes on as it was; a filter the kernel refuses
// once it has said it takes one is a fault.
bool filter_calls(bool& filtered)
{
    filtered = false;
#ifndef PADSTAMP_AUDIT_ARCH
    return true;
#else
    std::uint32_t action = SECCOMP_RET_ERRNO;
    if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) != 0) {
        return errno == ENOSYS || errno == EINVAL || errno == EPERM;
    }
    call_filter filter;
    if (!filter.fits()) {
        errno = E2BIG;
        return false;
    }
    if (!without_new_privileges()) {
        return errno == EPERM;
    }
    sock_fprog program = filter.program();
    filtered = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
    return filtered || errno == EPERM;
#endif
}

// The Landlock half of confine_run.
bool restrict_to_folder(int folder, bool opens_by_name)
{
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        return landlock_missing(errno);
    }
    const descriptor ruleset(make_ruleset(abi));
    if (!ruleset.open()) {
        return landlock_missing(errno);
    }
    // A filter may refuse one call and let the others through.
    if ((folder >= 0 && !grant(ruleset.get(), folder, folder_rights_of(abi, opens_by_name))) ||
        !grant_sanitizer(ruleset.get()) || !without_new_privileges()) {
        return landlock_missing(errno);
    }
    if (syscall(SYS_landlock_restrict_self, ruleset.get(), 0) == 0) {
        return true;
    }
    // A caller that confined itself as many times as the kernel stacks (16)
    // keeps what it set: the run goes on within that.
    return landlock_missing(errno) || errno == E2BIG;
}

}  // namespace

bool confine_run(int folder, bool opens_by_name)
{
    bool filtered = false;
    return restrict_to_folder(folder, opens_by_name) && filter_calls(filtered) &&
           drop_capabilities(!filtered);
}
