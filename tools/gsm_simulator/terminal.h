// The simulated GSM terminal: what a SIMCOM, WAVECOM, TELIT or QUECTEL modem answers on its
// serial line. Pure logic: bytes in, bytes out, no I/O; the I/O loop feeds it and drains it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gsm_simulator/makers.h"

namespace gsmsim {

enum class SimState { kAbsent, kReady, kPin, kPuk, kBlocked };
enum class CmgsConfirm { kOn, kOff, kError };

std::optional<SimState> ParseSimState(std::string_view text);

struct TerminalSettings {
  Maker maker = Maker::kSimcom;
  // Identification; empty means the maker's usual answer (gsm_simulator/makers.h).
  std::string manufacturer, model, revision, imei, iccid;
  std::string own_number;  // empty: no own number on the SIM
  bool cnum_only = false;  // the own number is known to AT+CNUM but not in the phone book
  SimState sim = SimState::kReady;
  bool pin_enabled = false;
  std::string pin = "1234";
  std::string puk = "12345678";
  std::string operator_name = "Movistar";
  std::optional<std::string> spn;  // service provider name; unset: the operator name
  std::string plmn = "21407";
  int cops_fields = 4;  // 4: +COPS: 0,0,"NAME",7   3: +COPS: 0,0,"NAME"
  int csq = 20;
  int creg = 1;
  bool echo = true;
  int cmee = 1;
  bool clip_refused = false;  // AT+CLIP=1 answered ERROR: a terminal that gives no caller id
  int ipr = 115200;
  std::string smsc = "+34609090999";
  std::map<int, std::string> forwards;  // call forwarding by reason (0..3)
  std::chrono::milliseconds ring_period{1000};
};

// A received message kept on the SIM.
struct StoredSms {
  int index = 0;
  bool read = false;
  std::string from, scts, text;  // text in UTF-8
};

struct SentSms {
  std::string to;
  std::string text;  // UTF-8
};

class Terminal {
 public:
  using Mono = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;

  explicit Terminal(TerminalSettings settings);

  // --- Serial side ---
  // Bytes received from the serial line.
  void Receive(std::string_view bytes);
  // Time-driven work (the RING of an incoming call).
  void Tick(Mono now);
  // When Tick has work next, if ever.
  std::optional<Mono> NextEvent() const;
  // Bytes to be sent on the serial line since the last call.
  std::string TakeOutput();
  // The device vanished (unplugged) and comes back: volatile state as after power-up.
  void PowerDown();
  void PowerUp();

  // --- Control side ---
  // An incoming call from `number` (any text, quotes included; may be empty).
  // False when a call is already present.
  bool Ring(std::string number, bool clip, Mono now);
  // The caller hangs up; false when there was no call.
  bool GiveUp();
  // "none", "ringing" or "active": whether the call is still there (hung up by either side).
  std::string_view CallStateName() const;
  // An unsolicited result line, framed as the terminal frames its own.
  void SendUnsolicited(std::string_view line);
  // Bytes sent as they are.
  void SendRaw(std::string_view bytes);
  // An extra line in the AT+CLCC answer while the current call lasts.
  bool AddClccLine(std::string line);
  void SetSilent(bool silent) { silent_ = silent; }
  void SetEcho(bool on) { echo_ = on; }
  void SetCsq(int csq) { settings_.csq = csq; }
  void SetCreg(int stat) { settings_.creg = stat; }
  void SetOperator(std::string name) { settings_.operator_name = std::move(name); }
  void SetSim(SimState state);
  void SetCmgsConfirm(CmgsConfirm mode) { cmgs_confirm_ = mode; }
  void SetForward(int reason, std::string number);
  // Refusing caller id also stops the caller lines AT+CLIP=1 had asked for.
  void SetClipRefused(bool refused);
  // Stores an unread SMS; its index on the SIM, or -1 when the storage is full.
  int QueueSms(std::string from, std::string text_utf8, Wall received);

  const std::vector<std::string>& record() const { return record_; }
  void ClearRecord() { record_.clear(); }
  const std::vector<SentSms>& sent() const { return sent_; }
  // The received messages on the SIM now, in index order.
  const std::vector<StoredSms>& stored_sms() const { return sms_; }
  // Called with every command line received, as recorded.
  void set_command_observer(std::function<void(const std::string&)> f) { observer_ = std::move(f); }

  static constexpr size_t kMaxLine = 1024;     // longest command line kept
  static constexpr size_t kMaxSmsText = 1024;  // longest SMS text accepted
  static constexpr int kSmsCapacity = 30;

