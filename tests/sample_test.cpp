// SPDX-License-Identifier: MIT
// The sample kernel image that the build makes for the quick start: the same
// on every build, and turned by the built binary into an image that holds to
// the format, with the lines the README shows.
#include "harness.h"

#include <algorithm>
#include <cstring>
#include <regex>

namespace {

// The sample's markers in the first block's scan window: its second line, and
// the last start where a marker and its field fit in the block.
constexpr std::size_t window_markers[] = {0x40, 0xFFED};
// A marker in the second block, which passes through unchanged.
constexpr std::size_t body_marker = 0x10040;

TEST_F(Run, SampleKernelIsTheSameFromTwoBuilds)
{
    const fs::path second = dir / "build";
    ASSERT_EQ(run_tool({CMAKE_COMMAND, "-S", SOURCE_DIR, "-B", second.string(), "-G",
                        CMAKE_GENERATOR, "-DBUILD_TESTING=OFF"}),
              0);
    ASSERT_EQ(run_tool({CMAKE_COMMAND, "--build", second.string(), "--target", "sample_kernel"}),
              0);
    EXPECT_EQ(read_file(second / "examples" / "vmlinux"), read_file(SAMPLE_KERNEL));
}

TEST_F(Run, SampleKernelGivesAStampedImage)
{
    const bytes sample = read_file(SAMPLE_KERNEL);
    ASSERT_EQ(sample.size(), 0x24A00U);
    const std::uint32_t padded = 0x30000;
    ASSERT_EQ(std::memcmp(sample.data() + body_marker, marker.data(), marker.size()), 0);

    const run_result result = run(SAMPLE_KERNEL, dir / "vmlinux.img");
    EXPECT_EQ(result.status, 0);
    // The addresses of the marker and of the block buffer vary from run to run.
    static const std::regex addresses("(Magic at 0x[0-9A-F]{8}) 0x[0-9a-f]+ 0x[0-9a-f]+\n");
    EXPECT_EQ(std::regex_replace(result.out, addresses, "$1 ADDRESS ADDRESS\n"),
              "Generating image\n"
              "vmlinux = 0x00024A00 / 0x00030000\n"
              "Magic at 0x00000040 ADDRESS ADDRESS\n"
              "Found Magic 0000\n"
              "Replaced with 00030000\n"
              "Magic at 0x0000FFED ADDRESS ADDRESS\n"
              "Found Magic 0000\n"
              "Replaced with 00030000\n");

    const bytes image = read_file(dir / "vmlinux.img");
    ASSERT_EQ(image.size(), padded);
    const std::array<std::uint8_t, 4> field = stamped_field(padded);  // 00 00 03 00
    bytes expected = padded_copy(sample);
    for (const std::size_t position : window_markers) {
        const std::uint8_t* const at = image.data() + position + marker.size();
        EXPECT_EQ(bytes(at, at + field.size()), bytes(field.begin(), field.end())) << position;
        put_marker(expected, position, field);
    }
    EXPECT_TRUE(std::all_of(image.data() + sample.size(), image.data() + image.size(),
                            [](std::uint8_t byte) { return byte == 0; }));
    // All else is the sample's bytes, the marker in the body among them.
    EXPECT_EQ(image, expected);

    const run_result check =
        run_with_argv({PADSTAMP_BINARY, "--check", (dir / "vmlinux.img").string()});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "Checking image\n"
                         "image = 0x00030000\n"
                         "Magic at 0x00000040 holds 00030000\n"
                         "Magic at 0x0000FFED holds 00030000\n"
                         "Image is consistent\n");
}

}  // namespace
