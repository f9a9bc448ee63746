// SPDX-License-Identifier: MIT

// A run without /proc, as in a plain chroot or a build sandbox: in a mount
// namespace of its own with an empty tmpfs over /proc, as root and as an
// ordinary user, on this kernel and as Linux 4.18 answers (where an
// ordinary user cannot link a file by its descriptor either).
#include "harness.h"

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t ordinary_user = 4005;

class WithoutProc : public Apart {
protected:
    void SetUp() override
    {
        Apart::SetUp();
        put_kernel(3 * block + 77, 40);
    }

    const bytes earlier = input_bytes(block + 9);
};

TEST_F(WithoutProc, NewReplacedAndLinkedOutputsGetTheWholeImage)
{
    if (const std::string why = why_not_without_proc(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const bool root = geteuid() == 0;
    std::vector<std::pair<std::string, run_options>> callers;
    if (root) {
        callers.push_back({"root", {}});
        if (why_not_as_user(ordinary_user).empty()) {
            run_options as_user;
            as_user.user = ordinary_user;
            callers.push_back({"an ordinary user", as_user});
        }
    } else {
        callers.push_back({"an ordinary user", {}});  // in a user namespace of its own
    }
    const fs::path out = dir / "out";
    const fs::path images = out / "images";
    fs::create_directory(images);
    if (root) {
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(dir / "in", fs::perms::owner_all | fs::perms::others_exec);
        fs::permissions(input(), fs::perms::owner_all | fs::perms::others_read);
    }
    const char* const kernels[] = {"", "4.18"};
    for (auto& [caller, options] : callers) {
        // The run as another user is in the group of its own number.
        const uid_t owner = options.user.value_or(geteuid());
        const gid_t group = options.user ? *options.user : getegid();
        ASSERT_EQ(chown(out.c_str(), owner, group), 0);
        ASSERT_EQ(chown(images.c_str(), owner, group), 0);
        for (const char* const kernel : kernels) {
            options.without_proc = true;
            options.environment = shim_environment(input(), std::nullopt);
            options.environment.push_back(std::string("FAULT_KERNEL=") + kernel);
            const std::string what = caller + (*kernel != '\0' ? ", Linux 4.18" : "");

            fs::remove(out / "new.img");
            const run_result fresh = run(input(), out / "new.img", options);
            EXPECT_EQ(fresh.status, 0) << what << ", new\n" << fresh.out;
            EXPECT_TRUE(read_file(out / "new.img") == image) << what << ", new";

            // Replaced, and through a link to the file it names: never rewritten.
            for (const char* const name : {"vmlinux.img", "link.img"}) {
                const fs::path target =
                    name == std::string("link.img") ? images / "target.img" : out / "vmlinux.img";
                write_file(target, earlier);
                ASSERT_EQ(chown(target.c_str(), owner, group), 0);
                const ino_t earlier_inode = status_of(target).st_ino;
                fs::remove(out / "link.img");
                fs::create_symlink("images/target.img", out / "link.img");
                const run_result result = run(input(), out / name, options);
                EXPECT_EQ(result.status, 0) << what << ", " << name << "\n" << result.out;
                EXPECT_TRUE(read_file(target) == image) << what << ", " << name;
                EXPECT_NE(status_of(target).st_ino, earlier_inode)
                    << what << ", " << name << ": written in place";
                EXPECT_EQ(status_of(target).st_uid, owner) << what << ", " << name;
            }
            EXPECT_TRUE(fs::is_symlink(out / "link.img")) << what;
            EXPECT_EQ(listing(out),
                      (std::vector<std::string>{"images", "link.img", "new.img", "vmlinux.img"}))
                << what;
            EXPECT_EQ(listing(images), std::vector<std::string>{"target.img"}) << what;
        }
    }
}

}  // namespace
