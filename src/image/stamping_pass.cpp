// SPDX-License-Identifier: MIT

#include "image/image.h"

#include <cinttypes>
#include <cstring>

namespace {

// Finds the markers in an image's first block, then either writes a length into the four bytes
// behind each or compares those bytes with the image's length. Stamping and checking both walk the
// block through next_marker, resuming one byte after each hit, so they share one rule for what
// counts as a marker. The block must be block_size bytes long, since its pointer arrives without a
// length.
size_field read_size_field(const std::uint8_t* field)
{
    return {field[0], field[1], field[2], field[3]};
}

// Without `lines`, silently.
void stamp_marker(std::uint8_t* block, std::size_t position, std::uint32_t padded, std::FILE* lines)
{
    // No bounds check here: next_marker returns only positions whose field ends inside the block.
    // A marker at 0x40 has its field at 0x4F.
    std::uint8_t* field = block + position + marker.size();
    if (lines != nullptr) {
        std::fprintf(lines, "Magic at 0x%.08" PRIX32 " %p %p\n",
                     static_cast<std::uint32_t>(position), static_cast<void*>(block + position),
                     static_cast<void*>(block));
        // Read before the memcpy below, which destroys the old value.
        const size_field found = shown_order(read_size_field(field));
        std::fprintf(lines, "Found Magic %X%X%X%X\n", found[0], found[1], found[2], found[3]);
    }

    // A padded length of 0x00030000 is stored as 00 00 03 00, and shown_order turns that back into
    // 00 03 00 00 for the line.
    const size_field stamped = size_field_bytes(padded);
    std::memcpy(field, stamped.data(), stamped.size());

    if (lines != nullptr) {
        const size_field replaced = shown_order(read_size_field(field));
        std::fprintf(lines, "Replaced with %.02X%.02X%.02X%.02X\n", replaced[0], replaced[1],
                     replaced[2], replaced[3]);
    }
}

void stamp_every_marker(std::uint8_t* block, std::uint32_t padded, std::FILE* lines)
{
    // Stamping as the scan goes means a field written at one position is
    // what later positions see: a marker overwritten by it no longer counts.
    for (std::size_t position = next_marker(block, 0); position < scan_window_positions;
         position = next_marker(block, position + 1)) {
        stamp_marker(block, position, padded, lines);
    }
}

}  // namespace

std::size_t next_marker(const std::uint8_t* block, std::size_t from)
{
    // The full comparison runs only where the first character matches.
    const std::uint8_t* const window_end = block + scan_window_positions;
    const std::uint8_t* next = block + from;
    while (next < window_end) {
        const void* hit = std::memchr(next, marker[0], static_cast<std::size_t>(window_end - next));
        if (hit == nullptr) {
            break;
        }
        const auto position =
            static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - block);
        // The window runs to 65,527, but a marker and its field take 19 bytes, so 65,517 is the
        // last start that can match. Testing this first also keeps memcmp from reading past the
        // block.
        if (position + marker.size() + size_field_length <= block_size &&
            std::memcmp(block + position, marker.data(), marker.size()) == 0) {
            return position;
        }
        next = block + position + 1;
    }
    // One past the last position tried, so the callers' loops end on it.
    return scan_window_positions;
}

void stamping_pass(std::uint8_t* block, std::uint32_t padded, std::FILE* lines)
{
    stamp_every_marker(block, padded, lines);
}

void stamp_size_fields(std::uint8_t* block, std::uint32_t length)
{
    stamp_every_marker(block, length, nullptr);
}

image_check check_image(const std::uint8_t* first_block, std::uint64_t length, std::FILE* lines)
{
    // Read back, a stamped image shows exactly the markers the pass stamped:
    // a marker cannot overlap another, nor a later field an earlier marker.
    image_check check;
    // The cast drops the high bits of a length over 32 bits, which cannot yield a wrong verdict:
    // such a length is reported as not_whole_blocks or too_large before the fields count.
    const size_field expected = size_field_bytes(static_cast<std::uint32_t>(length));
    bool any_marker = false;
    bool fields_hold_length = true;
    for (std::size_t position = next_marker(first_block, 0); position < scan_window_positions;
         position = next_marker(first_block, position + 1)) {
        const std::size_t field_at = position + marker.size();
        const size_field field = read_size_field(first_block + field_at);
        const size_field shown = shown_order(field);
        std::fprintf(lines, "Magic at 0x%.08" PRIX32 " holds %.02X%.02X%.02X%.02X\n",
                     static_cast<std::uint32_t>(position), shown[0], shown[1], shown[2], shown[3]);
        // Only the first mismatch is recorded, yet the loop goes on so that every marker gets its
        // line.
        if (fields_hold_length && field != expected) {
            fields_hold_length = false;
            check.size_field_at = field_at;
        }
        any_marker = true;
    }
    // Zero needs its own test, as it passes the remainder test.
    if (length == 0 || length % block_size != 0) {
        check.verdict = image_verdict::not_whole_blocks;
    } else if (length > largest_image_length) {
        check.verdict = image_verdict::too_large;
    } else if (!any_marker) {
        check.verdict = image_verdict::no_marker;
    } else if (!fields_hold_length) {
        check.verdict = image_verdict::wrong_size_field;
    }
    return check;
}
