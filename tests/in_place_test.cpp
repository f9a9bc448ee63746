// SPDX-License-Identifier: MIT

// An output written in place: until the first byte the earlier file stays
// exactly as it was, after it no part of an image is left by a failure or a
// signal, and runs at once write it one after the other. Each situation that
// is written in place is a test of its own, which the host may be unable to
// make; each of its cases is made on a new small tmpfs, so that room can run
// out and no case finds room still held by another's files. They need root,
// to mount it and to set folder flags.
#include "escape.h"
#include "file_systems.h"
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The tmpfs holds 16 blocks: an earlier image of 9 leaves room for a new one
// of 10 over it, and, where that is replaced, not beside it.
const std::size_t earlier_length = 9 * block;
const std::size_t kernel_length = 9 * block + 3;
const std::size_t too_large_length = 34 * block;
const uid_t other_user = 4002;

enum class situation_kind {
    sticky_other_user,    // another user's file, which the caller may write, in a 1777 folder
    append_only,          // chattr +a on the folder
    immutable,            // chattr +i on the folder
    folder_not_writable,  // a root-owned 0555 folder, the output writable by the caller
    bind_mounted,         // a file mounted onto the output's name
    room_for_one,         // the new image fits only once the earlier one is freed
};

// Read through GetParam(), which cppcheck does not follow.
struct situation {
    const char* what;
    // cppcheck-suppress unusedStructMember
    situation_kind kind;
    // cppcheck-suppress unusedStructMember
    const char* name;  // the test's own
};

const situation situations[] = {
    {"another user's file in a sticky folder", situation_kind::sticky_other_user,
     "OtherUsersFileInAStickyFolder"},
    {"an append-only folder", situation_kind::append_only, "AppendOnlyFolder"},
    {"an immutable folder", situation_kind::immutable, "ImmutableFolder"},
    {"a folder the caller may not write", situation_kind::folder_not_writable,
     "FolderTheCallerMayNotWrite"},
    {"a bind-mounted file", situation_kind::bind_mounted, "BindMountedFile"},
    {"room for one image", situation_kind::room_for_one, "RoomForOneImage"},
};

// Names the situation where gtest shows the test's parameter.
void PrintTo(const situation& s, std::ostream* out)
{
    *out << s.what;
}

// The run held by the shim at its first write into the output, whatever
// calls come before it.
fault hold_at_first_write()
{
    return {.side = "output", .action = "HOLD", .offset = 0};
}

// The bytes after a hole of this length, which holds no blocks.
void write_after_hole(const fs::path& path, std::size_t hole, const bytes& content)
{
    write_file(path, {});
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(pwrite(fd, content.data(), content.size(), static_cast<off_t>(hole)),
              static_cast<ssize_t>(content.size()))
        << path;
    close(fd);
}

bool runs_as_other_user(situation_kind kind)
{
    return kind == situation_kind::sticky_other_user || kind == situation_kind::folder_not_writable;
}

// Whether a run that gives the image up may remove the output's name.
bool removable(situation_kind kind)
{
    return kind == situation_kind::room_for_one;
}

// One situation's cases: where the host cannot make it, they are skipped
// with the reason, and the other situations' still run.
class InPlace : public Apart, public ::testing::WithParamInterface<situation> {
protected:
    void SetUp() override
    {
        Apart::SetUp();
        if (const std::string why = why_not_as_user(other_user); !why.empty()) {
            GTEST_SKIP() << why << " (and to mount a tmpfs and set folder flags)";
        }
        fs::permissions(dir, fs::perms::all);
        fs::permissions(dir / "in", fs::perms::all);
        put_kernel(kernel_length, 40);
        write_file(dir / "in" / "too-large", input_bytes(too_large_length));
        small = dir / "small";
        fs::create_directory(small);
        if (const std::string why = enter(kind()); !why.empty()) {
            GTEST_SKIP() << GetParam().what << ": " << why;
        }
        leave(kind());
    }

    void TearDown() override
    {
        if (mounted) {
            leave(active);
        }
        Apart::TearDown();
    }

