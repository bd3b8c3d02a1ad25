// IPv4 address reader over a scripted interface list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/ip.h"

namespace {
// One scripted interface, which fake_get turns into an ifaddrs node. The pointers are borrowed, so
// the strings must outlive the list, as the literals below do.
struct FakeEntry {
    const char* name;
    int family;  // AF_INET, AF_INET6 or -1 for an entry without an address
    const char* address;
};

std::vector<FakeEntry> g_entries;
bool g_fail = false;
// A deque, because emplace_back leaves references to earlier elements valid. The nodes point into
// it, and a growing vector could move the addresses away.
std::deque<sockaddr_storage> g_addresses;
std::vector<ifaddrs> g_nodes;

// The nodes are allocated in one go before they are linked, so the ifa_next pointers stay good.
// The list remains readable until the next successful call rebuilds it.
int fake_get(ifaddrs** list) {
    if (g_fail) return -1;
    g_addresses.clear();
    g_nodes.assign(g_entries.size(), ifaddrs{});
    for (size_t i = 0; i < g_entries.size(); ++i) {
        ifaddrs& n = g_nodes[i];
        n.ifa_name = const_cast<char*>(g_entries[i].name);
        n.ifa_next = i + 1 < g_entries.size() ? &g_nodes[i + 1] : nullptr;
        // The node was zeroed by assign, so its ifa_addr stays null and the reader has to cope
        // with that.
        if (g_entries[i].family < 0) continue;
        sockaddr_storage& s = g_addresses.emplace_back();
        std::memset(&s, 0, sizeof s);
        s.ss_family = static_cast<sa_family_t>(g_entries[i].family);
        if (g_entries[i].family == AF_INET)
            inet_pton(AF_INET, g_entries[i].address, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr);
        else
            inet_pton(AF_INET6, g_entries[i].address, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr);
        n.ifa_addr = reinterpret_cast<sockaddr*>(&s);
    }
    *list = g_nodes.empty() ? nullptr : &g_nodes[0];
    return 0;
}

// Nothing to release: the list lives in the globals above.
void fake_free(ifaddrs*) {}
}  // namespace

// The cases run in order and build on each other: the last two expect the address left by "longest
// address fits".
TEST(IpAddress, LastIpv4EntryWinsAndFailuresKeepTheLastAddress) {
    ip_set_source(fake_get, fake_free);
    struct Case {
        const char* name;
        std::vector<FakeEntry> entries;
        bool fail;
        int result;
        const char* address;
    } cases[] = {
        {"loopback only", {{"lo", AF_INET, "127.0.0.1"}}, false, 0, "127.0.0.1"},
        {"wired then wireless",
         {{"lo", AF_INET, "127.0.0.1"}, {"eth0", AF_INET6, "fe80::1"}, {"eth0", AF_INET, "192.168.1.5"},
          {"wlan0", -1, ""}, {"wlan0", AF_INET, "10.0.0.7"}},
         false, 0, "10.0.0.7"},
        {"longest address fits", {{"eth0", AF_INET, "255.255.255.255"}}, false, 0, "255.255.255.255"},
        {"no IPv4 keeps the last", {{"eth0", AF_INET6, "fe80::2"}}, false, 0, "255.255.255.255"},
        {"enumeration fails", {}, true, -1, "255.255.255.255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_entries = c.entries;
        g_fail = c.fail;
        EXPECT_EQ(ipaddr(), c.result);
        EXPECT_STREQ(ip_address, c.address);
    }
    // Withdraws the script, which would otherwise still be the source in later tests of this
    // process.
    ip_set_source(nullptr, nullptr);
}

TEST(IpAddress, RealInterfaceListHasAnAddress) {
    ASSERT_EQ(ipaddr(), 0);
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, ip_address, &parsed), 1) << ip_address;
}
