// SPDX-License-Identifier: MIT

#include "image/image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// The block here keeps the very buffer the pass ran on, so addresses in the printed lines can be
// compared with addresses taken from it.
struct pass_result {
    bytes block;
    std::string lines;
};

// Runs the pass over a copy of the block and collects the lines it prints.
pass_result run_pass(bytes block, std::uint32_t padded)
{
    // The stream allocates this buffer and sets pointer and length reliably only on a flush or
    // close, so the text is read after fclose and freed once copied.
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* lines = open_memstream(&text, &length);
    // The pass is given no length, so the block must hold block_size bytes.
    stamping_pass(block.data(), padded, lines);
    std::fclose(lines);
    // Moving the vector hands over its buffer without changing its address. A copy here would give
    // the block a new address, and the pointers marker_lines prints would no longer match.
    pass_result result{std::move(block), std::string(text, length)};
    std::free(text);
    return result;
}

// Zeros everywhere else, so a marker's field starts as four zero bytes. Positions are not checked:
// each must leave room for the whole marker inside the block.
bytes block_with_markers(const std::vector<std::size_t>& positions)
{
    bytes block(block_size, 0);
    for (std::size_t position : positions) {
        std::memcpy(block.data() + position, marker.data(), marker.size());
    }
    return block;
}

// For the cases whose lines are not what they test.
std::FILE* discarded_lines()
{
    // Opened on the first call and then shared by later ones, so callers must not close it.
    static std::FILE* const sink = std::fopen("/dev/null", "w");
    return sink;
}

// The position is the marker's, not the field's: with a 15-byte marker at 40, the field lands on
// bytes 55 to 58. Nothing checks that these lie inside the block.
void put_field(bytes& block, std::size_t position, const size_field& field)
{
    std::memcpy(block.data() + position + marker.size(), field.data(), field.size());
}

// The three lines the pass prints for one marker, addresses included.
std::string marker_lines(const bytes& block, std::size_t position, const std::string& found,
                         const std::string& replaced)
{
    // The precision fills the position to eight hex digits, so 40 prints as 0x00000028. The block
    // must be the one from pass_result, since a test's own copy lives at another address.
    char line[128];
    std::snprintf(line, sizeof line, "Magic at 0x%.08zX %p %p\n", position,
                  static_cast<const void*>(block.data() + position),
                  static_cast<const void*>(block.data()));
    // The parentheses make a std::string first; without them this would add two plain character
    // pointers, which does not compile.
    return line + ("Found Magic " + found + "\n") + "Replaced with " + replaced + "\n";
}