    static situation_kind kind() { return GetParam().kind; }

    fs::path folder() const { return small / "out"; }
    fs::path target() const { return folder() / "vmlinux.img"; }
    // The file that holds the earlier image: the output, or what is mounted on it.
    fs::path earlier_file() const
    {
        return active == situation_kind::bind_mounted ? small / "host.img" : target();
    }

    // Makes the situation on a new tmpfs with the earlier image in place;
    // the reason where it cannot be made here, and then none is left.
    std::string enter(situation_kind kind, bool sparse = false)
    {
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0) {
            return std::string("cannot mount a tmpfs here (") + std::strerror(errno) + ")";
        }
        mounted = true;
        active = kind;
        fs::create_directory(folder());
        write_after_hole(earlier_file(), sparse ? 11 * block : 0,
                         sparse ? input_bytes(11 * block) : earlier);
        switch (kind) {
        case situation_kind::sticky_other_user:
            EXPECT_EQ(chmod(folder().c_str(), 01777), 0);
            EXPECT_EQ(chown(target().c_str(), 4001, 4001), 0);
            EXPECT_EQ(chmod(target().c_str(), 0666), 0);
            break;
        case situation_kind::append_only:
        case situation_kind::immutable:
            if (!set_inode_flag(folder(), folder_flag(kind), true)) {
                const std::string why = std::strerror(errno);
                leave(kind);
                return "tmpfs takes no folder flags here: " + why;
            }
            break;
        case situation_kind::folder_not_writable:
            EXPECT_EQ(chmod(target().c_str(), 0666), 0);
            EXPECT_EQ(chmod(folder().c_str(), 0555), 0);
            break;
        case situation_kind::bind_mounted:
            write_file(target(), {});
            if (mount(earlier_file().c_str(), target().c_str(), nullptr, MS_BIND, nullptr) != 0) {
                const std::string why = std::strerror(errno);
                leave(kind);
                return "cannot bind-mount a file here: " + why;
            }
            break;
        case situation_kind::room_for_one:
            break;
        }
        return "";
    }

    // The tmpfs and all it holds gone.
    void leave(situation_kind kind)
    {
        if (kind == situation_kind::append_only || kind == situation_kind::immutable) {
            set_inode_flag(folder(), folder_flag(kind), false);
        }
        if (kind == situation_kind::bind_mounted) {
            umount2(target().c_str(), MNT_DETACH);
        }
        umount2(small.c_str(), MNT_DETACH);
        mounted = false;
    }

    // What the output holds and the names in its folder once the runs are
    // done; then the tmpfs goes.
    std::pair<bytes, std::vector<std::string>> outcome_of(situation_kind kind)
    {
        std::pair<bytes, std::vector<std::string>> outcome{read_file(target()), listing(folder())};
        leave(kind);
        return outcome;
    }

    static int folder_flag(situation_kind kind)
    {
        return kind == situation_kind::append_only ? FS_APPEND_FL : FS_IMMUTABLE_FL;
    }

    static run_options as_caller(situation_kind kind, run_options options = {})
    {
        if (runs_as_other_user(kind)) {
            options.user = other_user;
        }
        return options;
    }

    // The caller's run, held by the shim at its first write into the output
    // until the hold is released; the fast ways refused, so that the body is
    // written through the block buffer on every file system.
    run_options held_at_first_write(const std::vector<std::string>& hold) const
    {
        run_options held =
            as_caller(kind(), {.environment = shim_environment(input(), hold_at_first_write(),
                                                               "clone,copy_file_range")});
        held.environment.insert(held.environment.end(), hold.begin(), hold.end());
        return held;
    }

    fs::path small;
    bool mounted = false;
    situation_kind active = situation_kind::room_for_one;
    const bytes earlier = input_bytes(earlier_length);
};

