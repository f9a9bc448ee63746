// SPDX-License-Identifier: MIT

// What a replaced image keeps of the earlier file: its owner and group,
// which it is given when it is made (where it cannot be, the output is
// written in place), its mode, and its access ACL (or none, where it had
// none), so that no one gains or loses access by a rebuild.
#include "permissions.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const char access_acl[] = "system.posix_acl_access";

// The stored ACL: a 4-byte version, then entries of a 2-byte tag, 2-byte
// permissions and 4-byte id, all little-endian. It is read here, and only
// for the entries the mode can hold, since the product links the C library
// alone, without libacl; copying it whole needs no reading at all.
constexpr std::size_t acl_header = 4;
constexpr std::size_t acl_entry = 8;
constexpr unsigned acl_user_obj = 0x01;
constexpr unsigned acl_group_obj = 0x04;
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

bool no_acl_left(int fd)
{
    return fremovexattr(fd, access_acl) == 0 || errno == ENODATA || errno == EOPNOTSUPP;
}

// The temporary file may have taken the folder's default ACL: it must carry
// the earlier file's, or none. Sets the mode to give it afterwards.
bool keep_acl(int fd, int earlier_file, mode_t& mode)
{
    // Larger than any ACL that ext4 can store, which is one block.
    std::uint8_t acl[4096];
    const ssize_t length = fgetxattr(earlier_file, access_acl, acl, sizeof acl);
    if (length < 0) {
        return (errno == ENODATA || errno == EOPNOTSUPP) && no_acl_left(fd);
    }
    const auto acl_length = static_cast<std::size_t>(length);
    if (fsetxattr(fd, access_acl, acl, acl_length, 0) == 0) {
        return true;
    }
    // No ACL can be set here (none on this file system, one it will not
    // take, a filter that refuses the call): then the mode may grant no more
    // than it did. A failed write of it (EIO, ENOSPC, EDQUOT, EROFS) is a
    // failure: the replaced file would lose its ACL for no reason of its own.
    if (errno != EOPNOTSUPP && errno != EINVAL && errno != EPERM && errno != EACCES) {
        return false;
    }
    mode = narrowest_mode(mode, acl, acl_length);
    return no_acl_left(fd);
}

}  // namespace

// The mode comes after the owner, whose change cleared the set-user-ID
// bits, and last, since setting an ACL may clear the set-group-ID bit; on a
// file with an ACL it sets the same owner, mask and other entries the ACL holds.
bool keep_permissions(int fd, int earlier_file, const struct stat& earlier)
{
    mode_t mode = earlier.st_mode & 07777;
    return keep_acl(fd, earlier_file, mode) && fchmod(fd, mode) == 0;
}
