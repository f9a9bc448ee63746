// SPDX-License-Identifier: MIT

// Once its files are open, a run is confined to the output's folder: what a
// fault in it might try (the shim's ESCAPE action) is refused on every way of
// writing the image, and the run still writes the exact image. On the 4.18
// simulation, where the kernel has no Landlock, every attempt succeeds,
// which shows that the attempts are made; each older ABI the run can be
// told of refuses what it knows. Each way is a test of its own, which the
// host may be unable to make.
#include "escape.h"
#include "file_systems.h"
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

enum class way_kind {
    new_image,          // an unnamed file linked in under a new name
    rebuild,            // an unnamed file renamed over the earlier image
    named_behind_fuse,  // a named temporary file, FUSE having no unnamed ones
    through_a_link,     // the output a link to a file in another folder
    standard_output,    // /dev/stdout, the shell's file
    device,             // a loop device
    without_proc,       // no /proc, as in a plain chroot
    check,              // --check of an image
};

// Read through GetParam(), which cppcheck does not follow.
struct way_row {
    const char* what;
    // cppcheck-suppress unusedStructMember
    way_kind kind;
    // cppcheck-suppress unusedStructMember
    const char* name;  // the test's own
};

const way_row ways[] = {
    {"a new image", way_kind::new_image, "NewImage"},
    {"a rebuild", way_kind::rebuild, "Rebuild"},
    {"a named temporary file behind FUSE", way_kind::named_behind_fuse, "NamedBehindFuse"},
    {"an output reached through a link", way_kind::through_a_link, "ThroughALink"},
    {"standard output", way_kind::standard_output, "StandardOutput"},
    {"a device", way_kind::device, "Device"},
    {"a run without /proc", way_kind::without_proc, "WithoutProc"},
    {"--check", way_kind::check, "Check"},
};

void PrintTo(const way_row& row, std::ostream* out)
{
    *out << row.what;
}

class Confinement : public Apart, public ::testing::WithParamInterface<way_row> {
protected:
    void SetUp() override
    {
        Apart::SetUp();
        put_kernel(3 * block + 77, 40);
        fs::create_directory(dir / "target");
        target = path = output();
        beside = dir / "out" / "beside";
        outside = dir / "elsewhere";
    }

    void TearDown() override
    {
        bindfs.reset();
        loop.reset();
        Apart::TearDown();
    }

    // Where the run writes and what it may write beside; the reason where
    // this host cannot make it.
    std::string make_way()
    {
        switch (GetParam().kind) {
        case way_kind::new_image:
        case way_kind::check:
            break;
        case way_kind::rebuild:
            write_file(output(), input_bytes(block));
            break;
        case way_kind::named_behind_fuse:
            bindfs = std::make_unique<bindfs_view>(dir);
            if (!bindfs->mounted) {
                return bindfs->why_not;
            }
            fs::create_directory(bindfs->view / "out");
            path = target = bindfs->view / "out" / "vmlinux.img";
            beside = bindfs->view / "out" / "beside";
            outside = bindfs->view / "elsewhere";
            break;
        case way_kind::through_a_link:
            // The link's own folder is not the output's: it is outside.
            fs::create_symlink("../target/vmlinux.img", output());
            target = dir / "target" / "vmlinux.img";
            beside = dir / "target" / "beside";
            outside = dir / "out";
            break;
        case way_kind::standard_output:
            path = "/dev/stdout";
            options.stdout_file = target;
            break;
        case way_kind::device:
            if (geteuid() != 0) {
                return "needs root to set up a loop device";
            }
            write_file(dir / "device", bytes(image.size(), 0xAB));
            loop = std::make_unique<loop_device>(dir / "device");
            if (!loop->attached) {
                return "no loop device can be set up here";
            }
            path = target = loop->path;
            beside = dir / "beside";
            break;
        case way_kind::without_proc:
            if (std::string why = why_not_without_proc(); !why.empty()) {
                return why;
            }
            options.without_proc = true;
            break;
        }
        return "";
    }

