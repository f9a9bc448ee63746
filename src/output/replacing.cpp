// SPDX-License-Identifier: MIT

#include "replacing.h"

#include "cleanup.h"
#include "durable.h"
#include "folder.h"
#include "permissions.h"
#include "room.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A name beside the output that no one can guess; false if none can be had.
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

// Makes something under a fresh random name, trying another where one is
// taken (EEXIST); false with errno set otherwise.
template <typename Make> bool under_a_random_name(char (&name)[32], Make make)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!random_name(name)) {
            return false;
        }
        if (make(name)) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

// Whether the caller may read any file (CAP_DAC_READ_SEARCH), which lets it
// link a file by its descriptor alone.
bool may_link_any_descriptor()
{
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[0].effective & (1U << CAP_DAC_READ_SEARCH)) != 0;
}

bool link_unnamed(int fd, int folder, const char* name)
{
    const proc_fd_path path(fd);
    if (linkat(AT_FDCWD, path.text, folder, name, AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    // Without /proc, by the descriptor itself, which only a caller with
    // CAP_DAC_READ_SEARCH may be sure of. Linux 6.10 also lets the caller
    // that opened the file do it while its credentials are the ones it opened
    // the file with; a run that confines itself after the open has new ones,
    // so the link it was shown would be refused at the end.
    if (errno != ENOENT) {
        return false;
    }
    return may_link_any_descriptor() && linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0;
}

// Whether the unnamed file can be linked into the folder once it is
// complete, through /proc or by its descriptor: asked with the name ".",
// which the kernel refuses (EEXIST) only once it has found the file by the
// way asked and let the caller link it, so nothing is linked. Where neither
// way is open to the caller, the named way is taken instead.
bool unnamed_linkable(int fd, int folder)
{
    return !link_unnamed(fd, folder, ".") && errno == EEXIST;
}

// Link under a temporary name, then rename over the output: the rename is
// the one step that puts the image in place.
bool link_and_rename(int fd, int folder, const char* name)
{
    char temporary[32];
    bool renamed = false;
    const bool linked = under_a_random_name(temporary, [&](const char* candidate) {
        if (!link_unnamed(fd, folder, candidate)) {
            return false;
        }
        renamed = renameat(folder, candidate, folder, name) == 0;
        if (!renamed) {
            const errno_kept kept;
            unlinkat(folder, candidate, 0);
        }
        return true;
    });
    return linked && renamed;
}

}  // namespace

bool unnamed_refused(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

bool folder_refuses(int error)
{
    return error == EACCES || error == EPERM;
}

bool replacing_output::open_unnamed(mode_t mode)
{
    fd_.reset(openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!fd_.open()) {
        return false;
    }
    if (!unnamed_linkable(fd_.get(), folder_)) {
        fd_.reset();
        errno = EOPNOTSUPP;  // as good as no unnamed files here
        return false;
    }
    return true;
}

bool replacing_output::open_named(mode_t mode)
{
    named_ = true;
    return under_a_random_name(temporary_name_, [&](const char* candidate) {
        // Due for removal before any handler can run.
        const signals_blocked blocked;
        fd_.reset(
            openat(folder_, candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd_.open()) {
            arm_removal(folder_, candidate, fd_.get());
        }
        return fd_.open();
    });
}

bool replacing_output::open(int folder, const char* name, bool unnamed,
                            const descriptor& earlier_file, const struct stat& earlier,
                            bool& owner_refused)
{
    folder_ = folder;
    name_ = name;
    const mode_t mode = earlier_file.open() ? 0600 : 0666;  // a new output gets what open gives
    if (!(unnamed ? open_unnamed(mode) : open_named(mode))) {
        return false;
    }
    owner_refused = earlier_file.open() && fchown(fd_.get(), earlier.st_uid, earlier.st_gid) != 0;
    return !owner_refused;
}

bool replacing_output::reserve(std::uint64_t image_length)
{
    return reserve_beside(fd_.get(), image_length);
}

bool replacing_output::free_reservation()
{
    return cut_file(fd_.get(), 0);
}

bool replacing_output::commit_unnamed(bool replaces)
{
    // A SIGTERM between the link and the rename would leave the image under
    // its temporary name; blocked, it waits until both are done.
    signals_blocked blocked;
    bool done = false;
    if (!replaces) {
        // Nothing to replace: straight to the name, unless another run got
        // there first. A folder that keeps every name would refuse the
        // rename over it, and keep the temporary name: that run's image stays.
        done = link_unnamed(fd_.get(), folder_, name_);
        if (!done && errno == EEXIST) {
            if (folder_keeps_names(folder_)) {
                errno = EEXIST;
            } else {
                done = link_and_rename(fd_.get(), folder_, name_);
            }
        }
    } else {
        done = link_and_rename(fd_.get(), folder_, name_);
    }
    if (done) {
        blocked.keep();
    }
    return done;
}

bool replacing_output::commit_named()
{
    signals_blocked blocked;
    const bool done = renameat(folder_, temporary_name_, folder_, name_) == 0;
    if (done) {
        named_ = false;  // the name is the output's now: never removed
        disarm();
        blocked.keep();
    }
    return done;
}

// The permissions come after the last write, which clears set-ID bits, and
// before the sync: a sync of the folder after the rename does not make a
// changed mode durable on every file system (btrfs).
bool replacing_output::finish(const descriptor& earlier_file, const struct stat& earlier)
{
    if (earlier_file.open() && !keep_permissions(fd_.get(), earlier_file.get(), earlier)) {
        return false;
    }
    return make_durable(fd_.get());
}

bool replacing_output::commit(bool replaces)
{
    // A file system that reports write errors at close (NFS, FUSE) does so
    // before the image is placed, through a copy of the descriptor, which
    // stays open for the name's sync.
    descriptor copy(dup(fd_.get()));
    if (!copy.open() || !copy.close() || !(named_ ? commit_named() : commit_unnamed(replaces))) {
        return false;
    }
    placed_ = true;
    return make_name_durable(folder_, fd_.get());
}

void replacing_output::abandon()
{
    // An unnamed file has no name: closing it is removing it. A named one
    // is removed as a signal would remove it, where it was made.
    if (named_ && undo_armed()) {
        fd_.release();
    }
    named_ = false;
    fd_.reset();
}
