// SPDX-License-Identifier: MIT

// How far the output path reaches: its symbolic links are followed only where
// the kernel would follow them for the caller, and an output that cannot be
// prepared for replacing is refused untouched, never rewritten in place
// behind the back of its other names.
#include "file_systems.h"
#include "harness.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::size_t input_length = 2 * block + 300;
const char* const refused = "Generating image\nError opening a file\n";

class Reach : public Apart {
protected:
    void SetUp() override
    {
        Apart::SetUp();
        put_kernel(input_length, 40);
    }

    const bytes earlier = input_bytes(block + 9);
};

// The earlier image at `path`, with another name beside it, as a build tree
// that keeps the last image leaves it; its inode.
ino_t put_earlier_with_other_name(const fs::path& path, const fs::path& other, const bytes& earlier)
{
    fs::remove(path);
    fs::remove(other);
    write_file(path, earlier);
    fs::create_hard_link(path, other);
    return status_of(path).st_ino;
}

// A run that could not prepare the output must leave it alone; one that
// succeeded must have replaced it, never rewritten it under its other name.
void expect_replaced_or_untouched(const run_result& result, const fs::path& path,
                                  const fs::path& other, ino_t earlier_inode, const bytes& earlier,
                                  const bytes& image, const std::string& what)
{
    if (result.status == 0) {
        EXPECT_EQ(read_file(path), image) << what;
        EXPECT_NE(status_of(path).st_ino, earlier_inode) << what << ": written in place";
    } else {
        EXPECT_EQ(result.status, 1) << what;
        EXPECT_EQ(result.out, refused) << what;
        EXPECT_EQ(read_file(path), earlier) << what;
        EXPECT_EQ(status_of(path).st_ino, earlier_inode) << what;
    }
    EXPECT_EQ(read_file(other), earlier) << what;
}

// The host's fs.protected_symlinks, which a test only reads: it is the
// whole host's, and a test that is killed could not put it back.
std::string protected_symlinks()
{
    std::ifstream setting("/proc/sys/fs/protected_symlinks");
    std::string value;
    std::getline(setting, value);
    return value;
}

