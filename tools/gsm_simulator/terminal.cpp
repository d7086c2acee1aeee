/*
 * Plays a GSM modem in memory: bytes from the serial side enter through Receive, answers and
 * events collect in out_, and TakeOutput hands them over. Receive fills a line buffer or, after
 * AT+CMGS, a message buffer; a carriage return runs ProcessLine, Execute and Dispatch, which picks
 * a handler whose Response is laid out as modem text by Render. The handlers share the SIM state
 * with its attempt counts, a single call, the stored messages and the settings. Call time comes
 * from outside through Tick and NextEvent. PowerUp resets what a restart loses, while attempt
 * counts, messages and settings stay.
 */
#include "gsm_simulator/terminal.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <set>
#include <unordered_map>

#include "common/text.h"

namespace gsmsim {
namespace {

// In message entry Ctrl-Z sends the text and Esc abandons it; ReceiveSmsByte looks for both before
// anything else, so neither can be part of a message.
constexpr char kCtrlZ = 0x1A;
constexpr char kEsc = 0x1B;

// Takes the whole text or nothing: "12" gives 12, while "", "12x", "+5" and a value too large for
// int give nullopt. A leading minus is accepted, so "-5" gives -5.
std::optional<int> ToInt(std::string_view s) {
  int v = 0;
  if (s.empty()) return std::nullopt;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character that is not a digit; comparing the end pointer
  // is what turns "12x" into a refusal instead of 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// International numbers carry type 145, others 129, and a withheld (empty) one 128, the
// unknown type terminals give it (3GPP TS 24.008 type of address).
int NumberType(std::string_view number) {
  // The empty test must come first, since front() on an empty view is undefined.
  if (number.empty()) return 128;
  return number.front() == '+' ? 145 : 129;
}

// Adds the quotes only; a quote already inside the text is not escaped.
std::string Quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// Terminals ignore case and blanks in a command, except inside quoted strings.
std::string Normalize(std::string_view body) {
  // The quotes themselves are kept, because SplitArgs and Dispatch still need them to tell a
  // string from a number: +cscs = "ira x" becomes +CSCS="ira x".
  std::string out;
  bool quoted = false;
  for (char c : body) {
    if (c == '"') quoted = !quoted;
    if (!quoted && c == ' ') continue;
    out += (!quoted && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// Splits "a,\"b,c\",d" at the commas outside quotes. False on an unclosed quote.
bool SplitArgs(std::string_view text, std::vector<std::string>& raw) {
  // Quotes stay in the pieces for Dispatch to strip. There is one piece more than there are
  // separating commas, so an empty text gives one empty piece and "1," gives "1" and "".
  raw.clear();
  std::string cur;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      raw.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  raw.push_back(cur);
  return !quoted;
}

// The recorded form of a command line: UTF-8, control bytes shown as \xNN.
std::string RecordText(std::string_view latin1) {
  std::string out;
  for (char c : latin1) {
    // Without the cast a byte from 0x80 up could be negative, pass the test below for control
    // bytes and index the hex table out of range.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      static const char* hex = "0123456789ABCDEF";
      out += "\\x";
      // High half first, then low half: the byte 0x1B gives 1 and 11, written as \x1B.
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      // Each byte is one Latin-1 character, so converting them singly gives the same UTF-8 as
      // converting the whole line.
      out += orv::Latin1ToUtf8(std::string_view(&c, 1));
    }
  }
  return out;
}

// Service centre time stamp of 3GPP TS 23.040 in text form: "yy/MM/dd,hh:mm:ss+zz", zz being
// the offset from UTC in quarters of an hour.
std::string Scts(Terminal::Wall when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is in seconds and a quarter of an hour has 900 of them: an offset of 3600 gives 4,
  // printed "+04", and one of -12600 gives -14, printed "-14".
  const int quarters = static_cast<int>(tm.tm_gmtoff / 900);
  char buf[64];
  // The sign is printed apart from the absolute value so that the offset keeps two digits on
  // either side of zero.
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d,%02d:%02d:%02d%c%02d", tm.tm_year % 100,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                quarters < 0 ? '-' : '+', quarters < 0 ? -quarters : quarters);
  return buf;
}

// The lines of a message text: a line break stored in it ("\n", "\r\n" or "\r") starts a new
// line, which the terminal lists after a CR LF like any other line of its answer.
std::vector<std::string> TextLines(std::string_view text) {
  // Starts with one line, so an empty text still yields an empty line, and a text ending in a
  // break yields an empty last one.
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // Skipping the line feed of a CR LF pair makes it count as one break: "a\r\nb" gives two
      // lines, not three.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  return lines;
}

// Texts for the verbose error form (AT+CMEE=2). A code without a case, such as the 100 that Cspn
// uses, reads "unknown", so a handler that starts to use a new code needs a case here to show its
// own text.
const char* CmeText(int code) {
  switch (code) {
    case 3:
      return "operation not allowed";
    case 4:
      return "operation not supported";
    case 10:
      return "SIM not inserted";
    case 11:
      return "SIM PIN required";
    case 12:
      return "SIM PUK required";
    case 13:
      return "SIM failure";
    case 16:
      return "incorrect password";
    case 21:
      return "invalid index";
    case 30:
      return "no network service";
    default:
      return "unknown";
  }
}

}  // namespace

// Any letter case is taken, but no surrounding blanks; an unknown word gives nullopt and leaves
// the decision to the caller.
std::optional<SimState> ParseSimState(std::string_view text) {
  const std::string t = orv::ToLowerAscii(text);
  if (t == "absent") return SimState::kAbsent;
  if (t == "ready") return SimState::kReady;
  if (t == "pin") return SimState::kPin;
  if (t == "puk") return SimState::kPuk;
  if (t == "blocked") return SimState::kBlocked;
  return std::nullopt;
}

// The initialisers read settings_, not the parameter it was moved from. Members are initialised in
// the order the class declares them, so settings_ has to be declared ahead of the three that
// depend on it.
Terminal::Terminal(TerminalSettings settings)
    : settings_(std::move(settings)),
      maker_(&Facts(settings_.maker)),
      power_up_sim_(settings_.sim),
      sim_(settings_.sim) {
  // A card that asks for a PIN or PUK must have its PIN lock on, or AT+CLCK would report the lock
  // as off while AT+CPIN? asks for a code.
  if (sim_ == SimState::kPin || sim_ == SimState::kPuk) settings_.pin_enabled = true;
  // The counts must agree with the starting state: a card asking for its PUK has no PIN tries
  // left, and a blocked one has none of either. PowerUp does not touch them, so they are set here.
  if (sim_ == SimState::kPuk) pin_attempts_ = 0;
  if (sim_ == SimState::kBlocked) pin_attempts_ = puk_attempts_ = 0;
  PowerUp();
}

// --- identification ---

std::string Terminal::Manufacturer() const {
  // A setting left empty falls back to the maker's usual answer, here and in the next three
  // methods, so a test can override one identity field and keep the rest.
  return settings_.manufacturer.empty() ? std::string(maker_->cgmi) : settings_.manufacturer;
}

std::string Terminal::Model() const {
  return settings_.model.empty() ? std::string(maker_->cgmm) : settings_.model;
}

std::string Terminal::Revision() const {
  return settings_.revision.empty() ? std::string(maker_->cgmr) : settings_.revision;
}

std::string Terminal::Imei() const {
  return settings_.imei.empty() ? std::string(maker_->imei) : settings_.imei;
}

std::string Terminal::Iccid() const {
  // This default does not depend on the maker; only the layout of the answer does, through
  // CcidLine.
  return settings_.iccid.empty() ? "89340710000123456789" : settings_.iccid;
}

// --- output ---

void Terminal::Emit(std::string_view bytes) {
  // A silenced terminal drops its own output at this point, so echo, answers and RING all stop
  // while its state goes on changing.
  if (!silent_) out_ += bytes;
}

// Swapping hands over the buffer and leaves out_ empty in one step, so no byte is returned twice.
std::string Terminal::TakeOutput() {
  std::string o;
  o.swap(out_);
  return o;
}

// Writes to out_ directly rather than through Emit, so the injected line appears even while the
// terminal is silent. SendRaw does the same without adding line ends.
void Terminal::SendUnsolicited(std::string_view line) {
  out_ += "\r\n";
  out_ += line;
  out_ += "\r\n";
}

void Terminal::SendRaw(std::string_view bytes) {
  out_ += bytes;
}

// Lays out an answer as a modem prints it: lines {"A", "B"} with final "OK" become CR LF A CR LF B
// CR LF, then CR LF OK CR LF. An empty final adds nothing, which Cmgs uses to show only the prompt
// and Execute to let a maker's own final line stand alone.
void Terminal::Render(const Response& r) {
  std::string o;
  if (!r.lines.empty()) {
    o += "\r\n";
    for (size_t i = 0; i < r.lines.size(); ++i) {
      if (i) o += "\r\n";
      o += r.lines[i];
    }
    o += "\r\n";
  }
  if (r.prompt) o += "\r\n> ";
  if (!r.final.empty()) o += "\r\n" + r.final + "\r\n";
  Emit(o);
}

// The shape follows the last AT+CMEE: for code 10 it is "ERROR" in mode 0, "+CME ERROR: 10" in
// mode 1 and "+CME ERROR: SIM not inserted" in mode 2.
Terminal::Response Terminal::CmeError(int code) const {
  Response r;
  if (cmee_ == 0) {
    r.final = "ERROR";
  } else if (cmee_ == 1) {
    r.final = "+CME ERROR: " + std::to_string(code);
  } else {
    r.final = std::string("+CME ERROR: ") + CmeText(code);
  }
  return r;
}

Terminal::Response Terminal::CmsError(int code) const {
  Response r;
  // Message errors have no text form here: modes 1 and 2 both give the number.
  r.final = cmee_ == 0 ? "ERROR" : "+CMS ERROR: " + std::to_string(code);
  return r;
}

// The shared guard of commands that need an unlocked card: nullopt means go on, otherwise the
// caller returns the error it holds. `sms` picks the +CMS codes of message commands over the +CME
// codes of the others.
std::optional<Terminal::Response> Terminal::SimNotReady(bool sms) const {
  switch (sim_) {
    case SimState::kReady:
      return std::nullopt;
    case SimState::kAbsent:
      return sms ? CmsError(310) : CmeError(10);
    case SimState::kPin:
      return sms ? CmsError(311) : CmeError(11);
    case SimState::kPuk:
      return sms ? CmsError(316) : CmeError(12);
    case SimState::kBlocked:
      return sms ? CmsError(313) : CmeError(13);
  }
  // Reached only for a value outside the enumerators, as each case above returns.
  return std::nullopt;
}

int Terminal::CregStat() const {
  // A terminal without a ready card is not registered whatever the settings say, so locking or
  // removing the SIM also stops forwarding queries and sending, which ask Registered.
  return sim_ == SimState::kReady ? settings_.creg : 0;
}

bool Terminal::Registered() const {
  const int s = CregStat();
  // In +CREG, 1 is registered at home and 5 is registered while roaming.
  return s == 1 || s == 5;
}

// Text going out to the serial line. With UTF-8 selected it passes unchanged, with 8859-1 it
// becomes Latin-1, and with any other set each character beyond ASCII is shown as a question mark,
// so "año" comes out as "a?o" under IRA.
std::string Terminal::ToCharset(std::string_view utf8) const {
  if (cscs_ == "UTF-8") return std::string(utf8);
  std::string out = orv::Utf8ToLatin1(utf8);
  if (cscs_ != "8859-1") {
    for (char& c : out)
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return out;
}

std::string Terminal::FromCharset(std::string_view bytes) const {
  if (cscs_ == "UTF-8") return std::string(bytes);
  // Any set other than UTF-8 is read as Latin-1, where every byte has a character, so received
  // bytes are never refused.
  return orv::Latin1ToUtf8(bytes);
}

// --- power ---

void Terminal::PowerDown() {
  EndCall();
  line_.clear();
  line_overflow_ = false;
  sms_mode_ = false;
  out_.clear();
}

void Terminal::PowerUp() {
  // Going down first lets this be called on a running terminal as a restart, with nothing left
  // over from before.
  PowerDown();
  // The value saved with AT&W is reset as well, so it lasts until the next PowerUp and not beyond.
  echo_ = saved_echo_ = settings_.echo;
  cmee_ = settings_.cmee;
  cmgf_ = 0;
  cscs_ = "IRA";
  phonebook_ = "SM";
  creg_mode_ = 0;
  cops_format_ = 0;
  clip_enabled_ = false;
  silent_ = false;
  s_registers_.clear();
  // AT+CPIN changes only sim_, so a card that starts up locked asks for its PIN again after a
  // restart.
  sim_ = power_up_sim_;
}

void Terminal::SetSim(SimState state) {
  // Both are set, so the state given here also holds after the next PowerUp.
  sim_ = power_up_sim_ = state;
  if (state == SimState::kPin || state == SimState::kPuk) settings_.pin_enabled = true;
  // A card asking for its PIN needs at least one try left. Only an exhausted count is refilled:
  // with 1 try left, setting the same state again keeps it at 1.
  if (state == SimState::kPin && pin_attempts_ == 0) pin_attempts_ = 3;
  if (state == SimState::kPuk) {
    pin_attempts_ = 0;
    if (puk_attempts_ == 0) puk_attempts_ = 10;
  }
  if (state == SimState::kReady && pin_attempts_ == 0) pin_attempts_ = 3;
}

void Terminal::SetClipRefused(bool refused) {
  settings_.clip_refused = refused;
  // Refusing also switches off what an earlier AT+CLIP=1 enabled; otherwise Tick would go on
  // printing +CLIP lines.
  if (refused) clip_enabled_ = false;
}

void Terminal::SetForward(int reason, std::string number) {
  // An empty number removes the entry, so every entry set through here has a number; AT+CCFC tells
  // an active forward from an inactive one by whether the entry exists.
  if (number.empty()) {
    settings_.forwards.erase(reason);
  } else {
    settings_.forwards[reason] = std::move(number);
  }
}

// --- calls ---

bool Terminal::Ring(std::string number, bool clip, Mono now) {
  // There is a single call at a time; a second one is refused and the first is left untouched.
  if (call_ != CallState::kNone) return false;
  call_ = CallState::kRinging;
  caller_ = std::move(number);
  call_clip_ = clip;
  // Due at once: the first Tick from `now` on prints RING, and later ones follow at ring_period.
  next_ring_ = now;
  return true;
}

// The far end hangs up, on a ringing or an answered call alike. NO CARRIER tells the driver, in
// contrast to EndCall alone, which is used when the terminal itself hangs up.
bool Terminal::GiveUp() {
  if (call_ == CallState::kNone) return false;
  EndCall();
  Emit("\r\nNO CARRIER\r\n");
  return true;
}

std::string_view Terminal::CallStateName() const {
  switch (call_) {
    case CallState::kRinging:
      return "ringing";
    case CallState::kActive:
      return "active";
    case CallState::kNone:
      break;
  }
  return "none";
}

// Extra lines belong to the current call: Clcc lists them after its own line and EndCall discards
// them, so without a call there is nothing to attach them to.
bool Terminal::AddClccLine(std::string line) {
  if (call_ == CallState::kNone) return false;
  clcc_extra_.push_back(std::move(line));
  return true;
}

// The one place where a call is cleared, and it writes nothing: ATH, ATZ and power-down need no NO
// CARRIER, and GiveUp adds its own.
void Terminal::EndCall() {
  call_ = CallState::kNone;
  caller_.clear();
  clcc_extra_.clear();
}

void Terminal::Tick(Mono now) {
  // Calling early or often is harmless, as nothing happens before next_ring_; answering the call
  // stops the rings because the state is no longer kRinging.
  if (call_ != CallState::kRinging || now < next_ring_) return;
  Emit("\r\nRING\r\n");
  // The line appears if this call was started with it or if the driver enabled it with AT+CLIP=1.
  // It follows its RING, and a withheld number gives +CLIP: "",128.
  if (call_clip_ || clip_enabled_)
    Emit("\r\n+CLIP: " + Quoted(caller_) + "," + std::to_string(NumberType(caller_)) + "\r\n");
  // Counted from the present, not from the missed due time, so a late Tick gives one ring and not
  // a burst to catch up.
  next_ring_ = now + settings_.ring_period;
}

// The latest moment at which Tick should be called again. Without a ringing call nothing is timed,
// and the caller may wait as long as it likes.
std::optional<Terminal::Mono> Terminal::NextEvent() const {
  if (call_ == CallState::kRinging) return next_ring_;
  return std::nullopt;
}

// --- SMS storage ---

int Terminal::QueueSms(std::string from, std::string text_utf8, Wall received) {
  // Finds the lowest free slot by walking the ordered list until a number is missing: with 1, 2
  // and 4 stored the walk stops at 4 with index 3. An empty store gives 1.
  int index = 1;
  for (const StoredSms& m : sms_) {  // kept in index order
    if (m.index != index) break;
    ++index;
  }
  // -1 means the storage is full and the message is not kept.
  if (index > kSmsCapacity) return -1;
  StoredSms m;
  m.index = index;
  m.from = std::move(from);
  m.text = std::move(text_utf8);
  m.scts = Scts(received);
  // Inserting before the first larger index keeps the list in order, which the search above and
  // the order of AT+CMGL rely on: 3 goes between 2 and 4.
  sms_.insert(std::lower_bound(sms_.begin(), sms_.end(), index,
                               [](const StoredSms& a, int i) { return a.index < i; }),
              std::move(m));
  return index;
}

// Header line shared by AT+CMGL, which shows the index, and AT+CMGR, which does not. The empty
// field between the two commas is the sender's phone book name, which is never filled.
std::string Terminal::SmsHeader(const StoredSms& m, bool with_index) const {
  std::string h = with_index ? "+CMGL: " + std::to_string(m.index) + "," : "+CMGR: ";
  h += m.read ? "\"REC READ\"" : "\"REC UNREAD\"";
  h += "," + Quoted(m.from) + ",," + Quoted(m.scts);
  return h;
}

// --- input ---

void Terminal::Receive(std::string_view bytes) {
  for (char c : bytes) {
    // The mode is looked at for each byte because a byte can change it: when one chunk holds
    // AT+CMGS="...", its carriage return and the text, the bytes after the return must already go
    // to the message.
    if (sms_mode_) {
      ReceiveSmsByte(c);
    } else {
      ReceiveCommandByte(c);
    }
  }
}

void Terminal::ReceiveCommandByte(char c) {
  // Echoed before being acted on, so the whole command line appears ahead of its answer, and ATE0
  // itself is still echoed.
  if (echo_) Emit(std::string_view(&c, 1));
  if (c == '\r') {
    // The line must be processed before it and its overflow flag are cleared, since ProcessLine
    // reads both.
    ProcessLine();
    line_.clear();
    line_overflow_ = false;
  } else if (c == '\n') {
    // A line feed after the carriage return is not part of any command.
  } else if (c == '\b') {
    if (!line_.empty()) line_.pop_back();
  } else if (line_.size() < kMaxLine) {
    line_ += c;
  } else {
    // Further bytes are dropped but remembered, so the cut line is refused and not run as a
    // shorter command.
    line_overflow_ = true;
  }
}

// A carriage return does not end the message: it is stored as a line break and answered with a new
// prompt. Line feeds are dropped, so CR LF counts as one break. Backspace has no special meaning
// here and is stored like other bytes.
void Terminal::ReceiveSmsByte(char c) {
  if (c == kCtrlZ) {
    FinishSms(true);
  } else if (c == kEsc) {
    FinishSms(false);
  } else if (c == '\r') {
    if (sms_text_.size() < kMaxSmsText) {
      sms_text_ += '\n';
    } else {
      sms_overflow_ = true;
    }
    Emit("\r\n> ");
  } else if (c != '\n') {
    if (echo_) Emit(std::string_view(&c, 1));
    if (sms_text_.size() < kMaxSmsText) {
      sms_text_ += c;
    } else {
      // Entry goes on until Ctrl-Z or Esc even when the text is too long; FinishSms then reports
      // the error, so the surplus is not taken for commands.
      sms_overflow_ = true;
    }
  }
}

void Terminal::ProcessLine() {
  // Like a real terminal, anything before the "AT" prefix is line noise.
  size_t at = std::string::npos;
  // The first "AT" in any case starts the command: "xxATE0" runs as "ATE0". A line without one
  // gets no answer at all and is not recorded.
  for (size_t i = 0; i + 1 < line_.size(); ++i) {
    const char a = line_[i], t = line_[i + 1];
    if ((a == 'A' || a == 'a') && (t == 'T' || t == 't')) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return;
  std::string command = line_.substr(at);
  while (!command.empty() && command.back() == ' ') command.pop_back();
  // Recording comes before the silent and overflow checks, so a test sees each command that
  // arrived, even one that gets no answer or only ERROR.
  const std::string recorded = RecordText(command);
  record_.push_back(recorded);
  if (observer_) observer_(recorded);
  if (silent_) return;
  if (line_overflow_) {
    Render(Response{{}, "ERROR"});
    return;
  }
  Execute(command);
}

void Terminal::Execute(const std::string& command) {
  // Drops the two letters "AT", which ProcessLine guarantees are there.
  Response r = Dispatch(Normalize(std::string_view(command).substr(2)));
  // A maker's further final result (WAVECOM's "+CPIN: READY") closes the answer itself: no
  // "OK" follows it.
  const std::string_view extra = maker_->final_result;
  // Only a successful answer is changed: a WAVECOM terminal prints "+CPIN: READY" and stops, while
  // an error there still gets its error line.
  if (!extra.empty() && r.final == "OK" && !r.lines.empty() && r.lines.front().starts_with(extra))
    r.final.clear();
  Render(r);
}

// Runs one command per line. AT+CLCK="SC",2 arrives as +CLCK="SC",2 and is split into the name
// +CLCK, the kind '=' and the arguments SC (quoted) and 2. The kinds are 'x' for the bare name,
// '?' to read, 't' for the test form =? and '=' to set.
Terminal::Response Terminal::Dispatch(const std::string& body) {
  // A bare "AT" is answered like any command that succeeds without lines.
  if (body.empty()) return {};
  if (body[0] != '+' && body[0] != '#' && body[0] != '^') return Basic(body);
  size_t end = 1;
  while (end < body.size() && std::isalnum(static_cast<unsigned char>(body[end]))) ++end;
  const std::string name = body.substr(0, end);
  const std::string rest = body.substr(end);
  char kind;
  std::vector<Arg> args;
  if (rest.empty()) {
    kind = 'x';
  } else if (rest == "?") {
    kind = '?';
  } else if (rest == "=?") {
    kind = 't';
  } else if (rest[0] == '=') {
    kind = '=';
    std::vector<std::string> raw;
    // Malformed syntax gives a plain ERROR whatever AT+CMEE says, and is found before the name is
    // looked up.
    if (!SplitArgs(std::string_view(rest).substr(1), raw)) return Response{{}, "ERROR"};
    for (const std::string& a : raw) {
      Arg arg;
      if (a.size() >= 2 && a.front() == '"' && a.back() == '"') {
        // The quotes are stripped but remembered, since handlers tell "1" from 1 and some insist
        // on a string.
        arg.text = a.substr(1, a.size() - 2);
        arg.quoted = true;
      } else if (a.find('"') != std::string::npos) {
        return Response{{}, "ERROR"};
      } else {
        arg.text = a;
      }
      args.push_back(std::move(arg));
    }
  } else {
    return Response{{}, "ERROR"};
  }
  // A command of another maker gets the same answer as an unknown name, so the driver cannot tell
  // the two apart: +CSMINS works on a SIMCOM terminal and fails on a TELIT one.
  const Command* command = FindCommand(name);
  if (!command || (command->own && !IsOwnCommandOf(*maker_, name))) return Error();
  // The test form is answered here for every known command, with no list of values, so handlers
  // never see it.
  if (kind == 't') return {};
  return (this->*command->handler)(Request{name, kind, args});
}

// Commands of one letter, or & and a letter, with an optional number: E0, &F, S0=1. Letters
// without a case are refused, among them D, so the terminal cannot dial.
Terminal::Response Terminal::Basic(const std::string& body) {
  const bool amp = body[0] == '&';
  if (amp && body.size() < 2) return Response{{}, "ERROR"};
  const char letter = amp ? body[1] : body[0];
  const std::string rest = body.substr(amp ? 2 : 1);
  // A missing number counts as 0, so ATE means ATE0. For a rest that is not a plain number, such
  // as the 0=1 of S0=1, n is empty and the S case parses the rest itself.
  const std::optional<int> n = rest.empty() ? std::optional<int>(0) : ToInt(rest);
  const Response error{{}, "ERROR"};
  if (amp) {
    if (!n) return error;
    switch (letter) {
      case 'F':
        if (*n != 0) return error;
        // Back to the defaults for echo and error form only; the saved echo and the other modes
        // stay.
        echo_ = true;
        cmee_ = settings_.cmee;
        return {};
      case 'W':
        if (*n != 0) return error;
        // Echo is the only value saved, and ATZ brings it back.
        saved_echo_ = echo_;
        return {};
      case 'C':
        // Accepted for the driver's sake; there are no modem control lines to act on.
        return *n <= 1 ? Response{} : error;
      case 'D':
        return *n <= 2 ? Response{} : error;
      default:
        return error;
    }
  }
  switch (letter) {
    case 'E':
      if (!n || *n > 1) return error;
      echo_ = *n == 1;
      return {};
    case 'Z':
      if (!n || *n != 0) return error;
      // A reset also hangs up, without NO CARRIER.
      EndCall();
      echo_ = saved_echo_;
      return {};
    case 'A':
      if (!rest.empty()) return error;
      // Only a ringing call can be answered; with none, or one already active, the answer is NO
      // CARRIER.
      if (call_ != CallState::kRinging) return Response{{}, "NO CARRIER"};
      call_ = CallState::kActive;
      return {};
    case 'H':
      if (!n || *n != 0) return error;
      // Hanging up succeeds even when there is no call.
      EndCall();
      return {};
    case 'X':
      return n && *n <= 4 ? Response{} : error;
    case 'V':
      // Only the worded result codes exist here, so V1 is accepted while V0 and a bare V are
      // refused; in the same way Q accepts only 0, as results are never suppressed.
      return rest == "1" ? Response{} : error;
    case 'Q':
      return n && *n == 0 ? Response{} : error;
    case 'L':
    case 'M':
      return n && *n <= 3 ? Response{} : error;
    case 'I':
      if (!n || *n != 0) return error;
      return Response{{Model(), Revision()}, "OK"};
    case 'S': {
      // With "=" the register is written, otherwise the rest must end in "?": S0=2 stores 2, and
      // S0? then answers 002.
      const size_t eq = rest.find('=');
      if (eq == std::string::npos) {
        if (rest.empty() || rest.back() != '?') return error;
        const auto reg = ToInt(std::string_view(rest).substr(0, rest.size() - 1));
        if (!reg || *reg > 255) return error;
        char buf[8];
        // Three digits as modems print them; the remainder keeps the text within the small buffer.
        std::snprintf(buf, sizeof buf, "%03d", s_registers_[*reg] % 1000);
        return Response{{buf}, "OK"};
      }
      const auto reg = ToInt(std::string_view(rest).substr(0, eq));
      const auto val = ToInt(std::string_view(rest).substr(eq + 1));
      // Both the register number and its value are held to the 255 that an S register can take.
      // Values are only stored: S0=1 does not make the terminal answer by itself.
      if (!reg || !val || *reg > 255 || *val < 0 || *val > 255) return error;
      s_registers_[*reg] = *val;
      return {};
    }
    default:
      return error;
  }
}

std::optional<int> Terminal::Request::Int(size_t i) const {
  // Missing, quoted, empty or non-numeric arguments all give nullopt, so a handler may call this
  // before it has checked the kind or the argument count.
  return i < args.size() && !args[i].quoted ? ToInt(args[i].text) : std::nullopt;
}

// Every extended command a simulated terminal may know, by name. A maker's own command (one
// that some row of gsm_simulator/makers.h lists) is known only to the terminals of the makers
// that list it: the others refuse it as any unknown command.
const Terminal::Command* Terminal::FindCommand(std::string_view name) {
  // Built on the first call and never changed afterwards, so the pointers returned stay valid. The
  // keys are views of string literals, which live as long as the program.
  static const std::unordered_map<std::string_view, Command> table = [] {
    const std::pair<std::string_view, Handler> handlers[] = {
        {"+CGMI", &Terminal::Cgmi},         {"+GMI", &Terminal::Cgmi},
        {"+CGMM", &Terminal::Cgmm},         {"+GMM", &Terminal::Cgmm},
        {"+CGMR", &Terminal::Cgmr},         {"+GMR", &Terminal::Cgmr},
        {"+CGSN", &Terminal::Cgsn},         {"+GSN", &Terminal::Cgsn},
        {"+CMEE", &Terminal::Cmee},         {"+CSMINS", &Terminal::SimQuery},
        {"+QSIMSTAT", &Terminal::SimQuery}, {"+CPIN", &Terminal::Cpin},
        {"+CLCK", &Terminal::Clck},         {"+SPIC", &Terminal::Attempts},
        {"+CPINC", &Terminal::Attempts},    {"+CCID", &Terminal::Ccid},
        {"#CCID", &Terminal::Ccid},         {"+CPAS", &Terminal::Cpas},
        {"+IPR", &Terminal::Ipr},           {"+CFUN", &Terminal::Cfun},
        {"+COLP", &Terminal::Setting},      {"+CCWA", &Terminal::Setting},
        {"+IFC", &Terminal::Setting},       {"+CBST", &Terminal::Setting},
        {"+CIURC", &Terminal::Setting},     {"+CSDT", &Terminal::Setting},
        {"#DIALMODE", &Terminal::Setting},  {"+CLIP", &Terminal::Clip},
        {"+CMGF", &Terminal::Cmgf},         {"+CSCS", &Terminal::Cscs},
        {"+CPMS", &Terminal::Cpms},         {"+CREG", &Terminal::Creg},
        {"+CSQ", &Terminal::Csq},           {"+COPS", &Terminal::Cops},
        {"+CSPN", &Terminal::Cspn},         {"+CSCA", &Terminal::Csca},
        {"+CCFC", &Terminal::Ccfc},         {"+CPBS", &Terminal::Cpbs},
        {"+CPBR", &Terminal::Cpbr},         {"+CPBW", &Terminal::Cpbw},
        {"+CNUM", &Terminal::Cnum},         {"+CLCC", &Terminal::Clcc},
        {"+CMGL", &Terminal::Cmgl},         {"+CMGR", &Terminal::Cmgr},
        {"+CMGD", &Terminal::Cmgd},         {"+CMGS", &Terminal::Cmgs},
    };
    std::unordered_map<std::string_view, Command> t;
    // `own` is worked out from the makers' rows, so a new command of a maker needs both a handler
    // above and an entry in that maker's row: without the handler it is unknown, without the row
    // every terminal accepts it.
    for (const auto& [name, handler] : handlers)
      t.emplace(name, Command{handler, IsOwnCommand(name)});
    return t;
  }();
  const auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

// --- identification ---

Terminal::Response Terminal::Cgmi(const Request& q) {
  // Only the bare form is known here and in the three handlers after it.
  return q.exec() ? Response{{Manufacturer()}} : Error();
}

Terminal::Response Terminal::Cgmm(const Request& q) {
  return q.exec() ? Response{{Model()}} : Error();
}

Terminal::Response Terminal::Cgmr(const Request& q) {
  return q.exec() ? Response{{Revision()}} : Error();
}

Terminal::Response Terminal::Cgsn(const Request& q) {
  return q.exec() ? Response{{Imei()}} : Error();
}

// --- terminal settings ---

Terminal::Response Terminal::Cmee(const Request& q) {
  if (q.read()) return Response{{"+CMEE: " + std::to_string(cmee_)}};
  const auto n = q.Int(0);
  if (!q.set() || !n || *n < 0 || *n > 2 || q.args.size() != 1) return Error();
  cmee_ = *n;
  return {};
}

Terminal::Response Terminal::Cpas(const Request& q) {
  if (!q.exec()) return Error();
  // Activity status: 0 ready, 3 ringing, 4 call in progress.
  const int s = call_ == CallState::kRinging ? 3 : call_ == CallState::kActive ? 4 : 0;
  return Response{{"+CPAS: " + std::to_string(s)}};
}

Terminal::Response Terminal::Ipr(const Request& q) {
  if (q.read()) return Response{{"+IPR: " + std::to_string(settings_.ipr)}};
  static const std::set<int> rates = {0,     300,   600,   1200,   2400,   4800,  9600,
                                      19200, 38400, 57600, 115200, 230400, 460800};
  const auto n = q.Int(0);
  if (!q.set() || !n || !rates.count(*n)) return Error();
  // The rate is remembered and reported back; nothing else in the terminal depends on it.
  settings_.ipr = *n;
  return {};
}

Terminal::Response Terminal::Cfun(const Request& q) {
  if (q.read()) return Response{{"+CFUN: 1"}};
  const auto n = q.Int(0);
  // Accepted without effect: the radio stays on, and the read form goes on answering 1.
  return q.set() && n && (*n == 0 || *n == 1 || *n == 4) ? Response{} : Error();
}

// Set-up commands whose settings nothing here depends on: any numeric values are taken, and
// those with a read form answer the values the driver sets.
Terminal::Response Terminal::Setting(const Request& q) {
  if (q.read()) {
    static const std::unordered_map<std::string_view, std::string_view> current = {
        {"+COLP", "+COLP: 1,1"},
        {"+IFC", "+IFC: 2,2"},
        {"+CBST", "+CBST: 0,0,1"},
        {"#DIALMODE", "#DIALMODE: 0"}};
    const auto it = current.find(q.name);
    // The commands without a row above, +CCWA, +CIURC and +CSDT, have no read form.
    return it == current.end() ? Error() : Response{{std::string(it->second)}};
  }
  if (!q.set() || q.args.empty()) return Error();
  // Empty fields pass, so AT+CBST=0,,1 is accepted while AT+CBST=A is refused.
  for (const Arg& a : q.args)
    if (!a.text.empty() && !ToInt(a.text)) return Error();
  return {};
}

Terminal::Response Terminal::Clip(const Request& q) {
  // The second field: caller id provided by the network (1) or not (0).
  if (q.read())
    return Response{{std::string("+CLIP: ") + (clip_enabled_ ? "1" : "0") +
                     (settings_.clip_refused ? ",0" : ",1")}};
  const auto n = q.Int(0);
  if (!q.set() || !n || *n > 1) return Error();
  // Only switching on is refused; AT+CLIP=0 still succeeds.
  if (*n == 1 && settings_.clip_refused) return Error();
  clip_enabled_ = *n == 1;
  return {};
}

Terminal::Response Terminal::Cmgf(const Request& q) {
  if (q.read()) return Response{{"+CMGF: " + std::to_string(cmgf_)}};
  const auto n = q.Int(0);
  if (!q.set() || !n || *n > 1) return Error();
  cmgf_ = *n;
  return {};
}

Terminal::Response Terminal::Cscs(const Request& q) {
  if (q.read()) return Response{{"+CSCS: " + Quoted(cscs_)}};
  static const std::set<std::string> sets = {"GSM", "IRA",  "8859-1", "UTF-8",
                                             "HEX", "UCS2", "PCCP437"};
  if (!q.set() || q.args.size() != 1 || !q.args[0].quoted) return Error();
  const std::string cs = orv::ToUpperAscii(q.args[0].text);
  // A well-formed but unknown name gets "operation not supported", distinct from a syntax error.
  // Of the known names only UTF-8 and 8859-1 have conversions of their own in ToCharset.
  if (!sets.count(cs)) return CmeError(4);
  cscs_ = cs;
  return {};
}

// --- SIM ---

Terminal::Response Terminal::SimQuery(const Request& q) {
  // A locked or blocked card is still an inserted one; only kAbsent answers 0.
  if (q.read()) return Response{{SimQueryLine(*maker_, sim_ != SimState::kAbsent)}};
  return q.set() ? Response{} : Error();
}

Terminal::Response Terminal::Attempts(const Request& q) {
  if (!q.exec()) return Error();
  // Locked cards are answered too, since the counts matter most before a code is tried. On SIMCOM
  // a fresh card gives +SPIC: 3,3,10,10.
  if (sim_ == SimState::kAbsent) return CmeError(10);
  return Response{{AttemptsLine(*maker_, pin_attempts_, puk_attempts_)}};
}

Terminal::Response Terminal::Ccid(const Request& q) {
  if (!q.exec() && !q.read()) return Error();
  // The serial can be read without a PIN, so only a missing card is an error.
  if (sim_ == SimState::kAbsent) return CmeError(10);
  return Response{{CcidLine(*maker_, Iccid())}};
}

// --- network ---

Terminal::Response Terminal::Creg(const Request& q) {
  if (q.read()) {
    const int stat = CregStat();
    std::string l = "+CREG: " + std::to_string(creg_mode_) + "," + std::to_string(stat);
    // Mode 2 adds the area and cell codes, and only while registered: +CREG: 2,1,"1A2B","00C3"
    // against +CREG: 2,0.
    if (creg_mode_ == 2 && (stat == 1 || stat == 5)) l += ",\"1A2B\",\"00C3\"";
    return Response{{l}};
  }
  const auto n = q.Int(0);
  if (!q.set() || !n || *n > 2) return Error();
  creg_mode_ = *n;
  return {};
}

Terminal::Response Terminal::Csq(const Request& q) {
  if (!q.exec()) return Error();
  return Response{
      {settings_.csq == 99 ? "+CSQ: 99,99" : "+CSQ: " + std::to_string(settings_.csq) + ",0"}};
}

Terminal::Response Terminal::Cops(const Request& q) {
  if (q.read()) {
    // Without a network only the selection mode is answered, with no operator fields.
    if (!Registered()) return Response{{"+COPS: 0"}};
    // Format 2 is the numeric operator code; formats 0 and 1, the long and short names, share the
    // one name.
    const std::string oper = cops_format_ == 2 ? settings_.plmn : settings_.operator_name;
    std::string l = "+COPS: 0," + std::to_string(cops_format_) + "," + Quoted(oper);
    if (settings_.cops_fields == 4) l += ",7";
    return Response{{l}};
  }
  if (!q.set()) return Error();
  const auto mode = q.Int(0);
  if (!mode || *mode > 4) return Error();
  // Mode 3 only chooses how the operator is shown and needs a format. The other modes are accepted
  // and leave the registration as it is.
  if (*mode == 3) {
    const auto format = q.Int(1);
    if (!format || *format > 2) return Error();
    cops_format_ = *format;
  }
  return {};
}

Terminal::Response Terminal::Cspn(const Request& q) {
  if (!q.read()) return Error();
  if (auto e = SimNotReady(false)) return *e;
  // No value means the card carries the operator's name, while a value set to empty means a card
  // without a provider name, which gives the error below.
  const std::string spn = settings_.spn.value_or(settings_.operator_name);
  if (spn.empty()) return CmeError(100);
  return Response{{"+CSPN: " + Quoted(ToCharset(spn)) + ",0"}};
}

Terminal::Response Terminal::Csca(const Request& q) {
  if (auto e = SimNotReady(false)) return *e;
  if (q.read())
    return Response{
        {"+CSCA: " + Quoted(settings_.smsc) + "," + std::to_string(NumberType(settings_.smsc))}};
  // A second argument, the address type, is allowed but not used: the read form works the type out
  // from the number.
  if (!q.set() || q.args.empty() || q.args.size() > 2 || !q.args[0].quoted) return Error();
  settings_.smsc = q.args[0].text;
  return {};
}

// --- phone book and calls ---

Terminal::Response Terminal::Cpbs(const Request& q) {
  if (auto e = SimNotReady(false)) return *e;
  if (q.read()) {
    // The own number is the only phone book entry there is. With cnum_only it is left out of the
    // book, while AT+CNUM still gives it.
    const bool own = phonebook_ == "ON" && !settings_.own_number.empty() && !settings_.cnum_only;
    return Response{{"+CPBS: " + Quoted(phonebook_) + "," + (own ? "1" : "0") + "," +
                     (phonebook_ == "ON" ? "3" : "250")}};
  }
  static const std::set<std::string> books = {"SM", "ON", "FD", "LD", "MC", "RC", "ME", "EN"};
  if (!q.set() || q.args.size() != 1 || !q.args[0].quoted) return Error();
  const std::string book = orv::ToUpperAscii(q.args[0].text);
  if (!books.count(book)) return CmeError(3);
  phonebook_ = book;
  return {};
}

Terminal::Response Terminal::Cpbr(const Request& q) {
  if (auto e = SimNotReady(false)) return *e;
  const auto first = q.Int(0);
  // A single index reads just that entry: AT+CPBR=1 is the range 1 to 1.
  const auto last = q.args.size() > 1 ? q.Int(1) : first;
  const int size = phonebook_ == "ON" ? 3 : 250;
  if (!q.set() || !first || !last || q.args.size() > 2) return Error();
  if (*first < 1 || *last > size || *last < *first) return CmeError(21);
  Response r;
  // Entry 1 of "ON" is the only one that can have content; a valid range over empty entries
  // succeeds without lines.
  if (phonebook_ == "ON" && *first == 1 && !settings_.own_number.empty() && !settings_.cnum_only) {
    r.lines.push_back("+CPBR: 1," + Quoted(settings_.own_number) + "," +
                      std::to_string(NumberType(settings_.own_number)) + ",\"Own number\"");
  }
  return r;
}

Terminal::Response Terminal::Cpbw(const Request& q) {
  if (auto e = SimNotReady(false)) return *e;
  const auto index = q.Int(0);
  if (!q.set() || !index) return Error();
  if (phonebook_ == "ON" && *index == 1) {
    // AT+CPBW=1 without a number deletes the own number. Writes to other books or entries are
    // accepted but not kept.
    settings_.own_number = q.args.size() > 1 ? q.args[1].text : std::string();
    // What was written must be readable again with AT+CPBR, so the number no longer shows only in
    // AT+CNUM.
    settings_.cnum_only = false;
  }
  return {};
}

Terminal::Response Terminal::Cnum(const Request& q) {
  if (!q.exec()) return Error();
  if (auto e = SimNotReady(false)) return *e;
  // A card without its own number is not an error: the answer has no lines.
  if (settings_.own_number.empty()) return {};
  return Response{{"+CNUM: \"\"," + Quoted(settings_.own_number) + "," +
                   std::to_string(NumberType(settings_.own_number))}};
}

Terminal::Response Terminal::Clcc(const Request& q) {
  if (!q.exec()) return Error();
  Response r;
  if (call_ != CallState::kNone) {
    // The third field is the call state: 4 for an incoming call that rings, 0 for an active one.
    r.lines.push_back(std::string("+CLCC: 1,1,") + (call_ == CallState::kRinging ? "4" : "0") +
                      ",0,0," + Quoted(caller_) + "," + std::to_string(NumberType(caller_)));
  }
  // Lines added through AddClccLine come after the real call and are printed as given.
  r.lines.insert(r.lines.end(), clcc_extra_.begin(), clcc_extra_.end());
  return r;
}

// --- messages ---

Terminal::Response Terminal::Cpms(const Request& q) {
  if (auto e = SimNotReady(true)) return *e;
  const std::string used = std::to_string(sms_.size()) + "," + std::to_string(kSmsCapacity);
  if (q.read()) {
    // The same store serves for reading, writing and receiving, so its counts are repeated three
    // times. Here each comes with its name; the set form gives the counts alone.
    const std::string m = "\"SM\"," + used;
    return Response{{"+CPMS: " + m + "," + m + "," + m}};
  }
  if (!q.set() || q.args.empty()) return Error();
  for (const Arg& a : q.args)
    if (orv::ToUpperAscii(a.text) != "SM") return CmsError(302);
  return Response{{"+CPMS: " + used + "," + used + "," + used}};
}

Terminal::Response Terminal::Cmgr(const Request& q) {
  if (auto e = SimNotReady(true)) return *e;
  const auto index = q.Int(0);
  if (!q.set() || !index) return Error();
  // Messages can be read only in text mode, and PowerUp starts with cmgf_ at 0, so the driver must
  // send AT+CMGF=1 after each restart.
  if (cmgf_ != 1) return CmsError(302);
  if (*index < 1 || *index > kSmsCapacity) return CmsError(321);
  Response r;
  for (StoredSms& m : sms_) {
    if (m.index != *index) continue;
    // The header is built before the message is marked as read, so the first reading shows "REC
    // UNREAD" and the next "REC READ". An empty slot gives no lines.
    r.lines = {SmsHeader(m, false)};
    for (const std::string& l : TextLines(m.text)) r.lines.push_back(ToCharset(l));
    m.read = true;
  }
  return r;
}

Terminal::Response Terminal::Cpin(const Request& q) {
  const Response error = Error();
  const std::vector<Arg>& args = q.args;
  if (q.read()) {
    switch (sim_) {
      case SimState::kAbsent:
        return CmeError(10);
      case SimState::kReady:
        return Response{{"+CPIN: READY"}};
      case SimState::kPin:
        return Response{{"+CPIN: SIM PIN"}};
      case SimState::kPuk:
        return Response{{"+CPIN: SIM PUK"}};
      // Some firmware names a SIM whose PUK is exhausted like this.
      case SimState::kBlocked:
        return Response{{"+CPIN: SIM BLOCK"}};
    }
  }
  if (!q.set() || args.empty() || args.size() > 2) return error;
  switch (sim_) {
    case SimState::kAbsent:
      return CmeError(10);
    case SimState::kBlocked:
      return CmeError(13);
    case SimState::kReady:
      // A ready card expects no code, so trying one is refused and costs no attempt.
      return CmeError(3);
    case SimState::kPin:
      if (args[0].text == settings_.pin) {
        sim_ = SimState::kReady;
        pin_attempts_ = 3;
        return {};
      }
      // From 3 tries, two wrong PINs leave 1 and the third moves the card to the PUK state. That
      // third answer is still "incorrect password"; the new state shows at the next query.
      if (--pin_attempts_ <= 0) {
        pin_attempts_ = 0;
        sim_ = SimState::kPuk;
      }
      return CmeError(16);
    case SimState::kPuk:
      // Unblocking takes the PUK and a new PIN together. Anything else costs a try, including a
      // PIN sent alone by a driver that missed the change of state.
      if (args.size() == 2 && args[0].text == settings_.puk && !args[1].text.empty()) {
        settings_.pin = args[1].text;
        settings_.pin_enabled = true;
        sim_ = SimState::kReady;
        pin_attempts_ = 3;
        puk_attempts_ = 10;
        return {};
      }
      if (--puk_attempts_ <= 0) {
        puk_attempts_ = 0;
        // Final as far as AT commands go: no handler leads out of the blocked state.
        sim_ = SimState::kBlocked;
      }
      return CmeError(16);
  }
  return error;
}

Terminal::Response Terminal::Clck(const Request& q) {
  const Response error = Error();
  const std::vector<Arg>& args = q.args;
  if (q.read()) {
    // Only firmware that lists its locks (WAVECOM) knows the read form.
    if (!maker_->lists_locks) return error;
    if (sim_ == SimState::kAbsent) return CmeError(10);
    return Response{{LockListLine(settings_.pin_enabled)}};
  }
  if (!q.set() || args.size() < 2 || !args[0].quoted) return error;
  const std::optional<int> mode = args[1].quoted ? std::nullopt : ToInt(args[1].text);
  if (!mode || *mode > 2) return error;
  if (sim_ == SimState::kAbsent) return CmeError(10);
  const std::string fac = orv::ToUpperAscii(args[0].text);
  if (fac != "SC") {
    static const std::set<std::string> facs = {"PS", "FD", "PN", "PU", "PP", "PC", "AO",
                                               "OI", "OX", "AI", "IR", "AB", "AG", "AC"};
    if (!facs.count(fac)) return CmeError(4);
    // The other locks always read as off, and setting them is accepted without a password and
    // without effect.
    return *mode == 2 ? Response{{"+CLCK: 0"}} : Response{};
  }
  // Placed ahead of the ready check, so the driver can ask whether the PIN lock is on while the
  // card is still waiting for its PIN.
  if (*mode == 2) return Response{{std::string("+CLCK: ") + (settings_.pin_enabled ? "1" : "0")}};
  if (auto e = SimNotReady(false)) return *e;
  if (args.size() < 3) return error;
  if (args[2].text != settings_.pin) {
    // Wrong passwords here use the same count as AT+CPIN, so mixing both commands still gives
    // three tries in all, and the last one locks even a card that was in use.
    if (--pin_attempts_ <= 0) {
      pin_attempts_ = 0;
      sim_ = SimState::kPuk;
    }
    return CmeError(16);
  }
  pin_attempts_ = 3;
  settings_.pin_enabled = *mode == 1;
  return {};
}

Terminal::Response Terminal::Ccfc(const Request& q) {
  const Response error = Error();
  if (!q.set()) return error;
  const std::vector<Arg>& args = q.args;
  const auto reason = q.Int(0), mode = q.Int(1);
  if (!reason || !mode || *reason > 5 || *mode > 4) return error;
  if (auto e = SimNotReady(false)) return *e;
  if (!Registered()) return CmeError(30);
  std::vector<int> targets;
  if (*reason == 4) {
    // Reason 4 stands for all forwards and 5 for the conditional ones: busy, no answer and
    // unreachable.
    targets = {0, 1, 2, 3};
  } else if (*reason == 5) {
    targets = {1, 2, 3};
  } else {
    targets = {*reason};
  }
  auto& fw = settings_.forwards;
  if (*mode == 2) {
    // A query answers for one reason only, so the group reasons 4 and 5 are refused.
    if (*reason > 3) return CmeError(3);
    const auto it = fw.find(*reason);
    if (it == fw.end()) return Response{{"+CCFC: 0,1"}};
    return Response{
        {"+CCFC: 1,1," + Quoted(it->second) + "," + std::to_string(NumberType(it->second))}};
  }
  if (*mode == 0 || *mode == 4) {
    // Disabling and erasing are the same here: the number is forgotten, and enabling later needs
    // it again.
    for (int t : targets) fw.erase(t);
    return {};
  }
  // Modes 1 and 3 share this path. With a number every target is set; without one nothing is
  // written and each target must already have its number, so an error never leaves part of a group
  // changed.
  const bool has_number = args.size() > 2 && !args[2].text.empty();
  for (int t : targets) {
    if (has_number) {
      fw[t] = args[2].text;
    } else if (!fw.count(t)) {
      return CmeError(3);
    }
  }
  return {};
}

Terminal::Response Terminal::Cmgl(const Request& q) {
  const Response error = Error();
  const std::vector<Arg>& args = q.args;
  if (auto e = SimNotReady(true)) return *e;
  if (!q.exec() && !q.set()) return error;
  if (cmgf_ != 1) return CmsError(302);
  // The bare AT+CMGL lists unread messages, as AT+CMGL="REC UNREAD" does.
  std::string stat = "REC UNREAD";
  if (q.set()) {
    if (args.size() != 1 || !args[0].quoted) return error;
    stat = orv::ToUpperAscii(args[0].text);
    if (stat != "REC UNREAD" && stat != "REC READ" && stat != "STO UNSENT" && stat != "STO SENT" &&
        stat != "ALL")
      return error;
  }
  Response r;
  // Messages come in index order. The two "STO" states match none, so they give an answer without
  // lines.
  for (StoredSms& m : sms_) {
    const bool wanted =
        stat == "ALL" || (stat == "REC UNREAD" && !m.read) || (stat == "REC READ" && m.read);
    if (!wanted) continue;
    r.lines.push_back(SmsHeader(m, true));
    for (const std::string& l : TextLines(m.text)) r.lines.push_back(ToCharset(l));
  }
  // Marked only after the whole list is built, so the headers show the states from before this
  // command.
  for (StoredSms& m : sms_)
    if (stat == "ALL" || stat == "REC UNREAD") m.read = true;
  return r;
}

Terminal::Response Terminal::Cmgd(const Request& q) {
  const Response error = Error();
  if (!q.set()) return error;
  const std::vector<Arg>& args = q.args;
  if (auto e = SimNotReady(true)) return *e;
  const std::optional<int> index =
      args.empty() || args[0].quoted ? std::nullopt : ToInt(args[0].text);
  const std::optional<int> flag = args.size() > 1
                                      ? (args[1].quoted ? std::nullopt : ToInt(args[1].text))
                                      : std::optional<int>(0);
  if (!index || !flag || *flag > 4 || args.size() > 2) return error;
  if (*flag == 0) {
    // The index matters only with flag 0, though it must always be a number: AT+CMGD=1,4 empties
    // the store. Deleting a free slot succeeds, and QueueSms uses a freed slot again.
    if (*index < 1 || *index > kSmsCapacity) return CmsError(321);
    std::erase_if(sms_, [&](const StoredSms& m) { return m.index == *index; });
  } else if (*flag == 4) {
    sms_.clear();
  } else {
    // Flags 1 to 3 differ only in stored outgoing messages, which are never kept here.
    std::erase_if(sms_, [](const StoredSms& m) { return m.read; });
  }
  return {};
}

Terminal::Response Terminal::Cmgs(const Request& q) {
  const Response error = Error();
  if (!q.set()) return error;
  const std::vector<Arg>& args = q.args;
  if (auto e = SimNotReady(true)) return *e;
  if (cmgf_ != 1) return CmsError(304);
  if (args.empty() || args.size() > 2 || args[0].text.empty()) return error;
  // From the next byte on, Receive passes input to ReceiveSmsByte. The text and overflow flag are
  // cleared here so that nothing of an earlier message is carried over.
  sms_mode_ = true;
  sms_to_ = args[0].text;
  sms_text_.clear();
  sms_overflow_ = false;
  Response r;
  // No final result yet: the driver gets just the prompt, and the result comes from FinishSms once
  // the text has ended.
  r.final.clear();
  r.prompt = true;
  return r;
}

void Terminal::FinishSms(bool send) {
  // Left before any outcome is chosen, so each path, even the one that never answers, leaves the
  // terminal taking commands again.
  sms_mode_ = false;
  if (!send) {
    Render({});
    return;
  }
  if (sms_overflow_) {
    Render(CmsError(305));
    return;
  }
  // Checked only now and not in Cmgs, so a terminal without a network still prompts and takes the
  // text before it refuses.
  if (!Registered()) {
    Render(CmsError(331));
    return;
  }
  // Kept before the confirmation is decided, so a test finds the message in sent_ even when the
  // driver gets an error or no answer.
  sent_.push_back({sms_to_, FromCharset(sms_text_)});
  switch (cmgs_confirm_) {
    case CmgsConfirm::kOn:
      Render(Response{{"+CMGS: " + std::to_string(next_mr_)}});
      // Runs from 1 to 255 and round again without passing 0: 254 gives 255, and 255 gives 1.
      next_mr_ = next_mr_ % 255 + 1;
      break;
    case CmgsConfirm::kOff:
      break;  // the network never confirms: the sender's watchdog has to act
    case CmgsConfirm::kError:
      Render(CmsError(500));
      break;
  }
}

}  // namespace gsmsim
