// SPDX-License-Identifier: MIT

// How the image takes the output's place: whole or not at all, with the
// earlier file's mode and owner, and written in place where it cannot be
// replaced. Each case runs the built binary with its input in a folder of
// its own, so that the output's folder can be held to exactly what it must hold.
#include "file_systems.h"
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::size_t input_length = 2 * block + 300;

// A fault or a signal at the first block's write into the output, before
// it is made; `times` 0: every call from there.
fault at_first_write(const std::string& action, long times = 1)
{
    return {.side = "output", .times = times, .action = action, .offset = 0};
}

class Output : public Apart {
protected:
    void SetUp() override
    {
        Apart::SetUp();
        put_kernel(input_length, 40);
    }

    const bytes earlier = input_bytes(block + 9);
};

TEST_F(Output, ReplacedImageKeepsTheEarlierOwnerGroupAndMode)
{
    write_file(output(), earlier);
    // Set-user-ID survives only if the mode is set after the owner.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(output().c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(chmod(output().c_str(), 04750), 0);
    const ino_t earlier_inode = status_of(output()).st_ino;

    const run_result result = run(input(), output());
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(read_file(output()), image);
    const struct stat status = status_of(output());
    EXPECT_NE(status.st_ino, earlier_inode) << "the image should replace the file, not rewrite it";
    EXPECT_EQ(status.st_mode & 07777, 04750U);
    if (root) {
        EXPECT_EQ(status.st_uid, 1234U);
        EXPECT_EQ(status.st_gid, 5678U);
    }
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"});
}

TEST_F(Output, NewOutputGetsTheModeThatOpenGives)
{
    const mode_t mask = umask(027);
    const run_result result = run(input(), output());
    umask(mask);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(read_file(output()), image);
    EXPECT_EQ(status_of(output()).st_mode & 07777, 0640U);
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"});
}

TEST_F(Output, SymbolicLinkStaysAndTheFileItNamesGetsTheImage)
{
    fs::create_directory(dir / "out" / "images");
    write_file(dir / "out" / "images" / "target.img", earlier);
    const struct {
        const char* link;
        const char* names;
    } cases[] = {
        {"relative.img", "images/target.img"},
        {"dangling.img", "images/new.img"},  // created, as open creates it
    };
    for (const auto& c : cases) {
        fs::create_symlink(c.names, dir / "out" / c.link);
        const run_result result = run(input(), dir / "out" / c.link);
        EXPECT_EQ(result.status, 0) << c.link << "\n" << result.out;
        EXPECT_TRUE(fs::is_symlink(dir / "out" / c.link)) << c.link;
        EXPECT_EQ(fs::read_symlink(dir / "out" / c.link), c.names) << c.link;
        EXPECT_EQ(read_file(dir / "out" / c.names), image) << c.link;
    }
    EXPECT_EQ(listing(dir / "out" / "images"), (std::vector<std::string>{"new.img", "target.img"}));
}

// Another run puts its image in place under the name a link leads to while
// this one looks: that image is replaced in turn, never truncated and
// rewritten through the link.
TEST_F(Output, ImagePutInPlaceMeanwhileBehindALinkIsReplacedNotRewritten)
{
    const fs::path target = dir / "out" / "target.img";
    const fs::path link = dir / "links" / "vmlinux.img";
    fs::create_directory(dir / "links");
    fs::create_symlink(target, link);
    write_file(target, earlier);
    const bytes others = input_bytes(3 * block);
    write_file(dir / "out" / "others.img", others);
    fs::create_hard_link(dir / "out" / "others.img", dir / "others-kept.img");

    run_options options{.environment = shim_environment(input(), std::nullopt)};
    options.environment.push_back("FAULT_RENAME=" + (dir / "out" / "others.img").string() + ":" +
                                  target.string());
    const run_result result = run(input(), link, options);
    EXPECT_EQ(result.fired, std::vector<std::string>{"rename"}) << "the other image never came";
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(read_file(target) == image);
    EXPECT_TRUE(read_file(dir / "others-kept.img") == others)
        << "the other run's image was rewritten";
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"target.img"});
}

TEST_F(Output, OtherNamesOfAReplacedOutputKeepTheEarlierBytes)
{
    write_file(output(), earlier);
    fs::create_hard_link(output(), dir / "out" / "other-name.img");
    const run_result result = run(input(), output());
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(read_file(output()), image);
    EXPECT_EQ(read_file(dir / "out" / "other-name.img"), earlier);
}

TEST_F(Output, ImmutableOutputIsRefusedAndLeftUntouched)
{
    write_file(output(), earlier);
    if (!set_inode_flag(output(), FS_IMMUTABLE_FL, true)) {
        GTEST_SKIP() << "cannot make a file immutable here (" << std::strerror(errno)
                     << "); this needs root and a file system with inode flags";
    }
    const run_result result = run(input(), output());
    set_inode_flag(output(), FS_IMMUTABLE_FL, false);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Generating image\nError opening a file\n");
    EXPECT_EQ(read_file(output()), earlier);
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"});
}

