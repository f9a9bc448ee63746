#include "image/image.h"

#include <cinttypes>
#include <cstring>

namespace {

// A marker counts only where it and its size field lie wholly inside the block.
bool marker_at(const std::uint8_t* block, std::size_t position)
{
    return position + marker.size() + size_field_length <= block_size &&
           std::memcmp(block + position, marker.data(), marker.size()) == 0;
}

size_field read_size_field(const std::uint8_t* field)
{
    return {field[0], field[1], field[2], field[3]};
}

void stamp_marker(std::uint8_t* block, std::size_t position, std::uint32_t padded, std::FILE* lines)
{
    std::uint8_t* field = block + position + marker.size();
    std::fprintf(lines, "Magic at 0x%.08" PRIX32 " %p %p\n", static_cast<std::uint32_t>(position),
                 static_cast<void*>(block + position), static_cast<void*>(block));

    const size_field found = shown_order(read_size_field(field));
    std::fprintf(lines, "Found Magic %X%X%X%X\n", found[0], found[1], found[2], found[3]);

    const size_field stamped = size_field_bytes(padded);
    std::memcpy(field, stamped.data(), stamped.size());

    const size_field replaced = shown_order(read_size_field(field));
    std::fprintf(lines, "Replaced with %.02X%.02X%.02X%.02X\n", replaced[0], replaced[1],
                 replaced[2], replaced[3]);
}

}  // namespace

void stamping_pass(std::uint8_t* block, std::uint32_t padded, std::FILE* lines)
{
    // Stamping as the scan goes means a field written at one position is
    // what later positions see: a marker overwritten by it no longer counts.
    const std::uint8_t* const window_end = block + scan_window_positions;
    const std::uint8_t* next = block;
    while (next < window_end) {
        const void* hit = std::memchr(next, marker[0], static_cast<std::size_t>(window_end - next));
        if (hit == nullptr) {
            return;
        }
        const auto position =
            static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - block);
        if (marker_at(block, position)) {
            stamp_marker(block, position, padded, lines);
        }
        next = block + position + 1;
    }
}