    fs::path target;   // where the image is read back
    fs::path path;     // the output as the run is given it
    fs::path beside;   // a file the run may remove, in the output's folder
    fs::path outside;  // a folder the run may not reach
    run_options options;
    std::unique_ptr<bindfs_view> bindfs;
    std::unique_ptr<loop_device> loop;
};

TEST_P(Confinement, EveryEscapeIsRefusedAndTheImageIsExact)
{
    if (const std::string why = make_way(); !why.empty()) {
        GTEST_SKIP() << GetParam().what << ": " << why;
    }
    const bool checking = GetParam().kind == way_kind::check;
    if (checking) {
        write_file(output(), image);
    }
    // Each ABI up to this kernel's, as the run is told it, then 4.18 (0).
    for (long abi = landlock_abi(); abi >= 0; --abi) {
        const bool old_kernel = abi == 0;
        const std::string row = std::string(GetParam().what) +
                                (old_kernel ? " on 4.18" : ", ABI " + std::to_string(abi));
        escape_probe probe(outside);
        probe.abi = abi;
        escape_probe::place_beside(beside);
        run_options these = options;
        these.environment = probe.environment(checking ? output() : input(), beside, old_kernel);
        run_result result = checking ? run_with_argv({"padstamp", "--check", output()}, these)
                                     : run(input(), path, these);
        expect_fired(result, escape_probe::aimed(), row);
        probe.expect_attempts(
            result, {.confined = !old_kernel, .filtered = filters_calls(), .owner = !these.user},
            row);
        EXPECT_EQ(result.status, 0) << row << "\n" << result.out << result.err;
        if (checking) {
            EXPECT_TRUE(result.out.ends_with("Image is consistent\n")) << row << "\n" << result.out;
        } else {
            bytes written = read_file(target);
            // A device is longer than the image, and keeps the rest.
            written.resize(std::min(written.size(), image.size()));
            EXPECT_TRUE(written == image) << row << ": " << target << " holds " << written.size()
                                          << " bytes of the image's " << image.size() << "\n"
                                          << result.out << result.err;
        }
        escape_probe::remove_beside(beside);
    }
    // Where the kernel has no call filter, or a filter refuses the
    // capabilities' drop too, the run goes on without them, as it goes on
    // without Landlock: what they would refuse is open to it, but for what
    // Landlock's later rights refuse, where the kernel has them.
    // Where only the drop is refused, the filter alone refuses what the
    // capabilities open.
    const struct {
        const char* what;
        std::vector<std::string> refusals;
        bool filtered;
        bool capable;
    } refused[] = {
        {"no call filter", {"FAULT_SECCOMP=ENOSYS"}, false, false},
        {"no call filter, the capabilities' drop refused",
         {"FAULT_SECCOMP=ENOSYS", "FAULT_CAPABILITIES=EPERM"},
         false,
         true},
        {"the capabilities' drop refused", {"FAULT_CAPABILITIES=EPERM"}, filters_calls(), true},
    };
    for (const auto& r : refused) {
        const std::string row = std::string(GetParam().what) + ", " + r.what;
        escape_probe probe(outside);
        escape_probe::place_beside(beside);
        run_options these = options;
        these.environment = probe.environment(checking ? output() : input(), beside);
        these.environment.insert(these.environment.end(), r.refusals.begin(), r.refusals.end());
        run_result result = checking ? run_with_argv({"padstamp", "--check", output()}, these)
                                     : run(input(), path, these);
        expect_fired(result, escape_probe::aimed(), row);
        // A run that holds no capability has none to give up, and leaves
        // them alone.
        const bool root = geteuid() == 0 && !these.user;
        for (const std::string& refusal : r.refusals) {
            const bool filter = refusal == "FAULT_SECCOMP=ENOSYS";
            const std::string fired = filter ? "seccomp ENOSYS" : "capabilities EPERM";
            if (filter || root) {
                EXPECT_NE(std::find(result.fired.begin(), result.fired.end(), fired),
                          result.fired.end())
                    << row << ": " << fired << " never fired";
            }
        }
        probe.expect_attempts(result,
                              {.confined = landlock_abi() > 0,
                               .filtered = r.filtered,
                               .owner = !these.user,
                               .capable = root && r.capable},
                              row);
        EXPECT_EQ(result.status, 0) << row << "\n" << result.out << result.err;
        escape_probe::remove_beside(beside);
    }
}

