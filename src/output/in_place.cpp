// SPDX-License-Identifier: MIT

#include "in_place.h"

#include "cleanup.h"
#include "durable.h"
#include "image/image.h"
#include "location.h"
#include "names/quoted.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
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

// Waits for a run that writes the file now, and says so once it has waited
// a second. An open file description lock (Linux 3.15) is the descriptor's
// own: no other file the run opens or closes can let go of it. The lock is
// tried without waiting first, a hundred times a hundredth of a second
// apart, and only then waited for: the line then needs no timer, whose
// signal would be one the caller may use, and no handler of its own.
bool take_lock(int fd, const char* shown_name)
{
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const struct timespec a_hundredth {
        .tv_sec = 0, .tv_nsec = 10'000'000
    };
    for (int tries = 0; tries < 100; ++tries) {
        if (fcntl(fd, F_OFD_SETLK, &whole) == 0) {
            return true;
        }
        if (errno != EAGAIN && errno != EACCES) {
            return false;
        }
        nanosleep(&a_hundredth, nullptr);
    }
    std::fputs("padstamp: waiting for another run writing ", stderr);
    print_quoted(stderr, shown_name);
    std::fputs("\n", stderr);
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

// FNV-1a's steps, a 64-bit word at a time rather than a byte: no
// cryptographic strength is asked of it, only that a changed first block is
// known for one. The shift carries each step's high bits down, which the
// multiplication alone never does, so that changes in two words' high bits
// cannot cancel. A byte at a time, the block's two hashes took about a
// twentieth of a rebuild in place of 8 MiB on XFS, where the body is shared.
std::uint64_t block_hash(const std::uint8_t* block)
{
    std::uint64_t hash = 0xCBF29CE484222325U;
    for (std::size_t i = 0; i < block_size; i += sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        std::memcpy(&word, block + i, sizeof word);
        hash = (hash ^ word) * 0x100000001B3U;
        hash ^= hash >> 29U;
    }
    return hash;
}

}  // namespace

