#pragma once
// The system's handle of a socket: a SOCKET on Windows (an unsigned
// pointer-sized integer, never cut to an int), a file descriptor elsewhere.
#include <cstdint>

namespace vt::net {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

}  // namespace vt::net
