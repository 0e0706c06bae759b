#pragma once
// The system's socket headers, for this library's sources only.
#ifdef _WIN32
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
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
using SystemSockaddrLength = socklen_t;
#endif
