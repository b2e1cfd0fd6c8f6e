// Host and service names of the session layer.
//
// When KXHOSTS (or KXSERVICES) names a file, only that file is read for host
// (service) names, in the hosts (services) file format, names compared
// without regard to case; otherwise the system resolver answers. Tests and
// the sample application use the files to give stations loopback addresses
// and the service "KXLAN" a port of their choosing.
//
// Addresses and ports are kept in network byte order, as the socket
// addresses hold them.
#pragma once

#include <cstddef>
#include <cstdint>

// Address of a host name. 0 found, -1 not found.
int lan_host_by_name(const char* name, uint32_t* addr_net);
// Name of an address (reverse look-up). 0 found, -1 not found.
int lan_host_by_addr(uint32_t addr_net, char* name, size_t size);
// TCP port of a service name. 0 found, -1 not found.
int lan_service_port(const char* service, uint16_t* port_net);
// True when some service of the services file (or the system) uses the port.
bool lan_port_has_service(uint16_t port_net);