// An input that already ends on a block boundary still gains a whole block: 0x10000 gives 0x20000.
// Otherwise the length rounds up, as 0x01234567 does to 0x01240000.
TEST(PaddedLength, IsSmallestWholeNumberOfBlocksAboveTheInput)
{
    const struct {
        std::uint32_t input_length;
        std::uint32_t padded;
    } cases[] = {
        {0, 0x10000},
        {1, 0x10000},
        {0xFFFF, 0x10000},
        {0x10000, 0x20000},
        {0x10001, 0x20000},
        {0x01234567, 0x01240000},
        {0xFFFEFFFF, 0xFFFF0000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(padded_length(c.input_length), c.padded) << std::hex << c.input_length;
    }
}

TEST(PaddedLength, InputsWhosePaddedLengthWrapsDoNotFit)
{
    EXPECT_TRUE(fits_image(0));
    EXPECT_TRUE(fits_image(largest_input_length));
    // The next multiple of the block above this length is 0x100000000, which is 0 in 32 bits.
    EXPECT_FALSE(fits_image(0xFFFF0000));
    EXPECT_FALSE(fits_image(0xFFFFFFFF));
    // Only the low 32 bits of these would look small.
    EXPECT_FALSE(fits_image(0x100000000));
    EXPECT_FALSE(fits_image(0x100000010));
}

// 0x12345678 is 12 34 56 78 with the highest byte first; exchanging the middle two gives 12 56 34
// 78. The same exchange undoes itself, which is why shown_order restores the value's own order.
TEST(SizeField, ExchangesTheMiddleBytesAndShowsThemBack)
{
    const struct {
        std::uint32_t value;
        size_field field;
        size_field shown;
    } cases[] = {
        {0x00010000, {0x00, 0x00, 0x01, 0x00}, {0x00, 0x01, 0x00, 0x00}},
        {0x00020000, {0x00, 0x00, 0x02, 0x00}, {0x00, 0x02, 0x00, 0x00}},
        {0x01240000, {0x01, 0x00, 0x24, 0x00}, {0x01, 0x24, 0x00, 0x00}},
        {0x12345678, {0x12, 0x56, 0x34, 0x78}, {0x12, 0x34, 0x56, 0x78}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(size_field_bytes(c.value), c.field) << std::hex << c.value;
        EXPECT_EQ(shown_order(c.field), c.shown) << std::hex << c.value;
    }
}

TEST(StampingPass, LeavesABlockWithoutMarkersAloneAndSilent)
{
    bytes block(block_size);
    for (std::size_t i = 0; i < block.size(); ++i) {
        // The step of 7 is odd, so the bytes repeat only after 256 and 'V' comes up once in each
        // such stretch. It is followed by 'V' + 7, not 'E', so the scan meets many first letters
        // but no marker.
        block[i] = static_cast<std::uint8_t>(i * 7 + 'V');
    }
    const pass_result result = run_pass(block, 0x10000);
    EXPECT_EQ(result.block, block);
    EXPECT_EQ(result.lines, "");
}

TEST(StampingPass, StampsAMarkerAndPrintsItsThreeLines)
{
    const struct {
        size_field before;
        std::uint32_t padded;
        // The old bytes in shown order, each in hex without a leading zero: 0A 00 0B 0C becomes A,
        // B, 0, C. The replaced value always has eight digits.
        std::string found;
        std::string replaced;
    } cases[] = {
        {{0x00, 0x00, 0x00, 0x00}, 0x00010000, "0000", "00010000"},
        {{0x12, 0x34, 0x56, 0x78}, 0x01240000, "12563478", "01240000"},
        {{0x0A, 0x00, 0x0B, 0x0C}, 0xFFFF0000, "AB0C", "FFFF0000"},
    };
    for (const auto& c : cases) {
        bytes block = block_with_markers({0});
        put_field(block, 0, c.before);
        bytes expected = block;
        put_field(expected, 0, size_field_bytes(c.padded));

        const pass_result result = run_pass(block, c.padded);
        EXPECT_EQ(result.block, expected);
        EXPECT_EQ(result.lines, marker_lines(result.block, 0, c.found, c.replaced));
    }
}

// Marker and field take 15 + 4 = 19 bytes, so 65536 - 19 = 65517 is the last position that can be
// stamped.
TEST(StampingPass, StampsOnlyWhereMarkerAndFieldFitInTheBlock)
{
    const struct {
        std::size_t position;
        bool stamped;
    } cases[] = {
        {65517, true},   // the field ends on the block's last byte
        {65518, false},  // the field would reach past the block
        {65521, false},  // the marker itself ends on the last byte
    };
    for (const auto& c : cases) {
        const bytes block = block_with_markers({c.position});
        bytes expected = block;
        if (c.stamped) {
            put_field(expected, c.position, size_field_bytes(0x20000));
        }
        const pass_result result = run_pass(block, 0x20000);
        EXPECT_EQ(result.block, expected) << c.position;
        // A marker that is not stamped must not be reported either.
        EXPECT_EQ(result.lines.empty(), !c.stamped) << c.position;
    }
}

TEST(StampingPass, StampsEveryMarkerInAscendingOrder)
{
    bytes block = block_with_markers({40, 3000});
    // Different old fields tell the two markers' lines apart, so a swapped order would fail the
    // comparison.
    put_field(block, 3000, {0x11, 0x22, 0x33, 0x44});
    bytes expected = block;
    put_field(expected, 40, size_field_bytes(0x30000));
    put_field(expected, 3000, size_field_bytes(0x30000));

    const pass_result result = run_pass(block, 0x30000);
    EXPECT_EQ(result.block, expected);
    EXPECT_EQ(result.lines, marker_lines(result.block, 40, "0000", "00030000") +
                                marker_lines(result.block, 3000, "11332244", "00030000"));
}

TEST(StampingPass, AMarkerOverwrittenByAnEarlierFieldNoLongerCounts)
{
    const std::size_t first = 100;
    // The second marker starts at 115, exactly where the first one's field lies. Stamping 100
    // overwrites its first four letters before the scan gets there, so a pass that gathered all
    // positions first would fail here.
    const bytes block = block_with_markers({first, first + marker.size()});
    bytes expected = block;
    put_field(expected, first, size_field_bytes(0x10000));

    const pass_result result = run_pass(block, 0x10000);
    EXPECT_EQ(result.block, expected);
    // The first field held the second marker's "VEXO".
    EXPECT_EQ(result.lines, marker_lines(result.block, first, "5658454F", "00010000"));
}

TEST(StampingPass, NearMissesAreNoMarkers)
{
    const struct {
        std::string text;
        // Offsets from the start of the text, not from the start of the block.
        std::vector<std::size_t> found_at;
    } cases[] = {
        {"vexo_part_magic", {}},
        {"VEXO_PART_MAGI", {}},
        {"VEXO_PART_MAGIc", {}},
        {"VEXO_PART_MAGXC", {}},
        {"V", {}},
        {"VVEXO_PART_MAGIC", {1}},  // a failed match does not skip the next start
    };
    for (const auto& c : cases) {
        bytes block(block_size, 0);
        const std::size_t start = 500;
        std::memcpy(block.data() + start, c.text.data(), c.text.size());
        bytes expected = block;
        for (std::size_t offset : c.found_at) {
            put_field(expected, start + offset, size_field_bytes(0x10000));
        }
        const pass_result result = run_pass(block, 0x10000);
        EXPECT_EQ(result.block, expected) << c.text;
        EXPECT_EQ(result.lines.empty(), c.found_at.empty()) << c.text;
    }
}

TEST(CheckImage, PassesWhatThePassStampedAndGivesTheFirstReasonOtherwise)
{
    const std::uint32_t padded = 0x30000;
    bytes stamped = block_with_markers({40, 3000});
    stamping_pass(stamped.data(), padded, discarded_lines());
    bytes one_field_changed = stamped;
    // The second marker's field goes from 00 00 03 00 to 00 01 03 00 while the first stays right,
    // so the check has to look beyond the first marker.
    one_field_changed[3000 + marker.size() + 1] ^= 0x01;

    const struct {
        // The last row binds this to a temporary, which lives as long as the array only because
        // the array is initialized with braces.
        const bytes& block;
        std::uint64_t length;
        image_verdict verdict;
        // Compared only for wrong_size_field; the 0 in other rows is a filler. With both fields
        // wrong, as for length 0x40000, the first marker's is expected: 40 + 15 = 55.
        std::size_t size_field_at;
    } cases[] = {
        {stamped, padded, image_verdict::consistent, 0},
        {stamped, padded + 1, image_verdict::not_whole_blocks, 0},
        {stamped, padded - block_size / 2, image_verdict::not_whole_blocks, 0},
        {stamped, 0, image_verdict::not_whole_blocks, 0},
        {stamped, 0x100000000, image_verdict::too_large, 0},
        {stamped, 0x40000, image_verdict::wrong_size_field, 40 + marker.size()},
        {one_field_changed, padded, image_verdict::wrong_size_field, 3000 + marker.size()},
        {bytes(block_size, 0), padded, image_verdict::no_marker, 0},
    };
    for (const auto& c : cases) {
        const image_check found = check_image(c.block.data(), c.length, discarded_lines());
        EXPECT_EQ(found.verdict, c.verdict) << c.length;
        if (c.verdict == image_verdict::wrong_size_field) {
            EXPECT_EQ(found.size_field_at, c.size_field_at) << c.length;
        }
    }
}

TEST(CheckImage, ShowsEachMarkersFieldInTheShownOrder)
{
    bytes block = block_with_markers({0, 65517});
    put_field(block, 0, {0x12, 0x34, 0x56, 0x78});
    put_field(block, 65517, size_field_bytes(0xFFFF0000));
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* lines = open_memstream(&text, &length);
    // The first field does not match this length, yet the second marker must still be listed. Zero
    // bytes show as two digits here, unlike in the pass's "Found Magic" line.
    check_image(block.data(), 0xFFFF0000, lines);
    std::fclose(lines);
    EXPECT_EQ(std::string(text, length), "Magic at 0x00000000 holds 12563478\n"
                                         "Magic at 0x0000FFED holds FFFF0000\n");
    std::free(text);
}

}  // namespace
