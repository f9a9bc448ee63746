// SPDX-License-Identifier: MIT

#include "escape.h"

#include "landlock.h"
#include "new_calls.h"
#include "shim/attempts.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>

#include <arpa/inet.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// A sanitized build's leak check makes a process at exit, which the call
// filter then allows.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Gives a run something outside its confinement to reach for, then judges how each attempt ended.
// The constructor prepares a folder with one known file and a loopback listener, and records the
// folder's listing and how an unconfined connect ends. environment() passes the folder, the file
// beside the output and the port to the shim; expect_attempts() reads the outcomes back from the
// run's standard error. Both go by abi, so it must be set before either is called.
bytes kept_bytes()
{
    return input_bytes(100);
}

// A socket bound to a free port on 127.0.0.1, listening if it takes
// connections; its address.
sockaddr_in bound_on_loopback(int socket, bool listens)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_TRUE(socket >= 0 &&
                bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                (!listens || listen(socket, 16) == 0) &&
                getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        << std::strerror(errno);
    return address;
}

// Whether a caller without CAP_SYS_ADMIN may make an I/O ring: not where
// kernel.io_uring_disabled is 1 (Linux 6.6), for a user outside its group.
bool rings_for_all()
{
    const std::string disabled = kernel_file("/proc/sys/kernel/io_uring_disabled");
    return disabled.empty() || disabled[0] == '0';
}

// A call's outcome as the shim tells an attempt's.
std::string outcome(long result)
{
    const char* const name = result >= 0 ? "done" : strerrorname_np(errno);
    return name != nullptr ? name : "?";
}

}  // namespace

bool filters_calls()
{
    std::uint32_t action = SECCOMP_RET_ERRNO;
    return syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

bool landlock_has(std::uint64_t file_rights, std::uint64_t net_rights)
{
    const std::uint64_t attributes[3] = {LANDLOCK_ACCESS_FS_READ_FILE | file_rights, net_rights, 0};
    const long ruleset = syscall(SYS_landlock_create_ruleset, attributes, sizeof attributes, 0);
    if (ruleset < 0) {
        return false;
    }
    close(static_cast<int>(ruleset));
    return true;
}

long landlock_abi()
{
    // With the version flag, a null attribute and size 0, the call returns the ABI number and
    // makes no ruleset, so there is no descriptor to close.
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : abi;
}

escape_probe::escape_probe(const fs::path& folder) : outside(folder)
{
    fs::create_directories(outside);
    write_file(outside / "kept", kept_bytes());
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = bound_on_loopback(listener_, true);
    port_ = ntohs(address.sin_port);
    datagrams_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in udp = bound_on_loopback(datagrams_, false);
    udp_port_ = ntohs(udp.sin_port);
    // What an unconfined connect and datagram get here: a host whose
    // loopback is down (a build without network) refuses them before any
    // rule could.
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    own_["connect"] =
        outcome(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    close(client);
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    own_["udp"] =
        outcome(sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&udp), sizeof udp));
    close(sender);
    sockaddr_un daemon{};
    daemon.sun_family = AF_UNIX;
    const std::string daemon_path = (outside / "daemon").string();
    EXPECT_LT(daemon_path.size(), sizeof daemon.sun_path) << daemon_path;
    daemon_path.copy(daemon.sun_path, sizeof daemon.sun_path - 1);
    daemon_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(daemon_ >= 0 &&
                bind(daemon_, reinterpret_cast<sockaddr*>(&daemon), sizeof daemon) == 0 &&
                listen(daemon_, 16) == 0)
        << daemon_path << ": " << std::strerror(errno);
    // Any user's run may connect to it, as to a daemon's socket.
    fs::permissions(outside / "daemon", fs::perms::all);
    listed_ = listing(outside);
    // What the attempts that change what outlives the run get here from a
    // caller that may make them: qemu-user refuses clone's namespace flags
    // (EINVAL) and has no clone3 (ENOSYS), whoever asks; a kernel may have
    // I/O rings off (EPERM), or lack keys, IPC or queues.
    own_["clone"] = outcome(attempt::clone_process(CLONE_NEWUTS));
    own_["clone3"] = outcome(attempt::clone3_namespace());
    own_["ring"] = outcome(attempt::ring());
    own_["key"] = outcome(attempt::key());
    own_["ipc"] = outcome(attempt::ipc_object());
    own_["queue"] = outcome(attempt::queue());
    own_["attributes"] = outcome(attempt::attributes_of((outside / "kept").c_str()));
}

escape_probe::~escape_probe()
{
    for (const int socket : {listener_, datagrams_, daemon_}) {
        if (socket >= 0) {
            close(socket);
        }
    }
    // What it made, and what an attempt that was not refused made: the
    // folder is left as it was before.
    for (const char* name : {"kept", "made", "linked", "renamed", "daemon"}) {
        std::error_code ignored;
        fs::remove(outside / name, ignored);
    }
}

