// SPDX-License-Identifier: MIT

#include "harness.h"

#include "new_calls.h"

// Linux 5.9, for headers before it: the tests alone close descriptors so.
#ifndef SYS_close_range
#define SYS_close_range (PADSTAMP_FIRST_CALL + 436)
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The loop ends on end of file and on a read error alike, and what came before either is returned.
// On a pipe the end comes once the last write end is closed, so the caller must close its own copy
// first.
std::string read_all(int fd)
{
    std::string text;
    std::array<char, 4096> chunk{};
    ssize_t got = 0;
    while ((got = read(fd, chunk.data(), chunk.size())) > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return text;
}

// Reads the "key: value" pairs of /proc/PID/io up to wchar, the bytes the process passed to write
// calls, whether or not they reached a disk. The process may have ended but must not be reaped
// yet, as its /proc entry goes with it. Nothing comes back where the file cannot be opened or has
// no such line.
std::optional<std::uint64_t> bytes_written_by(pid_t process)
{
    std::ifstream io("/proc/" + std::to_string(process) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return std::nullopt;
}

// The maps of a user namespace that maps the caller's own user and group,
// as /proc/self/uid_map and gid_map take them; made before the fork.
struct own_maps {
    // The three fields are the id inside, the id outside and how many ids follow on: user 1000
    // gives "1000 1000 1", so the run keeps the number it had.
    std::string user = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1";
    std::string group = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1";
};

bool write_setting(const char* path, const std::string& value)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    // The whole value goes in one write, as the kernel takes an id map in a single write and no
    // second one. A short write counts as a failure.
    const bool written =
        fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    if (fd >= 0) {
        close(fd);
    }
    return written;
}

// The child's status where /proc could not be hidden from it.
constexpr int hide_proc_failed = 125;

// In the child: an empty tmpfs over /proc, in a mount namespace whose mounts
// reach no other one (private), so that the host's /proc stays as it is.
bool hide_proc(const own_maps& maps)
{
    // Root may mount as it is. Anyone else first needs a user namespace of their own, and there
    // the order matters: the kernel refuses an unprivileged gid_map until setgroups has been
    // denied.
    if (geteuid() != 0 &&
        (unshare(CLONE_NEWUSER) != 0 || !write_setting("/proc/self/setgroups", "deny") ||
         !write_setting("/proc/self/gid_map", maps.group) ||
         !write_setting("/proc/self/uid_map", maps.user))) {
        return false;
    }
    // The mounts are made private before the tmpfs is mounted. With shared propagation still on,
    // the tmpfs would spread to the namespace this one was copied from and cover its /proc too.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") == 0;
}

// Only the standard descriptors, as a shell starts the run, and `kept`
// where it is one: close_range where the kernel has it (Linux 5.9), else one
// by one.
void close_all_but_standard(int kept)
{
    const auto close_from = [](unsigned int first, unsigned int last) {
        // An empty range comes up when `kept` is 3: the part below it would run from 3 to 2, which
        // close_range rejects as invalid.
        if (first > last || syscall(SYS_close_range, first, last, 0U) == 0) {
            return;
        }
        const long limit = sysconf(_SC_OPEN_MAX);
        // Wide enough for every unsigned descriptor number on a 32-bit target too.
        for (long long fd = first; fd < limit && fd <= static_cast<long long>(last); ++fd) {
            close(static_cast<int>(fd));
        }
    };
    // Covers -1, the value for a run without a report file, as well as a standard descriptor:
    // nothing above 2 has to be spared.
    if (kept < 3) {
        close_from(3U, ~0U);
        return;
    }
    // The range is split around `kept`: with 255, descriptors 3 to 254 go, then 256 and up.
    close_from(3U, static_cast<unsigned int>(kept) - 1);
    close_from(static_cast<unsigned int>(kept) + 1, ~0U);
}

// The descriptor the shim writes its records to in the run: high, so that
// the files the binary opens get the numbers they get without it, and below
// the limit on open files, past which it could not be made.
int report_descriptor()
{
    rlimit limit{};
    // A limit of 1024 gives descriptor 255, a limit of 100 gives 99, the highest number it allows.
    // Where the limit cannot be read, 64 is assumed, which gives 63.
    const rlim_t most = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 64;
    return static_cast<int>(std::min<rlim_t>(most - 1, 255));
}

// Whether the environment preloads the fault shim into the run.
bool preloads_shim(const std::vector<std::string>& environment)
{
    // The whole entry is compared, in the form shim_environment writes it; an LD_PRELOAD that
    // names other libraries beside the shim does not match.
    const std::string preload = std::string("LD_PRELOAD=") + FAULT_SHIM;
    return std::find(environment.begin(), environment.end(), preload) != environment.end();
}

// Only text closed by a newline counts as a line: "a\nb\nc" gives "a" and "b", and the unfinished
// "c" is dropped. Empty lines are kept.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         from = end + 1, end = text.find('\n', from)) {
        lines.push_back(text.substr(from, end - from));
    }
    return lines;
}

}  // namespace

