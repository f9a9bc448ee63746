// SPDX-License-Identifier: MIT

#include "output/in_place.h"

#include "output/cleanup.h"
#include "output/location.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool within_size_limit(std::uint64_t image_length)
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        image_length > limit.rlim_cur) {
        errno = EFBIG;
        return false;
    }
    return true;
}

// Waits for a run that writes the file now. An open file description lock
// (Linux 3.15) is the descriptor's own: no other file the run opens or
// closes can let go of it.
bool take_lock(int fd)
{
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (fcntl(fd, F_OFD_SETLKW, &whole) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// ESTALE where it does not: a run that held the lock may have removed the
// file, or another put its image under the name.
bool leads_or_stale(bool leads)
{
    if (!leads) {
        errno = ESTALE;
    }
    return leads;
}

}  // namespace

// The lock, then the file's status afresh: FUSE and NFS keep it cached, and
// another writer behind the mount may have changed it.
bool in_place_output::lock()
{
    if (!take_lock(fd_.get())) {
        return false;
    }
    if (stage_ == stage::unlocked) {
        stage_ = stage::locked;
    }
    return fresh_status(fd_.get(), earlier_);
}

bool in_place_output::open_existing(int folder, const char* name, descriptor earlier_file,
                                    std::uint64_t image_length, bool room_for_one)
{
    folder_ = folder;
    std::strncpy(name_, name, NAME_MAX);
    fd_ = std::move(earlier_file);
    image_length_ = image_length;
    room_for_one_ = room_for_one;
    stage_ = stage::unlocked;
    if (!lock() || !leads_or_stale(names_the_file(folder_, name_, earlier_))) {
        return false;
    }
    // Other names of the earlier image must keep its bytes.
    if (room_for_one_ && earlier_.st_nlink != 1) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

// Exclusively: a file that came since the name was looked at is looked at
// again. A new file has no earlier bytes: it is given up from the start.
bool in_place_output::make_new_file()
{
    int error = 0;
    {
        const signals_blocked blocked;
        fd_.reset(openat(folder_, name_,
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
        error = errno == EEXIST ? ESTALE : errno;
        if (fd_.open()) {
            stage_ = stage::given_up_on_failure;
            arm_give_up(folder_, name_, fd_.get());
        }
    }
    errno = error;
    return fd_.open() && lock() && leads_or_stale(names_the_file(folder_, name_, earlier_));
}

bool in_place_output::open_new(int folder, const char* name, std::uint64_t image_length)
{
    folder_ = folder;
    std::strncpy(name_, name, NAME_MAX);
    image_length_ = image_length;
    return make_new_file();
}

void in_place_output::open_at_first_byte(int folder, const char* name, std::uint64_t image_length)
{
    folder_ = folder;
    std::strncpy(name_, name, NAME_MAX);
    image_length_ = image_length;
    stage_ = stage::to_make;
}

bool in_place_output::open_by_path(const char* path, const struct stat& located, bool regular,
                                   std::uint64_t image_length)
{
    path_ = path;
    image_length_ = image_length;
    stage_ = stage::unlocked;
    fd_.reset(open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!fd_.open() || fstat(fd_.get(), &opened) != 0) {
        return false;
    }
    earlier_ = opened;
    if (!same_inode(opened, located)) {
        errno = ESTALE;
        return false;
    }
    return !regular || (lock() && leads_or_stale(path_leads_to(path, earlier_)));
}

// A run onto the same new name made it first, in a folder that keeps every
// name: the name is that file's for good, and it is written over in turn,
// once that run lets go of its lock, as any file written in place.
bool in_place_output::take_over_file()
{
    struct stat named {};
    if (fstatat(folder_, name_, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
        errno = ESTALE;
        return false;
    }
    fd_.reset(openat(folder_, name_, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    stage_ = stage::unlocked;
    return fd_.open() && lock() && leads_or_stale(names_the_file(folder_, name_, earlier_));
}

bool in_place_output::prepare(const body_source& input)
{
    switch (stage_) {
    case stage::to_make:
        return within_size_limit(image_length_) && room_counted(folder_, image_length_, 0);
    case stage::unlocked:
        return true;                  // a device, a FIFO: written as it is
    case stage::given_up_on_failure:  // a new file has no earlier bytes to keep
        return within_size_limit(image_length_) &&
               reserve_in_place(fd_.get(), earlier_, image_length_, input, room_for_one_);
    case stage::locked:
        if (!within_size_limit(image_length_)) {
            return false;
        }
        {
            // Armed before the reservation, so that a signal meanwhile gives it back too.
            const signals_blocked blocked;
            stage_ = stage::reserved;
            arm_give_back(fd_.get(), earlier_);
        }
        return reserve_in_place(fd_.get(), earlier_, image_length_, input, room_for_one_);
    case stage::reserved:
    case stage::closed:
        break;
    }
    return true;
}

// From here a failure or a signal that ends the run gives the file up.
void in_place_output::give_up_from_here()
{
    const signals_blocked blocked;
    stage_ = stage::given_up_on_failure;
    arm_give_up(folder_, name_, fd_.get());
}

bool in_place_output::begin(int input, image_body& body)
{
    if (stage_ == stage::to_make) {
        if (!make_new_file() && (errno != ESTALE || fd_.open() || !take_over_file())) {
            return false;
        }
    }
    if (stage_ == stage::locked || stage_ == stage::reserved) {
        give_up_from_here();
    }
    // A clone whose end is not on a block boundary must reach the end of the
    // file it goes into, and XFS refuses one whose unaligned end falls short
    // of it: the earlier bytes past the body, given up anyway, are cut first.
    struct stat status {};
    const bool cut =
        body.to <= body.from || fstat(fd_.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) <= body.to || cut_file(fd_.get(), body.to);
    if (cut) {
        share_body(input, fd_.get(), body);
    } else {
        copy_instead(body, errno);
    }
    return true;
}

// A run that replaces the output takes no lock: its image may have been
// put under the name while this one wrote. Then this image is not in place,
// and the run must not say it is. ESTALE then.
bool in_place_output::still_under_its_name() const
{
    struct stat status {};
    return stage_ == stage::unlocked || folder_ < 0 ||
           (fstat(fd_.get(), &status) == 0 &&
            leads_or_stale(names_the_file(folder_, name_, status)));
}

// Emptied, then removed by a name known to lead to it; a mount point or a
// file without a name is emptied only.
void in_place_output::give_up()
{
    empty_file(fd_.get());
    struct stat status {};
    if (folder_ >= 0 && fstat(fd_.get(), &status) == 0 && names_the_file(folder_, name_, status)) {
        unlinkat(folder_, name_, 0);
    }
}

bool in_place_output::close(bool complete)
{
    if (!fd_.open()) {
        stage_ = stage::closed;
        return !complete;
    }
    signals_blocked blocked;
    // A write error that a file system reports at close (NFS, FUSE) comes
    // through a copy of the descriptor, while the image can still be given up.
    descriptor copy(complete ? dup(fd_.get()) : -1);
    const bool flushed = copy.open() && copy.close() && still_under_its_name();
    {
        const errno_kept kept;
        if (!flushed && stage_ == stage::given_up_on_failure) {
            give_up();
        } else if (!flushed && stage_ == stage::reserved) {
            give_back_room(fd_.get(), earlier_);
        }
    }
    const bool closed = fd_.close() && flushed;
    stage_ = stage::closed;
    disarm();
    if (closed) {
        blocked.keep();
    }
    return closed;
}
