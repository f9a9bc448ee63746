// SPDX-License-Identifier: MIT

// Fuzzes the stamping pass: the input is four bytes that give the padded
// length, then the first block's bytes (zero-filled to a whole block, as the
// run leaves a short first block). Beyond the sanitizers' own checks it holds
// the pass to a plain reference scan and to the format's invariants.
#include "image/image.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "stamping pass: %s\n", what);
        std::abort();
    }
}

// The format read as plainly as it is written: try every start position in
// turn, compare all 15 characters, and stamp before moving on.
std::vector<std::size_t> reference_scan(std::vector<std::uint8_t>& block, std::uint32_t padded)
{
    static const char text[] = "VEXO_PART_MAGIC";
    std::vector<std::size_t> stamped;
    std::uint8_t* const bytes = block.data();
    for (std::size_t position = 0; position < 65528; ++position) {
        bool is_marker = position + 19 <= 65536;
        for (std::size_t i = 0; is_marker && i < 15; ++i) {
            is_marker = bytes[position + i] == static_cast<std::uint8_t>(text[i]);
        }
        if (is_marker) {
            bytes[position + 15] = static_cast<std::uint8_t>(padded >> 24);
            bytes[position + 16] = static_cast<std::uint8_t>(padded >> 8);
            bytes[position + 17] = static_cast<std::uint8_t>(padded >> 16);
            bytes[position + 18] = static_cast<std::uint8_t>(padded);
            stamped.push_back(position);
        }
    }
    return stamped;
}

std::size_t lines_printed(std::vector<std::uint8_t>& block, std::uint32_t padded)
{
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* lines = open_memstream(&text, &length);
    stamping_pass(block.data(), padded, lines);
    std::fclose(lines);
    std::size_t count = 0;
    for (std::size_t i = 0; i < length; ++i) {
        count += text[i] == '\n' ? 1U : 0U;
    }
    std::free(text);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) {
        return 0;
    }
    std::uint32_t seed = 0;
    std::memcpy(&seed, data, sizeof seed);
    const std::uint32_t padded = padded_length(seed);
    std::vector<std::uint8_t> input(block_size, 0);
    std::memcpy(input.data(), data + 4, std::min<std::size_t>(size - 4, block_size));

    std::vector<std::uint8_t> block = input;
    const std::size_t line_count = lines_printed(block, padded);

    std::vector<std::uint8_t> reference = input;
    const std::vector<std::size_t> stamped = reference_scan(reference, padded);
    check(block == reference, "differs from the reference scan");
    check(line_count == 3 * stamped.size(), "not three lines per stamped marker");

    // Putting the input's bytes back into the stamped fields must give the input.
    std::vector<std::uint8_t> restored = block;
    for (std::size_t position : stamped) {
        const std::uint8_t* field = block.data() + position + 15;
        const std::uint32_t read_back = (std::uint32_t{field[0]} << 24) |
                                        (std::uint32_t{field[2]} << 16) |
                                        (std::uint32_t{field[1]} << 8) | field[3];
        check(read_back == padded, "a field does not read back the padded length");
        std::memcpy(restored.data() + position + 15, input.data() + position + 15, 4);
    }
    check(restored == input, "a byte outside the stamped fields changed");

    // Read back, what the pass wrote passes the check, one line per marker.
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* lines = open_memstream(&text, &length);
    const image_check found = check_image(block.data(), padded, lines);
    std::fclose(lines);
    std::size_t check_lines = 0;
    for (std::size_t i = 0; i < length; ++i) {
        check_lines += text[i] == '\n' ? 1U : 0U;
    }
    std::free(text);
    check(check_lines == stamped.size(), "the check does not see the stamped markers");
    // A length too large for an image wraps to a padded length of 0, which
    // the run never writes and the check rightly refuses.
    if (fits_image(seed)) {
        check(found.verdict ==
                  (stamped.empty() ? image_verdict::no_marker : image_verdict::consistent),
              "the check does not pass what the pass stamped");
    }

    std::vector<std::uint8_t> again = block;
    lines_printed(again, padded);
    check(again == block, "stamping the result again changes it");
    return 0;
}
