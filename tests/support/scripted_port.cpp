/*
 * Plays a modem from memory: ScriptedPort takes the driver's calls, and ScriptedPortState holds
 * the script, the queues and the record. Written bytes gather in line_ until a terminator
 * completes a command, which is recorded and looked up; its answer joins input_, where Read takes
 * it. Both classes work under the state's one mutex. Code that changes input_, line_error_, link_
 * or waitable_ must call UpdateReadable before it unlocks, or the descriptor no longer matches the
 * queue.
 */
#include "support/scripted_port.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace orv::test {

namespace {
constexpr char kCtrlZ = 0x1A;
constexpr char kEsc = 0x1B;
}  // namespace

ScriptedPortState::~ScriptedPortState() {
  if (event_fd_ >= 0) close(event_fd_);
}

void ScriptedPortState::SetWaitable(bool on) {
  std::lock_guard lock(mutex_);
  // Kept when waiting is turned off, so turning it on again gives the same descriptor. If eventfd
  // fails, waitable_ stays false and Descriptor() gives -1.
  if (on && event_fd_ < 0) event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  waitable_ = on && event_fd_ >= 0;
  UpdateReadable();
}

void ScriptedPortState::UpdateReadable() {
  const bool want = waitable_ && (!input_.empty() || line_error_ || link_ == PortLink::kDown);
  // Acting on a change alone keeps the eventfd's counter at 0 or 1: a first Inject writes 1, a
  // second does nothing, and the Read that empties input_ resets it to 0.
  if (event_fd_ < 0 || want == readable_) return;
  uint64_t value = 1;
  const ssize_t n =
      want ? write(event_fd_, &value, sizeof value) : read(event_fd_, &value, sizeof value);
  readable_ = n == static_cast<ssize_t>(sizeof value) ? want : readable_;
}

void ScriptedPortState::On(const std::string& command, const std::string& answer) {
  std::lock_guard lock(mutex_);
  for (auto& rule : exact_) {
    if (rule.first == command) {
      rule.second = answer;
      return;
    }
  }
  exact_.emplace_back(command, answer);
}

void ScriptedPortState::OnPrefix(const std::string& prefix, const std::string& answer) {
  std::lock_guard lock(mutex_);
  // Unlike in On, an equal prefix is added, not replaced, and the earlier one wins. Give "AT+CP"
  // before "AT+C", or the shorter one takes its commands.
  prefixes_.push_back({prefix, answer});
}

void ScriptedPortState::OnCommand(Responder responder) {
  std::lock_guard lock(mutex_);
  responders_.push_back(std::move(responder));
}

void ScriptedPortState::ClearRules() {
  std::lock_guard lock(mutex_);
  exact_.clear();
  prefixes_.clear();
  responders_.clear();
}

void ScriptedPortState::SetEcho(bool on) {
  std::lock_guard lock(mutex_);
  echo_ = on;
}

void ScriptedPortState::Inject(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  input_ += bytes;
  UpdateReadable();
}

void ScriptedPortState::SetModemLines(const ModemLines& lines) {
  std::lock_guard lock(mutex_);
  lines_ = lines;
}

void ScriptedPortState::SetCTS(bool on) {
  std::lock_guard lock(mutex_);
  lines_.cts = on;
}

void ScriptedPortState::SetDSR(bool on) {
  std::lock_guard lock(mutex_);
  lines_.dsr = on;
}

void ScriptedPortState::SetRING(bool on) {
  std::lock_guard lock(mutex_);
  lines_.ring = on;
}

void ScriptedPortState::SetRLSD(bool on) {
  std::lock_guard lock(mutex_);
  lines_.rlsd = on;
}

void ScriptedPortState::SetHasStatusLines(bool has) {
  std::lock_guard lock(mutex_);
  status_lines_ = has;
}

void ScriptedPortState::RingOnce() {
  std::lock_guard lock(mutex_);
  // A flag, not a count: two calls before a reading give one ring.
  ring_once_ = true;
}

void ScriptedPortState::SetLineError(bool on) {
  std::lock_guard lock(mutex_);
  line_error_ = on;
  UpdateReadable();
}

void ScriptedPortState::SetLink(PortLink link, PortFault fault, std::string error) {
  std::lock_guard lock(mutex_);
  link_ = link;
  fault_ = fault;
  link_error_ = std::move(error);
  UpdateReadable();
}

void ScriptedPortState::FailWriteAfter(int n) {
  std::lock_guard lock(mutex_);
  // With 2, two bytes pass and bring the budget down to 0, where it stays until set again.
  write_budget_ = n;
}

void ScriptedPortState::SetModemLinesError(bool on) {
  std::lock_guard lock(mutex_);
  lines_error_ = on;
}

std::vector<std::string> ScriptedPortState::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void ScriptedPortState::ClearCommands() {
  std::lock_guard lock(mutex_);
  commands_.clear();
}

std::string ScriptedPortState::Written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::string ScriptedPortState::Pending() const {
  std::lock_guard lock(mutex_);
  return input_;
}

std::vector<bool> ScriptedPortState::DtrChanges() const {
  std::lock_guard lock(mutex_);
  return dtr_changes_;
}

bool ScriptedPortState::Dtr() const {
  std::lock_guard lock(mutex_);
  return dtr_;
}

bool ScriptedPortState::IsOpen() const {
  std::lock_guard lock(mutex_);
  return open_ports_ > 0;
}

int ScriptedPortState::TimesOpened() const {
  std::lock_guard lock(mutex_);
  return times_opened_;
}

