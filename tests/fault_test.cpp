// Faults injected into the real binary's calls on the input or the output
// only, by strace: failed reads and writes, and calls interrupted by a signal.
#include "harness.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const char* const strace_path = "/usr/bin/strace";

class Fault : public Run {
protected:
    void SetUp() override
    {
        if (access(strace_path, X_OK) != 0) {
            GTEST_SKIP() << "strace is not installed (apt-get install strace): no faults injected";
        }
        Run::SetUp();
    }

    // strace -P keeps both the tracing and the injection to calls on that path.
    // A sanitized build's leak checker cannot run under a tracer, so it is off.
    static run_options injecting(const fs::path& path, const std::string& syscall,
                                 const std::string& fault)
    {
        const char* const sanitizer_options = std::getenv("ASAN_OPTIONS");
        std::string no_leak_check = "ASAN_OPTIONS=detect_leaks=0";
        if (sanitizer_options != nullptr) {
            no_leak_check += std::string(":") + sanitizer_options;
        }
        return {.file_size_limit = {},
                .wrapper = {"/usr/bin/env", no_leak_check, strace_path, "-f", "-o", "/dev/null",
                            "-P", path.string(), "-e", "trace=" + syscall, "-e",
                            "inject=" + syscall + ":" + fault}};
    }
};

const std::size_t input_length = 5 * block + 100;

TEST_F(Fault, FailedReadOrWriteGivesItsErrorLineAndLeavesNoOutput)
{
    const struct {
        const char* file;
        const char* syscall;
        int error;
        const char* line;
    } cases[] = {
        {"in", "read", EIO, "Error reading the input"},
        {"out.img", "write", EIO, "Error writing the output"},
        {"out.img", "write", ENOSPC, "Error writing the output"},
        {"out.img", "write", EFBIG, "Error writing the output"},
    };
    write_file(dir / "in", input_bytes(input_length));
    for (const auto& c : cases) {
        // The third call: in the middle of the image, after blocks went out whole.
        const std::string fault = std::string("error=") + strerrorname_np(c.error) + ":when=3";
        const run_result result =
            run(dir / "in", dir / "out.img", injecting(dir / c.file, c.syscall, fault));
        EXPECT_EQ(result.status, 1) << c.syscall << " " << fault;
        EXPECT_EQ(result.out, "Generating image\n" + lengths_line(input_length, 0x60000) + c.line +
                                  reason(c.error))
            << result.err;
        EXPECT_FALSE(fs::exists(dir / "out.img")) << c.syscall << " " << fault;
    }
}

TEST_F(Fault, InterruptedCallsAreRetriedAndTheImageComesOutWhole)
{
    const struct {
        const char* file;
        const char* syscall;
        const char* when;
    } cases[] = {
        {"in", "read", "1..3"},        // the first block's read, three times over
        {"in", "read", "2+2"},         // every other read
        {"out.img", "write", "1..3"},  // the stamped block's write
        {"out.img", "write", "3..5"},
    };
    bytes content = input_bytes(input_length);
    put_marker(content, 100, {0, 0, 0, 0});
    write_file(dir / "in", content);
    bytes expected = padded_copy(content);
    put_marker(expected, 100, {0x00, 0x00, 0x06, 0x00});

    for (const auto& c : cases) {
        const std::string fault = std::string("error=EINTR:when=") + c.when;
        const run_result result =
            run(dir / "in", dir / "out.img", injecting(dir / c.file, c.syscall, fault));
        EXPECT_EQ(result.status, 0) << c.syscall << " " << fault << "\n"
                                    << result.out << result.err;
        EXPECT_EQ(read_file(dir / "out.img"), expected) << c.syscall << " " << fault;
        EXPECT_EQ(result.out.find("Error"), std::string::npos) << result.out;
    }
}

}  // namespace
