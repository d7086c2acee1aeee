/*
 * Separates a Telnet byte stream into plain data, option negotiation and serial-port control
 * messages, and builds the commands for the other direction. Receive walks the bytes through a
 * state machine, passing option verbs to Negotiate and a finished subnegotiation to
 * EndSubnegotiation. Both report through the caller's event list, and Negotiate also appends the
 * replies the caller has to send. Parser state, the partial subnegotiation and the option states
 * live in the Client between calls, so the bytes must arrive in order. The free functions at the
 * end keep no state and only return or append bytes.
 */
#include "platform/rfc2217.h"

namespace orv::rfc2217 {
namespace {

// The cast is explicit because a braced list of char rejects the narrowing from uint8_t; the bits
// stay the same.
constexpr char Byte(uint8_t b) {
  return static_cast<char>(b);
}

// The list constructor takes its length from the list, so option 0 (BINARY) stays in the string as
// a real third byte.
std::string Command3(uint8_t verb, uint8_t option) {
  return {Byte(kIac), Byte(verb), Byte(option)};
}

// How many value bytes the server's form of `command` carries; -1 for any number.
int ValueLength(Command command) {
  switch (command) {
    case Command::kSignature:
      return -1;
    case Command::kSetBaudRate:
      return 4;
    case Command::kFlowControlSuspend:
    case Command::kFlowControlResume:
      return 0;
    default:
      return 1;
  }
}

}  // namespace

// Only options still at kNo are offered, so a second call while the answers are pending returns an
// empty string. kWantYes lets Negotiate recognise the server's answer and not reply to it again.
std::string Client::Start() {
  std::string out;
  if (us_[kBinarySlot] == Q::kNo) {
    us_[kBinarySlot] = Q::kWantYes;
    out += Command3(kWill, kOptionBinary);
  }
  if (him_[kBinarySlot] == Q::kNo) {
    him_[kBinarySlot] = Q::kWantYes;
    out += Command3(kDo, kOptionBinary);
  }
  if (us_[kComPortSlot] == Q::kNo) {
    us_[kComPortSlot] = Q::kWantYes;
    out += Command3(kWill, kOptionComPort);
  }
  return out;
}

void Client::Receive(std::string_view bytes, std::string& data, std::string& reply,
                     std::vector<Event>& events) {
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    switch (state_) {
      case State::kData:
        if (b == kIac) {
          state_ = State::kIac;
        } else {
          data += c;
        }
        break;
      case State::kSbIac:
        if (b == kIac) {
          if (sb_.size() < kMaxSubnegotiation) {
            sb_ += c;
          } else {
            // A byte lost here must spoil the whole subnegotiation; otherwise a truncated value
            // could pass as complete.
            sb_overflow_ = true;
          }
          state_ = State::kSb;
          break;
        }
        if (b == kSe) {
          EndSubnegotiation(events);
          state_ = State::kData;
          break;
        }
        // IAC and anything but SE or IAC ends the subnegotiation unfinished: it is dropped and
        // the byte read as the command it starts.
        sb_.clear();
        sb_overflow_ = false;
        events.push_back({Event::Kind::kDropped, Command::kSignature, 0});
        // state_ still says kSbIac at this point; every branch below sets it anew.
        [[fallthrough]];
      case State::kIac:
        if (b == kIac) {
          data += c;
          state_ = State::kData;
        } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
          verb_ = b;
          state_ = State::kOption;
        } else if (b == kSb) {
          sb_.clear();
          sb_overflow_ = false;
          state_ = State::kSb;
        } else {
          state_ = State::kData;  // NOP, GA, a stray SE and the like carry nothing for us
        }
        break;
      case State::kOption:
        Negotiate(verb_, b, reply, events);
        state_ = State::kData;
        break;
      case State::kSb:
        if (b == kIac) {
          state_ = State::kSbIac;
        } else if (sb_.size() < kMaxSubnegotiation) {
          sb_ += c;
        } else {
          // From the 65th byte on nothing is stored, but reading goes on to IAC SE so that the
          // rest is not taken for line data.
          sb_overflow_ = true;
        }
        break;
    }
  }
}

