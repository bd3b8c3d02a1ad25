// Service manager notification over the datagram socket named by NOTIFY_SOCKET.
#include "core/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
// Sends state lines as datagrams to a Unix socket that is opened on the first service_notify call
// and kept for the whole process. An fd of -1 stands for having no usable socket, and messages are
// then dropped.
struct NotifySocket {
    int fd = -1;
    sockaddr_un address{};
    socklen_t length = 0;
};

NotifySocket open_socket() {
    NotifySocket s;
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path || std::strlen(path) >= sizeof s.address.sun_path) return s;
    s.address.sun_family = AF_UNIX;
    std::memcpy(s.address.sun_path, path, std::strlen(path));
    if (path[0] == '@') s.address.sun_path[0] = '\0';  // abstract namespace
    // For @foo this is the offset plus 4. Passing the full struct size would make trailing zeros
    // part of an abstract name.
    s.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path));
    s.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return s;
}
}  // namespace

void service_notify(const char* state) {
    static const NotifySocket s = open_socket();
    if (s.fd < 0) return;
    sendto(s.fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&s.address),
           s.length);
}
