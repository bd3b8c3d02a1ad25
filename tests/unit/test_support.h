// Shared helpers of the unit tests: a temporary CONTROLLER_ROOT, file helpers, running the binary.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rc_test {

// One temporary root per test process, set as CONTROLLER_ROOT before the controller reads it.
inline const std::string& test_root() {
    static const std::string root = [] {
        char tmpl[] = "/tmp/rc-unit.XXXXXX";
        std::string r = mkdtemp(tmpl);
        setenv("CONTROLLER_ROOT", r.c_str(), 1);
        // Removed when the test process ends; a forked death-test child leaves it to its parent.
        static const pid_t owner = getpid();
        static std::string to_remove;
        to_remove = r;
        std::atexit([] {
            if (getpid() == owner) std::filesystem::remove_all(to_remove);
        });
        return r;
    }();
    return root;
}

// A loopback port that nothing listens on right now (the kernel picked it, then it was closed).
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    close(fd);
    return ntohs(addr.sin_port);
}

inline std::string app_dir() { return test_root() + "/home/orangepi/car/master"; }

// Empties the root and recreates the application directory.
inline std::string fresh_root() {
    const std::string& root = test_root();
    for (const auto& entry : std::filesystem::directory_iterator(root)) std::filesystem::remove_all(entry);
    std::filesystem::create_directories(app_dir());
    return root;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a shell command line and collects its exit status and both streams.
inline RunResult run_shell(const std::string& command) {
    char tmpl[] = "/tmp/rc-run-out.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string full = "(" + command + ") >" + dir + "/out 2>" + dir + "/err";
    int raw = std::system(full.c_str());
    RunResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = read_file(dir + "/out");
    r.err = read_file(dir + "/err");
    std::filesystem::remove_all(dir);
    return r;
}

}  // namespace rc_test
