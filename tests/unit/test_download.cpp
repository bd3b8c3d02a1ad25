// File downloader against a loopback HTTP server: saved bodies, skips, directories, refusals, removal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <map>
#include <thread>

#include "auxiliary/download.h"
#include "fresh_log.h"

using namespace rc_test;

namespace {
struct Reply {
    int status;
    std::string headers;  // extra header lines, each ending in CRLF
    std::string body;
};

// Answers GET requests from a fixed table, one connection at a time, on a free loopback port.
class HttpServer {
public:
    // The port in addr stays zero, so the kernel picks a free one, and getsockname then writes the
    // chosen port back into addr. The thread starts last because serve() polls both the listening
    // socket and the wake pipe, which must exist by then.
    explicit HttpServer(std::map<std::string, Reply> routes) : routes_(std::move(routes)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_fd_, 8) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe(wake_) != 0)
            std::abort();
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The byte in the pipe wakes the endless poll in serve(), which then returns and lets join
    // finish. The descriptors are closed only after the join, since the thread still polls them
    // until it ends.
    ~HttpServer() {
        (void)!write(wake_[1], "x", 1);
        thread_.join();
        close(listen_fd_);
        close(wake_[0]);
        close(wake_[1]);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // The server thread counts and the test thread reads, hence the atomic.
    int requests() const { return requests_.load(); }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            // The wake pipe is looked at before accept, so a stop request wins even if a
            // connection is waiting. With no connection waiting, accept would block and the
            // destructor would hang in join.
            if (fds[1].revents != 0) return;
            int conn = accept(listen_fd_, nullptr, nullptr);
            if (conn >= 0) answer(conn);
        }
    }
    void answer(int conn) {
        std::string request;
        char buf[1024];
        // TCP may deliver the request in pieces, so reading goes on until the blank line that ends
        // the header, or until the peer closes or an error occurs.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        // Counted before the reply goes out, so a client that has received its reply finds the
        // request already included in requests().
        ++requests_;
        // Skips the four characters of "GET " and stops at the next blank. For "GET /old HTTP/1.1"
        // that blank is at index 8, so 8 - 4 = 4 characters give "/old".
        std::string path = request.substr(4, request.find(' ', 4) - 4);
        auto it = routes_.find(path);
        // An unknown path is answered with its own text instead of a dropped connection, so a
        // wrong URL shows up as a wrong saved body.
        Reply reply = it != routes_.end() ? it->second : Reply{500, "", "no route"};
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                          std::to_string(reply.body.size()) + "\r\nConnection: close\r\n" + reply.headers + "\r\n" +
                          reply.body;
        // send may accept only part of a large reply such as /big, so the loop continues from the
        // bytes already sent. MSG_NOSIGNAL turns a client that hung up into an error return
        // instead of a SIGPIPE that would end the test program.
        for (size_t sent = 0; sent < out.size();) {
            ssize_t n = send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        close(conn);
    }

    std::map<std::string, Reply> routes_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// A loopback port with nothing listening on it.

mode_t mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky. A failed stat leaves the zeroed struct, so the result is 0 and matches no expected
    // mode.
    return st.st_mode & 07777;
}

// GoogleTest builds a new fixture object for each test, so each one has its own server whose
// request count starts at zero. The server is a member and therefore runs from before SetUp until
// after TearDown.
class Download : public testing::Test {
protected:
    void SetUp() override {
        root_ = fresh_root_with_log();
        ASSERT_FALSE(root_.empty());
        // A fixed umask makes the directory mode test independent of the shell that started it.
        // The mask belongs to the whole process, so TearDown puts the old one back.
        old_umask_ = umask(022);
    }
    void TearDown() override {
        umask(old_umask_);
        my_log_close();
    }
    std::string root_;
    mode_t old_umask_ = 0;
    HttpServer server_{{
        {"/missing", {404, "", "not here"}},
        {"/old", {302, "Location: /new\r\n", "moved"}},
        {"/new", {200, "", "new body"}},
        {"/empty", {200, "", ""}},
        {"/file", {200, "", "file body"}},
        {"/big", {200, "", std::string(65536, 'x')}},
    }};
};

