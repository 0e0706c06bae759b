#pragma once
// The system's socket headers, for this library's sources only.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// The length of a socket address as the system's calls take it.
using SystemSockaddrLength = socklen_t;
