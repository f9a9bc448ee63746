// SPDX-License-Identifier: MIT

#include "confinement/confinement.h"

#include "descriptor.h"
#include "landlock.h"
#include "new_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// AddressSanitizer, as g++ and clang++ tell it.
#if defined(__SANITIZE_ADDRESS__)
#define PADSTAMP_SANITIZED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PADSTAMP_SANITIZED
#endif
#endif

namespace {

// The ruleset's attributes as ABI 6 has them; an older kernel is given only
// the leading part it knows, since it refuses a field it does not know
// that is set (E2BIG).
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
// reach anything else a capability opens. The bounding set first, while
// CAP_SETPCAP is still held (an ordinary user's process holds nothing to
// give up, and may not change it: EPERM), up to the kernel's last
// capability (EINVAL past it); then the ambient set (Linux 4.3); then the
// process's own sets, the inheritable one whole. A filter that refuses a
// call (EPERM) leaves the run as it was, as for Landlock.
bool drop_capabilities()
{
    for (unsigned capability = 0; capability < 64; ++capability) {
        if (!kept(capability) && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            break;
        }
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct sets[2] = {};
    if (syscall(SYS_capget, &header, sets) != 0) {
        return errno == EPERM;
    }
    for (std::size_t word = 0; word < 2; ++word) {
        std::uint32_t keep = 0;
        for (const unsigned capability : kept_capabilities) {
            if (capability / 32 == word) {
                // cppcheck-suppress useStlAlgorithm
                keep |= 1U << (capability % 32);
            }
        }
        sets[word].effective &= keep;
        sets[word].permitted &= keep;
        sets[word].inheritable = 0;
    }
    return syscall(SYS_capset, &header, sets) == 0 || errno == EPERM;
}

// The Landlock half of confine_run.
bool restrict_to_folder(int folder, bool opens_by_name)
{
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        return landlock_missing(errno);
    }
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
    const descriptor ruleset(
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, attributes_size, 0)));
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
    return restrict_to_folder(folder, opens_by_name) && drop_capabilities();
}
