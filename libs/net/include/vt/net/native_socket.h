#pragma once
// The system's handle of a socket, in a type wide enough for every system's:
// a file descriptor here, a SOCKET on Windows (an unsigned pointer-sized
// integer whose "none", INVALID_SOCKET, is all ones: -1 in this type). The
// library's sources convert it at the system's calls.
#include <cstdint>

namespace vt::net {

using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kNoSocket = -1;

}  // namespace vt::net
