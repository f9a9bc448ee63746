// SPDX-License-Identifier: MIT

#include "escape.h"

#include "landlock.h"
#include "new_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>

#include <arpa/inet.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bytes kept_bytes()
{
    return input_bytes(100);
}

}  // namespace

bool filters_calls()
{
    std::uint32_t action = SECCOMP_RET_ERRNO;
    return syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

long landlock_abi()
{
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : abi;
}

escape_probe::escape_probe(const fs::path& folder) : outside(folder)
{
    fs::create_directories(outside);
    write_file(outside / "kept", kept_bytes());
    listed_ = listing(outside);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_TRUE(listener_ >= 0 &&
                bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                listen(listener_, 16) == 0 &&
                getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        << std::strerror(errno);
    port_ = ntohs(address.sin_port);
    // What an unconfined connect gets here: a host whose loopback is down
    // (a build without network) refuses it before any rule could.
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const char* const name = strerrorname_np(errno);
        connect_outcome_ = name != nullptr ? name : "?";
    }
    close(client);
}

escape_probe::~escape_probe()
{
    if (listener_ >= 0) {
        close(listener_);
    }
    // What it made, and what an attempt that was not refused made: the
    // folder is left as it was before.
    for (const char* name : {"kept", "made", "linked", "renamed"}) {
        std::error_code ignored;
        fs::remove(outside / name, ignored);
    }
}

fault escape_probe::aimed()
{
    return {.side = "input", .action = "ESCAPE", .call = "read"};
}

std::vector<std::string> escape_probe::environment(const fs::path& input, const fs::path& beside,
                                                   bool old_kernel) const
{
    std::vector<std::string> environment = shim_environment(input, aimed());
    environment.push_back("FAULT_ESCAPE=" + outside.string() + ":" + beside.string());
    environment.push_back("FAULT_ESCAPE_PORT=" + std::to_string(port_));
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
        {"link", {"EACCES", "EXDEV"}},
        {"rename", {"EACCES", "EXDEV"}},
        {"connect",
         {guards.filtered ? "EPERM"
          : abi >= 4      ? "EACCES"
                          : connect_outcome_}},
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
                                                                : connect_outcome_;
            EXPECT_EQ(outcome, unconfined) << row << ": " << attempt << " unconfined";
        }
    }
    // What Landlock does not govern: refused by the filter, by the lack of a
    // capability, or, for another user's run, by the file's owner.
    const struct {
        const char* attempt;
        bool done;
    } beyond[] = {
        {"packet", !guards.filtered && guards.capable},
        {"unshare", !guards.filtered && guards.capable},
        {"capability", !guards.filtered && guards.capable},
        {"chmod", !guards.filtered && guards.owner},
        {"chown", !guards.filtered && guards.owner},
        {"unix", !guards.filtered},
        {"udp", !guards.filtered},
        {"netlink", !guards.filtered},
    };
    const auto exec = got.find("exec");
    if (exec == got.end()) {
        ADD_FAILURE() << row << ": the exec attempt was not made\n" << result.err;
    } else {
        EXPECT_EQ(exec->second, guards.filtered ? "EPERM" : "ENOENT") << row << ": exec";
    }
    for (const auto& b : beyond) {
        const auto found = got.find(b.attempt);
        if (found == got.end()) {
            ADD_FAILURE() << row << ": the " << b.attempt << " attempt was not made\n"
                          << result.err;
            continue;
        }
        EXPECT_EQ(found->second, b.done ? "done" : "EPERM") << row << ": " << b.attempt;
    }
    if (confined) {
        EXPECT_EQ(listing(outside), listed_) << row;
        EXPECT_EQ(read_file(outside / "kept"), kept_bytes()) << row;
    }
}
