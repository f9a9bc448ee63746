// SPDX-License-Identifier: MIT

#include "output/output.h"

#include "image/image.h"
#include "output/folder.h"
#include "output/location.h"

#include <cerrno>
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

int output_file::fd() const
{
    return replacing_ ? replacing_->fd() : in_place_ ? in_place_->fd() : -1;
}

int output_file::folder_written() const
{
    const bool named_there = where_ != nullptr && (where_->kind == output_kind::regular ||
                                                   where_->kind == output_kind::new_file);
    return named_there ? where_->folder.get() : -1;
}

// The way the facts found so far choose, tried; where the try changes the
// facts, the way they then choose.
bool output_file::open_way(located_output& where)
{
    const int folder = where.folder.get();
    for (;;) {
        const output_way way = choose_way(facts_);
        switch (way) {
        case output_way::in_place: {
            auto& in_place = in_place_.emplace();
            in_place.shown_as(where.path);
            switch (where.kind) {
            case output_kind::not_regular:
                return in_place.open_by_path(where.path, where.file, false, image_length_);
            case output_kind::mount_point:
            case output_kind::nameless:
                return in_place.open_by_path(where.path, where.file, true, image_length_);
            case output_kind::regular:
                return in_place.open_existing(folder, where.name, std::move(earlier_),
                                              image_length_, facts_.room_for_one);
            case output_kind::new_file:
                return in_place.open_new(folder, where.name, image_length_);
            }
            return false;
        }
        case output_way::made_at_first_byte:
            in_place_.emplace().open_at_first_byte(folder, where.name, image_length_);
            in_place_->shown_as(where.path);
            return true;
        case output_way::unnamed:
        case output_way::named: {
            const bool unnamed = way == output_way::unnamed;
            auto& replacing = replacing_.emplace();
            bool owner_refused = false;
            if (replacing.open(folder, where.name, unnamed, earlier_, where.file, owner_refused)) {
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
                    where.kind == output_kind::new_file && folder_keeps_names(folder);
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

bool output_file::open_located(located_output& where)
{
    where_ = &where;
    facts_ = way_facts{.kind = where.kind};
    if (where.kind == output_kind::regular) {
        // An existing output that the caller may not write stays as it is.
        if (!open_earlier(where, earlier_, where.file)) {
            return false;
        }
        facts_.replacing_refused = replacing_refused(where.folder.get(), where.file);
    }
    return open_way(where);
}

bool open_output(located_output& where, std::uint64_t image_length, output_file& output)
{
    output.image_length_ = image_length;
    // Another run onto the same output may put its image in place while this
    // one looks: the file it leaves is as good to replace, so look again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (where.error == 0 && output.open_located(where)) {
            return true;
        }
        if (where.error != 0) {
            errno = where.error;
        }
        if (errno != ESTALE) {
            return false;
        }
        const errno_kept kept;
        output.abandon();
        where = locate_output(where.path);
    }
    return false;
}

bool output_file::prepare(int input, image_body& body)
{
    if (replacing_) {
        replacing_output* const replacing = &*replacing_;
        // Nothing to reserve where the body is shared: it takes no new
        // space, and the zeros are a hole.
        share_body(input, replacing->fd(), body);
        if (body.way == body_way::shared || replacing->reserve(body.padded)) {
            return true;
        }
        // Short of room beside the earlier image (not a quota): what the
        // failed reservation took is given back first, then the image is
        // rebuilt in place, with room for it reserved on the earlier file,
        // locked, so that it is reserved on what a run writing it now leaves.
        const int error = errno;
        if (error != ENOSPC || !earlier_.open()) {
            return false;
        }
        const bool given_back = replacing->free_reservation();
        replacing->abandon();
        replacing_.reset();
        facts_.room_for_one = true;
        if (!given_back || !open_way(*where_)) {
            errno = error;
            return false;
        }
    }
    return !in_place_ || in_place_->prepare(body_source{.fd = input, .from = body.from});
}

bool output_file::begin(int input, image_body& body, std::uint8_t* first_block)
{
    if (in_place_) {
        return in_place_->begin(input, body, first_block);
    }
    return write_fully(fd(), first_block, block_size);
}

body_fault output_file::finish(int input, std::uint8_t* block_buffer)
{
    if (in_place_) {
        return in_place_->finish(input, block_buffer);
    }
    return replacing_->finish(earlier_, where_->file) ? body_fault::none : body_fault::writing;
}

earlier_pages output_file::pages_to_hand_back(std::uint64_t body_end) const
{
    if (replacing_) {
        return ::pages_to_hand_back(earlier_.get(), where_->file, body_end);
    }
    return {};
}

bool output_file::commit()
{
    bool committed = false;
    if (replacing_) {
        committed = replacing_->commit(earlier_.open());
        placed_ = replacing_->placed();
    } else if (in_place_) {
        committed = in_place_->close(true);
    }
    const errno_kept kept;
    abandon();  // what is left: the temporary file if it was not placed
    return committed;
}

void output_file::abandon() noexcept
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