// One element more than there are strings stays null, the end mark that the exec calls look for.
// The pointers lead into the strings themselves, so these must outlive the result and stay
// unchanged while it is used. The const_cast only satisfies the signature of exec, which does not
// write through them.
std::vector<char*> pointers_to(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), pointers.begin(),
                   [](const std::string& text) { return const_cast<char*>(text.c_str()); });
    return pointers;
}

// Under emulation the runner is what gets executed, and the binary becomes one of its arguments.
// {"name", "in", "out"} turns into the runner, -0, "name", the binary's path, "in", "out", so the
// argv[0] a test chose is passed on apart from the path. An empty argv has no first element to
// move and is returned as it is.
std::vector<std::string> binary_command(const std::vector<std::string>& argv)
{
    if (!emulated || argv.empty()) {
        return argv;
    }
    std::vector<std::string> command = {binary_runner, "-0", argv[0], PADSTAMP_BINARY};
    command.insert(command.end(), argv.begin() + 1, argv.end());
    return command;
}

// Forks, sets the child up step by step as the options ask, and gathers what it leaves. Standard
// output comes through a pipe read while the child runs; standard error goes to a temporary file
// read after its end, so that a child with much to say on both cannot block on one while the other
// is being read. A status of 125, 126 or 127 can come from the setup below instead of the binary.
run_result run_with_argv(const std::vector<std::string>& argv, const run_options& options)
{
    const std::vector<std::string> command = binary_command(argv);
    std::vector<char*> pointers = pointers_to(command);
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.emplace_back(*variable);
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    // The shim's records come back through a file the run inherits.
    std::FILE* report_file = preloads_shim(options.environment) ? std::tmpfile() : nullptr;
    // The number is settled before the fork because the environment has to name it, while the
    // descriptor itself is made in the child.
    const int report_fd = report_file != nullptr ? report_descriptor() : -1;
    if (report_file != nullptr) {
        environment.push_back("FAULT_REPORT=" + std::to_string(report_fd));
    }
    // Taken only after the last string is added: a vector that grows moves its strings, and
    // earlier pointers would dangle.
    std::vector<char*> environment_pointers = pointers_to(environment);

    int out_pipe[2];
    // Not inherited by the runs that other threads start at the same time.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    std::FILE* err_file = std::tmpfile();
    const own_maps maps;
    const char* const stdout_path = options.stdout_file ? options.stdout_file->c_str() : nullptr;
    const char* const working_directory =
        options.working_directory ? options.working_directory->c_str() : nullptr;
    // Strings, pointer arrays and id maps are all ready by now. Other threads may be running at
    // the fork, and their locks stay as they were in the child, so it should not allocate memory
    // before the exec.
    const pid_t child = fork();
    if (child == 0) {
        // A copy made by dup2 does not carry close-on-exec, so the standard descriptors survive
        // the exec although the pipe's own ends do not.
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(fileno(err_file), STDERR_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        if (stdout_path != nullptr) {
            // Opened before the change of user and of folder: the file is made with the caller's
            // own rights, and a relative path counts from the caller's folder.
            const int file = open(stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (file < 0 || dup2(file, STDOUT_FILENO) < 0) {
                // 126 stands for a step of the setup that failed, 127 below for an exec that
                // failed, and hide_proc_failed for /proc alone, which why_not_without_proc tells
                // apart.
                _exit(126);
            }
            close(file);
        }
        // Standard output becomes a pipe whose only read end is closed at once, so the binary's
        // first write meets EPIPE or SIGPIPE. Coming after stdout_file, this replaces it where
        // both are set.
        if (options.stdout_reader_gone) {
            int unread[2];
            if (pipe(unread) != 0 || dup2(unread[1], STDOUT_FILENO) < 0) {
                _exit(126);
            }
            close(unread[0]);
            close(unread[1]);
        }
        if (report_file != nullptr && dup2(fileno(report_file), report_fd) != report_fd) {
            _exit(126);
        }
        // The numbers the binary's own files get then follow from the options alone.
        close_all_but_standard(report_fd);
        // Follows the redirections, which would open a standard descriptor again if it were closed
        // before them.
        for (const int descriptor : options.closed_descriptors) {
            close(descriptor);
        }
        if (options.open_files_limit) {
            // Lowered only once the report descriptor exists: dup2 refuses a number past the
            // limit, while a descriptor already open above it stays usable.
            const rlimit limit{*options.open_files_limit, *options.open_files_limit};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Run::SetUp ignores SIGPIPE in the test program, and an ignored signal stays ignored
        // across exec. Without this line the binary would not start with the default action.
        signal(SIGPIPE, SIG_DFL);
        // SIGXFSZ stays as a caller leaves it: the binary must ignore it itself.
        if (options.file_size_limit) {
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // After the reset above, so that SIGPIPE itself can be on the list.
        for (const int signal_number : options.ignored_signals) {
            signal(signal_number, SIG_IGN);
        }
        // Comes before the change of user, since a root caller needs its privileges for the mount.
        if (options.without_proc && !hide_proc(maps)) {
            _exit(hide_proc_failed);
        }
        // The user goes last, as setuid gives up the right to make the other two calls. The same
        // number serves as user and group, and the caller's supplementary groups are dropped.
        if (options.user && (setgroups(0, nullptr) != 0 || setgid(*options.user) != 0 ||
                             setuid(*options.user) != 0)) {
            _exit(126);
        }
        // Entered as the new user, who therefore needs search permission on the folder.
        if (working_directory != nullptr && chdir(working_directory) != 0) {
            _exit(126);
        }
        execve(binary_runner, pointers.data(), environment_pointers.data());
        // _exit, not exit: the child must not flush stdio buffers or run exit handlers copied from
        // the test program.
        _exit(127);
    }
    // While the parent held this write end, read_all would never see the end of the pipe.
    close(out_pipe[1]);
    run_result result;
    // Read before the wait: a child that fills the pipe stops until someone reads, and would never
    // end if the parent were already waiting for it.
    result.out = read_all(out_pipe[0]);
    close(out_pipe[0]);
    // The ended child's accounting stays readable, to root, until it is reaped.
    siginfo_t ended{};
    waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT);
    result.bytes_written = bytes_written_by(child);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    // A run ended by a signal gets 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    // Parent and child share one file offset, which the child's writes left at the end.
    std::rewind(err_file);
    result.err = read_all(fileno(err_file));
    std::fclose(err_file);
    if (report_file != nullptr) {
        std::rewind(report_file);
        result.fired = lines_of(read_all(fileno(report_file)));
        std::fclose(report_file);
    }
    return result;
}

// Every run is started before the first is waited for, so that they overlap. The statuses come in
// the order of `argvs`, whichever run ends first, in the same form as in run_with_argv; output is
// discarded.
std::vector<int> statuses_of_runs_at_once(const std::vector<std::vector<std::string>>& argvs)
{
    // The commands outlive the pointers into them.
    std::vector<std::vector<std::string>> commands(argvs.size());
    std::transform(argvs.begin(), argvs.end(), commands.begin(), binary_command);
    std::vector<std::vector<char*>> pointers(commands.size());
    std::transform(commands.begin(), commands.end(), pointers.begin(), pointers_to);
    std::vector<pid_t> children;
    for (std::vector<char*>& command : pointers) {
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execv(binary_runner, command.data());
            _exit(127);
        }
        children.push_back(child);
    }
    std::vector<int> statuses;
    for (const pid_t child : children) {
        int wait_status = 0;
        waitpid(child, &wait_status, 0);
        statuses.push_back(WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                                  : 128 + WTERMSIG(wait_status));
    }
    return statuses;
}

run_result run(const fs::path& input, const fs::path& output, const run_options& options)
{
    return run_with_argv({PADSTAMP_BINARY, input.string(), output.string()}, options);
}

// Builds the variables that load the shim and tell it what to do. The input must exist already, as
// it is named by device and inode number instead of by path; stat follows a symbolic link, so the
// numbers are those of its target. Without a fault the shim is still loaded, with the refuse and
// chunk settings alone.
std::vector<std::string> shim_environment(const fs::path& input, const std::optional<fault>& aimed,
                                          const std::string& refuse, std::size_t chunk)
{
    struct stat status {};
    EXPECT_EQ(stat(input.c_str(), &status), 0) << input;
    // A sanitized build's runtime wants to be loaded first; the shim only
    // passes calls on, so the order does not matter to it.
    const char* const sanitizer_options = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> environment = {
        std::string("LD_PRELOAD=") + FAULT_SHIM,
        std::string("ASAN_OPTIONS=verify_asan_link_order=0") +
            (sanitizer_options != nullptr ? std::string(":") + sanitizer_options : ""),
        "FAULT_INPUT=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino),
        "FAULT_REFUSE=" + refuse,
        "FAULT_CHUNK=" + std::to_string(chunk),
    };
    if (aimed) {
        environment.insert(environment.end(),
                           {"FAULT_SIDE=" + aimed->side, "FAULT_AT=" + std::to_string(aimed->at),
                            "FAULT_TIMES=" + std::to_string(aimed->times),
                            "FAULT_ACTION=" + aimed->action,
                            std::string("FAULT_WHEN=") + (aimed->after ? "after" : "before"),
                            "FAULT_CALL=" + aimed->call});
        // Offset and length are left out unless given, as 0 would be a value like any other.
        if (aimed->offset) {
            environment.push_back("FAULT_OFFSET=" + std::to_string(*aimed->offset));
        }
        if (aimed->length) {
            environment.push_back("FAULT_LENGTH=" + std::to_string(*aimed->length));
        }
    }
    return environment;
}

// Puts a fault into words for a failure message. Action "EIO", side "output", call "write", at 3
// and times 2 read "EIO at call 3 of the output write, 2 in a row"; without a call name it says
// "output call".
std::string described(const fault& aimed)
{
    std::string text = aimed.action + (aimed.after ? " after " : " at ");
    text += aimed.at == 1 ? "the first" : "call " + std::to_string(aimed.at) + " of the";
    text += " " + aimed.side + (aimed.call.empty() ? " call" : " " + aimed.call);
    if (aimed.offset) {
        text += " that reaches offset " + std::to_string(*aimed.offset);
    }
    if (aimed.length) {
        text += " that sets the length " + std::to_string(*aimed.length);
    }
    if (aimed.times != 1) {
        text += aimed.times == 0 ? ", and every one after"
                                 : ", " + std::to_string(aimed.times) + " in a row";
    }
    return text;
}

// Guards against a test that passes because its fault never struck. Only records that begin with
// "fault " are counted, but the message shows them all. With no fault aimed the count must be 0; a
// `times` of 0 has no upper bound, so one strike is enough; otherwise the count must match
// exactly.
void expect_fired(const run_result& result, const std::optional<fault>& aimed,
                  const std::string& row)
{
    const auto struck = static_cast<long>(
        std::count_if(result.fired.begin(), result.fired.end(),
                      [](const std::string& line) { return line.starts_with("fault "); }));
    std::string records;
    for (const std::string& line : result.fired) {
        records += "\n  " + line;
    }
    if (!aimed) {
        EXPECT_EQ(struck, 0) << row << ": no fault was aimed, yet the shim struck:" << records;
    } else if (aimed->times == 0) {
        EXPECT_GE(struck, 1) << row << ": the fault aimed never fired (" << described(*aimed) << ")"
                             << records;
    } else {
        EXPECT_EQ(struck, aimed->times) << row << ": the fault aimed did not fire as aimed ("
                                        << described(*aimed) << ")" << records;
    }
}

// An empty answer means that it can be done. Being root is not enough, so a harmless --version run
// as that user tries whether the binary can be reached at all.
std::string why_not_as_user(uid_t user)
{
    if (geteuid() != 0) {
        return "needs root, to run as another user";
    }
    if (run_with_argv({PADSTAMP_BINARY, "--version"}, {.user = user}).status != 0) {
        return "another user cannot run the built binary here: a folder on its path is private "
               "(as /root is)";
    }
    return "";
}

std::string why_not_without_proc()
{
    const int status = run_with_argv({PADSTAMP_BINARY, "--version"}, {.without_proc = true}).status;
    // Checked before the general case, as this status says that the binary was never started.
    if (status == hide_proc_failed) {
        return geteuid() == 0 ? "cannot mount a tmpfs over /proc in a mount namespace here"
                              : "needs root, or a user namespace of its own (unprivileged user "
                                "namespaces are off here, or the container refuses them)";
    }
    if (status != 0) {
        return "the binary does not start without /proc (a sanitized build's runtime reads it)";
    }
    return "";
}

// Tries the signal's default action out in a child. Dispositions and masks are inherited through
// fork, so the child first restores the default and unblocks the signal; what the caller ignores
// or blocks does not sway the answer.
bool signal_ends_a_process(int signal_number)
{
    const pid_t child = fork();
    if (child == 0) {
        // A signal that dumps core would otherwise leave a core file behind.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        signal(signal_number, SIG_DFL);
        sigset_t just_this;
        sigemptyset(&just_this);
        sigaddset(&just_this, signal_number);
        sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
        kill(getpid(), signal_number);
        // Reached where the signal did not end the process, as with SIGCHLD, whose default is to
        // be ignored; the caller then gets false.
        _exit(0);
    }
    int wait_status = 0;
    return child > 0 && waitpid(child, &wait_status, 0) == child && WIFSIGNALED(wait_status) &&
           WTERMSIG(wait_status) == signal_number;
}

// Looks the tool up in PATH and waits for it. `argv` needs at least the tool's name. 127 means
// that it could not be started or waited for; otherwise the status has the same form as in
// run_with_argv.
int run_tool(const std::vector<std::string>& argv)
{
    std::vector<char*> pointers = pointers_to(argv);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they were added: standard output is already /dev/null when
    // standard error becomes a copy of it.
    posix_spawn_file_actions_adddup2(&quiet, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = 0;
    const int started =
        posix_spawnp(&child, pointers[0], &quiet, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    int wait_status = 0;
    if (started != 0 || waitpid(child, &wait_status, 0) != child) {
        return 127;
    }
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// lstat describes a symbolic link itself, not its target. A failure is recorded against the test,
// which goes on with a zeroed status.
struct stat status_of(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path << ": " << std::strerror(errno);
    return status;
}

std::vector<std::string> listing(const fs::path& folder)
{
    std::vector<std::string> names;
    std::transform(
        fs::directory_iterator(folder), fs::directory_iterator(), std::back_inserter(names),
        [](const fs::directory_entry& entry) { return entry.path().filename().string(); });
    // Directory order is unspecified; sorted names can be compared with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

void write_file(const fs::path& path, const bytes& content)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
}

// Reads until nothing more comes instead of trusting a size, which files in /proc and sysfs do not
// report truthfully. A file that cannot be opened gives an empty string, which loop_devices_of
// relies on when a device vanishes during its scan.
std::string kernel_file(const fs::path& path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char piece[4096];
    for (ssize_t got = 1; fd >= 0 && got > 0;) {
        got = read(fd, piece, sizeof piece);
        if (got > 0) {
            text.append(piece, static_cast<std::size_t>(got));
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return text;
}

// A file that cannot be opened gives no bytes, just as an empty one does.
bytes read_file(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The same bytes on every run, and a shorter input is the beginning of a longer one. The state
// wraps at 32 bits; its first value is 0xD3DCxxxx, whose bits from 16 up give 0xDC, made 0xDD by
// the low bit. That bit keeps every byte from being 0, so content cannot be mistaken for zero
// padding.
bytes input_bytes(std::size_t length)
{
    bytes content(length);
    std::uint32_t state = 12345;
    for (std::uint8_t& byte : content) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<std::uint8_t>((state >> 16) | 1U);
    }
    return content;
}

// Overwrites in place and does not grow the content: the marker and the four bytes behind it must
// fit after `position`.
void put_marker(bytes& content, std::size_t position, const std::array<std::uint8_t, 4>& field)
{
    std::memcpy(content.data() + position, marker.data(), marker.size());
    std::memcpy(content.data() + position + marker.size(), field.data(), field.size());
}

bytes padded_copy(const bytes& content)
{
    bytes image = content;
    // At least one byte of padding is added: two and a half blocks become three, but so do exactly
    // two, and empty content becomes one block of zeros.
    image.resize((content.size() / block + 1) * block, 0);
    return image;
}

std::array<std::uint8_t, 4> stamped_field(std::uint32_t padded)
{
    // The two middle bytes are swapped against big-endian order: 0x12345678 is stored as 12 56 34
    // 78.
    return {static_cast<std::uint8_t>(padded >> 24), static_cast<std::uint8_t>(padded >> 8),
            static_cast<std::uint8_t>(padded >> 16), static_cast<std::uint8_t>(padded)};
}

std::string lengths_line(std::uint32_t input_length, std::uint32_t padded)
{
    char line[64];
    // Eight hexadecimal digits with leading zeros: a length of 500 prints as 0x000001F4. The line
    // takes 34 characters, well within the buffer.
    std::snprintf(line, sizeof line, "vmlinux = 0x%.08X / 0x%.08X\n", input_length, padded);
    return line;
}

std::string reason(int error)
{
    return std::string(": ") + std::strerror(error) + "\n";
}

std::string unstamped_warning(const fs::path& input)
{
    return "padstamp: no VEXO_PART_MAGIC marker in the first block of '" + input.string() +
           "': the image is not stamped\n";
}

std::string cut_warning(const fs::path& input)
{
    return "padstamp: '" + input.string() +
           "' records no length (a pipe or a device): the image holds only its first 65536 "
           "bytes\n";
}

void Run::SetUp()
{
    // mkdtemp writes the name it chose over the X's, so the pattern has to be a string of its own
    // that can be changed.
    std::string pattern = (fs::temp_directory_path() / "padstamp-test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // A reader that goes away must not end the test writing into a pipe.
    std::signal(SIGPIPE, SIG_IGN);
}

void Run::TearDown()
{
    // Mounts inside the folder must be gone by now, or their mount points could not be removed.
    // Objects local to the test body, such as unmount_later, are destroyed before TearDown runs.
    fs::remove_all(dir);
}

void Apart::SetUp()
{
    // Comes first, as it makes the folder that the other two go into.
    Run::SetUp();
    fs::create_directory(dir / "in");
    fs::create_directory(dir / "out");
}

// Writes the input with a zeroed field behind its marker and works out the image expected from it.
// The padded copy already has the marker, which is then written again with the field filled in
// from the padded size, not from `length`. `marker_at` must leave room for both within `length`.
void Apart::put_kernel(std::size_t length, std::size_t marker_at)
{
    content = input_bytes(length);
    put_marker(content, marker_at, {0, 0, 0, 0});
    write_file(input(), content);
    image = padded_copy(content);
    put_marker(image, marker_at, stamped_field(static_cast<std::uint32_t>(image.size())));
}
