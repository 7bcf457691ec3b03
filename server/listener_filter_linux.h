#pragma once

// Linux: the socket filters of the listener notices (server/listener_events_linux.cpp).
// The kernel builds a report of every TCP (and UDP) socket it destroys for every member
// of the destroy groups; a classic socket filter drops in the kernel each report that
// cannot be the end of a bridged service's IPv4 listener, so that a busy host's
// connections cost the server nothing. What passes is confirmed by the cookies.

#include <linux/filter.h>

#include <cstddef>
#include <vector>

namespace tarvex {

// The filter that keeps no listener's end: what the socket carries before anything is
// followed.
std::vector<sock_filter> filter_of_no_listener();

// The filters to try for `ports` (ascending), finest first: each port on its own where
// that fits in `optmem_max`, else ranges over the smallest gaps between them that fit,
// else one range over them all, and last one that keeps every IPv4 listener's end. Each
// keeps only reports of IPv4 sockets with no destination port. Never empty.
std::vector<std::vector<sock_filter>> filters_finest_first(const std::vector<int>& ports, std::size_t optmem_max);

// net.core.optmem_max of this network namespace, in bytes: what the kernel lets the
// filters of one socket take; the kernel's default where it cannot be read.
std::size_t read_optmem_max();

}  // namespace tarvex