TEST_F(Reach, LinksAreFollowedOnlyWhereTheKernelWouldFollowThemForTheCaller)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to plant another user's links";
    }
    if (const std::string value = protected_symlinks(); value != "1") {
        GTEST_SKIP() << "needs fs.protected_symlinks=1 (Debian's default), which is "
                     << (value.empty() ? "unreadable" : value) << " here";
    }
    passwd entry{};
    passwd* nobody = nullptr;
    std::array<char, 1024> strings{};
    if (getpwnam_r("nobody", &entry, strings.data(), strings.size(), &nobody) != 0 ||
        nobody == nullptr) {
        GTEST_SKIP() << "no user nobody to plant the links";
    }
    const uid_t root = 0;
    const struct {
        const char* what;
        mode_t folder_mode;
        uid_t folder_owner;
        uid_t link_owner;
        bool target_exists;
        bool followed;
        // The link the run finds is planted only once it has opened the
        // path, which then held nothing: at the path itself, or where the
        // caller's own link leads.
        const char* planted = nullptr;
    } cases[] = {
        {"another user's dangling link in a sticky folder", 01777, root, nobody->pw_uid, false,
         false},
        {"another user's link in a sticky folder", 01777, root, nobody->pw_uid, true, false},
        {"the caller's own dangling link in a sticky folder", 01777, root, root, false, true},
        {"the caller's own link in a sticky folder", 01777, root, root, true, true},
        {"the folder owner's link in a sticky folder", 01777, nobody->pw_uid, nobody->pw_uid, true,
         true},
        {"another user's link in a folder that is not sticky", 0777, root, nobody->pw_uid, true,
         true},
        {"another user's link planted once the path is opened", 01777, root, nobody->pw_uid, false,
         false, "vmlinux.img"},
        {"another user's link planted where the caller's own link leads", 01777, root, root, false,
         false, "next.img"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A folder of the caller's own for the file the link names.
        const fs::path shared = dir / "out" / ("shared" + std::to_string(n));
        const fs::path own = dir / "out" / ("own" + std::to_string(n++));
        fs::create_directory(shared);
        fs::create_directory(own);
        ASSERT_EQ(chown(shared.c_str(), c.folder_owner, 0), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.folder_mode), 0);
        const fs::path target = own / "target.img";
        ino_t earlier_inode = 0;
        if (c.target_exists) {
            write_file(target, earlier);
            earlier_inode = status_of(target).st_ino;
        }
        const fs::path link = shared / "vmlinux.img";
        run_options options;
        std::vector<std::string> names = {"vmlinux.img"};
        if (c.planted == nullptr) {
            fs::create_symlink(target, link);
            ASSERT_EQ(lchown(link.c_str(), c.link_owner, static_cast<gid_t>(-1)), 0);
            // What the kernel itself does with the link, which the run must match.
            const bool kernel_follows = access(link.c_str(), F_OK) == 0 || errno == ENOENT;
            ASSERT_EQ(kernel_follows, c.followed) << c.what << ": " << std::strerror(errno);
        } else {
            const fs::path planted = shared / c.planted;
            if (planted != link) {
                fs::create_symlink(planted, link);  // the caller's own, dangling
                names.insert(names.begin(), c.planted);
            }
            options.environment = shim_environment(input(), std::nullopt);
            options.environment.push_back("FAULT_PLANT=" + planted.string() + ":" +
                                          target.string() + ":" + std::to_string(nobody->pw_uid));
        }

        const run_result result = run(input(), link, options);
        if (c.planted != nullptr) {
            EXPECT_EQ(result.fired, std::vector<std::string>{"plant"})
                << c.what << ": the link was never planted";
        }
        EXPECT_EQ(listing(shared), names) << c.what;
        EXPECT_TRUE(fs::is_symlink(link)) << c.what;
        if (c.planted == nullptr) {
            EXPECT_EQ(fs::read_symlink(link), target) << c.what;
        }
        if (c.followed) {
            EXPECT_EQ(result.status, 0) << c.what << "\n" << result.out;
            EXPECT_EQ(read_file(target), image) << c.what;
            EXPECT_EQ(listing(own), std::vector<std::string>{"target.img"}) << c.what;
        } else {
            EXPECT_EQ(result.status, 1) << c.what;
            EXPECT_EQ(result.out, refused) << c.what;
            EXPECT_EQ(result.err,
                      "padstamp: cannot open the output '" + link.string() + "'" + reason(EACCES))
                << c.what;
            if (c.target_exists) {
                EXPECT_EQ(read_file(target), earlier) << c.what;
                EXPECT_EQ(status_of(target).st_ino, earlier_inode) << c.what;
                EXPECT_EQ(listing(own), std::vector<std::string>{"target.img"}) << c.what;
            } else {
                EXPECT_EQ(listing(own), std::vector<std::string>{}) << c.what << ": created";
            }
        }
    }
}

// A chain of dangling links is followed as far as the kernel follows one:
// 40 links, and not 41.
TEST_F(Reach, ChainOfDanglingLinksIsFollowedAsFarAsTheKernelFollowsIt)
{
    for (const int links : {40, 41}) {
        const fs::path chain = dir / "out" / ("chain" + std::to_string(links));
        fs::create_directory(chain);
        for (int n = 0; n < links; ++n) {
            const std::string next = n + 1 == links ? "end.img" : "link" + std::to_string(n + 1);
            fs::create_symlink(next, chain / ("link" + std::to_string(n)));
        }
        const std::string what = std::to_string(links) + " links";
        const run_result result = run(input(), chain / "link0");
        if (links <= 40) {
            EXPECT_EQ(result.status, 0) << what << "\n" << result.out;
            EXPECT_EQ(read_file(chain / "end.img"), image) << what;
        } else {
            EXPECT_EQ(result.status, 1) << what;
            EXPECT_EQ(result.out, refused) << what;
            EXPECT_FALSE(fs::exists(fs::symlink_status(chain / "end.img"))) << what;
        }
    }
}

TEST_F(Reach, TooFewDescriptorsRefuseTheOutputOrReplaceIt)
{
    const fs::path other = dir / "out" / "other-name.img";
    // 0, 1 and 2 are open: up to 5 there is no room beside the input and
    // the earlier image for a temporary file.
    for (rlim_t limit = 4; limit <= 8; ++limit) {
        // Appended, not added: GCC 12 sees an overlap in "text" + string here on 32-bit ARM.
        const std::string what = std::string("ulimit -n ").append(std::to_string(limit));
        const ino_t earlier_inode = put_earlier_with_other_name(output(), other, earlier);
        const run_result result = run(input(), output(), {.open_files_limit = limit});
        if (limit <= 5) {
            EXPECT_EQ(result.status, 1) << what << "\n" << result.out;
        }
        expect_replaced_or_untouched(result, output(), other, earlier_inode, earlier, image, what);
        EXPECT_EQ(listing(dir / "out"), (std::vector<std::string>{"other-name.img", "vmlinux.img"}))
            << what;
    }
}

