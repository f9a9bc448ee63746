// SPDX-License-Identifier: MIT

// Runs the built binary in temporary folders and builds the images it must write.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t block = 0x10000;
inline constexpr std::string_view marker = "VEXO_PART_MAGIC";

struct run_result {
    int status = -1;  // the exit status, or 128 + the signal that ended the run
    std::string out;
    std::string err;
    // All its write calls delivered, its lines included; only root may read
    // an ended process's accounting, so others get none.
    std::optional<std::uint64_t> bytes_written = {};
    // What the preloaded shim did to the run, a line each: "fault CALL SIDE
    // ACTION" for each call an aimed fault or signal struck, "close ERROR",
    // "plant" and "rename" for the others.
    std::vector<std::string> fired = {};
};

struct run_options {
    std::optional<rlim_t> file_size_limit = {};
    // Added to the binary's environment, as NAME=VALUE.
    std::vector<std::string> environment = {};
    // Signals ignored when the run starts, as a caller such as nohup leaves them.
    std::vector<int> ignored_signals = {};
    // Runs it as this user and group instead of the test's own (needs root).
    std::optional<uid_t> user = {};
    // Closed when the run starts, as some launchers leave descriptors 0, 1 and 2.
    std::vector<int> closed_descriptors = {};
    // RLIMIT_NOFILE for the run, which starts with descriptors 0, 1 and 2 only.
    std::optional<rlim_t> open_files_limit = {};
    // Standard output on this file, opened as a shell's `>` opens it, in place of
    // the pipe read into `out`.
    std::optional<fs::path> stdout_file = {};
    // Standard output on a pipe that nobody reads: its read end is closed before the run.
    bool stdout_reader_gone = false;
    // No /proc, as in a plain chroot: an empty tmpfs over it in a mount
    // namespace of the run's own. For a test that is not run as root, in a
    // user namespace that maps its own user and group, and so as an ordinary user.
    bool without_proc = false;
    // Runs it in this folder, for file names relative to it.
    std::optional<fs::path> working_directory = {};
};

// A fault or a signal aimed by the preloaded shim at one side of a run: at
// the calls of that side that are what it names (the call, the offset it
// reads or writes, the length it cuts the file to), and of those at the
// `at`th. Aimed by what the call is, it strikes the same point of the image
// however many other calls the run makes before it.
struct fault {
    // "input" or "output", "folder" (a folder's syncs), or "rename": the
    // rename that places the image
    std::string side;
    long at = 1;     // the first of the counted calls to strike
    long times = 1;  // how many in a row; 0: every one from there
    // "EIO", "EINTR", "ENOSPC", "EDQUOT", "EROFS", "EFBIG", "SIGKILL",
    // "SIGTERM", or "SHUTDOWN" with FAULT_SHUTDOWN in the environment
    std::string action;
    bool after = false;  // a signal as the call returns, once it is made
    // Only these calls are counted: "read", "write", "copy_file_range",
    // "clone" or "ftruncate", or "fallocate", "fsync", "fdatasync",
    // "sync" (either) or "fsetxattr", or of the renames "rename" or "link";
    // empty, every one of the side's but the syncs, the reservation, the
    // attributes and the renames.
    std::string call = {};
    // Only the calls that read or write the byte at this offset are counted.
    std::optional<std::uint64_t> offset = {};
    // Only the calls that cut or extend the file to this length are counted.
    std::optional<std::uint64_t> length = {};
};

// What a fault aims at, in words, for the message of a row it failed.
std::string described(const fault& aimed);

// Fails, naming the row, where the fault aimed at the run did not strike as
// often as it was aimed to (at least once where it strikes every call from
// its first), or where none was aimed and one struck: a row whose fault
// never came tests nothing.
void expect_fired(const run_result& result, const std::optional<fault>& aimed,
                  const std::string& row);

