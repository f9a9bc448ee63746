// SPDX-License-Identifier: MIT
// The sample kernel image that the build makes for the quick start: the same
// on every build, and turned by the built binary into an image that holds to
// the format, with the lines the README and the manual page show.
#include "harness.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

// A run a document shows: the command after "$ ", and the lines up to the
// next command or the end of its block, standard output then standard error.
struct shown_run {
    std::string command;
    std::string lines;
};

std::string unescaped(const std::string& line, std::string_view escaped)
{
    std::string plain;
    for (std::size_t at = 0; at < line.size();) {
        if (line.compare(at, escaped.size(), escaped) == 0) {
            plain.push_back('-');
            at += escaped.size();
        } else {
            plain.push_back(line[at++]);
        }
    }
    return plain;
}

// The runs shown in the blocks of `text` that open and close with these
// lines. `escaped` is how the document writes a "-" (roff: "\\-").
std::vector<shown_run> shown_runs(const std::string& text, std::string_view opening,
                                  std::string_view closing, std::string_view escaped = "-")
{
    std::vector<shown_run> runs;
    std::istringstream stream(text);
    bool in_block = false;
    shown_run* current = nullptr;  // lines before a block's first command belong to none
    for (std::string line; std::getline(stream, line);) {
        if (!in_block) {
            in_block = line == opening;
            current = nullptr;
        } else if (line == closing) {
            in_block = false;
        } else if (line.starts_with("$ ")) {
            current = &runs.emplace_back();
            current->command = unescaped(line.substr(2), escaped);
        } else if (current != nullptr) {
            current->lines.append(unescaped(line, escaped)).push_back('\n');
        }
    }
    return runs;
}

std::string text_of(const fs::path& path)
{
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The addresses of the marker and of the block buffer vary from run to run.
std::string without_addresses(const std::string& lines)
{
    static const std::regex addresses("(Magic at 0x[0-9A-F]{8}) 0x[0-9a-f]+ 0x[0-9a-f]+\n");
    return std::regex_replace(lines, addresses, "$1 ADDRESS ADDRESS\n");
}

// Runs each shown command in turn, in a folder that holds the sample kernel
// where the README's quick start (build/examples/vmlinux) and the manual
// page's example (vmlinux) name it, and compares what it prints.
void expect_shown_runs_print_their_lines(const fs::path& dir, const std::vector<shown_run>& runs)
{
    fs::create_directories(dir / "build" / "examples");
    fs::copy_file(SAMPLE_KERNEL, dir / "build" / "examples" / "vmlinux");
    fs::copy_file(SAMPLE_KERNEL, dir / "vmlinux");
    for (const shown_run& shown : runs) {
        std::vector<std::string> argv;
        std::istringstream words(shown.command);
        for (std::string word; words >> word;) {
            argv.push_back(word);
        }
        ASSERT_TRUE(!argv.empty() && (argv[0] == "padstamp" || argv[0] == "build/padstamp"))
            << "not a run of padstamp: " << shown.command;
        argv[0] = PADSTAMP_BINARY;
        const run_result result = run_with_argv(argv, {.working_directory = dir});
        EXPECT_EQ(without_addresses(result.out + result.err), without_addresses(shown.lines))
            << shown.command;
    }
}

TEST_F(Run, ReadmeShowsWhatTheSampleKernelsRunsPrint)
{
    const std::vector<shown_run> runs =
        shown_runs(text_of(fs::path(SOURCE_DIR) / "README.md"), "```console", "```");
    // The quick start's two runs must be among them, or nothing holds its blocks.
    for (const char* quick_start : {"build/padstamp build/examples/vmlinux vmlinux.img",
                                    "build/padstamp --check vmlinux.img"}) {
        EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [&](const shown_run& shown) {
            return shown.command == quick_start;
        })) << quick_start;
    }
    expect_shown_runs_print_their_lines(dir, runs);
}

TEST_F(Run, ManualPageShowsWhatTheSampleKernelsRunsPrint)
{
    const std::vector<shown_run> runs =
        shown_runs(text_of(fs::path(SOURCE_DIR) / "man" / "padstamp.1.in"), ".nf", ".fi", "\\-");
    ASSERT_EQ(runs.size(), 2U);
    expect_shown_runs_print_their_lines(dir, runs);
}

}  // namespace
