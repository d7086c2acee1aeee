// The client side of Telnet with the serial-port control of RFC 2217 (COM-PORT-OPTION), as a
// pure state machine: bytes from the server go in; the data bytes, the answers owed to the
// server and what the server said come out. No sockets, no clock, no logging: the network
// channel drives it, and everything it reads is outside input.
//
// Options: BINARY both ways and COM-PORT-OPTION (ours) are offered and taken; SUPPRESS-GO-AHEAD
// is taken when offered (the usual character mode, no effect here); any other option is
// refused (DONT to a WILL, WONT to a DO). Negotiation follows the Q method of RFC 1143, so
// no exchange of offers can loop. The stream is 8-bit clean either way: no NVT CR NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::rfc2217 {

// Telnet commands and options.
inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;
inline constexpr uint8_t kOptionBinary = 0;
inline constexpr uint8_t kOptionSuppressGoAhead = 3;
inline constexpr uint8_t kOptionComPort = 44;

// COM-PORT-OPTION commands as the client sends them; the server's answers and notifications
// carry the same code plus kServerOffset.
enum class Command : uint8_t {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
};
inline constexpr uint8_t kServerOffset = 100;

// Values of SET-PARITY, SET-STOPSIZE and SET-CONTROL.
inline constexpr uint8_t kParityNone = 1;
inline constexpr uint8_t kStopSizeOne = 1;
inline constexpr uint8_t kControlNoFlowControl = 1;
inline constexpr uint8_t kControlDtrRequest = 7;
inline constexpr uint8_t kControlDtrOn = 8;
inline constexpr uint8_t kControlDtrOff = 9;
inline constexpr uint8_t kControlRtsRequest = 10;
inline constexpr uint8_t kControlRtsOn = 11;
inline constexpr uint8_t kControlRtsOff = 12;

// Bits of NOTIFY-MODEMSTATE and SET-MODEMSTATE-MASK.
inline constexpr uint8_t kModemTrailingEdgeRing = 0x04;
inline constexpr uint8_t kModemCts = 0x10;
inline constexpr uint8_t kModemDsr = 0x20;
inline constexpr uint8_t kModemRing = 0x40;
inline constexpr uint8_t kModemDcd = 0x80;

// Longest subnegotiation kept, IAC SB and IAC SE aside: a COM-PORT-OPTION command carries at
// most four bytes of value, a signature a few dozen characters. A longer one is read to its end
// and dropped, so a server that never ends one cannot make us hold more than this.
inline constexpr size_t kMaxSubnegotiation = 64;

struct Event {
  enum class Kind : uint8_t {
    kComPortAccepted,  // the server takes COM-PORT-OPTION
    kComPortRefused,   // the server refuses it, or withdraws it
    kServer,           // a COM-PORT-OPTION answer or notification: `command`, `value`
    kDropped,          // a subnegotiation too long, or not of the length its command has
  };
  Kind kind = Kind::kServer;
  Command command = Command::kSignature;  // kServer: the server's code less kServerOffset
  // kServer: the baud rate of SET-BAUDRATE (big-endian on the wire), else the one value byte;
  // 0 for the commands without one (flow control suspend and resume, signature).
  uint32_t value = 0;
  bool operator==(const Event&) const = default;
};

class Client {
 public:
  // The offers a client makes on connecting: WILL and DO BINARY, WILL COM-PORT-OPTION.
  std::string Start();

  // Reads `bytes` from the server, cut anywhere (a command split across reads is completed by
  // the next call). Appends the data bytes to `data` (a doubled IAC as one 0xFF), the answers
  // owed to the server to `reply`, and what the server said to `events`.
  void Receive(std::string_view bytes, std::string& data, std::string& reply,
               std::vector<Event>& events);

  // Whether the server has taken COM-PORT-OPTION (and not withdrawn it).
  bool ComPortAccepted() const { return us_[kComPortSlot] == Q::kYes; }
  // Bytes of an unfinished command or subnegotiation held for the next call; never more
  // than kMaxSubnegotiation plus a few.
  size_t Held() const { return sb_.size() + (state_ == State::kData ? 0 : 1); }

 private:
  // RFC 1143 states of one side of an option.
  enum class Q : uint8_t { kNo, kYes, kWantNo, kWantYes };
  enum class State : uint8_t { kData, kIac, kOption, kSb, kSbIac };
  // The options we keep state for, by slot.
  static constexpr int kBinarySlot = 0;
  static constexpr int kGoAheadSlot = 1;
  static constexpr int kComPortSlot = 2;
  static constexpr int kSlots = 3;

  void Negotiate(uint8_t verb, uint8_t option, std::string& reply, std::vector<Event>& events);
  void EndSubnegotiation(std::vector<Event>& events);

  State state_ = State::kData;
  uint8_t verb_ = 0;  // the WILL/WONT/DO/DONT waiting for its option byte
  std::string sb_;    // the subnegotiation read so far (option byte first)
  bool sb_overflow_ = false;
  Q us_[kSlots] = {Q::kNo, Q::kNo, Q::kNo};   // options we perform (WILL)
  Q him_[kSlots] = {Q::kNo, Q::kNo, Q::kNo};  // options the server performs
};

// Appends `data` for the server with each IAC doubled.
void AppendData(std::string& out, std::string_view data);

// A COM-PORT-OPTION command: IAC SB 44 <command> <value, IAC doubled> IAC SE.
std::string ComPortCommand(Command command, std::string_view value);
std::string SetBaudRate(uint32_t baud);
std::string SetDataSize(uint8_t bits);
std::string SetParity(uint8_t parity);
std::string SetStopSize(uint8_t stop);
std::string SetControl(uint8_t control);
std::string SetModemStateMask(uint8_t mask);

}  // namespace orv::rfc2217
