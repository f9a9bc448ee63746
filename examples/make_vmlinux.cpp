// SPDX-License-Identifier: MIT
// Writes the sample kernel image that the quick start runs padstamp on. Every
// byte is made here, the same on every build: 64-byte lines of text, each
// naming its own offset, so that the image's body and its zeros are easy to
// tell apart in a hex dump; and three markers with empty size fields.
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// Two whole blocks and a part of a third, so that the image has a body to copy
// and zeros to add; a whole number of lines.
constexpr std::size_t sample_length = 150016;
constexpr std::size_t line_length = 64;
static_assert(sample_length % line_length == 0);

// A marker and its size field, zeros until padstamp stamps them.
constexpr std::string_view marker_and_field = "VEXO_PART_MAGIC\0\0\0\0"sv;

// The first block's second line; the last start where a marker and its field
// still fit in the first block; and one in the second block, which stays as it is.
constexpr std::size_t marker_positions[] = {0x40, 0x10000 - marker_and_field.size(), 0x10040};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argc > 0 ? argv[0] : "make_vmlinux");
        return 1;
    }
    std::string image;
    while (image.size() < sample_length) {
        char line[line_length + 1];
        std::snprintf(line, sizeof line,
                      "synthetic sample kernel image, written for padstamp: 0x%08zX\n",
                      image.size());
        image += line;
    }
    for (const std::size_t position : marker_positions) {
        image.replace(position, marker_and_field.size(), marker_and_field);
    }

    std::FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(image.data(), 1, image.size(), file) == image.size();
    if (std::fclose(file) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
