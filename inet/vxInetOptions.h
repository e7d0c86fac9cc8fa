#pragma once
// Option storage: what kind of value each INTERNET_OPTION_* holds, the defaults, and the options kept
// for the whole process (handle 0). The per-handle store is TvxInetObject's (vxInetHandles.h).

#include <cstdint>

constexpr uint32_t vxInetDefaultConnectTimeoutMs = 60000;
constexpr uint32_t vxInetDefaultReceiveTimeoutMs = 60000;

// INTERNET_OPTION_MAX_CONNS_PER_SERVER: how many idle connections to one server the pool keeps.
uint32_t vxInetMaxConnsPerServer();
// Copies a value out to a caller's buffer (and a zero after a text), or reports the length needed.
bool vxInetCopyOut(const void* data, uint32_t size, bool addZero, void* buffer, uint32_t* length);