// Every failure that can be found before the first byte is: the earlier file
// stays byte for byte, under its inode, with its modification time where the
// caller may set it, and nothing beside it. Without a failure, the image is
// written over it.
TEST_P(InPlace, FailureBeforeTheFirstByteLeavesTheEarlierFileAsItWas)
{
    const struct {
        const char* what;
        fs::path input;
        run_options options;
        std::string ending;  // of standard output, or of standard error where that is the line's
        int status = 1;
        bool sparse = false;  // the earlier file's blocks lie past the new image's end
    } failures[] = {
        {"no failure", input(), {}, "", 0},
        {"a folder as input", dir / "in", {}, "Error reading the input" + reason(EISDIR)},
        {"/dev/full as standard output",
         input(),
         {.stdout_file = "/dev/full"},
         "Error writing to standard output" + reason(ENOSPC)},
        // Ended by SIGPIPE once the room is reserved, before the first byte.
        {"the lines' reader gone", input(), {.stdout_reader_gone = true}, "", 128 + SIGPIPE},
        {"a file-size limit below the image",
         input(),
         {.file_size_limit = 5 * block},
         "Error writing the output" + reason(EFBIG)},
        {"no room for the image",
         dir / "in" / "too-large",
         {},
         "Error writing the output" + reason(ENOSPC)},
        // Not a file system without reservations: the room is not counted instead.
        {"a reservation that fails",
         input(),
         {.environment = shim_environment(
              input(), fault{.side = "output", .action = "EIO", .call = "fallocate"})},
         "Error writing the output" + reason(EIO)},
        // Its 11 blocks are as many as the image's 10, but the image needs 10
        // new ones where it has a hole, and 5 are free.
        {"no room in the earlier file's hole",
         input(),
         {},
         "Error writing the output" + reason(ENOSPC),
         1,
         true},
    };
    for (const auto& f : failures) {
        const std::string what = std::string(GetParam().what) + ", " + f.what;
        ASSERT_EQ(enter(kind(), f.sparse), "") << what;
        const bytes earlier_bytes = read_file(earlier_file());
        const struct stat before = status_of(earlier_file());
        const run_result result = run(f.input, target(), as_caller(kind(), f.options));
        const struct stat after = status_of(earlier_file());
        const bytes left = read_file(earlier_file());
        const std::vector<std::string> names = listing(folder());
        leave(kind());

        EXPECT_EQ(after.st_ino, before.st_ino) << what;
        EXPECT_EQ(names, std::vector<std::string>{"vmlinux.img"}) << what;
        if (f.status == 0) {
            EXPECT_EQ(result.status, 0) << what << "\n" << result.out << result.err;
            EXPECT_TRUE(left == image) << what;
            continue;
        }
        EXPECT_EQ(result.status, f.status) << what;
        const std::string& lines = f.options.stdout_file ? result.err : result.out;
        EXPECT_TRUE(lines.ends_with(f.ending)) << what << "\n" << lines;
        EXPECT_TRUE(left == earlier_bytes) << what << ": the earlier file changed";
        EXPECT_EQ(after.st_blocks, before.st_blocks) << what << ": the reservation is kept";
        if (!runs_as_other_user(kind())) {
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << what;
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << what;
        }
    }
}

// Confined once its files are open, a run written in place can reach nothing
// outside its output's folder: what a fault might try is refused, and the
// image is exact. On the 4.18 simulation every attempt succeeds instead.
TEST_P(InPlace, EveryEscapeIsRefusedAndTheImageIsExact)
{
    for (const bool old_kernel : {false, true}) {
        const std::string what = std::string(GetParam().what) + (old_kernel ? " on 4.18" : "");
        ASSERT_EQ(enter(kind()), "") << what;
        // On the tmpfs, where the caller may link and rename unconfined.
        const escape_probe probe(small / "elsewhere");
        const fs::path beside = small / "beside";
        escape_probe::place_beside(beside);
        for (const fs::path& path : {probe.outside, probe.outside / "kept", beside, small / "below",
                                     small / "below" / "kept"}) {
            fs::permissions(path, fs::perms::all);
        }
        run_result result =
            run(input(), target(),
                as_caller(kind(), {.environment = probe.environment(input(), beside, old_kernel)}));
        expect_fired(result, escape_probe::aimed(), what);
        probe.expect_attempts(result,
                              {.confined = landlock_abi() > 0 && !old_kernel,
                               .filtered = filters_calls(),
                               .owner = !runs_as_other_user(kind())},
                              what);
        EXPECT_EQ(result.status, 0) << what << "\n" << result.out << result.err;
        EXPECT_TRUE(outcome_of(kind()).first == image) << what;
        escape_probe::remove_beside(beside);
    }
}