int ScriptedPortState::LineReads() const {
  std::lock_guard lock(mutex_);
  return line_reads_;
}

std::optional<std::string> ScriptedPortState::AnswerFor(const std::string& command) {
  std::vector<Responder> responders;
  {
    std::lock_guard lock(mutex_);
    // An exact rule with an empty answer still ends the search, so it can silence a command that a
    // prefix would match.
    for (const auto& rule : exact_)
      if (rule.first == command) return rule.second;
    for (const auto& rule : prefixes_)
      if (command.starts_with(rule.prefix)) return rule.answer;
    // The copy lets a responder add or clear rules without upsetting the loop below; such changes
    // count from the next lookup.
    responders = responders_;
  }
  for (const auto& responder : responders) {
    if (auto answer = responder(command)) return answer;
  }
  return std::nullopt;
}

ScriptedPort::ScriptedPort(std::shared_ptr<ScriptedPortState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex_);
  ++state_->open_ports_;
  ++state_->times_opened_;
  state_->dtr_ = true;  // a real port raises DTR when opened
  // Drops a command an earlier port left half written. Unread input_ is kept across the reopening,
  // and the raised DTR is not entered in dtr_changes_.
  state_->line_.clear();
}

ScriptedPort::~ScriptedPort() {
  std::lock_guard lock(state_->mutex_);
  --state_->open_ports_;
}

int ScriptedPort::BytesWaiting() {
  std::lock_guard lock(state_->mutex_);
  if (state_->line_error_ || state_->link_ == PortLink::kDown) {
    last_error_ = "scripted line error";
    return -1;
  }
  return static_cast<int>(state_->input_.size());
}

int ScriptedPort::Read(char* buffer, int n) {
  std::lock_guard lock(state_->mutex_);
  if (state_->line_error_) {
    last_error_ = "scripted line error";
    return -1;
  }
  if (state_->link_ == PortLink::kDown) return -1;
  // Must come before the cast below, where a negative n would turn into a huge size. An empty
  // queue also gives 0, without waiting.
  if (n <= 0) return 0;
  const size_t count = std::min(state_->input_.size(), static_cast<size_t>(n));
  std::copy_n(state_->input_.begin(), count, buffer);
  state_->input_.erase(0, count);
  state_->UpdateReadable();
  return static_cast<int>(count);
}

bool ScriptedPort::WriteByte(char byte) {
  std::optional<std::string> command;
  {
    std::lock_guard lock(state_->mutex_);
    if (state_->write_budget_ == 0 || state_->link_ == PortLink::kDown) {
      last_error_ = "scripted write failure";
      return false;
    }
    if (state_->write_budget_ > 0) --state_->write_budget_;
    state_->written_ += byte;
    if (state_->echo_) {
      state_->input_ += byte;
      state_->UpdateReadable();
    }
    if (byte == '\r') {
      command = std::move(state_->line_);
    } else if (byte == kCtrlZ || byte == kEsc) {
      command = std::move(state_->line_) + byte;
    } else if (byte != '\n') {
      state_->line_ += byte;
    }
    // Tests whether a terminator came, not whether the line has text: a lone CR is recorded as an
    // empty command.
    if (!command) return true;
    // A moved-from string has unspecified contents, so it must be emptied before the next command.
    state_->line_.clear();
    state_->commands_.push_back(*command);
  }
  // Looked up without the lock: a responder may inject input or change the lines.
  std::optional<std::string> answer = state_->AnswerFor(*command);
  if (answer) {
    std::lock_guard lock(state_->mutex_);
    // Appended after the lookup, so what a responder injected comes ahead of its answer.
    state_->input_ += *answer;
    state_->UpdateReadable();
  }
  return true;
}

bool ScriptedPort::ReadModemLines(ModemLines& lines) {
  std::lock_guard lock(state_->mutex_);
  ++state_->line_reads_;
  if (state_->lines_error_) {
    last_error_ = "scripted modem status error";
    return false;
  }
  lines = state_->status_lines_ ? state_->lines_ : ModemLines{true, true, false, false};
  // A failed reading above leaves ring_once_ set for the next try. Without status lines the ring
  // is cleared unseen.
  if (state_->status_lines_ && state_->ring_once_) lines.ring = true;
  state_->ring_once_ = false;
  return true;
}

bool ScriptedPort::SetDTR(bool on) {
  std::lock_guard lock(state_->mutex_);
  if (!state_->status_lines_) return true;
  state_->dtr_ = on;
  state_->dtr_changes_.push_back(on);
  return true;
}

bool ScriptedPort::HasStatusLines() const {
  std::lock_guard lock(state_->mutex_);
  return state_->status_lines_;
}

std::string ScriptedPort::LastError() const {
  std::lock_guard lock(state_->mutex_);
  // A link that is down brings its own text, so Read can fail on it without setting last_error_.
  return state_->link_ == PortLink::kDown ? state_->link_error_ : last_error_;
}

PortLink ScriptedPort::Link() {
  std::lock_guard lock(state_->mutex_);
  return state_->link_;
}

PortFault ScriptedPort::Fault() const {
  std::lock_guard lock(state_->mutex_);
  return state_->link_ == PortLink::kDown ? state_->fault_ : PortFault::kNone;
}

int ScriptedPort::Descriptor() const {
  std::lock_guard lock(state_->mutex_);
  // The state owns this descriptor and closes it in its destructor; the caller must not close it.
  return state_->waitable_ ? state_->event_fd_ : -1;
}

}  // namespace orv::test
