// SPDX-License-Identifier: MIT

#include "output/in_place.h"

#include "image/image.h"
#include "output/cleanup.h"
#include "output/durable.h"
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

// The first block with its size fields 0, made durable: from here until the
// stamped one is written last, the file holds no image's length, so that
// what a power loss leaves fails a check. The block is stamped again after.
bool in_place_output::write_neutral_first_block(std::uint8_t* block, std::uint32_t padded)
{
    padded_ = padded;
    stamp_size_fields(block, 0);
    neutral_hash_ = block_hash(block);
    const bool written = write_fully(fd_.get(), block, block_size) && make_durable(fd_.get());
    stamp_size_fields(block, padded);
    neutral_first_block_ = true;
    return written;
}

bool in_place_output::begin(int input, image_body& body, std::uint8_t* first_block)
{
    if (stage_ == stage::to_make) {
        if (!make_new_file() && (errno != ESTALE || fd_.open() || !take_over_file())) {
            return false;
        }
    }
    if (stage_ == stage::locked || stage_ == stage::reserved) {
        give_up_from_here();
    }
    struct stat status {};
    struct stat input_status {};
    const bool regular = fstat(fd_.get(), &status) == 0 && S_ISREG(status.st_mode);
    // Only an input that can be read again gives the stamped block again.
    if (regular && fstat(input, &input_status) == 0 && S_ISREG(input_status.st_mode) &&
        !write_neutral_first_block(first_block, body.padded)) {
        return false;
    }
    // A clone whose end is not on a block boundary must reach the end of the
    // file it goes into, and XFS refuses one whose unaligned end falls short
    // of it: the earlier bytes past the body, given up anyway, are cut first.
    const bool cut = body.to <= body.from || !regular ||
                     static_cast<std::uint64_t>(status.st_size) <= body.to ||
                     cut_file(fd_.get(), body.to);
    if (cut) {
        share_body(input, fd_.get(), body);
    } else {
        copy_instead(body, errno);
    }
    return neutral_first_block_ || write_fully(fd_.get(), first_block, block_size);
}

// The input's first block read again, as the run read it first (its hash
// tells), stamped, and written over the neutral one.
body_fault in_place_output::write_stamped_first_block(int input, std::uint8_t* block)
{
    if (lseek(input, 0, SEEK_SET) != 0) {
        return body_fault::reading;
    }
    const ssize_t got = read_fully(input, block, block_size);
    if (got < 0) {
        return body_fault::reading;
    }
    const auto filled = static_cast<std::size_t>(got);
    std::memset(block + filled, 0, block_size - filled);
    stamp_size_fields(block, 0);
    if (block_hash(block) != neutral_hash_) {
        errno = ESTALE;  // the input changed under the run
        return body_fault::reading;
    }
    stamp_size_fields(block, padded_);
    for (std::size_t written = 0; written < block_size;) {
        const ssize_t put =
            pwrite(fd_.get(), block + written, block_size - written, static_cast<off_t>(written));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            errno = put == 0 ? EIO : errno;
            return body_fault::writing;
        }
        written += static_cast<std::size_t>(put);
    }
    return body_fault::none;
}

body_fault in_place_output::finish(int input, std::uint8_t* block_buffer)
{
    if (!make_durable(fd_.get())) {
        return body_fault::writing;
    }
    if (!neutral_first_block_) {
        return body_fault::none;
    }
    const body_fault fault = write_stamped_first_block(input, block_buffer);
    if (fault != body_fault::none) {
        return fault;
    }
    return make_durable(fd_.get()) ? body_fault::none : body_fault::writing;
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
