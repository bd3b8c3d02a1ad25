// IPv4 address reader: walks the interface list; the last IPv4 entry wins, loopback included.
#include "core/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "core/globals.h"
#include "core/log.h"

namespace {
// Refreshes the shared ip_address text from the system's interface list, through a pair of list
// and release functions that can be swapped. The list head and cursors live at file scope, so
// calls must not overlap: main calls ipaddr before the workers start, and afterwards the telemetry
// loop does.
rc_getifaddrs_fn g_get = getifaddrs;
rc_freeifaddrs_fn g_release = freeifaddrs;
struct ifaddrs* ifap = nullptr;
struct ifaddrs* ifa = nullptr;
struct sockaddr_in* sa = nullptr;
}  // namespace

void ip_set_source(rc_getifaddrs_fn get, rc_freeifaddrs_fn release) {
    g_get = get ? get : getifaddrs;
    g_release = release ? release : freeifaddrs;
}

int ipaddr() {
    if (g_get(&ifap) == -1) {
        my_zlog_error("getifaddrs() error");
        return -1;
    }
    for (ifa = ifap; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        sa = reinterpret_cast<struct sockaddr_in*>(ifa->ifa_addr);
        // An interface list without an IPv4 entry never gets here, so ip_address keeps its former
        // text.
        inet_ntop(AF_INET, &sa->sin_addr, ip_address, sizeof ip_address);
    }
    my_zlog_debug("ip:%s", ip_address);
    g_release(ifap);
    ifap = nullptr;
    return 0;
}
