// SPDX-License-Identifier: MIT

// What a replaced image keeps of the earlier file: its owner and group where
// the caller may set them, its mode, and its access ACL (or none, where it
// had none), so that no one gains or loses access by a rebuild.
#include "output/steps.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const char access_acl[] = "system.posix_acl_access";

// The stored ACL: a 4-byte version, then entries of a 2-byte tag, 2-byte
// permissions and 4-byte id, all little-endian.
constexpr std::size_t acl_header = 4;
constexpr std::size_t acl_entry = 8;
constexpr unsigned acl_user_obj = 0x01;
constexpr unsigned acl_group_obj = 0x04;
constexpr unsigned acl_group = 0x08;
constexpr unsigned acl_mask = 0x10;
constexpr unsigned acl_other = 0x20;

unsigned little_endian_16(const std::uint8_t* bytes)
{
    return static_cast<unsigned>(bytes[0]) | (static_cast<unsigned>(bytes[1]) << 8U);
}

// The mode that grants no more than the ACL does where the ACL itself cannot
// be set: the owning group gets its own entry as limited by the mask, since
// the mode's group bits are the mask, which may be wider.
mode_t narrowest_mode(mode_t mode, const std::uint8_t* acl, std::size_t length)
{
    unsigned user = 0;
    unsigned group = 0;
    unsigned mask = 07;
    unsigned other = 0;
    for (std::size_t at = acl_header; at + acl_entry <= length; at += acl_entry) {
        const unsigned tag = little_endian_16(acl + at);
        const unsigned permissions = little_endian_16(acl + at + 2) & 07U;
        if (tag == acl_user_obj) {
            user = permissions;
        } else if (tag == acl_group_obj) {
            group = permissions;
        } else if (tag == acl_mask) {
            mask = permissions;
        } else if (tag == acl_other) {
            other = permissions;
        }
    }
    return (mode & 07000) | (user << 6U) | ((group & mask) << 3U) | other;
}

// Where the image cannot get the earlier file's group, it keeps the caller's,
// whose members were among the others before: they get no more than the
// others had.
mode_t narrowed_for_another_group(mode_t mode)
{
    return mode & ~(070U & ~((mode & 07U) << 3U));
}

// With an ACL, the owning group's entry now applies to the caller's group.
// Its members had the others' permissions, or those of any named group entry
// they are in, which may deny more (g:NAME:---): the entry gets no more than
// any of these.
void narrow_owning_group_entry(std::uint8_t* acl, std::size_t length)
{
    unsigned allowed = 07;
    for (std::size_t at = acl_header; at + acl_entry <= length; at += acl_entry) {
        const unsigned tag = little_endian_16(acl + at);
        if (tag == acl_other || tag == acl_group) {
            allowed &= little_endian_16(acl + at + 2);
        }
    }
    for (std::size_t at = acl_header; at + acl_entry <= length; at += acl_entry) {
        if (little_endian_16(acl + at) == acl_group_obj) {
            acl[at + 2] = static_cast<std::uint8_t>(acl[at + 2] & allowed);
        }
    }
}

bool no_acl_left(int fd)
{
    return fremovexattr(fd, access_acl) == 0 || errno == ENODATA || errno == EOPNOTSUPP;
}

// The temporary file may have taken the folder's default ACL: it must carry
// the earlier file's, or none. Sets the mode to give it afterwards.
bool keep_acl(int fd, int existing, bool group_kept, mode_t& mode)
{
    // Larger than any ACL that ext4 can store, which is one block.
    std::uint8_t acl[4096];
    const ssize_t length = fgetxattr(existing, access_acl, acl, sizeof acl);
    if (length < 0) {
        if (!group_kept) {
            mode = narrowed_for_another_group(mode);
        }
        return (errno == ENODATA || errno == EOPNOTSUPP) && no_acl_left(fd);
    }
    const auto acl_length = static_cast<std::size_t>(length);
    // With an ACL the mode's group bits are its mask, which the named entries
    // keep; only the owning group's own entry is narrowed.
    if (!group_kept) {
        narrow_owning_group_entry(acl, acl_length);
    }
    if (fsetxattr(fd, access_acl, acl, acl_length, 0) == 0) {
        return true;
    }
    // No ACL can be set here: then the mode may grant no more than it did.
    mode = narrowest_mode(mode, acl, acl_length);
    return no_acl_left(fd);
}

}  // namespace

// Owner and group first: a change of owner clears the set-user-ID bits,
// which the mode then sets again. A caller who may not give the file away may
// still give it the earlier group where it is one of the caller's own. The
// mode comes last, since setting an ACL may clear the set-group-ID bit; on a
// file with an ACL it sets the same owner, mask and other entries the ACL holds.
bool keep_permissions(int fd, int existing, const struct stat& earlier)
{
    const bool group_kept = fchown(fd, earlier.st_uid, earlier.st_gid) == 0 ||
                            fchown(fd, static_cast<uid_t>(-1), earlier.st_gid) == 0;
    mode_t mode = earlier.st_mode & 07777;
    return keep_acl(fd, existing, group_kept, mode) && fchmod(fd, mode) == 0;
}