INSTANTIATE_TEST_SUITE_P(Way, Confinement, ::testing::ValuesIn(ways),
                         [](const ::testing::TestParamInfo<way_row>& param) {
                             return std::string(param.param.name);
                         });

// How the Landlock calls are answered: every call with one error, or one
// call alone (ERROR:CALL), which a run reaches only where the kernel has
// Landlock. Read through GetParam(), which cppcheck does not follow.
struct refusal {
    const char* error;  // FAULT_LANDLOCK
    // cppcheck-suppress unusedStructMember
    bool fails;
    // cppcheck-suppress unusedStructMember
    const char* name;  // the test's own
};

const refusal refusals[] = {
    {"ENOSYS", false, "Missing"},
    {"EOPNOTSUPP", false, "Off"},
    {"EPERM", false, "Refused"},
    {"EPERM:add", false, "RuleRefused"},
    {"EPERM:prctl", false, "NoNewPrivilegesRefused"},
    {"E2BIG:restrict", false, "LayersFull"},
    {"EINVAL", true, "Failing"},
    {"EINVAL:add", true, "RuleFailing"},
    {"EINVAL:restrict", true, "RestrictionFailing"},
};

void PrintTo(const refusal& r, std::ostream* out)
{
    *out << r.error;
}

class Confining : public Apart, public ::testing::WithParamInterface<refusal> {};

// A kernel without Landlock, with it off, a filter that refuses its calls
// (or one of them, or prctl), or a caller confined as often as the kernel
// stacks: the run goes on unconfined, without a word. Any other failure is
// reported before the first byte, and the earlier image stays.
TEST_P(Confining, LandlockMissingOrRefusedLeavesTheRunAsBeforeAndAFailureIsReported)
{
    const char* const error = GetParam().error;
    if (std::strchr(error, ':') != nullptr && landlock_abi() == 0) {
        GTEST_SKIP() << "the kernel here has no Landlock, so a run never reaches " << error;
    }
    put_kernel(3 * block + 77, 40);
    const bytes earlier = input_bytes(block);
    write_file(output(), earlier);
    const escape_probe probe(dir / "elsewhere");
    escape_probe::place_beside(dir / "out" / "beside");
    run_options options{.environment = probe.environment(input(), dir / "out" / "beside")};
    options.environment.push_back(std::string("FAULT_LANDLOCK=") + error);
    run_result result = run(input(), output(), options);
    if (GetParam().fails) {
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_EQ(result.out, "Generating image\nError opening a file\n");
        EXPECT_EQ(result.err, "padstamp: cannot confine the run beside '" + output().string() +
                                  "'" + reason(EINVAL));
        EXPECT_EQ(read_file(output()), earlier);
    } else {
        expect_fired(result, escape_probe::aimed(), error);
        const bool no_new_privileges = std::strstr(error, "prctl") == nullptr;
        probe.expect_attempts(
            result, {.filtered = filters_calls() && no_new_privileges, .owner = true}, error);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(output()), image);
    }
}

INSTANTIATE_TEST_SUITE_P(Landlock, Confining, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<refusal>& param) {
                             return std::string(param.param.name);
                         });

