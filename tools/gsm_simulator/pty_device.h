// The simulated terminal's serial device: a pseudo-terminal whose slave side plays the serial
// port, optionally reached through a fixed symbolic link.
#pragma once

#include <string>
#include <string_view>

namespace gsmsim {

class PtyDevice {
 public:
  // `link`: path kept pointing to the current slave device; empty for none.
  explicit PtyDevice(std::string link);
  ~PtyDevice();
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  // Creates a new pseudo-terminal (raw, non-blocking master) and points the link to it.
  bool Open(std::string& error);
  // Closes the master: the slave device vanishes, the link is removed.
  void Close();

  bool is_open() const { return master_ >= 0; }
  int master_fd() const { return master_; }
  const std::string& slave_path() const { return slave_; }

  // Looks whether some process holds the slave open now. A line nobody holds loses what is sent
  // on it, as a real serial line does; what was left unread at the last close is thrown away.
  bool CheckListener();
  bool listener() const { return listener_; }

  // Reads whatever the slave side wrote; empty when nothing (or nobody holds the slave).
  std::string ReadAvailable();
  // Sends bytes to the slave side; dropped when nobody holds it or its buffer is full.
  void Write(std::string_view bytes);

 private:
  void UpdateLink();
  void FlushSlaveInput();

  std::string link_;
  int master_ = -1;
  std::string slave_;
  bool listener_ = false;
};

}  // namespace gsmsim
