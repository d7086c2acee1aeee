// A serial line as the modem driver needs it: bytes in and out, the modem-status lines
// and DTR. The real one is a tty opened with termios, or a terminal on the network (a serial
// device server, ser2net) reached by RFC 2217 or plain TCP; tests use scripted ports.
//
// Thread safety: a port is used by one thread at a time (the driver's port lock). It starts no
// thread of its own, but for a network port's host name, resolved on a short-lived thread so
// that the opening never waits for the resolver.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/clock.h"

namespace orv {

// How a port's connection has come on: a local port is up once opened; one on the network is
// pending until its connection is made, and down once that failed or the connection ended.
enum class PortLink { kPending, kUp, kDown };

// The kind of a port's last failure, for a caller that tells one from another (LastError says
// it in words). Only a port on the network tells the kinds; a local port reports none.
enum class PortFault {
  kNone,
  kUnresolved,   // the host name resolves to no address
  kRefused,      // nothing listens there (the server is stopped)
  kUnreachable,  // no route to the host or to its network
  kTimedOut,     // no connection within the connect limit
  kLost,         // the connection was made and has ended (closed, reset, dropped silently)
  kOther,        // any other failure
};

struct ModemLines {
  bool cts = false;
  bool dsr = false;
  bool ring = false;
  bool rlsd = false;
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Bytes queued for reading; -1 on a line error (device gone, hang-up, I/O error).
  virtual int BytesWaiting() = 0;
  // Reads at most `n` of the queued bytes without waiting; the count, or -1 on error.
  virtual int Read(char* buffer, int n) = 0;
  // Writes exactly one byte; false on error.
  virtual bool WriteByte(char byte) = 0;
  // The modem-status lines; false on error. A port without status lines (a pseudo-terminal,
  // a three-wire adapter) reports CTS and DSR on, RING and RLSD off.
  virtual bool ReadModemLines(ModemLines& lines) = 0;
  // Raises or lowers DTR; a no-op on a port without status lines.
  virtual bool SetDTR(bool on) = 0;
  virtual bool HasStatusLines() const = 0;
  // Text of the last failure ("" when none).
  virtual std::string LastError() const = 0;
  // Descriptor to wait on for input (poll, POLLIN); -1 when the port cannot be waited on
  // and must be asked (BytesWaiting) instead.
  virtual int Descriptor() const { return -1; }
  // What the port learned after it was opened and the caller should log once, taken by the
  // call ("" when nothing new). A port on the network learns only from its server's answers
  // that it has no status lines after all: HasStatusLines() turns false then, and this says
  // why ("sin líneas de estado (...): CTS y DSR se dan por activas").
  virtual std::string TakeNotice() { return {}; }
  // Moves the connection on as far as it goes without waiting and says how far it is.
  virtual PortLink Link() { return PortLink::kUp; }
  // The kind of the last failure; kNone before any (and always, for a local port).
  virtual PortFault Fault() const { return PortFault::kNone; }
};

// How a port text that names a network address is opened (a device path ignores them).
struct SerialOpenOptions {
  // How long the connection to the server may take before the port reports an error.
  std::chrono::milliseconds connect_limit = std::chrono::seconds(15);
  // How long an RFC 2217 server may take to confirm the control of DTR before the port is used
  // as a line without status lines.
  std::chrono::milliseconds negotiation_limit = std::chrono::seconds(3);
  // The clock both limits are measured on; the system clock when null.
  Clock* clock = nullptr;
};

// Opens `device` for exclusive use among the programs that lock it (an exclusive flock, which
// ends with the process holding it, however it ends): raw 8N1 at `baud` bit/s, no flow control by
// the driver, DTR raised. Returns nullptr and fills `error` (the system's message) on failure.
// A network address ("rfc2217://host:port", "tcp://host:port", see network_port_address.h) opens
// a connection to it instead, with the default options; it waits neither for the connection nor
// for a host name to resolve: a port comes back at once, pending, and a connection that fails
// makes it down (platform/network_serial_port.h tells how it comes up).
std::unique_ptr<SerialPort> OpenSerialPort(const std::string& device, int baud, std::string& error);
// The same, with the options for a network address.
std::unique_ptr<SerialPort> OpenSerialPortWith(const std::string& device, int baud,
                                               const SerialOpenOptions& options,
                                               std::string& error);

}  // namespace orv
