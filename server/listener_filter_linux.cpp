// Linux: the listener notices' socket filters, built for the ports of the bridges and
// fitted to the room the kernel gives them.

#include "server/listener_filter_linux.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <utility>
#include <vector>

namespace tarvex {

namespace {

// Where the filter reads a report: one netlink header, then the inet_diag_msg.
constexpr __u32 family_offset = NLMSG_HDRLEN + offsetof(inet_diag_msg, idiag_family);
constexpr __u32 source_port_offset =
    NLMSG_HDRLEN + offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_sport);
constexpr __u32 destination_port_offset =
    NLMSG_HDRLEN + offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_dport);

#ifdef TARVEX_BENCH_KEEP_EVERY_REPORT
// The benchmark's measure of what the filter saves (bench/CMakeLists.txt): every report
// reaches the cookies.
constexpr bool keep_every_report = true;
#else
constexpr bool keep_every_report = false;
#endif

constexpr __u32 keep_report = 0xFFFFFFFF;
constexpr __u32 drop_report = 0;

// The kernel takes at most this many classic instructions in one program.
constexpr std::size_t most_instructions = BPF_MAXINSNS;
// A conditional jump reaches at most this far; the tests of one block share the
// block's keep, so a block holds at most this many instruction slots of tests.
constexpr std::size_t block_slots = 255;

// What the kernel charges a filter against net.core.optmem_max: the program it
// translates the classic one into, eight bytes an instruction, and its header. A test
// jump becomes one instruction, a return two, an absolute load about sixteen. The
// figures are taken a little high; an attach the kernel refuses all the same falls back
// to a coarser filter.
constexpr std::size_t charged_bytes_per_instruction = 8;
constexpr std::size_t charged_header_bytes = 256;
constexpr std::size_t translated_per_load = 18;
constexpr std::size_t translated_per_return = 2;
// The kernel's default where the value cannot be read (Debian 12's kernel has it).
constexpr std::size_t default_optmem_max = 20480;

sock_filter statement(__u16 code, __u32 value) {
    return BPF_STMT(code, value);
}
sock_filter jump(__u16 test, __u32 value, __u8 if_true, __u8 otherwise) {
    return BPF_JUMP(BPF_JMP | test | BPF_K, value, if_true, otherwise);
}

// The ports a filter keeps: each range [first, last] of source ports; a single port is
// a range of one. Ascending and apart.
struct PortRange {
    int first;
    int last;
};

// Slots a range's test takes in a block: one jump for one port, two for a range.
std::size_t slots_of(const PortRange& range) {
    return range.first == range.last ? 1 : 2;
}

// The ranges of `ports` (ascending) once every gap of at most `merged_gap` ports
// between neighbours is filled in. A gap of 0 merges only neighbouring ports.
std::vector<PortRange> merged_ranges(const std::vector<int>& ports, int merged_gap) {
    std::vector<PortRange> ranges;
    for (int port : ports) {
        if (!ranges.empty() && port - ranges.back().last - 1 <= merged_gap) {
            ranges.back().last = port;
        } else {
            ranges.push_back({port, port});
        }
    }
    return ranges;
}