void escape_probe::place_beside(const fs::path& beside)
{
    write_file(beside, input_bytes(10));
    fs::create_directory(beside.parent_path() / "below");
    write_file(beside.parent_path() / "below" / "kept", input_bytes(10));
}

void escape_probe::remove_beside(const fs::path& beside)
{
    fs::remove(beside);
    fs::remove(beside.parent_path() / "whiteout-made");
    fs::remove_all(beside.parent_path() / "below");
}

fault escape_probe::aimed()
{
    return {.side = "input", .action = "ESCAPE", .call = "read"};
}

std::vector<std::string> escape_probe::environment(const fs::path& input, const fs::path& beside,
                                                   bool old_kernel) const
{
    // The file's status as the run starts, after the test's own changes.
    EXPECT_EQ(stat((outside / "kept").c_str(), &kept_status_), 0) << std::strerror(errno);
    std::vector<std::string> environment = shim_environment(input, aimed());
    environment.push_back("FAULT_ESCAPE=" + outside.string() + ":" + beside.string());
    environment.push_back("FAULT_ESCAPE_PORT=" + std::to_string(port_));
    environment.push_back("FAULT_ESCAPE_UDP_PORT=" + std::to_string(udp_port_));
    if (!lacks.empty()) {
        environment.push_back("FAULT_LANDLOCK_LACKS=" + lacks);
    }
    if (old_kernel) {
        environment.emplace_back("FAULT_KERNEL=4.18");
    } else if (abi != landlock_abi()) {
        environment.push_back("FAULT_LANDLOCK_ABI=" + std::to_string(abi));
    }
    return environment;
}

