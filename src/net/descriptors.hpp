#pragma once
// The descriptor limit as the hub meets it: each tunnel holds two descriptors (its connection and
// its UDP socket towards WireGuard), and a few more must stay free for connections that are not
// tunnels yet, or a full hub would fail its accepts instead of answering them.
#include <cstdint>

namespace vell {

// Raises this process's soft limit on open descriptors to its hard limit, as Go programs and
// service managers do (the hub polls with epoll, so a high limit costs nothing), and gives the
// soft limit then in force; INT64_MAX for no limit.
int64_t raiseDescriptorLimit();

// The descriptors this process has open now (0 when /proc cannot tell).
int64_t openDescriptors();

// The share of the limit kept for connections that are not tunnels yet (health checks, upgrade
// heads being read, refusals being answered): 1/64 of the limit, at least 256.
int64_t descriptorReserve(int64_t limit);

// How many tunnels a descriptor limit holds beside `open` descriptors and the reserve (0 or
// more).
int64_t tunnelsWithin(int64_t limit, int64_t open);

// The smallest limit that holds `tunnels` tunnels beside `open` descriptors and the reserve.
int64_t descriptorsFor(int64_t tunnels, int64_t open);

}  // namespace vell
