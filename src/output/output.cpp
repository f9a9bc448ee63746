// SPDX-License-Identifier: MIT

#include "output/output.h"

#include "body/body.h"
#include "cleanup.h"
#include "folder.h"
#include "image/image.h"
#include "in_place.h"
#include "location.h"
#include "pages/pages.h"
#include "replacing.h"
#include "way.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opened without changing it: until the image is complete, or its first
// byte written in place, it stays as it is. The caller may write it: it is
// proof of that, and the file written when it is rebuilt in place.
bool open_earlier(const located_output& where, descriptor& earlier_file, struct stat& earlier)
{
    earlier_file.reset(
        openat(where.folder.get(), where.name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!earlier_file.open() || fstat(earlier_file.get(), &opened) != 0) {
        return false;
    }
    if (!same_inode(opened, where.file)) {
        errno = ESTALE;  // replaced since it was looked at
        return false;
    }
    earlier = opened;
    return true;
}

}  // namespace

// The output as the run has it: where it is, the facts found about it, and
// the way taken, at most one of the two.
class output_state {
public:
    bool open(located_output where, std::uint64_t image_length);
    int folder_to_confine(bool& opens_by_name) const;
    write_outcome write(const image_source& image);
    commit_outcome commit();
    // After a failure: removes the temporary file, or gives up an output
    // written in place, where the folder allows it. Nothing once committed.
    void abandon() noexcept;

private:
    bool open_located();
    bool open_way();
    int fd() const;
    // Before the first byte: the body shared with the input where the file
    // system can, or room held for the image's bytes. Where there is room for
    // one image but not two, the earlier image is rebuilt in place, where
    // room for it can be held there. False with errno set; the earlier file
    // as it was.
    bool prepare(int input, image_body& body);
    // At the first byte, then the body: written in place, the earlier file
    // gives way to the image only now.
    body_fault write_blocks(const image_source& image, image_body& body);

    located_output where_;
    std::uint64_t image_length_ = 0;
    way_facts facts_{};
    descriptor earlier_;  // the existing regular output, opened without changing it
    std::optional<replacing_output> replacing_;
    std::optional<in_place_output> in_place_;
};

namespace {

output_state the_output;

}  // namespace

int output_state::fd() const
{
    return replacing_ ? replacing_->fd() : in_place_ ? in_place_->fd() : -1;
}

int output_state::folder_to_confine(bool& opens_by_name) const
{
    opens_by_name = in_place_ && in_place_->made_at_first_byte();
    const bool named_there =
        where_.kind == output_kind::regular || where_.kind == output_kind::new_file;
    return named_there ? where_.folder.get() : -1;
}

// The way the facts found so far choose, tried; where the try changes the
// facts, the way they then choose.
bool output_state::open_way()
{
    const int folder = where_.folder.get();
    for (;;) {
        const output_way way = choose_way(facts_);
        switch (way) {
        case output_way::in_place: {
            auto& in_place = in_place_.emplace();
            in_place.shown_as(where_.path);
            switch (where_.kind) {
            case output_kind::not_regular:
                return in_place.open_by_path(where_.path, where_.file, false, image_length_);
            case output_kind::mount_point:
            case output_kind::nameless:
                return in_place.open_by_path(where_.path, where_.file, true, image_length_);
            case output_kind::regular:
                return in_place.open_existing(folder, where_.name, std::move(earlier_),
                                              image_length_, facts_.room_for_one);
            case output_kind::new_file:
                return in_place.open_new(folder, where_.name, image_length_);
            }
            return false;
        }
        case output_way::made_at_first_byte:
            in_place_.emplace().open_at_first_byte(folder, where_.name, image_length_);
            in_place_->shown_as(where_.path);
            return true;
        case output_way::unnamed:
        case output_way::named: {
            const bool unnamed = way == output_way::unnamed;
            auto& replacing = replacing_.emplace();
            bool owner_refused = false;
            if (replacing.open(folder, where_.name, unnamed, earlier_, where_.file,
                               owner_refused)) {
                return true;
            }
            const int error = errno;
            replacing.abandon();
            replacing_.reset();
            if (owner_refused) {
                facts_.owner_refused = true;
            } else if (unnamed && unnamed_refused(error)) {
                facts_.unnamed_refused = true;
                facts_.folder_keeps_names =
                    where_.kind == output_kind::new_file && folder_keeps_names(folder);
            } else if (folder_refuses(error)) {
                facts_.temporary_refused = true;
            } else {
                errno = error;
                return false;
            }
            break;
        }
        }
    }
}

