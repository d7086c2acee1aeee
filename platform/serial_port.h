// A serial line as the modem driver needs it: bytes in and out, the modem-status lines
// and DTR. The real one is a tty opened with termios; tests use scripted ports.
#pragma once

#include <memory>
#include <string>

namespace orv {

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
};

// Opens `device` for exclusive use among the programs that lock it (an exclusive flock, which
// ends with the process holding it, however it ends): raw 8N1 at `baud` bit/s, no flow control by
// the driver, DTR raised. Returns nullptr and fills `error` (the system's message) on failure.
std::unique_ptr<SerialPort> OpenSerialPort(const std::string& device, int baud, std::string& error);

}  // namespace orv
