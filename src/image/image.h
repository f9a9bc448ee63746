// SPDX-License-Identifier: MIT

// The image format and the stamping pass over its first block.
//
// An image is the input's bytes followed by zero bytes up to the padded
// length, a whole number of blocks. The first block may carry markers; the
// four bytes behind each marker, its size field, receive the padded length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

// The unit of reading, writing and image length.
inline constexpr std::uint32_t block_size = 0x10000;

// Compared byte for byte and case-sensitively; no terminating zero belongs to it.
inline constexpr std::string_view marker = "VEXO_PART_MAGIC";

inline constexpr std::size_t size_field_length = 4;

// Start positions 0 to 65,527 of the first block are tried for a marker.
inline constexpr std::size_t scan_window_positions = 0xFFF8;

// The largest input whose padded length still fits in 32 bits.
inline constexpr std::uint64_t largest_input_length = 0xFFFEFFFF;
inline constexpr std::uint64_t largest_image_length = largest_input_length + 1;

using size_field = std::array<std::uint8_t, size_field_length>;

// The smallest whole number of blocks strictly greater than the input length.
std::uint32_t padded_length(std::uint32_t input_length);

// Whether an input of this recorded size fits the format at all.
bool fits_image(std::uint64_t recorded_size);

// The padded length as it is written into a size field, in field byte order
// 0, 1, 2, 3: bits 31-24, 15-8, 23-16, 7-0.
size_field size_field_bytes(std::uint32_t padded);

// A size field's bytes taken in the order 0, 2, 1, 3, as the lines show them.
size_field shown_order(const size_field& field);

// The first marker at or after `from` in the scan window of the first block,
// or scan_window_positions when there is none. A marker counts only where it
// and its size field lie wholly inside the block.
std::size_t next_marker(const std::uint8_t* block, std::size_t from);

// Stamps the padded length into the size field of every marker in the scan
// window of the first block, in place and in ascending order, and writes three
// lines per stamped marker to `lines`.
void stamping_pass(std::uint8_t* block, std::uint32_t padded, std::FILE* lines);

// The same without lines, for any length: 0 leaves every size field zero,
// and a block so stamped finds the same markers when it is stamped again.
// A first block whose fields hold 0 holds no image's length.
void stamp_size_fields(std::uint8_t* block, std::uint32_t length);

// What a check of an image finds: consistent, or the first reason it is not.
enum class image_verdict {
    consistent,
    not_whole_blocks,  // no blocks at all, or a part of one
    too_large,         // longer than the largest padded length
    no_marker,         // nothing for a device to find its length by
    wrong_size_field,  // a size field that does not hold the image's length
};

struct image_check {
    image_verdict verdict = image_verdict::consistent;
    std::size_t size_field_at = 0;  // for wrong_size_field: the field's position
};

// Checks an image of `length` bytes against the format, given its first
// block (zeros where the image is shorter), and writes one line per marker
// with the field's bytes in the shown order to `lines`.
image_check check_image(const std::uint8_t* first_block, std::uint64_t length, std::FILE* lines);
