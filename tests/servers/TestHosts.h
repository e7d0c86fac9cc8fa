#pragma once
// Host names for tests that must fail to resolve. A name server is never asked: its first label is
// longer than a DNS name allows, so the resolver refuses it on this machine, and no lookup leaves
// the loopback network.

#include <string>

inline std::string UnresolvableHost() {
  return std::string(70, 'x') + ".invalid";
}