// Each folder flag a test, so that one the host cannot set is skipped alone.
class FolderFlag : public Output, public ::testing::WithParamInterface<int> {};

TEST_P(FolderFlag, AppendOnlyOrImmutableDirectoryIsRebuiltInPlace)
{
    // Its files can be rewritten, but no temporary file made or renamed there.
    const int flag = GetParam();
    write_file(output(), earlier);
    const ino_t earlier_inode = status_of(output()).st_ino;
    if (!set_inode_flag(dir / "out", flag, true)) {
        GTEST_SKIP() << "cannot set a folder's inode flags here (" << std::strerror(errno)
                     << "); this needs root and a file system with inode flags";
    }
    const run_result result = run(input(), output());
    const std::vector<std::string> names = listing(dir / "out");
    set_inode_flag(dir / "out", flag, false);
    EXPECT_EQ(result.status, 0) << flag << "\n" << result.out;
    EXPECT_EQ(read_file(output()), image) << flag;
    EXPECT_EQ(status_of(output()).st_ino, earlier_inode) << flag;
    EXPECT_EQ(names, std::vector<std::string>{"vmlinux.img"}) << flag;
}

INSTANTIATE_TEST_SUITE_P(Output, FolderFlag, ::testing::Values(FS_APPEND_FL, FS_IMMUTABLE_FL),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::string(param.param == FS_APPEND_FL ? "AppendOnly"
                                                                            : "Immutable");
                         });

TEST_F(Output, FolderThatRefusesAnotherUsersTemporaryFileIsWrittenInPlace)
{
    if (const std::string why = why_not_as_user(4002); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // A sticky folder like /tmp: the output belongs to one user, who lets
    // others write it; the rename over it would be refused to anyone else.
    fs::permissions(dir, fs::perms::all);
    fs::permissions(dir / "in", fs::perms::all);
    ASSERT_EQ(chmod((dir / "out").c_str(), 01777), 0);
    write_file(output(), earlier);
    ASSERT_EQ(chown(output().c_str(), 4001, 4001), 0);
    ASSERT_EQ(chmod(output().c_str(), 0666), 0);
    const ino_t earlier_inode = status_of(output()).st_ino;

    const run_result result = run(input(), output(), {.user = 4002});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(read_file(output()), image);
    EXPECT_EQ(status_of(output()).st_ino, earlier_inode);
    EXPECT_EQ(status_of(output()).st_uid, 4001U);

    // A folder the caller may not write, where the output is the caller's own.
    const fs::path own = dir / "own";
    fs::create_directory(own);
    write_file(own / "vmlinux.img", earlier);
    ASSERT_EQ(chown((own / "vmlinux.img").c_str(), 4002, 4002), 0);
    const ino_t own_inode = status_of(own / "vmlinux.img").st_ino;
    const run_result own_result = run(input(), own / "vmlinux.img", {.user = 4002});
    EXPECT_EQ(own_result.status, 0) << own_result.out;
    EXPECT_EQ(read_file(own / "vmlinux.img"), image);
    EXPECT_EQ(status_of(own / "vmlinux.img").st_ino, own_inode);
    EXPECT_EQ(listing(own), std::vector<std::string>{"vmlinux.img"});

    // One the caller may not write at all stays as it is.
    ASSERT_EQ(chmod(output().c_str(), 0644), 0);
    write_file(dir / "in" / "other", input_bytes(100));
    const run_result refused = run(dir / "in" / "other", output(), {.user = 4002});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "Generating image\nError opening a file\n");
    EXPECT_EQ(read_file(output()), image);
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"});
}

// Root is no exception in a sticky folder: without CAP_FOWNER, or in a user
// namespace that does not map the owner of the output, the rename over
// another user's output is refused to it, so that output is written in place.
// Each kind of root a test: a host that refuses user namespaces skips that one.
struct kind_of_root {
    const char* what;
    std::vector<std::string> as;  // the command the run is started under
    // cppcheck-suppress unusedStructMember
    const char* name;  // read through the test's parameter, which cppcheck does not follow
};

std::vector<kind_of_root> kinds_of_root()
{
    return {
        {"root", {}, "Root"},
        {"root without CAP_FOWNER",
         {"setpriv", "--inh-caps=-fowner", "--bounding-set=-fowner"},
         "RootWithoutCapFowner"},
        {"root of a user namespace", {"unshare", "--map-root-user"}, "RootOfAUserNamespace"},
    };
}

void PrintTo(const kind_of_root& kind, std::ostream* out)
{
    *out << kind.what;
}

