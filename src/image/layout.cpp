// SPDX-License-Identifier: MIT

#include "image/image.h"

std::uint32_t padded_length(std::uint32_t input_length)
{
    // Clearing the low 16 bits and adding a block gains a whole block of
    // zeros even for an input that is already a whole number of blocks.
    return (input_length & 0xFFFF0000U) + block_size;
}

bool fits_image(std::uint64_t recorded_size)
{
    return recorded_size <= largest_input_length;
}

size_field size_field_bytes(std::uint32_t padded)
{
    // Not big-endian: the middle two bytes are exchanged.
    return {static_cast<std::uint8_t>(padded >> 24), static_cast<std::uint8_t>(padded >> 8),
            static_cast<std::uint8_t>(padded >> 16), static_cast<std::uint8_t>(padded)};
}

size_field shown_order(const size_field& field)
{
    return {field[0], field[2], field[1], field[3]};
}