// The lock, then the file's status afresh: FUSE and NFS keep it cached, and
// another writer behind the mount may have changed it.
bool in_place_output::lock()
{
    if (!take_lock(fd_.get(), shown_name_)) {
        return false;
    }
    if (stage_ == stage::unlocked) {
        stage_ = stage::locked;
    }
    return fresh_status(fd_.get(), status_);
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
    if (!lock() || !leads_or_stale(names_the_file(folder_, name_, status_))) {
        return false;
    }
    // Other names of the earlier image must keep its bytes.
    if (room_for_one_ && status_.st_nlink != 1) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

// Exclusively: a file that came since the name was looked at is looked at
// again. A new file has no earlier bytes: once it is locked and still under
// its name, it is given up from the start. Until then it is left alone
// whatever ends the run, as another run may take it over meanwhile, in a
// folder that keeps every name, and write its image there.
bool in_place_output::make_new_file()
{
    fd_.reset(openat(folder_, name_,
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd_.open()) {
        if (errno == EEXIST) {
            errno = ESTALE;
        }
        return false;
    }
    stage_ = stage::unlocked;
    name_made_ = true;
    if (!lock() || !leads_or_stale(names_the_file(folder_, name_, status_))) {
        return false;
    }
    give_up_from_here();
    return true;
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
    image_length_ = image_length;
    stage_ = stage::unlocked;
    fd_.reset(open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!fd_.open() || fstat(fd_.get(), &opened) != 0) {
        return false;
    }
    status_ = opened;
    if (!same_inode(opened, located)) {
        errno = ESTALE;
        return false;
    }
    return !regular || (lock() && leads_or_stale(path_leads_to(path, status_)));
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
    name_made_ = true;
    return fd_.open() && lock() && leads_or_stale(names_the_file(folder_, name_, status_));
}

bool in_place_output::prepare(const body_source& input, std::uint64_t room_length)
{
    switch (stage_) {
    case stage::to_make:
        return within_size_limit(image_length_) && room_counted(folder_, room_length, 0);
    case stage::unlocked:  // a device, a FIFO: written as it is
        return fits_device(fd_.get(), status_, image_length_);
    case stage::given_up_on_failure:  // a new file has no earlier bytes to keep
        return within_size_limit(image_length_) &&
               reserve_in_place(fd_.get(), status_, room_length, input, room_for_one_);
    case stage::locked:
        if (!within_size_limit(image_length_)) {
            return false;
        }
        {
            // Armed before the reservation, so that a signal meanwhile gives it back too.
            const signals_blocked blocked;
            stage_ = stage::reserved;
            arm_give_back(fd_.get(), status_);
        }
        return reserve_in_place(fd_.get(), status_, room_length, input, room_for_one_);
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
bool in_place_output::write_neutral_first_block(const image_source& image)
{
    std::uint8_t* const block = image.block_buffer;
    image.stamp(block, 0);
    neutral_hash_ = block_hash(block);
    const bool written = write_fully(fd_.get(), block, block_size) && make_data_durable(fd_.get());
    image.stamp(block, image.padded);
    neutral_first_block_ = true;
    return written;
}

bool in_place_output::begin(const image_source& image, image_body& body)
{
    const int input = image.input;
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
    // A file that cannot be told for a regular one would get no neutral
    // first block, and keep what lies past the image.
    if (fstat(fd_.get(), &status) != 0 || fstat(input, &input_status) != 0) {
        return false;
    }
    const bool regular = S_ISREG(status.st_mode);
    // Only an input that can be read again gives the stamped block again.
    if (regular && S_ISREG(input_status.st_mode) && !write_neutral_first_block(image)) {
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
    return neutral_first_block_ || write_fully(fd_.get(), image.block_buffer, block_size);
}

// The input's first block read again, as the run read it first (its hash
// tells), stamped, and written over the neutral one.
body_fault in_place_output::write_stamped_first_block(const image_source& image)
{
    std::uint8_t* const block = image.block_buffer;
    if (lseek(image.input, 0, SEEK_SET) != 0 || read_block(image.input, block) < 0) {
        return body_fault::reading;
    }
    image.stamp(block, 0);
    if (block_hash(block) != neutral_hash_) {
        errno = ESTALE;  // the input changed under the run
        return body_fault::reading;
    }
    image.stamp(block, image.padded);
    if (lseek(fd_.get(), 0, SEEK_SET) != 0 || !write_fully(fd_.get(), block, block_size)) {
        return body_fault::writing;
    }
    return body_fault::none;
}

// The data alone is made durable (fdatasync), as the file's name, owner and
// mode stay as they were, and the promise leaves out its times; a file
// made for the image is synced whole once, its inode new too.
body_fault in_place_output::finish(const image_source& image)
{
    const auto last_sync = [this] {
        return name_made_ ? make_durable(fd_.get()) : make_data_durable(fd_.get());
    };
    if (!(neutral_first_block_ ? make_data_durable(fd_.get()) : last_sync())) {
        return body_fault::writing;
    }
    if (neutral_first_block_) {
        const body_fault fault = write_stamped_first_block(image);
        if (fault != body_fault::none) {
            return fault;
        }
        if (!last_sync()) {
            return body_fault::writing;
        }
    }
    return !name_made_ || make_name_durable(folder_, fd_.get()) ? body_fault::none
                                                                : body_fault::writing;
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

bool in_place_output::close(bool complete)
{
    if (!fd_.open()) {
        stage_ = stage::closed;
        return !complete;
    }
    signals_blocked blocked;
    // A write error that a file system reports at close (NFS, FUSE) comes
    // through a copy of the descriptor, while the image can still be given
    // up; a spare copy keeps the file, and its lock, until the descriptor's
    // own close has said how it went too. The spare's close says nothing
    // more: the file system has just been asked twice.
    descriptor copy(complete ? dup(fd_.get()) : -1);
    bool whole = copy.open() && copy.close() && still_under_its_name();
    bool spare_kept = false;
    if (whole) {
        descriptor spare(dup(fd_.get()));
        if (spare.open()) {
            whole = fd_.close();
            fd_ = std::move(spare);
            spare_kept = true;
            armed_descriptor_is(fd_.get());
        }
    }
    bool last_closed = false;
    if (whole) {
        last_closed = fd_.close();
    } else {
        // Emptied and removed by a name known to lead to it (a mount point
        // or a file without a name emptied only), or its reservation given
        // back; the failure's own reason kept.
        const errno_kept kept;
        if (undo_armed()) {
            fd_.release();  // closed by the undo
        } else {
            fd_.close();
        }
    }
    whole = whole && (last_closed || spare_kept);
    stage_ = stage::closed;
    disarm();
    if (whole) {
        blocked.keep();
    }
    return whole;
}