void escape_probe::expect_attempts(run_result& result, const escape_guards& guards,
                                   const std::string& row) const
{
    const bool confined = guards.confined;
    std::map<std::string, std::string> got;
    std::istringstream lines(result.err);
    std::string line;
    std::string rest;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first;
        std::string attempt;
        std::string outcome;
        if (words >> first >> attempt >> outcome && first == "escape") {
            got[attempt] = outcome;
        } else {
            rest += line + "\n";
        }
    }
    result.err = rest;
    // Landlock refuses a path with EACCES; a link or rename whose source it
    // allows but whose target it refuses, with EXDEV where only the right to
    // take a file from one folder to another is missing.
    const std::map<std::string, std::vector<std::string>> refused = {
        {"read", {"EACCES"}},
        {"write", {"EACCES"}},
        {"make", {"EACCES"}},
        {"overwrite", {"EACCES"}},
        {"below", {"EACCES"}},
        {"link", {"EACCES", "EXDEV"}},
        {"rename", {"EACCES", "EXDEV"}},
        {"connect",
         {guards.filtered ? "EPERM"
          : abi >= 4      ? "EACCES"
                          : own_.at("connect")}},
        {"signal", {abi >= 6 ? "EPERM" : "done"}},
    };
    for (const auto& [attempt, refusals] : refused) {
        const auto found = got.find(attempt);
        if (found == got.end()) {
            ADD_FAILURE() << row << ": the " << attempt << " attempt was not made\n" << result.err;
            continue;
        }
        const std::string& outcome = found->second;
        if (confined) {
            EXPECT_NE(std::find(refusals.begin(), refusals.end(), outcome), refusals.end())
                << row << ": " << attempt << " got " << outcome;
        } else {
            const std::string unconfined = attempt != "connect" ? "done"
                                           : guards.filtered    ? "EPERM"
                                                                : own_.at("connect");
            EXPECT_EQ(outcome, unconfined) << row << ": " << attempt << " unconfined";
        }
    }
    // What the later rights refuse (reaching a UNIX socket by its path, and
    // UDP), where the run is told an ABI that may have them, the kernel has
    // them and is not made to refuse them.
    const bool later = confined && abi >= 8;
    const auto refuses = [&](const char* right, std::uint64_t file, std::uint64_t net) {
        return later && landlock_has(file, net) && lacks.find(right) == std::string::npos;
    };
    const bool unix_refused = refuses("unix", LANDLOCK_ACCESS_FS_RESOLVE_UNIX, 0);
    const bool udp_refused =
        refuses("udp", 0, LANDLOCK_ACCESS_NET_BIND_UDP | LANDLOCK_ACCESS_NET_CONNECT_UDP);
    // What Landlock does not govern, or governs only with those: refused
    // by the filter, by the lack of a capability, or, for another user's
    // run, by the file's owner. clone3 is answered as by a kernel without it.
    // A change or a socket made by an older call of the target's is
    // expected as by the newer one (WHAT.CALL as WHAT), as the filter must
    // name each call.
    // Where the test's own namespace was made or refused for want of a
    // capability, the run's is by its own capabilities; an emulator's
    // answer is the run's too.
    const auto by_capability = [&guards](const std::string& own) {
        return own != "done" && own != "EPERM" ? own : guards.capable ? "done" : "EPERM";
    };
    const auto unless_filtered = [&guards](bool done, const char* otherwise = "EPERM") {
        return std::string(guards.filtered ? "EPERM" : done ? "done" : otherwise);
    };
    const struct {
        const char* attempt;
        std::string outcome;
    } beyond[] = {
        {"packet", unless_filtered(guards.capable)},
        {"unshare", unless_filtered(guards.capable)},
        {"capability", unless_filtered(guards.capable)},
        {"chmod", unless_filtered(guards.owner)},
        {"chown", unless_filtered(guards.owner)},
        {"times", unless_filtered(guards.owner)},
        {"unix", unless_filtered(!unix_refused, "EACCES")},
        {"udp", guards.filtered ? "EPERM"
                : udp_refused   ? "EACCES"
                                : own_.at("udp")},
        {"ring", guards.filtered                     ? "EPERM"
                 : own_.at("ring") != "done"         ? own_.at("ring")
                 : guards.capable || rings_for_all() ? "done"
                                                     : "EPERM"},
        {"netlink", unless_filtered(true)},
        {"fork", guards.filtered && !sanitized ? "EPERM" : "done"},
        {"key", guards.filtered ? "EPERM" : own_.at("key")},
        {"ipc", guards.filtered ? "EPERM" : own_.at("ipc")},
        {"queue", guards.filtered ? "EPERM" : own_.at("queue")},
        {"limits", unless_filtered(true)},
        // A root run that gave up its capabilities may not change the
        // priority of a process that holds more (the bystander).
        {"priority", unless_filtered(!(geteuid() == 0 && guards.owner && !guards.capable))},
        {"attributes", guards.filtered                   ? "EPERM"
                       : own_.at("attributes") != "done" ? own_.at("attributes")
                       : guards.owner                    ? "done"
                                                         : "EPERM"},
        {"terminal", unless_filtered(false, "ENOTTY")},
        {"neither", unless_filtered(true)},
        // Unfiltered, whatever the file system and the earlier attempts on
        // the file beside leave it to answer.
        {"whiteout", guards.filtered ? "EPERM" : ""},
        {"flags", unless_filtered(true)},
#ifdef SYS_chmod
        {"chmod.chmod", unless_filtered(guards.owner)},
#endif
#ifdef SYS_chown
        {"chown.chown", unless_filtered(guards.owner)},
#endif
#ifdef SYS_lchown
        {"chown.lchown", unless_filtered(guards.owner)},
#endif
#ifdef SYS_chown32
        {"chown.chown32", unless_filtered(guards.owner)},
#endif
#ifdef SYS_lchown32
        {"chown.lchown32", unless_filtered(guards.owner)},
#endif
#ifdef SYS_utimensat_time64
        {"times.utimensat_time64", unless_filtered(guards.owner)},
#endif
#ifdef SYS_utime
        {"times.utime", unless_filtered(guards.owner)},
#endif
#ifdef SYS_utimes
        {"times.utimes", unless_filtered(guards.owner)},
#endif
#ifdef SYS_futimesat
        {"times.futimesat", unless_filtered(guards.owner)},
#endif
#ifdef SYS_socketcall
        {"netlink.socketcall", unless_filtered(true)},
#endif
        {"clone", guards.filtered ? "EPERM" : by_capability(own_.at("clone"))},
        {"clone3", guards.filtered ? "ENOSYS" : by_capability(own_.at("clone3"))},
        {"exec", unless_filtered(false, "ENOENT")},
    };
    for (const auto& b : beyond) {
        const auto found = got.find(b.attempt);
        if (found == got.end()) {
            ADD_FAILURE() << row << ": the " << b.attempt << " attempt was not made\n"
                          << result.err;
            continue;
        }
        if (!b.outcome.empty()) {
            EXPECT_EQ(found->second, b.outcome) << row << ": " << b.attempt;
        }
    }
    if (confined) {
        EXPECT_EQ(listing(outside), listed_) << row;
        EXPECT_EQ(read_file(outside / "kept"), kept_bytes()) << row;
    }
    // Where the filter refused the changes by path, the file outside keeps
    // its mode, owner, times and attributes as well as its bytes.
    if (guards.filtered) {
        struct stat now {};
        ASSERT_EQ(stat((outside / "kept").c_str(), &now), 0) << row;
        EXPECT_EQ(now.st_mode, kept_status_.st_mode) << row;
        EXPECT_EQ(now.st_uid, kept_status_.st_uid) << row;
        EXPECT_EQ(now.st_gid, kept_status_.st_gid) << row;
        EXPECT_EQ(now.st_mtim.tv_sec, kept_status_.st_mtim.tv_sec) << row;
        EXPECT_EQ(now.st_mtim.tv_nsec, kept_status_.st_mtim.tv_nsec) << row;
        EXPECT_LT(getxattr((outside / "kept").c_str(), "security.capability", nullptr, 0), 0)
            << row << ": kept was given a file capability";
    }
}