// A slot of -1 marks an option not performed on that side: offers for it are refused, and WONT or
// DONT for it need no answer. Replies go out only when a state changes at the server's request,
// not when the server answers us, which keeps two ends from answering each other forever.
void Client::Negotiate(uint8_t verb, uint8_t option, std::string& reply,
                       std::vector<Event>& events) {
  int us_slot = -1;
  int him_slot = -1;
  switch (option) {
    case kOptionBinary:
      us_slot = him_slot = kBinarySlot;
      break;
    case kOptionSuppressGoAhead:
      us_slot = him_slot = kGoAheadSlot;
      break;
    case kOptionComPort:
      us_slot = kComPortSlot;  // the server does not perform it: a WILL from it is refused
      break;
    default:
      break;
  }
  const auto com_port = [&](bool accepted) {
    if (us_slot == kComPortSlot)
      events.push_back({accepted ? Event::Kind::kComPortAccepted : Event::Kind::kComPortRefused,
                        Command::kSignature, 0});
  };
  switch (verb) {
    case kWill:
      if (him_slot < 0) {
        reply += Command3(kDont, option);
      } else if (him_[him_slot] == Q::kNo) {
        him_[him_slot] = Q::kYes;
        reply += Command3(kDo, option);
      } else if (him_[him_slot] == Q::kWantYes) {
        him_[him_slot] = Q::kYes;
      } else if (him_[him_slot] == Q::kWantNo) {
        him_[him_slot] = Q::kNo;  // a DONT answered by WILL: the peer is wrong, stay off
      }
      break;
    case kWont:
      if (him_slot < 0) break;
      // A WONT that answers our own DO (kWantYes) gets no reply; only switching off an active
      // option is acknowledged.
      if (him_[him_slot] == Q::kYes) reply += Command3(kDont, option);
      him_[him_slot] = Q::kNo;
      break;
    case kDo:
      if (us_slot < 0) {
        reply += Command3(kWont, option);
      } else if (us_[us_slot] == Q::kNo) {
        us_[us_slot] = Q::kYes;
        reply += Command3(kWill, option);
        com_port(true);
      } else if (us_[us_slot] == Q::kWantYes) {
        // The usual path after Start: our WILL 44 is pending, DO 44 arrives, and the option is on
        // with one event and no reply. A repeated DO then matches no branch and changes nothing.
        us_[us_slot] = Q::kYes;
        com_port(true);
      } else if (us_[us_slot] == Q::kWantNo) {
        us_[us_slot] = Q::kNo;
      }
      break;
    case kDont:
      if (us_slot < 0) break;
      // A refused offer and a later withdrawal both raise the event, but only the withdrawal is
      // answered with WONT. A DONT repeated at kNo does neither.
      if (us_[us_slot] == Q::kYes || us_[us_slot] == Q::kWantYes) {
        if (us_[us_slot] == Q::kYes) reply += Command3(kWont, option);
        com_port(false);
      }
      us_[us_slot] = Q::kNo;
      break;
    default:
      break;
  }
}

void Client::EndSubnegotiation(std::vector<Event>& events) {
  std::string sb;
  // Swapping first leaves the buffer empty on every return path below.
  sb.swap(sb_);
  const bool overflow = sb_overflow_;
  sb_overflow_ = false;
  const auto dropped = [&] { events.push_back({Event::Kind::kDropped, Command::kSignature, 0}); };
  if (overflow) return dropped();
  if (sb.empty() || static_cast<uint8_t>(sb[0]) != kOptionComPort) return;  // not ours
  if (sb.size() < 2) return dropped();
  const auto code = static_cast<uint8_t>(sb[1]);
  // Accepts codes 100 to 112, so the cast below yields a declared Command: 107 becomes 7,
  // kNotifyModemState.
  if (code < kServerOffset || code > kServerOffset + static_cast<uint8_t>(Command::kPurgeData))
    return dropped();
  const auto command = static_cast<Command>(code - kServerOffset);
  const std::string_view value = std::string_view(sb).substr(2);
  const int length = ValueLength(command);
  if (length >= 0 && value.size() != static_cast<size_t>(length)) return dropped();
  uint32_t number = 0;
  // Most significant byte first: 00 00 25 80 gives 0x2580, or 9600. A signature has length -1, so
  // its text is skipped and number stays 0.
  if (length > 0)
    for (const char c : value) number = (number << 8) | static_cast<uint8_t>(c);
  events.push_back({Event::Kind::kServer, command, number});
}

void AppendData(std::string& out, std::string_view data) {
  for (const char c : data) {
    out += c;
    if (static_cast<uint8_t>(c) == kIac) out += c;
  }
}

std::string ComPortCommand(Command command, std::string_view value) {
  std::string out = {Byte(kIac), Byte(kSb), Byte(kOptionComPort),
                     Byte(static_cast<uint8_t>(command))};
  // Only the value needs doubling: the option and the command codes are all far below 255. Without
  // it, a value byte of 255 would be read as the start of a command.
  AppendData(out, value);
  out += Byte(kIac);
  out += Byte(kSe);
  return out;
}

// Four bytes, high byte first: 115200 goes out as 00 01 C2 00.
std::string SetBaudRate(uint32_t baud) {
  const std::string value = {
      Byte(static_cast<uint8_t>(baud >> 24)), Byte(static_cast<uint8_t>(baud >> 16)),
      Byte(static_cast<uint8_t>(baud >> 8)), Byte(static_cast<uint8_t>(baud))};
  return ComPortCommand(Command::kSetBaudRate, value);
}

std::string SetDataSize(uint8_t bits) {
  return ComPortCommand(Command::kSetDataSize, std::string(1, Byte(bits)));
}

std::string SetParity(uint8_t parity) {
  return ComPortCommand(Command::kSetParity, std::string(1, Byte(parity)));
}

std::string SetStopSize(uint8_t stop) {
  return ComPortCommand(Command::kSetStopSize, std::string(1, Byte(stop)));
}

// Flow control, DTR and RTS share this one command and each call carries one value, so setting DTR
// and RTS takes two calls.
std::string SetControl(uint8_t control) {
  return ComPortCommand(Command::kSetControl, std::string(1, Byte(control)));
}

std::string SetModemStateMask(uint8_t mask) {
  return ComPortCommand(Command::kSetModemStateMask, std::string(1, Byte(mask)));
}

}  // namespace orv::rfc2217