TEST_F(Reach, FileSystemWithoutFreeInodesRefusesTheOutputUntouched)
{
    // The unnamed temporary file needs an inode: without one it is ENOSPC,
    // which no rewrite in place may answer. With or without another name.
    for (const bool other_name : {false, true}) {
        const std::string what = other_name ? "with another name" : "alone";
        const fs::path small = dir / "out" / (other_name ? "linked" : "alone");
        fs::create_directory(small);
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m,nr_inodes=16") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                         << "); this test needs root";
        }
        const unmount_later unmount{small};
        const fs::path path = small / "vmlinux.img";
        write_file(path, earlier);
        if (other_name) {
            fs::create_hard_link(path, small / "other-name.img");
        }
        const ino_t earlier_inode = status_of(path).st_ino;
        std::vector<std::string> names = listing(small);
        for (int i = 0; i < 100; ++i) {
            const std::string name = "filler" + std::to_string(i);
            const int fd = open((small / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) {
                ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
                break;
            }
            close(fd);
            names.push_back(name);
        }
        ASSERT_GT(names.size(), 2U) << "no inode was free even for the fillers";
        std::sort(names.begin(), names.end());

        const run_result result = run(input(), path);
        EXPECT_EQ(result.status, 1) << what << "\n" << result.out;
        EXPECT_EQ(result.out, refused) << what;
        EXPECT_EQ(read_file(path), earlier) << what;
        EXPECT_EQ(status_of(path).st_ino, earlier_inode) << what;
        if (other_name) {
            EXPECT_EQ(read_file(small / "other-name.img"), earlier) << what;
        }
        EXPECT_EQ(listing(small), names) << what;
    }
}

// Removes a folder chain deeper than a path can name, which rm walks by descriptors.
struct remove_tree_later {
    explicit remove_tree_later(fs::path path) : root(std::move(path)) {}
    remove_tree_later(const remove_tree_later&) = delete;
    remove_tree_later& operator=(const remove_tree_later&) = delete;
    ~remove_tree_later() { run_tool({"rm", "-rf", root.string()}); }

    fs::path root;
};

// No path or link text may be longer than PATH_MAX, so the chain is built of
// short links: in each folder, vmlinux.img names the one in the next folder
// down, called `name`. The deepest folder's descriptor, or -1 with errno set.
int build_link_chain(const fs::path& top, const std::string& name, int levels)
{
    int folder = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < levels && folder >= 0; ++level) {
        const bool built = symlinkat((name + "/vmlinux.img").c_str(), folder, "vmlinux.img") == 0 &&
                           mkdirat(folder, name.c_str(), 0755) == 0;
        const int next =
            built ? openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
        const int error = errno;
        close(folder);
        folder = next;
        errno = error;
    }
    return folder;
}

TEST_F(Reach, LinkWhoseResolvedPathIsLongerThanAPathRefusesTheOutputOrReplacesIt)
{
    // The earlier image is in the deepest folder, past PATH_MAX from the root.
    const std::string name(250, 'd');
    const remove_tree_later remove{dir / "out" / name};
    const int folder = build_link_chain(dir / "out", name, PATH_MAX / 250 + 2);
    if (folder < 0) {
        GTEST_SKIP() << "cannot build a folder chain past PATH_MAX here (" << std::strerror(errno)
                     << ")";
    }
    // The deepest folder, reached through its descriptor.
    const fs::path deepest = "/proc/self/fd/" + std::to_string(folder);
    const fs::path path = deepest / "vmlinux.img";
    const fs::path other = deepest / "other-name.img";
    const ino_t earlier_inode = put_earlier_with_other_name(path, other, earlier);

    const run_result result = run(input(), output());
    expect_replaced_or_untouched(result, path, other, earlier_inode, earlier, image,
                                 "resolved past PATH_MAX");
    EXPECT_EQ(listing(deepest), (std::vector<std::string>{"other-name.img", "vmlinux.img"}));
    EXPECT_TRUE(fs::is_symlink(output()));
    close(folder);
}

}  // namespace