// From the first byte on, a failure or a signal the run can catch leaves no
// part of an image: the output is removed where the folder allows it, and
// emptied otherwise. The shim aims each at one call by the offset it
// writes: the first block's write, a middle one, the last block's, and the
// cut to the padded length once the image is whole but not yet closed; or
// at each of its syncs (the neutral first block's, the body's, the stamped
// first block's), with each error a disk or a file system gone read-only gives.
TEST_P(InPlace, FailureOrSignalAfterTheFirstByteLeavesNoPartOfAnImage)
{
    const std::uint64_t padded = padded_copy(content).size();
    struct aimed_fault {
        std::string what;
        fault aimed;
        int status;
    };
    std::vector<aimed_fault> faults = {
        {"SIGTERM at the first write",
         {.side = "output", .action = "SIGTERM", .offset = 0},
         128 + SIGTERM},
        {"SIGINT at a middle write",
         {.side = "output", .action = "SIGINT", .offset = 4 * block},
         128 + SIGINT},
        {"SIGHUP at the last write",
         {.side = "output", .action = "SIGHUP", .offset = padded - block},
         128 + SIGHUP},
        {"SIGTERM once the image is cut to its length",
         {.side = "output",
          .action = "SIGTERM",
          .after = true,
          .call = "ftruncate",
          .length = padded},
         128 + SIGTERM},
        {"EIO at a middle write", {.side = "output", .action = "EIO", .offset = 4 * block}, 1},
    };
    for (const long at : {1, 2, 3}) {
        for (const char* error : {"EROFS", "EIO", "ENOSPC", "EDQUOT"}) {
            // cppcheck-suppress useStlAlgorithm
            faults.push_back({std::string(error) + " at sync " + std::to_string(at),
                              {.side = "output", .at = at, .action = error, .call = "sync"},
                              1});
        }
    }
    for (const auto& f : faults) {
        const std::string what = std::string(GetParam().what) + ", " + f.what;
        ASSERT_EQ(enter(kind()), "") << what;
        const run_result result =
            run(input(), target(),
                as_caller(kind(), {.environment = shim_environment(input(), f.aimed,
                                                                   "clone,copy_file_range")}));
        const bool named = fs::exists(target());
        const auto length = named ? fs::file_size(earlier_file()) : 0;
        const std::vector<std::string> names = listing(folder());
        leave(kind());

        expect_fired(result, f.aimed, what);
        EXPECT_EQ(result.status, f.status) << what << "\n" << result.out;
        EXPECT_EQ(named, !removable(kind())) << what;
        EXPECT_EQ(length, 0U) << what << ": a part of an image is left";
        EXPECT_EQ(names,
                  named ? std::vector<std::string>{"vmlinux.img"} : std::vector<std::string>{})
            << what;
    }
}

// Signal 32, which the C library keeps for its threads and lets no program
// catch, waits for the run's end rather than end it with a part of an image.
TEST_P(InPlace, LibrarySignalAtAMiddleWriteWaitsForTheRunsEnd)
{
    const std::string what = GetParam().what;
    ASSERT_EQ(enter(kind()), "") << what;
    const fault aimed{.side = "output", .action = "32", .offset = 3 * block};
    const run_result result =
        run(input(), target(),
            as_caller(kind(),
                      {.environment = shim_environment(input(), aimed, "clone,copy_file_range")}));
    const bytes left = outcome_of(kind()).first;
    expect_fired(result, aimed, what);
    EXPECT_EQ(result.status, 0) << what << "\n" << result.out << result.err;
    EXPECT_TRUE(left == image) << what << ": not the image";
}