bool output_state::open_located()
{
    facts_ = way_facts{.kind = where_.kind};
    if (where_.kind == output_kind::regular) {
        // An existing output that the caller may not write stays as it is.
        if (!open_earlier(where_, earlier_, where_.file)) {
            return false;
        }
        facts_.replacing_refused = replacing_refused(where_.folder.get(), where_.file);
    }
    return open_way();
}

bool output_state::open(located_output where, std::uint64_t image_length)
{
    // From here until the run exits, nothing but what it catches may end it.
    block_library_signals();
    where_ = std::move(where);
    image_length_ = image_length;
    // Another run onto the same output may put its image in place while this
    // one looks: the file it leaves is as good to replace, so look again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (where_.error == 0 && open_located()) {
            return true;
        }
        if (where_.error != 0) {
            errno = where_.error;
        }
        if (errno != ESTALE) {
            return false;
        }
        const errno_kept kept;
        abandon();
        where_ = locate_output(where_.path);
    }
    return false;
}

bool output_state::prepare(int input, image_body& body)
{
    // The zeros past the input's end are a hole in a regular file: room is
    // held for the first block and the input's bytes alone.
    const std::uint64_t room = std::max<std::uint64_t>(block_size, body.to);
    if (replacing_) {
        // Nothing to reserve where the body is shared: it takes no new
        // space, and the zeros are a hole.
        share_body(input, replacing_->fd(), body);
        if (body.way == body_way::shared || replacing_->reserve(room)) {
            return true;
        }
        // Short of room beside the earlier image (not a quota): what the
        // failed reservation took is freed first, then the image is rebuilt
        // in place, with room for it reserved on the earlier file, locked,
        // so that it is reserved on what a run writing it now leaves.
        const int error = errno;
        if (error != ENOSPC || !earlier_.open()) {
            return false;
        }
        const bool freed = replacing_->free_reservation();
        replacing_->abandon();
        replacing_.reset();
        facts_.room_for_one = true;
        if (!freed || !open_way()) {
            errno = error;
            return false;
        }
    }
    return !in_place_ || in_place_->prepare(body_source{.fd = input, .from = body.from}, room);
}

body_fault output_state::write_blocks(const image_source& image, image_body& body)
{
    if (in_place_) {
        if (!in_place_->begin(image, body)) {
            return body_fault::writing;
        }
    } else if (!write_fully(fd(), image.block_buffer, block_size)) {
        return body_fault::writing;
    }
    earlier_pages earlier =
        replacing_ ? pages_to_hand_back(earlier_.get(), where_.file, body.to) : earlier_pages{};
    const body_fault fault = copy_body(image.input, fd(), body, earlier, image.block_buffer);
    if (fault != body_fault::none) {
        return fault;
    }
    if (in_place_) {
        return in_place_->finish(image);
    }
    return replacing_->finish(earlier_, where_.file) ? body_fault::none : body_fault::writing;
}

write_outcome output_state::write(const image_source& image)
{
    image_body body{.from = block_size, .to = image.input_length, .padded = image.padded};
    body_fault fault = body_fault::writing;
    if (prepare(image.input, body)) {
        if (!image.lines_written()) {
            abandon();
            return write_outcome::lines_lost;
        }
        fault = write_blocks(image, body);
    }
    if (fault == body_fault::none) {
        return write_outcome::written;
    }
    const errno_kept kept;
    abandon();
    return fault == body_fault::reading ? write_outcome::reading : write_outcome::writing;
}

commit_outcome output_state::commit()
{
    bool committed = false;
    bool placed = false;
    if (replacing_) {
        committed = replacing_->commit(earlier_.open());
        placed = replacing_->placed();
    } else if (in_place_) {
        committed = in_place_->close(true);
    }
    const errno_kept kept;
    abandon();  // what is left: the temporary file if it was not placed
    return committed ? commit_outcome::committed
           : placed  ? commit_outcome::placed_not_durable
                     : commit_outcome::failed;
}

void output_state::abandon() noexcept
{
    if (replacing_) {
        replacing_->abandon();
        replacing_.reset();
    }
    if (in_place_) {
        in_place_->close(false);
        in_place_.reset();
    }
    earlier_.reset();
}

output_file::output_file() : state_(&the_output)
{
}

output_file::~output_file()
{
    state_->abandon();
}

bool output_file::open(located_output where, std::uint64_t image_length)
{
    return state_->open(std::move(where), image_length);
}

int output_file::folder_to_confine(bool& opens_by_name) const
{
    return state_->folder_to_confine(opens_by_name);
}

write_outcome output_file::write(const image_source& image)
{
    return state_->write(image);
}

commit_outcome output_file::commit()
{
    return state_->commit();
}