// Landlock's rights after ABI 7 (a UNIX socket's path, UDP), which the
// call filter's refusal of every new socket hides: told ABI 7, the run
// handles none of them; a kernel of ABI 8 to 10 that refuses some of them
// (EINVAL) is asked again without them, and the rest still hold.
TEST_F(Apart, LandlockRightsAfterAbi7AreHandledWhereTheKernelTakesThem)
{
    if (landlock_abi() < 10) {
        GTEST_SKIP() << "this kernel's Landlock ABI is " << landlock_abi()
                     << "; these rows tell the run ABIs 7 to 10";
    }
    put_kernel(3 * block + 77, 40);
    const struct {
        long abi;
        const char* lacks;
    } rows[] = {{7, ""}, {10, "unix"}, {9, "udp"}, {8, "unix,udp"}};
    for (const auto& r : rows) {
        const std::string row = "ABI " + std::to_string(r.abi) + ", lacking '" + r.lacks + "'";
        escape_probe probe(dir / "elsewhere");
        probe.abi = r.abi;
        probe.lacks = r.lacks;
        escape_probe::place_beside(dir / "out" / "beside");
        run_options options{.environment = probe.environment(input(), dir / "out" / "beside")};
        options.environment.emplace_back("FAULT_SECCOMP=ENOSYS");
        run_result result = run(input(), output(), options);
        expect_fired(result, escape_probe::aimed(), row);
        for (const char* right : {"unix", "udp"}) {
            if (std::strstr(r.lacks, right) != nullptr) {
                EXPECT_NE(std::find(result.fired.begin(), result.fired.end(),
                                    std::string("landlock lacks ") + right),
                          result.fired.end())
                    << row << ": no ruleset with " << right << " was refused";
            }
        }
        probe.expect_attempts(result, {.confined = true, .owner = true}, row);
        EXPECT_EQ(result.status, 0) << row << "\n" << result.out << result.err;
        EXPECT_EQ(result.err, "") << row;
        EXPECT_EQ(read_file(output()), image) << row;
        fs::remove(output());
        escape_probe::remove_beside(dir / "out" / "beside");
    }
}

// A call the run makes, were the filter's list to hold it by mistake,
// would end the run as any refused call does: with its line and status 1,
// the earlier image kept. The shim puts a filter of its own under the
// run's, refusing the image's sync.
TEST_F(Apart, CallTheFilterWouldRefuseEndsTheRunWithItsLine)
{
    if (!filters_calls()) {
        GTEST_SKIP() << "the kernel here filters no calls (seccomp)";
    }
    put_kernel(3 * block + 77, 40);
    const bytes earlier = input_bytes(block);
    write_file(output(), earlier);
    run_options options{.environment = shim_environment(input(), std::nullopt)};
    options.environment.emplace_back("FAULT_SECCOMP_REFUSE=fsync");
    const run_result result = run(input(), output(), options);
    EXPECT_NE(std::find(result.fired.begin(), result.fired.end(), "seccomp-refuse fsync"),
              result.fired.end())
        << "the shim's filter was never installed";
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(EPERM))) << result.out;
    EXPECT_EQ(read_file(output()), earlier);
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"});
}

// A check that cannot confine itself looks at nothing: status 2.
TEST_F(Apart, CheckThatCannotConfineItselfLooksAtNothing)
{
    put_kernel(block + 5, 40);
    write_file(output(), image);
    run_options options{.environment = shim_environment(output(), std::nullopt)};
    options.environment.emplace_back("FAULT_LANDLOCK=EINVAL");
    const run_result checked = run_with_argv({"padstamp", "--check", output()}, options);
    EXPECT_EQ(checked.status, 2) << checked.out << checked.err;
    EXPECT_EQ(checked.out, "Checking image\nError opening a file\n");
    EXPECT_EQ(checked.err,
              "padstamp: cannot confine the run to '" + output().string() + "'" + reason(EINVAL));
}

// A sanitized build's leak check reads /proc as the run ends, after the run
// has confined itself: a leak is still reported, and fails the run.
TEST_F(Apart, SanitizedBuildStillReportsALeakOnceConfined)
{
#if defined(__SANITIZE_ADDRESS__)
    put_kernel(block + 5, 40);
    run_options options{.environment = shim_environment(input(), std::nullopt)};
    options.environment.emplace_back("FAULT_LEAK=1");
    const run_result result = run(input(), output(), options);
    EXPECT_NE(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("LeakSanitizer: detected memory leaks"), std::string::npos)
        << result.err;
    EXPECT_TRUE(read_file(output()) == image);
#else
    GTEST_SKIP() << "not a sanitized build (the sanitize preset)";
#endif
}

}  // namespace