class StickyFolder : public Output, public ::testing::WithParamInterface<kind_of_root> {};

TEST_P(StickyFolder, StickyFolderOfAnotherUserIsWrittenInPlaceByRootToo)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give the folder and the output to other users";
    }
    const kind_of_root& c = GetParam();
    // A chroot, a container's seccomp profile or user.max_user_namespaces=0
    // refuse a new user namespace: found by trying.
    const std::vector<std::string> user_namespace = {"unshare", "--map-root-user"};
    std::vector<std::string> probe = user_namespace;
    probe.emplace_back("true");
    if (c.as == user_namespace && run_tool(probe) != 0) {
        GTEST_SKIP() << "unshare --map-root-user is refused here (no new user namespaces)";
    }
    ASSERT_EQ(chown((dir / "out").c_str(), 4003, 4003), 0);
    ASSERT_EQ(chmod((dir / "out").c_str(), 01777), 0);
    write_file(output(), earlier);
    ASSERT_EQ(chown(output().c_str(), 4001, 4001), 0);
    ASSERT_EQ(chmod(output().c_str(), 0666), 0);
    const ino_t earlier_inode = status_of(output()).st_ino;
    std::vector<std::string> command = c.as;
    const std::vector<std::string> run_binary =
        binary_command({PADSTAMP_BINARY, input().string(), output().string()});
    command.insert(command.end(), run_binary.begin(), run_binary.end());

    EXPECT_EQ(run_tool(command), 0) << c.what;
    EXPECT_TRUE(read_file(output()) == image) << c.what;
    EXPECT_EQ(status_of(output()).st_ino, earlier_inode) << c.what;
    EXPECT_EQ(status_of(output()).st_uid, 4001U) << c.what;
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"}) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Output, StickyFolder, ::testing::ValuesIn(kinds_of_root()),
                         [](const ::testing::TestParamInfo<kind_of_root>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(Output, DeviceOrPipeAsOutputIsWrittenInPlace)
{
    const run_result result = run(input(), "/dev/null");
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(S_ISCHR(status_of("/dev/null").st_mode));

    // The run's standard output is a pipe here: the image goes into it, and
    // the lines to standard error, so that the image is exact.
    const run_result piped = run(input(), "/dev/stdout");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(bytes(piped.out.begin(), piped.out.end()), image);
    EXPECT_TRUE(piped.err.starts_with("Generating image\n")) << piped.err;
}

// Whether a process named with `argument` waits to open a FIFO. The
// processes of tests that run at once come and go as /proc is read: an
// error reading it ends this look, and the caller looks again.
bool waits_on_a_fifo(const std::string& argument)
{
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        if (kernel_file(entry->path() / "cmdline").find(argument) != std::string::npos &&
            kernel_file(entry->path() / "wchan") == "wait_for_partner") {
            return true;
        }
    }
    return false;
}

// A FIFO given these bytes as the scope it is made in is left.
struct written_as_it_goes {
    written_as_it_goes(const fs::path& path, const bytes& bytes_to_write)
        : fifo(path), content(bytes_to_write)
    {
    }
    written_as_it_goes(const written_as_it_goes&) = delete;
    written_as_it_goes& operator=(const written_as_it_goes&) = delete;
    ~written_as_it_goes() { write_file(fifo, content); }

    const fs::path& fifo;
    const bytes& content;
};