TEST_F(Download, BodyIsSavedUnderTheTargetNameWhateverTheStatus) {
    // Pads the path to exactly 255 bytes, the longest directory accepted. With a root of 20 bytes,
    // 234 letters are added: 20 + 1 + 234 = 255.
    const std::string long_dir = root_ + "/" + std::string(255 - root_.size() - 1, 'd');
    struct Case {
        const char* name;
        const char* path;
        std::string dir;
        const char* body;
    } cases[] = {
        {"error status with a body", "/missing", root_ + "/dl", "not here"},
        {"redirect followed", "/old", root_ + "/dl", "new body"},
        {"empty body", "/empty", root_ + "/dl", ""},
        {"directory of 255 bytes", "/file", long_dir, "file body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the file name. Cases sharing the dl directory thus get separate
        // targets, and none is skipped because an earlier case already made its file.
        const std::string target = c.dir + "/" + c.name;
        EXPECT_EQ(download_file(server_.url(c.path).c_str(), c.dir.c_str(), c.name), 0);
        ASSERT_TRUE(std::filesystem::is_regular_file(target));
        EXPECT_EQ(read_file(target), c.body);
        EXPECT_NE(log_text().find("[DEBUG] 文件已下载到: " + target + "\n"), std::string::npos);
    }
}

TEST_F(Download, MissingDirectoriesAreCreatedTopDownWithMode0755) {
    const std::string a = root_ + "/a";
    const std::string b = a + "/b";
    ASSERT_EQ(download_file(server_.url("/file").c_str(), b.c_str(), "f.bin"), 0);
    EXPECT_EQ(mode_of(a), 0755u);
    EXPECT_EQ(mode_of(b), 0755u);
    EXPECT_EQ(read_file(b + "/f.bin"), "file body");

    // A directory that cannot be made stops the download with result 1.
    write_file(root_ + "/plain", "");
    testing::internal::CaptureStderr();
    // The parent "plain" is a regular file, so nothing can be created below it. The message names
    // that first blocked level, not the full path asked for.
    EXPECT_EQ(download_file(server_.url("/file").c_str(), (root_ + "/plain/sub/x").c_str(), "f"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create directory: " + root_ + "/plain/\n");
    // The one request belongs to the first download; the failed one gave up before contacting the
    // server.
    EXPECT_EQ(server_.requests(), 1);
}

TEST_F(Download, ExistingFileIsKeptWithoutAnyRequest) {
    const std::string target = root_ + "/dl/f";
    write_file(target, "old");
    EXPECT_EQ(download_file(server_.url("/file").c_str(), (root_ + "/dl").c_str(), "f"), 0);
    EXPECT_EQ(read_file(target), "old");
    // Zero requests shows that the file is looked for before any connection is made, not after the
    // body has arrived.
    EXPECT_EQ(server_.requests(), 0);
    EXPECT_NE(log_text().find("[WARN] 文件已存在: " + target + "\n跳过下载.\n"), std::string::npos);
}

TEST_F(Download, UnsafeNamesAndOverlongPathsAreRefusedBeforeAnythingIsWritten) {
    const std::string dir = root_ + "/new/dir";
    // The two length cases sit one byte past what fits. With a 20-byte root the directory gets 235
    // letters, 20 + 1 + 235 = 256, and the last case makes directory, slash and name add up to
    // 1024 characters before the terminating null.
    struct Case {
        const char* name;
        std::string dir;
        std::string file;
    } cases[] = {
        {"parent", dir, "../x"},          {"subpath", dir, "a/b"},    {"dot", dir, "."},
        {"dot dot", dir, ".."},           {"empty", dir, ""},         {"absolute", dir, "/etc/x"},
        {"directory of 256 bytes", root_ + "/" + std::string(256 - root_.size() - 1, 'd'), "f"},
        {"target of 1024 bytes", dir, std::string(1024 - dir.size() - 1, 'f')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The search below starts at the old end of the log. Without it, the refusal logged by the
        // first case would satisfy all later ones.
        const size_t log_before = log_text().size();
        EXPECT_EQ(download_file(server_.url("/file").c_str(), c.dir.c_str(), c.file.c_str()), 1);
        EXPECT_NE(log_text().find("[ERROR] download refused", log_before), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(root_ + "/new"));
        // The overlong directory does not lie under "new", so it needs a check of its own.
        EXPECT_FALSE(std::filesystem::exists(c.dir));
    }
    EXPECT_EQ(server_.requests(), 0);
    testing::internal::CaptureStderr();
    // The directory helper enforces the same 255-byte limit when called directly, but reports it
    // as -1 where download_file returns 1.
    EXPECT_EQ(create_directory_if_not_exists(std::string(256, 'd').c_str()), -1);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Directory path too long (at most 255 bytes): ddd", 0), 0u);
}

TEST_F(Download, FailedTransferOrWriteLeavesNoFile) {
    const std::string dir = root_ + "/dl";
    testing::internal::CaptureStderr();
    // Nothing listens on this port, so the connection is refused. The result is still 0: a failed
    // transfer shows only in the error text and the absent file.
    EXPECT_EQ(download_file(("http://127.0.0.1:" + std::to_string(free_port()) + "/file").c_str(), dir.c_str(), "f"),
              0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("curl_easy_perform() 失败: "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir + "/f"));

    // A body that cannot be written whole must not stay behind as if it were the file.
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 4096;
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Once
    // ignored, the write fails with an error the downloader can handle, so this must come before
    // the limit is lowered.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    testing::internal::CaptureStderr();
    // Result and error text are only stored here and checked after the limit is restored. The
    // limit covers every file the process writes, including the 65536-byte body that has to fail
    // at 4096.
    int result = download_file(server_.url("/big").c_str(), dir.c_str(), "big");
    std::string err = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, 0);
    EXPECT_NE(err.find("写入文件失败 " + dir + "/big"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/big"));
    EXPECT_EQ(log_text().find("文件已下载到"), std::string::npos);
}

TEST_F(Download, RemoveFile) {
    const std::string path = root_ + "/gone";
    write_file(path, "x");
    EXPECT_EQ(file_exists(path.c_str()), 1);
    EXPECT_EQ(remove_file(path.c_str()), 1);
    EXPECT_EQ(file_exists(path.c_str()), 0);
    // Removing a file that is already gone gives 0 and a warning in the log, while a successful
    // removal gives 1.
    EXPECT_EQ(remove_file(path.c_str()), 0);
    EXPECT_NE(log_text().find("[WARN] 删除文件失败"), std::string::npos);
}
}  // namespace
