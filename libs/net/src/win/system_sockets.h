#pragma once
// Winsock's headers, for this library's sources only.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mswsock.h>
#include <netioapi.h>

// The length of a socket address as the system's calls take it.
using SystemSockaddrLength = int;