// The environment that preloads the shim with this fault, aimed by the input's inode.
// `refuse` names what to refuse: fast ways ("clone", "copy_file_range"),
// unnamed files ("tmpfile"), a folder's sync ("folder_sync"); `chunk` caps
// what one copy_file_range call copies.
std::vector<std::string> shim_environment(const fs::path& input, const std::optional<fault>& aimed,
                                          const std::string& refuse = "", std::size_t chunk = 0);

// What starts the built binary: the binary itself or, in a cross build,
// the emulator that runs it (qemu-user), which then takes the command below.
#ifdef PADSTAMP_EMULATOR
inline constexpr const char* binary_runner = PADSTAMP_EMULATOR;
#else
inline constexpr const char* binary_runner = PADSTAMP_BINARY;
#endif
inline constexpr bool emulated = binary_runner != std::string_view(PADSTAMP_BINARY);

// The command that runs the binary with this argument vector: the vector
// itself, or the emulator's command that gives the binary that argument 0.
std::vector<std::string> binary_command(const std::vector<std::string>& argv);

// A null-terminated vector for execve and posix_spawn; the strings outlive it.
std::vector<char*> pointers_to(const std::vector<std::string>& strings);

// Runs the binary with exactly this argument vector (argument 0 included).
run_result run_with_argv(const std::vector<std::string>& argv, const run_options& options = {});
run_result run(const fs::path& input, const fs::path& output, const run_options& options = {});

// Starts every run at once from this thread alone, their lines dropped, and
// gives their statuses: under qemu-user 7.2 a run forked while other
// threads of the test run can hang before it executes the binary.
std::vector<int> statuses_of_runs_at_once(const std::vector<std::vector<std::string>>& argvs);

void write_file(const fs::path& path, const bytes& content);
bytes read_file(const fs::path& path);
// A small file the kernel makes as it is read (in /proc, /sys), read with the
// calls themselves: a process that ends or a device that goes as it is read
// makes the read fail (ESRCH, ENXIO), which a stream would throw, ending the
// test with it. What was read; empty where nothing could be.
std::string kernel_file(const fs::path& path);

// Kernel-like bytes: no zero runs, and no marker unless one is put there.
bytes input_bytes(std::size_t length);
// Also writes a stamped field where a marker already stands.
void put_marker(bytes& content, std::size_t position, const std::array<std::uint8_t, 4>& field);
// The input followed by zeros up to the padded length.
bytes padded_copy(const bytes& content);
// What a size field holds for this padded length.
std::array<std::uint8_t, 4> stamped_field(std::uint32_t padded);

std::string lengths_line(std::uint32_t input_length, std::uint32_t padded);
// ": " and the system's text for the error, as the error lines end.
std::string reason(int error);
// The warnings of a run whose image is not what was meant: no marker in the
// first block's scan window, and a stream that delivered more than one block.
std::string unstamped_warning(const fs::path& input);
std::string cut_warning(const fs::path& input);

// Why the binary cannot be run as this other user here; empty where it can.
std::string why_not_as_user(uid_t user);
// Why /proc cannot be hidden from a run here (run_options::without_proc); empty where it can.
std::string why_not_without_proc();

// Whether the signal ends a process here, as its default action says it
// does: qemu-user keeps the last real-time signals for itself.
bool signal_ends_a_process(int signal_number);

// Runs a tool such as mkfs or mount quietly, without a shell; its exit status.
int run_tool(const std::vector<std::string>& argv);

// A file's status, a link's own where it is one; a failure where there is none.
struct stat status_of(const fs::path& path);

// The names in a folder, sorted.
std::vector<std::string> listing(const fs::path& folder);

// Each test gets a temporary folder of its own.
class Run : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    fs::path dir;
};

// The input in a folder of its own, so that the output's folder can be held
// to exactly what it must hold.
class Apart : public Run {
protected:
    void SetUp() override;
    // A kernel with one marker as the input, and the image it must give.
    void put_kernel(std::size_t length, std::size_t marker_at);

    fs::path input() const { return dir / "in" / "vmlinux"; }
    fs::path output() const { return dir / "out" / "vmlinux.img"; }

    bytes content;
    bytes image;
};