// A write error that the file system reports only at the last close gives
// the image up as one at its first byte on does: a spare descriptor keeps
// the file, and its lock, until then.
TEST_P(InPlace, ErrorAtTheFinalCloseGivesTheImageUp)
{
    const std::string what = GetParam().what;
    ASSERT_EQ(enter(kind()), "") << what;
    // The closes of a file written as the output before the last: the
    // check through a copy, and where room for one image sent the run in
    // place, the temporary file it gave up.
    const int final_close = kind() == situation_kind::room_for_one ? 3 : 2;
    run_options options =
        as_caller(kind(), {.environment = shim_environment(input(), std::nullopt)});
    options.environment.push_back("FAULT_CLOSE=EIO");
    options.environment.push_back("FAULT_CLOSE_AT=" + std::to_string(final_close));
    const run_result result = run(input(), target(), options);
    const bool named = fs::exists(target());
    const auto length = named ? fs::file_size(earlier_file()) : 0;
    leave(kind());

    EXPECT_EQ(result.fired, std::vector<std::string>{"close EIO"}) << what;
    EXPECT_EQ(result.status, 1) << what << "\n" << result.out;
    EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(EIO))) << what;
    EXPECT_EQ(named, !removable(kind())) << what;
    EXPECT_EQ(length, 0U) << what << ": the image is left";
}

// The test's end of the FIFO a run held by the shim waits on.
class hold_point {
public:
    explicit hold_point(fs::path fifo) : path(std::move(fifo))
    {
        EXPECT_EQ(mkfifo(path.c_str(), 0666), 0) << path;
    }
    hold_point(const hold_point&) = delete;
    hold_point& operator=(const hold_point&) = delete;
    ~hold_point()
    {
        release();
        fs::remove(path);
    }

