// Reader of the board's IPv4 address.
#pragma once

struct ifaddrs;

// Fills ip_address with the last IPv4 address of the interface list; -1 when the list is unavailable.
int ipaddr();

// Test seam: the interface list source (null restores getifaddrs/freeifaddrs).
using rc_getifaddrs_fn = int (*)(struct ifaddrs** list);
using rc_freeifaddrs_fn = void (*)(struct ifaddrs* list);
void ip_set_source(rc_getifaddrs_fn get, rc_freeifaddrs_fn release);