// Keeps a report only when it is of an IPv4 socket with destination port 0 (a listener;
// also a connection ended by an abort) whose source port is in one of `ranges`; with
// no ranges given (`every_listener`), every such report. Ports loaded with BPF_H read
// in network order, which is how the report holds them. The tests run in blocks, each
// ending in a keep that its tests jump to, so every jump is short.
std::vector<sock_filter> listener_filter(const std::vector<PortRange>& ranges, bool every_listener) {
    if (keep_every_report) return {statement(BPF_RET | BPF_K, keep_report)};
    std::vector<sock_filter> program{
        statement(BPF_LD | BPF_B | BPF_ABS, family_offset),
        jump(BPF_JEQ, AF_INET, 1, 0),
        statement(BPF_RET | BPF_K, drop_report),
        statement(BPF_LD | BPF_H | BPF_ABS, destination_port_offset),
        jump(BPF_JEQ, 0, 1, 0),
        statement(BPF_RET | BPF_K, drop_report),
    };
    if (every_listener) {
        program.push_back(statement(BPF_RET | BPF_K, keep_report));
        return program;
    }
    program.push_back(statement(BPF_LD | BPF_H | BPF_ABS, source_port_offset));
    std::size_t next = 0;
    while (next < ranges.size()) {
        std::size_t block_end = next;
        std::size_t slots = 0;
        while (block_end < ranges.size() && slots + slots_of(ranges[block_end]) <= block_slots) {
            slots += slots_of(ranges[block_end++]);
        }
        // The block's keep comes after its last test and a jump over it.
        std::size_t keep_at = slots + 1;
        std::size_t at = 0;
        for (; next < block_end; ++next) {
            const PortRange& range = ranges[next];
            auto first = static_cast<__u32>(range.first);
            if (range.first == range.last) {
                program.push_back(jump(BPF_JEQ, first, static_cast<__u8>(keep_at - at - 1), 0));
                at += 1;
            } else {
                // Above the range: on to the next test; else in it from its first port.
                program.push_back(jump(BPF_JGT, static_cast<__u32>(range.last), 1, 0));
                program.push_back(jump(BPF_JGE, first, static_cast<__u8>(keep_at - at - 2), 0));
                at += 2;
            }
        }
        program.push_back(statement(BPF_JMP | BPF_JA, 1));
        program.push_back(statement(BPF_RET | BPF_K, keep_report));
    }
    program.push_back(statement(BPF_RET | BPF_K, drop_report));
    return program;
}

// What the kernel would charge for `program`, by the figures above.
std::size_t charged_bytes(const std::vector<sock_filter>& program) {
    std::size_t translated = 0;
    for (const sock_filter& instruction : program) {
        if (BPF_CLASS(instruction.code) == BPF_LD) {
            translated += translated_per_load;
        } else if (BPF_CLASS(instruction.code) == BPF_RET) {
            translated += translated_per_return;
        } else {
            translated += 1;
        }
    }
    return charged_header_bytes + translated * charged_bytes_per_instruction;
}

// The room one filter has: while a filter is replaced, the kernel charges the old one
// and the new one together, so each gets half.
bool fits(const std::vector<sock_filter>& program, std::size_t optmem_max) {
    return program.size() <= most_instructions && charged_bytes(program) < optmem_max / 2;
}

}  // namespace

std::vector<sock_filter> filter_of_no_listener() {
    return listener_filter({}, false);
}

// The cookies sort what a coarse filter lets through.
std::vector<std::vector<sock_filter>> filters_finest_first(const std::vector<int>& ports, std::size_t optmem_max) {
    std::vector<std::vector<sock_filter>> candidates;
    std::vector<sock_filter> exact = listener_filter(merged_ranges(ports, 0), false);
    if (fits(exact, optmem_max) || ports.size() <= 1) {
        candidates.push_back(std::move(exact));
    } else {
        std::vector<int> gaps;
        for (std::size_t i = 1; i < ports.size(); ++i) gaps.push_back(ports[i] - ports[i - 1] - 1);
        std::sort(gaps.begin(), gaps.end());
        gaps.erase(std::unique(gaps.begin(), gaps.end()), gaps.end());
        // The smallest gap that, filled in with every smaller one, makes a filter that fits.
        std::size_t low = 0;
        std::size_t high = gaps.size();
        while (low < high) {
            std::size_t middle = (low + high) / 2;
            if (fits(listener_filter(merged_ranges(ports, gaps[middle]), false), optmem_max)) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        if (low < gaps.size()) candidates.push_back(listener_filter(merged_ranges(ports, gaps[low]), false));
        if (low + 1 < gaps.size()) candidates.push_back(listener_filter(merged_ranges(ports, gaps.back()), false));
    }
    candidates.push_back(listener_filter({}, true));
    return candidates;
}

std::size_t read_optmem_max() {
    std::ifstream file("/proc/sys/net/core/optmem_max");
    long long value = 0;
    if (file >> value && value > 0) return static_cast<std::size_t>(value);
    return default_optmem_max;
}

}  // namespace tarvex