    // Waits until a run is held there, at most a minute.
    bool reached()
    {
        for (int tries = 0; tries < 60000 && writer < 0; ++tries) {
            writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return writer >= 0;
    }

    void release()
    {
        if (writer >= 0) {
            close(writer);
            writer = -1;
        }
    }

    std::vector<std::string> environment() const { return {"FAULT_HOLD=" + path.string()}; }

private:
    fs::path path;
    int writer = -1;
};

// Whether some process waits for a lock on this file (a "->" line in
// /proc/locks). The file is known by its device and inode, as the table
// names it: each tmpfs numbers its inodes from the same start, so another
// test's lock on a file of its own may have the same inode number.
bool lock_awaited(const struct stat& file)
{
    std::ifstream locks("/proc/locks");
    char name[64];
    std::snprintf(name, sizeof name, " %02x:%02x:%llu ", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool lock_awaited_within_a_minute(const struct stat& file)
{
    for (int tries = 0; tries < 60000; ++tries) {
        if (lock_awaited(file)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Two runs at once: the first is held by the shim at its first write, with
// the file locked, until the second waits for the lock. The second then
// writes its image over the first's whole one, and both succeed; or it
// gives up before its first byte (its lines lost, no room for its image),
// and the first's image stays. A second that waits over a second says so,
// and is seen waiting in the kernel's table of locks; one that gets the
// lock sooner says nothing, and is seen trying it again: held by the shim
// at its second try, which the first's lock refused once.
TEST_P(InPlace, RunsAtOnceWriteOneAfterTheOther)
{
    bytes second_kernel = input_bytes(kernel_length + 2);
    put_marker(second_kernel, 700, {0, 0, 0, 0});
    write_file(dir / "in" / "second", second_kernel);
    bytes second_image = padded_copy(second_kernel);
    put_marker(second_image, 700, stamped_field(static_cast<std::uint32_t>(second_image.size())));
    const struct {
        const char* what;
        const char* input;  // in the input folder
        run_options options;
        int status;
        const bytes& left;
        bool waits_long = false;  // over a second, so that it says what it waits for
    } seconds[] = {
        {"the second succeeds", "second", {}, 0, second_image, true},
        {"the second loses its lines", "second", {.stdout_file = "/dev/full"}, 1, image},
        {"the second's image does not fit", "too-large", {}, 1, image},
    };

    const fault second_try{.side = "output", .at = 2, .action = "HOLD", .call = "lock"};
    for (const auto& c : seconds) {
        const std::string what = std::string(GetParam().what) + ", " + c.what;
        ASSERT_EQ(enter(kind()), "") << what;
        const struct stat file = status_of(earlier_file());
        hold_point hold(dir / "hold");
        hold_point hold_second(dir / "hold-second");
        const run_options held = held_at_first_write(hold.environment());
        run_options second_options = as_caller(kind(), c.options);
        if (!c.waits_long) {
            second_options.environment = shim_environment(dir / "in" / c.input, second_try);
            second_options.environment.push_back(hold_second.environment().front());
        }
        run_result first;
        run_result second;
        std::thread first_run([&] { first = run(input(), target(), held); });
        const bool first_held = hold.reached();
        std::thread second_run(
            [&] { second = run(dir / "in" / c.input, target(), second_options); });
        const bool second_waits = first_held && (c.waits_long ? lock_awaited_within_a_minute(file)
                                                              : hold_second.reached());
        hold.release();
        first_run.join();
        hold_second.release();
        second_run.join();
        const auto [left, names] = outcome_of(kind());

        expect_fired(first, hold_at_first_write(), what + ", the first run");
        if (!c.waits_long) {
            expect_fired(second, second_try, what + ", the second run");
        }
        EXPECT_TRUE(first_held) << what << ": the first run never reached its first write";
        EXPECT_TRUE(second_waits) << what << ": the second run did not wait for the lock";
        EXPECT_EQ(first.status, 0) << what;
        EXPECT_EQ(second.status, c.status) << what;
        const std::string waiting =
            "padstamp: waiting for another run writing '" + target().string() + "'\n";
        EXPECT_EQ(second.err.find(waiting) != std::string::npos, c.waits_long)
            << what << ": " << second.err;
        EXPECT_TRUE(left == c.left) << what << ": not the image that should stand";
        EXPECT_EQ(names, std::vector<std::string>{"vmlinux.img"}) << what;
    }
}

// A run that replaces the output takes no lock: where its image is put
// under the name while another run writes in place, that run fails rather
// than claim an image that is not there, and the replacing one's stays.
// Where the folder refuses the rename, the image written in place stands.
TEST_P(InPlace, ImageRenamedOverTheOutputMeanwhileIsNotClaimed)
{
    const bytes others = input_bytes(3 * block);
    const char* const what = GetParam().what;
    ASSERT_EQ(enter(kind()), "") << what;
    hold_point hold(dir / "hold");
    const run_options held = held_at_first_write(hold.environment());
    run_result result;
    std::thread held_run([&] { result = run(input(), target(), held); });
    const bool reached = hold.reached();
    write_file(small / "others.img", others);
    const bool renamed = rename((small / "others.img").c_str(), target().c_str()) == 0;
    hold.release();
    held_run.join();
    const auto [left, names] = outcome_of(kind());

    expect_fired(result, hold_at_first_write(), what);
    EXPECT_TRUE(reached) << what << ": the run never reached its first write";
    EXPECT_EQ(result.status, renamed ? 1 : 0) << what << "\n" << result.out;
    if (renamed) {
        EXPECT_TRUE(result.out.ends_with("Error writing the output" + reason(ESTALE)))
            << what << "\n"
            << result.out;
    }
    EXPECT_TRUE(left == (renamed ? others : image)) << what;
    EXPECT_EQ(names, std::vector<std::string>{"vmlinux.img"}) << what;
}

INSTANTIATE_TEST_SUITE_P(Situation, InPlace, ::testing::ValuesIn(situations),
                         [](const ::testing::TestParamInfo<situation>& param) {
                             return std::string(param.param.name);
                         });

// Two runs onto one new name in an append-only folder, held by the shim so
// that the race is certain; the folder holds unnamed files, or is behind
// FUSE, each a test, so that a host without bindfs skips that one alone.
class NewName : public Apart {
protected:
    void SetUp() override
    {
        Apart::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root, to make a folder append-only";
        }
        put_kernel(2 * block + 300, 40);
        bytes second_kernel = input_bytes(3 * block + 5);
        put_marker(second_kernel, 700, {0, 0, 0, 0});
        write_file(second_input(), second_kernel);
        second_image = padded_copy(second_kernel);
        put_marker(second_image, 700,
                   stamped_field(static_cast<std::uint32_t>(second_image.size())));
    }

    fs::path second_input() const { return dir / "in" / "second"; }

    // A run held by the shim at its first read of the input (the first
    // block's) or its first write into the output.
    static run_options held_at(const fs::path& from, const fault& aimed, const hold_point& hold)
    {
        run_options held{.environment = shim_environment(from, aimed, "clone,copy_file_range")};
        held.environment.push_back(hold.environment().front());
        return held;
    }

    static bool append_only(const fs::path& folder, bool on)
    {
        fs::create_directories(folder);
        return set_inode_flag(folder, FS_APPEND_FL, on);
    }

    bytes second_image;
};

// Where the folder takes unnamed files, the second run's image is put in
// place while the first is held at its first write, and the first, which
// cannot put its own over it, fails rather than leave it beside it under a
// temporary name.
TEST_F(NewName, RunsAtOnceOntoANewNameInAnAppendOnlyFolderLeaveNoTemporaryName)
{
    const fs::path folder = dir / "out" / "new";
    if (!append_only(folder, true)) {
        GTEST_SKIP() << "cannot make a folder append-only here (" << std::strerror(errno) << ")";
    }
    run_result first;
    int second = -1;
    {
        hold_point hold(dir / "hold-first");
        std::thread first_run([&] {
            first =
                run(input(), folder / "vmlinux.img", held_at(input(), hold_at_first_write(), hold));
        });
        EXPECT_TRUE(hold.reached()) << "the first run never reached its first write";
        second = run(second_input(), folder / "vmlinux.img").status;
        hold.release();
        first_run.join();
    }
    const std::vector<std::string> names = listing(folder);
    const bytes left = read_file(folder / "vmlinux.img");
    append_only(folder, false);
    expect_fired(first, hold_at_first_write(), "the first run");
    EXPECT_EQ(second, 0);
    EXPECT_EQ(first.status, 1);
    EXPECT_TRUE(first.out.ends_with("Error writing the output" + reason(EEXIST))) << first.out;
    EXPECT_TRUE(left == second_image) << "not the second's image";
    EXPECT_EQ(names, std::vector<std::string>{"vmlinux.img"});
}

// A new name in an append-only folder behind FUSE (bindfs), where a new
// file is made only at its first byte.
class NewNameBehindFuse : public NewName {
protected:
    void SetUp() override
    {
        NewName::SetUp();
        if (IsSkipped()) {
            return;
        }
        bindfs = std::make_unique<bindfs_view>(dir);
        if (!bindfs->mounted) {
            GTEST_SKIP() << bindfs->why_not;
        }
        backing = bindfs->backing / "new";
        target = bindfs->view / "new" / "vmlinux.img";
        if (!append_only(backing, true)) {
            GTEST_SKIP() << "cannot make a folder append-only here (" << std::strerror(errno)
                         << ")";
        }
    }

    void TearDown() override
    {
        if (bindfs && bindfs->mounted) {
            append_only(backing, false);
        }
        bindfs.reset();
        NewName::TearDown();
    }

    std::unique_ptr<bindfs_view> bindfs;
    fs::path backing;
    fs::path target;
};

// Behind FUSE, where a new file is made only at its first byte, a run that
// found no file but comes to its first byte after another made it writes
// over that one's image in turn, once the other lets go of its lock. The
// second is held at its first read, once it found no file; the first then
// makes the file and is held at its first write.
TEST_F(NewNameBehindFuse, RunsAtOnceOntoANewNameInAnAppendOnlyFolderBehindFuseWriteInTurn)
{
    const fault first_read{.side = "input", .action = "HOLD", .offset = 0};
    run_result first;
    run_result second;
    {
        hold_point hold_second(dir / "hold-second");
        hold_point hold_first(dir / "hold-first");
        std::thread second_run([&] {
            second = run(second_input(), target, held_at(second_input(), first_read, hold_second));
        });
        EXPECT_TRUE(hold_second.reached()) << "the second run never reached its first read";
        std::thread first_run([&] {
            first = run(input(), target, held_at(input(), hold_at_first_write(), hold_first));
        });
        EXPECT_TRUE(hold_first.reached()) << "the first run never reached its first write";
        hold_second.release();
        EXPECT_TRUE(lock_awaited_within_a_minute(status_of(target)))
            << "the second run did not wait for the lock";
        hold_first.release();
        first_run.join();
        second_run.join();
    }
    const std::vector<std::string> names = listing_behind_fuse(backing);
    const bytes left = read_file(backing / "vmlinux.img");
    expect_fired(first, hold_at_first_write(), "the first run");
    expect_fired(second, first_read, "the second run");
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(left == second_image) << "not the second's image";
    EXPECT_EQ(names, std::vector<std::string>{"vmlinux.img"});
}

// Behind FUSE in an append-only folder, a run that made the new file and
// is ended by a signal before it locks it leaves it alone: another run may
// have taken it over meanwhile and written its image there.
TEST_F(NewNameBehindFuse, RunEndedBeforeItLocksTheFileItMadeLeavesAnotherRunsImage)
{
    const fault at_its_lock{.side = "output", .action = "HOLD", .call = "lock"};
    run_result first;
    int second = -1;
    {
        hold_point hold(dir / "hold-first");
        std::thread first_run([&] {
            run_options held = held_at(input(), at_its_lock, hold);
            held.environment.emplace_back("FAULT_THEN=SIGTERM");
            first = run(input(), target, held);
        });
        EXPECT_TRUE(hold.reached()) << "the first run never came to its lock";
        second = run(second_input(), target).status;
        hold.release();
        first_run.join();
    }
    const bytes left = read_file(backing / "vmlinux.img");
    EXPECT_EQ(first.fired, (std::vector<std::string>{"fault lock output HOLD", "then SIGTERM"}));
    EXPECT_EQ(second, 0);
    EXPECT_EQ(first.status, 128 + SIGTERM);
    EXPECT_TRUE(left == second_image) << "the second run's image was given up";
}

// A folder its owner may write and search but not read, and append-only:
// its flags are known without reading it, and the image is written in place
// rather than left under a temporary name the folder will not give up.
TEST_F(Apart, AppendOnlyFolderThatCannotBeReadIsWrittenInPlace)
{
    if (const std::string why = why_not_as_user(other_user); !why.empty()) {
        GTEST_SKIP() << why;
    }
    put_kernel(2 * block + 300, 40);
    fs::permissions(dir, fs::perms::all);
    fs::permissions(dir / "in", fs::perms::all);
    write_file(output(), input_bytes(block + 9));
    ASSERT_EQ(chown(output().c_str(), other_user, other_user), 0);
    ASSERT_EQ(chown((dir / "out").c_str(), other_user, other_user), 0);
    ASSERT_EQ(chmod((dir / "out").c_str(), 0300), 0);
    const ino_t earlier_inode = status_of(output()).st_ino;
    if (!set_inode_flag(dir / "out", FS_APPEND_FL, true)) {
        GTEST_SKIP() << "cannot make a folder append-only here (" << std::strerror(errno) << ")";
    }
    const run_result result = run(input(), output(), {.user = other_user});
    const std::vector<std::string> names = listing(dir / "out");
    set_inode_flag(dir / "out", FS_APPEND_FL, false);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(read_file(output()) == image);
    EXPECT_EQ(status_of(output()).st_ino, earlier_inode);
    EXPECT_EQ(names, std::vector<std::string>{"vmlinux.img"});
}

}  // namespace