// The output path is looked at once the input is open: an input whose open
// waits (a FIFO, a slow mount) gives the output path time to change, and
// the run writes where it leads then.
TEST_F(Output, OutputChangedWhileTheInputOpensIsWrittenWhereItLeadsThen)
{
    const fs::path out = dir / "out" / "vmlinux.img";
    const fs::path first = dir / "out" / "first.img";
    const fs::path second = dir / "out" / "second.img";
    const struct {
        const char* what;
        void (*before)(const fs::path& out, const fs::path& first, const fs::path& second);
        void (*meanwhile)(const fs::path& out, const fs::path& first, const fs::path& second);
        const char* written;  // the name that gets the image
        bool out_is_link;
    } cases[] = {
        {"a link appears", [](const fs::path&, const fs::path&, const fs::path&) {},
         [](const fs::path& o, const fs::path& f, const fs::path&) { fs::create_symlink(f, o); },
         "first.img", true},
        {"a link turns elsewhere",
         [](const fs::path& o, const fs::path& f, const fs::path&) { fs::create_symlink(f, o); },
         [](const fs::path& o, const fs::path&, const fs::path& s) {
             fs::remove(o);
             fs::create_symlink(s, o);
         },
         "second.img", true},
        {"the earlier image goes",
         [](const fs::path& o, const fs::path&, const fs::path&) {
             write_file(o, {1, 2, 3});
         },
         [](const fs::path& o, const fs::path&, const fs::path&) { fs::remove(o); }, "vmlinux.img",
         false},
        {"a link goes",
         [](const fs::path& o, const fs::path& f, const fs::path&) { fs::create_symlink(f, o); },
         [](const fs::path& o, const fs::path&, const fs::path&) { fs::remove(o); }, "vmlinux.img",
         false},
    };
    const fs::path fifo = dir / "in" / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const bytes kernel = input_bytes(5000);
    for (const auto& c : cases) {
        for (const fs::path& path : {out, first, second}) {
            fs::remove(path);
        }
        c.before(out, first, second);
        run_result result;
        bool waiting = false;
        {
            // However this scope is left, the FIFO gets the kernel first,
            // which lets the run end, and then the run's thread is joined: a
            // joinable thread destroyed ends the whole test program.
            const std::jthread run_thread([&] { result = run(fifo, out); });
            const written_as_it_goes input{fifo, kernel};
            for (int tries = 0; tries < 6000 && !waiting; ++tries) {
                waiting = waits_on_a_fifo(fifo.string());
                if (!waiting) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            c.meanwhile(out, first, second);
        }
        EXPECT_TRUE(waiting) << c.what << ": the run never waited on the FIFO";
        EXPECT_EQ(result.status, 0) << c.what << "\n" << result.out << result.err;
        EXPECT_TRUE(read_file(dir / "out" / c.written) == padded_copy(kernel)) << c.what;
        EXPECT_EQ(fs::is_symlink(out), c.out_is_link) << c.what;
    }
}

// A device is asked its size before the first byte: one too small for the
// image keeps what it holds.
TEST_F(Output, DeviceTooSmallForTheImageKeepsItsContents)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to set up a loop device";
    }
    const fs::path backing = dir / "device";
    const bytes contents(2 * block, 0xAB);  // unlike any image's bytes
    write_file(backing, contents);
    const loop_device loop(backing);
    if (!loop.attached) {
        GTEST_SKIP() << "no loop device can be set up here";
    }
    const std::string& device = loop.path;
    ASSERT_EQ(read_file(device), contents) << device;
    // The image is three blocks, the device two.
    write_file(input(), input_bytes(2 * block + 5));
    const run_result result = run(input(), device);
    const bytes after = read_file(device);  // through the device, whose cache the run wrote
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(ENOSPC))) << result.out;
    EXPECT_TRUE(after == contents);
}

// A block device has a sync of its own: its failure ends the run, even as
// EINVAL, which only a descriptor without one (a pipe, a character device)
// answers and is let go. The device is left as the run wrote it: there is
// nothing to remove, and emptying it would not undo what was written.
TEST_F(Output, DeviceWhoseSyncFailsEndsTheRunWithStatus1)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to set up a loop device";
    }
    const fs::path backing = dir / "device";
    write_file(backing, bytes(4 * block, 0xAB));
    const loop_device loop(backing);
    if (!loop.attached) {
        GTEST_SKIP() << "no loop device can be set up here";
    }
    for (const auto& [action, error] :
         {std::pair{"EIO", EIO}, std::pair{"EROFS", EROFS}, std::pair{"EINVAL", EINVAL}}) {
        const fault aimed{.side = "output", .action = action, .call = "sync"};
        const run_result result =
            run(input(), loop.path, {.environment = shim_environment(input(), aimed)});
        expect_fired(result, aimed, action);
        EXPECT_EQ(result.status, 1) << action << "\n" << result.out;
        EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(error)))
            << action << "\n"
            << result.out;
        EXPECT_EQ(fs::file_size(backing), 4 * block) << action;
    }
}

TEST_F(Output, FileSizeLimitLeavesTheEarlierImage)
{
    write_file(output(), earlier);
    const run_result result = run(input(), output(), {.file_size_limit = block + block / 2});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(EFBIG))) << result.out;
    EXPECT_EQ(read_file(output()), earlier);
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"});
}

