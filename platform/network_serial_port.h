// A serial line on the network: a terminal on a serial device server or behind ser2net on
// another machine, reached over one TCP connection.
//
// The connection never holds up its caller. The open starts the connection and returns; every
// later call (BytesWaiting, Read, WriteByte, ReadModemLines, SetDTR, Link) moves it on as far as
// it can without waiting: the host name resolves, the non-blocking connect completes, the
// negotiation goes out, what the server sent is read. Link() says how far it has come.
// Descriptor() is the socket, to wait on for input (while a name resolves, a descriptor that
// turns readable when it has). Bytes written before the connection is up wait for it. A
// connection not up within the connect limit (the name's resolution included), one refused,
// one the server closes or one lost on the way makes the port down: BytesWaiting and Read give
// -1 (once the data received before are read), WriteByte and ReadModemLines false, LastError
// says what happened and Fault() its kind. Keep-alive probes (after 20 s of silence, every 10 s,
// 3 of them) and a limit of 50 s on unacknowledged data see a silent drop within a minute;
// TCP_NODELAY sends each byte as it is written.
//
// rfc2217://: Telnet, IAC doubled both ways. The port offers BINARY both ways and
// COM-PORT-OPTION; once the server takes it, it sends SET-BAUDRATE (the speed given), 8 data
// bits, no parity, 1 stop bit, no flow control, DTR and RTS on, and the mask of CTS, DSR, RI
// and DCD. The status lines are the ones the server last notified, a ring notified between
// two reads included (it is seen once). While the server has not confirmed the control of
// DTR, and for good when it refuses COM-PORT-OPTION or does not confirm within the
// negotiation limit (a pseudo-terminal behind ser2net takes no DTR), the lines read as for a
// local port without them (CTS and DSR on, RI and DCD off) and SetDTR does nothing; the port
// then tells it once through TakeNotice() and HasStatusLines() turns false.
//
// tcp://: the bytes alone; no status lines from the start, as a local port without them.
//
// Host names: an address (IPv4, [IPv6]) is used as it is; a name is resolved by the system's
// resolver (getaddrinfo, AI_ADDRCONFIG) on a thread of its own, which may take as long as the
// resolver's timeout allows (resolv.conf's "timeout" and "attempts") while the port stays
// pending; a port dropped meanwhile leaves the thread to end by itself. Every address a name
// resolves to is tried in turn within the one connect limit. Nothing here logs, and no byte
// from the network is ever shown raw.
#pragma once

#include <memory>
#include <string>

#include "platform/network_port_address.h"
#include "platform/serial_port.h"

namespace orv {

// Opens a connection to `address` for a terminal at `baud` bit/s (its serial side; rfc2217:
// only). Returns nullptr and fills `error` when the speed is not positive (nothing a new try
// mends); otherwise a port whose connection comes up as it is used, or is down already when
// every address of the host failed at once (a refusal on the same machine).
std::unique_ptr<SerialPort> OpenNetworkSerialPort(const NetworkPortAddress& address, int baud,
                                                  const SerialOpenOptions& options,
                                                  std::string& error);

}  // namespace orv