 private:
  struct Response {
    std::vector<std::string> lines;
    std::string final = "OK";  // empty: no final result (the text prompt, or nothing at all)
    bool prompt = false;       // the "> " of a message text
  };
  struct Arg {
    std::string text;
    bool quoted = false;
  };
  // An extended command as received, for its handler ("=?" forms never reach one).
  struct Request {
    std::string_view name;
    char kind;  // 'x' action, '?' read, '=' set
    const std::vector<Arg>& args;
    bool exec() const { return kind == 'x'; }
    bool read() const { return kind == '?'; }
    bool set() const { return kind == '='; }
    // Argument i as a number, when given unquoted and numeric.
    std::optional<int> Int(size_t i) const;
  };
  using Handler = Response (Terminal::*)(const Request&);
  struct Command {
    Handler handler;
    bool own;  // some maker's own: known only to that maker's terminals
  };
  enum class CallState { kNone, kRinging, kActive };

  void Emit(std::string_view bytes);  // terminal output, muted while silent
  void ReceiveCommandByte(char c);
  void ReceiveSmsByte(char c);
  void ProcessLine();
  void Execute(const std::string& command);
  Response Dispatch(const std::string& body);
  Response Basic(const std::string& body);
  static const Command* FindCommand(std::string_view name);
  void Render(const Response& r);

  static Response Error() { return Response{{}, "ERROR"}; }

  Response CmeError(int code) const;
  Response CmsError(int code) const;
  std::optional<Response> SimNotReady(bool sms) const;
  bool Registered() const;
  int CregStat() const;
  std::string ToCharset(std::string_view utf8) const;
  std::string FromCharset(std::string_view bytes) const;
  std::string SmsHeader(const StoredSms& m, bool with_index) const;
  void EndCall();

  // The handlers of the extended commands (FindCommand's table says which serves which).
  Response Cgmi(const Request& q);
  Response Cgmm(const Request& q);
  Response Cgmr(const Request& q);
  Response Cgsn(const Request& q);
  Response Cmee(const Request& q);
  Response Cpas(const Request& q);
  Response Ipr(const Request& q);
  Response Cfun(const Request& q);
  Response Setting(const Request& q);
  Response Clip(const Request& q);
  Response Cmgf(const Request& q);
  Response Cscs(const Request& q);
  Response SimQuery(const Request& q);
  Response Cpin(const Request& q);
  Response Clck(const Request& q);
  Response Attempts(const Request& q);
  Response Ccid(const Request& q);
  Response Creg(const Request& q);
  Response Csq(const Request& q);
  Response Cops(const Request& q);
  Response Cspn(const Request& q);
  Response Csca(const Request& q);
  Response Ccfc(const Request& q);
  Response Cpbs(const Request& q);
  Response Cpbr(const Request& q);
  Response Cpbw(const Request& q);
  Response Cnum(const Request& q);
  Response Clcc(const Request& q);
  Response Cpms(const Request& q);
  Response Cmgl(const Request& q);
  Response Cmgr(const Request& q);
  Response Cmgd(const Request& q);
  Response Cmgs(const Request& q);
  void FinishSms(bool send);

  std::string Manufacturer() const;
  std::string Model() const;
  std::string Revision() const;
  std::string Imei() const;
  std::string Iccid() const;

  TerminalSettings settings_;
  const MakerFacts* maker_;  // the facts of settings_.maker
  SimState power_up_sim_;

  // Volatile state (back to power-up values on PowerUp).
  bool echo_ = true;
  bool saved_echo_ = true;
  int cmee_ = 1;
  int cmgf_ = 0;
  std::string cscs_ = "IRA";
  std::string phonebook_ = "SM";
  int creg_mode_ = 0;
  int cops_format_ = 0;
  bool clip_enabled_ = false;
  bool silent_ = false;
  std::map<int, int> s_registers_;

  // Line assembly.
  std::string line_;
  bool line_overflow_ = false;
  bool sms_mode_ = false;
  std::string sms_to_, sms_text_;
  bool sms_overflow_ = false;

  // SIM contents and state.
  SimState sim_;
  int pin_attempts_ = 3;
  int puk_attempts_ = 10;
  std::vector<StoredSms> sms_;
  int next_mr_ = 1;

  // Call.
  CallState call_ = CallState::kNone;
  std::string caller_;
  bool call_clip_ = false;
  Mono next_ring_{};
  std::vector<std::string> clcc_extra_;

  CmgsConfirm cmgs_confirm_ = CmgsConfirm::kOn;
  std::string out_;
  std::vector<std::string> record_;
  std::vector<SentSms> sent_;
  std::function<void(const std::string&)> observer_;
};

}  // namespace gsmsim