TEST_F(Output, SmallFileSystemKeepsTheEarlierImageOrRebuildsItInPlace)
{
    const fs::path small = dir / "out" / "small";
    fs::create_directory(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a small file system here (" << std::strerror(errno)
                     << "); this test needs root";
    }
    const unmount_later unmount{small};
    const struct {
        std::size_t earlier_length;
        std::size_t input_length;
        int status;
        std::optional<fault> aimed = std::nullopt;
        std::optional<rlim_t> file_size_limit = std::nullopt;
    } cases[] = {
        {9 * block, 34 * block, 1},  // too large even without the earlier image: it stays
        {9 * block, 9 * block, 0},   // room for one image of ten blocks, not for two
        // Ended while it is rebuilt in place: the incomplete image is removed,
        // as after a failure. The signal comes at the first block's write,
        // before it or once it is written over the earlier image.
        {9 * block, 9 * block, 128 + SIGTERM,
         fault{.side = "output", .action = "SIGTERM", .offset = 0}},
        {9 * block, 9 * block, 128 + SIGTERM,
         fault{.side = "output", .action = "SIGTERM", .after = true, .offset = 0}},
        // A file-size limit is no lack of room: the earlier image stays.
        {9 * block, 9 * block, 1, std::nullopt, 5 * block},
    };
    for (const auto& c : cases) {
        const bytes earlier_image = input_bytes(c.earlier_length);
        write_file(small / "vmlinux.img", earlier_image);
        const bytes new_content = input_bytes(c.input_length + 3);
        write_file(dir / "in" / "big", new_content);
        const run_result result =
            run(dir / "in" / "big", small / "vmlinux.img",
                {.file_size_limit = c.file_size_limit,
                 .environment = shim_environment(dir / "in" / "big", c.aimed)});
        const std::string what = std::to_string(c.input_length) + " bytes over " +
                                 std::to_string(c.earlier_length) +
                                 (c.aimed ? ", " + described(*c.aimed) : "");
        expect_fired(result, c.aimed, what);
        EXPECT_EQ(result.status, c.status) << what << "\n" << result.out;
        if (c.aimed) {
            EXPECT_EQ(listing(small), std::vector<std::string>{}) << "a part of an image is left";
            continue;
        }
        EXPECT_EQ(read_file(small / "vmlinux.img"),
                  c.status == 0 ? padded_copy(new_content) : earlier_image)
            << c.input_length;
        EXPECT_EQ(listing(small), std::vector<std::string>{"vmlinux.img"}) << c.input_length;
        if (c.status != 0) {
            EXPECT_TRUE(result.out.ends_with("Error writing the output" +
                                             reason(c.file_size_limit ? EFBIG : ENOSPC)))
                << result.out;
        }
    }
}

// A case of a run onto a FUSE file system, where the image is built in a
// named temporary file.
struct named_case {
    std::string what;
    std::optional<fault> aimed;
    std::vector<int> ignored;
    int status;
};

// Behind FUSE, which has no unnamed files: the image is built under a
// temporary name in the output's folder, which no case leaves behind.
class NamedTemporary : public Output {
protected:
    void SetUp() override
    {
        Output::SetUp();
        bindfs = std::make_unique<bindfs_view>(dir);
        if (!bindfs->mounted) {
            GTEST_SKIP() << bindfs->why_not;
        }
        write_file(target(), earlier);
        ASSERT_EQ(chmod(target().c_str(), 0640), 0);
    }

    void TearDown() override
    {
        bindfs.reset();
        Output::TearDown();
    }

    fs::path target() const { return bindfs->view / "vmlinux.img"; }

    void expect_left_as_it_should(const named_case& c)
    {
        const std::string& what = c.what;
        write_file(target(), earlier);
        // The signals that dump core leave no core file behind.
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        const rlimit no_core{0, core.rlim_max};
        setrlimit(RLIMIT_CORE, &no_core);
        const run_result result =
            run(input(), target(),
                {.environment = shim_environment(input(), c.aimed), .ignored_signals = c.ignored});
        setrlimit(RLIMIT_CORE, &core);
        expect_fired(result, c.aimed, what);
        EXPECT_EQ(result.status, c.status) << what << "\n" << result.out << result.err;
        EXPECT_EQ(read_file(target()), c.status == 0 ? image : earlier) << what;
        EXPECT_EQ(status_of(target()).st_mode & 07777, 0640U) << what;
        EXPECT_EQ(listing_behind_fuse(bindfs->backing), std::vector<std::string>{"vmlinux.img"})
            << what;
        // Each case is held to its own leftovers.
        for (const std::string& name : listing(bindfs->backing)) {
            if (name != "vmlinux.img") {
                fs::remove(bindfs->backing / name);
            }
        }
    }

    std::unique_ptr<bindfs_view> bindfs;
};

TEST_F(NamedTemporary, FileSystemWithoutUnnamedFilesUsesANamedOneAndCleansUp)
{
    const named_case cases[] = {
        // Each at the first block's write into the named temporary file.
        {"EIO", at_first_write("EIO", 0), {}, 1},
        // Ignored when the run started: still ignored.
        {"ignored SIGTERM", at_first_write("SIGTERM"), {SIGTERM}, 0},
        {"ignored SIGUSR1", at_first_write("SIGUSR1"), {SIGUSR1}, 0},
        // A file-size limit is a write error, not an ending.
        {"SIGXFSZ", at_first_write("SIGXFSZ"), {}, 0},
        // Held until the image is in place: then the run has succeeded.
        {"SIGTERM waiting for the rename", fault{"rename", 1, 1, "SIGTERM"}, {}, 0},
        {"no fault", std::nullopt, {}, 0},
    };
    for (const named_case& c : cases) {
        expect_left_as_it_should(c);
    }
    fs::remove(target());
    const run_result fresh = run(input(), target());
    EXPECT_EQ(fresh.status, 0) << fresh.out;
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(status_of(target()).st_mode & 07777, 0666U & ~mask);
}

// Every signal whose default ends the run removes the file, then ends it;
// SIGKILL alone cannot be caught. Some are the target's own. Each is a test,
// so that one the host does not deliver is skipped alone.
struct ending_signal {
    const char* name;
    int number;
};

void PrintTo(const ending_signal& signal, std::ostream* out)
{
    *out << signal.name;
}

class EndingSignal : public NamedTemporary, public ::testing::WithParamInterface<ending_signal> {};

TEST_P(EndingSignal, RemovesTheNamedTemporaryFileAndEndsTheRun)
{
    const ending_signal& signal = GetParam();
    if (!signal_ends_a_process(signal.number)) {
        GTEST_SKIP() << signal.name << " is not delivered here, as qemu-user keeps it for itself";
    }
    expect_left_as_it_should(
        {signal.name, at_first_write(std::to_string(signal.number)), {}, 128 + signal.number});
}

// SIGRTMIN and SIGRTMAX are the C library's to say, as it runs.
const ending_signal ending_signals[] = {
    {"SIGHUP", SIGHUP},
    {"SIGINT", SIGINT},
    {"SIGQUIT", SIGQUIT},
    {"SIGILL", SIGILL},
    {"SIGTRAP", SIGTRAP},
    {"SIGABRT", SIGABRT},
    {"SIGBUS", SIGBUS},
    {"SIGFPE", SIGFPE},
    {"SIGUSR1", SIGUSR1},
    {"SIGSEGV", SIGSEGV},
    {"SIGUSR2", SIGUSR2},
    {"SIGPIPE", SIGPIPE},
    {"SIGALRM", SIGALRM},
    {"SIGTERM", SIGTERM},
    {"SIGXCPU", SIGXCPU},
    {"SIGVTALRM", SIGVTALRM},
    {"SIGPROF", SIGPROF},
    {"SIGIO", SIGIO},
    {"SIGPWR", SIGPWR},
    {"SIGSYS", SIGSYS},
#ifdef SIGSTKFLT
    {"SIGSTKFLT", SIGSTKFLT},
#endif
#ifdef SIGEMT
    {"SIGEMT", SIGEMT},
#endif
    // Signals 32 and 33, before SIGRTMIN, are the C library's own for its
    // threads: they end no run (LibrarySignalsWaitForTheRunsEnd).
    {"SIGRTMIN", SIGRTMIN},
    {"SIGRTMIN+3", SIGRTMIN + 3},
    {"SIGRTMAX", SIGRTMAX},
};

INSTANTIATE_TEST_SUITE_P(NamedTemporary, EndingSignal, ::testing::ValuesIn(ending_signals),
                         [](const ::testing::TestParamInfo<ending_signal>& param) {
                             std::string name = param.param.name;
                             std::replace(name.begin(), name.end(), '+', '_');
                             return name;
                         });

// The C library keeps signals 32 and 33 for its threads, and lets no
// program catch them: the run keeps them blocked, so that one cannot end it
// with the named temporary file left. It is dropped as the run exits, as
// if it had come just after: the image is in place.
TEST_F(NamedTemporary, LibrarySignalsWaitForTheRunsEnd)
{
    for (const int number : {32, 33}) {
        const std::string name = "signal " + std::to_string(number);
        expect_left_as_it_should({name, at_first_write(std::to_string(number)), {}, 0});
    }
}

// Signals in quick succession: the second may come while the first is
// being delivered, and must not end the run before the named temporary file
// is removed.
TEST_F(Output, SignalsInQuickSuccessionLeaveNoNamedTemporaryFile)
{
    const bindfs_view bindfs(dir);
    if (!bindfs.mounted) {
        GTEST_SKIP() << bindfs.why_not;
    }
    const fs::path& backing = bindfs.backing;
    const fs::path& fuse = bindfs.view;
    write_file(dir / "in" / "large", input_bytes(16 << 20));
    const std::vector<std::string> command = binary_command(
        {PADSTAMP_BINARY, (dir / "in" / "large").string(), (fuse / "vmlinux.img").string()});
    std::vector<char*> arguments = pointers_to(command);
    for (int round = 0; round < 30; ++round) {
        write_file(fuse / "vmlinux.img", earlier);
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            signal(SIGTERM, SIG_DFL);
            execv(binary_runner, arguments.data());
            _exit(127);
        }
        ASSERT_GT(child, 0);
        // A short wait lets some rounds reach the copy first.
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 4)));
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            kill(child, SIGTERM);
        }
        const std::string what = "round " + std::to_string(round);
        EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << what;
        EXPECT_EQ(listing_behind_fuse(backing), std::vector<std::string>{"vmlinux.img"}) << what;
        for (const std::string& name : listing(backing)) {
            if (name != "vmlinux.img") {
                fs::remove(backing / name);
            }
        }
    }
}

// Through FUSE, which passes on no folder flags, an append-only folder is
// still found out before a temporary name is made in it, which it would
// keep for good: the image is written in place. A plain folder behind the
// same mount is still replaced, and so is a user's own file in a sticky one.
// The append-only folder's cases are a test of their own, which a host that
// cannot set the flag behind the mount skips.
class FuseFolder : public Output, public ::testing::WithParamInterface<bool> {};

TEST_P(FuseFolder, AppendOnlyFolderBehindFuseKeepsNoTemporaryName)
{
    const bool append_only_cases = GetParam();
    if (const std::string why = why_not_as_user(4002); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const bindfs_view bindfs(dir);
    if (!bindfs.mounted) {
        GTEST_SKIP() << bindfs.why_not;
    }
    fs::permissions(dir, fs::perms::all);
    fs::permissions(dir / "in", fs::perms::all);
    const fs::path backing = bindfs.backing / "out";
    const fs::path target = bindfs.view / "out" / "vmlinux.img";
    enum class folder_kind { append_only, plain, sticky_own_file };
    enum class left { new_image, earlier_image, nothing, no_file };
    struct fuse_case {
        std::string what;
        folder_kind folder;
        bool exists;
        fs::path from;
        std::optional<fault> aimed;
        int status;
        left expected;
        std::optional<fs::path> stdout_file = std::nullopt;
    };
    const fuse_case cases[] = {
        {"rebuilt", folder_kind::append_only, true, input(), std::nullopt, 0, left::new_image},
        {"made anew", folder_kind::append_only, false, input(), std::nullopt, 0, left::new_image},
        // A new file is made only at the first byte: the folder would keep its name.
        {"made anew, a folder as input", folder_kind::append_only, false, dir / "in", std::nullopt,
         1, left::no_file},
        {"made anew, its lines lost", folder_kind::append_only, false, input(), std::nullopt, 1,
         left::no_file, "/dev/full"},
        {"a folder as input", folder_kind::append_only, true, dir / "in", std::nullopt, 1,
         left::earlier_image},
        // Given up from its first byte; the folder keeps the name.
        {"EIO after the first byte", folder_kind::append_only, true, input(),
         fault{.side = "output", .action = "EIO", .offset = block}, 1, left::nothing},
        {"a plain folder", folder_kind::plain, true, input(), std::nullopt, 0, left::new_image},
        {"the caller's own file in a sticky folder", folder_kind::sticky_own_file, true, input(),
         std::nullopt, 0, left::new_image},
    };
    // Files are made and removed through the mount, which may go on seeing
    // what changed behind it; the flag is set behind it, as FUSE passes on none.
    fs::create_directory(backing);
    for (const auto& c : cases) {
        if ((c.folder == folder_kind::append_only) != append_only_cases) {
            continue;
        }
        const bool sticky = c.folder == folder_kind::sticky_own_file;
        ASSERT_EQ(chmod(target.parent_path().c_str(), sticky ? 01777 : 0755), 0);
        if (c.exists) {
            write_file(target, earlier);
            ASSERT_EQ(chown(target.c_str(), sticky ? 4002 : 0, sticky ? 4002 : 0), 0);
        }
        const ino_t earlier_inode = c.exists ? status_of(backing / "vmlinux.img").st_ino : 0;
        const bool append_only = c.folder == folder_kind::append_only;
        if (append_only && !set_inode_flag(backing, FS_APPEND_FL, true)) {
            GTEST_SKIP() << "cannot make a folder append-only here (" << std::strerror(errno)
                         << ")";
        }
        run_options options{.environment =
                                shim_environment(input(), c.aimed, "clone,copy_file_range"),
                            .stdout_file = c.stdout_file};
        if (sticky) {
            options.user = 4002;
        }
        const run_result result = run(c.from, target, options);
        const std::vector<std::string> names = listing_behind_fuse(backing);
        set_inode_flag(backing, FS_APPEND_FL, false);
        expect_fired(result, c.aimed, c.what);
        EXPECT_EQ(result.status, c.status) << c.what << "\n" << result.out;
        if (c.expected == left::no_file) {
            EXPECT_TRUE(names.empty()) << c.what;
            continue;
        }
        const bytes written = read_file(backing / "vmlinux.img");
        const ino_t inode = status_of(backing / "vmlinux.img").st_ino;
        fs::remove(target);
        EXPECT_EQ(names, std::vector<std::string>{"vmlinux.img"}) << c.what;
        const bytes expected = c.expected == left::new_image       ? image
                               : c.expected == left::earlier_image ? earlier
                                                                   : bytes{};
        EXPECT_TRUE(written == expected) << c.what;
        if (c.exists) {
            EXPECT_EQ(inode == earlier_inode, append_only) << c.what << ": written in place";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Output, FuseFolder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "AppendOnly" : "PlainOrSticky");
                         });

// Written in place behind FUSE, which holds no room and keeps a file's
// status cached: a run that gives up before its first byte leaves the
// earlier file as it is behind the mount, even where another writer changed
// it there since the mount last looked (its length, bytes and time); and
// where the image does not fit, it gives up before its first byte.
TEST_F(Output, WrittenInPlaceBehindFuseTrustsNoCachedLengthAndCountsRoom)
{
    const fs::path small = dir / "small";
    fs::create_directory(small);
    if (geteuid() != 0 || mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0) {
        GTEST_SKIP() << "needs root, to mount a tmpfs";
    }
    const unmount_later small_goes{small};
    const bindfs_view bindfs(small, "attr_timeout=3600");
    if (!bindfs.mounted) {
        GTEST_SKIP() << bindfs.why_not;
    }
    const fs::path backing = bindfs.backing / "out";
    const fs::path target = bindfs.view / "out" / "vmlinux.img";
    fs::create_directory(backing);
    write_file(target, earlier);
    status_of(target);  // now cached
    const bytes changed = input_bytes(3 * block + 7);
    write_file(backing / "vmlinux.img", changed);
    const struct timespec long_ago[2] = {{.tv_sec = 86400, .tv_nsec = 0},
                                         {.tv_sec = 86400, .tv_nsec = 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (backing / "vmlinux.img").c_str(), long_ago, 0), 0);
    if (!set_inode_flag(backing, FS_APPEND_FL, true)) {
        GTEST_SKIP() << "cannot make a folder append-only here (" << std::strerror(errno) << ")";
    }
    const run_result lost_lines = run(input(), target, {.stdout_file = "/dev/full"});
    const bytes after_lost_lines = read_file(backing / "vmlinux.img");
    const struct stat after = status_of(backing / "vmlinux.img");
    // 4 MiB holds 64 blocks: an image of 65 does not fit.
    put_kernel(64 * block + 5, 40);
    const run_result too_large = run(input(), target);
    const bytes after_too_large = read_file(backing / "vmlinux.img");
    set_inode_flag(backing, FS_APPEND_FL, false);
    EXPECT_EQ(lost_lines.status, 1);
    EXPECT_TRUE(after_lost_lines == changed);
    EXPECT_EQ(after.st_mtim.tv_sec, 86400);
    EXPECT_EQ(too_large.status, 1) << too_large.out;
    EXPECT_TRUE(too_large.out.ends_with("Error writing the output" + reason(ENOSPC)))
        << too_large.out;
    EXPECT_TRUE(after_too_large == changed);
    EXPECT_EQ(listing_behind_fuse(backing), std::vector<std::string>{"vmlinux.img"});
}

TEST_F(Output, RunsAtOnceOntoOneOutputEachLeaveOneWholeImage)
{
    // A parallel make with two rules naming one image, by its path or through
    // a link whose target the first of them creates.
    const int runs = 8;
    std::vector<bytes> images;
    for (int i = 0; i < runs; ++i) {
        const bytes kernel = input_bytes(static_cast<std::size_t>(i + 1) * 3 * block + 11);
        write_file(dir / "in" / std::to_string(i), kernel);
        images.push_back(padded_copy(kernel));
    }
    fs::create_directory(dir / "links");
    fs::create_symlink(output(), dir / "links" / "vmlinux.img");
    const mode_t mask = umask(0);
    umask(mask);
    for (const fs::path& path : {output(), dir / "links" / "vmlinux.img"}) {
        for (int round = 0; round < 10; ++round) {
            if (path != output()) {
                fs::remove(output());  // the link dangles
            }
            std::vector<std::vector<std::string>> argvs;
            argvs.reserve(runs);
            for (int i = 0; i < runs; ++i) {
                argvs.push_back(
                    {PADSTAMP_BINARY, (dir / "in" / std::to_string(i)).string(), path.string()});
            }
            const std::vector<int> statuses = statuses_of_runs_at_once(argvs);
            const std::string what = path.string() + ", round " + std::to_string(round);
            EXPECT_EQ(statuses, std::vector<int>(runs, 0)) << what;
            const bytes result = read_file(output());
            EXPECT_NE(std::find(images.begin(), images.end(), result), images.end())
                << what << ": the output is none of the images";
            EXPECT_EQ(status_of(output()).st_mode & 07777, 0666U & ~mask) << what;
            EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"vmlinux.img"}) << what;
        }
    }
}

}  // namespace
