/*
 * Parses the text of a plan into steps and hands those steps out, one for each valid upload.
 * ParsePlan splits the text at commas and lets ParseStep read the pieces; the result either starts
 * a Plan or replaces the steps of a running one. Plan::Next is called from the connection threads,
 * so the steps and the identifier counter are touched under one mutex. DecisionText then gives the
 * decision the form used in the record.
 */
#include "m2m_stub/plan.h"

#include <charconv>
#include <limits>

#include "common/text.h"

namespace m2mstub {
namespace {

// The whole text must be a number: "12x" and "" are refused, and `out` is written only on success.
// A leading plus is dropped first because std::from_chars does not accept one.
bool ToInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return false;
  out = v;
  return true;
}

std::optional<PlanStep> ParseStep(std::string_view text, std::string& error) {
  PlanStep step;
  // The star is taken off before the step is split, so "id:7*" becomes a repeating kId with value
  // 7. A fault reason that ends in a real star must write it as %2A.
  if (!text.empty() && text.back() == '*') {
    step.repeat = true;
    text.remove_suffix(1);
  }
  const size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  const std::string_view arg = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  const bool has_arg = colon != std::string_view::npos;
  if (name == "id" || name == "reject") {
    if (!has_arg || !ToInt64(arg, step.value)) {
      error = "step " + std::string(text) + " needs a whole number";
      return std::nullopt;
    }
    step.answer = name == "id" ? Answer::kId : Answer::kReject;
    if (step.answer == Answer::kId && step.value <= 0) {
      error = "id:N needs N > 0 (use reject:N for a refusal)";
      return std::nullopt;
    }
    if (step.answer == Answer::kReject && step.value > 0) {
      error = "reject:N needs N <= 0 (use id:N for an identifier)";
      return std::nullopt;
    }
    return step;
  }
  if (name == "fault" && has_arg) {
    // %XX stands for any byte, so that a reason can hold commas, line breaks or broken text.
    const auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                    : -1;
    };
    for (size_t i = 0; i < arg.size(); ++i) {
      if (arg[i] != '%') {
        step.reason += arg[i];
        continue;
      }
      // Both digits must lie inside the text. For "%2C" at i = 0 the last index is 2 and the size
      // 3, so it passes and gives 2 * 16 + 12 = 44, a comma, which ParsePlan would otherwise have
      // taken as a separator.
      if (i + 2 >= arg.size() || hex(arg[i + 1]) < 0 || hex(arg[i + 2]) < 0) {
        error = "step fault:TEXT has a % without two hexadecimal digits";
        return std::nullopt;
      }
      step.reason += static_cast<char>(hex(arg[i + 1]) * 16 + hex(arg[i + 2]));
      i += 2;
    }
    step.answer = Answer::kFault;
    return step;
  }
  static const std::pair<std::string_view, Answer> kPlain[] = {
      {"accept", Answer::kAccept}, {"http500", Answer::kHttp500},
      {"fault", Answer::kFault},   {"malformed", Answer::kMalformed},
      {"hang", Answer::kHang},     {"endless", Answer::kEndless}};
  for (const auto& [word, answer] : kPlain) {
    // These words take no argument, so "hang:1" ends as an unknown step. "fault:" does not get
    // here: it was handled above and has an empty reason.
    if (name == word && !has_arg) {
      step.answer = answer;
      return step;
    }
  }
  error = "unknown plan step \"" + std::string(text) + "\"";
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<PlanStep>> ParsePlan(std::string_view text, std::string& error) {
  std::vector<PlanStep> steps;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string word = orv::Trim(text.substr(0, comma));
    // An empty text, a doubled comma and a trailing comma all end here.
    if (word.empty()) {
      error = "empty plan step";
      return std::nullopt;
    }
    if (!steps.empty() && steps.back().repeat) {
      error = "step \"" + word + "\" follows a repeating step and would never be used";
      return std::nullopt;
    }
    const auto step = ParseStep(word, error);
    if (!step) return std::nullopt;
    steps.push_back(*step);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return steps;
}

Plan::Plan(std::vector<PlanStep> steps, int64_t first_id)
    : steps_(steps.begin(), steps.end()), next_id_(first_id) {}

Plan::Decision Plan::Next() {
  std::lock_guard lock(mutex_);
  PlanStep step;  // accept, once the list is used up
  if (!steps_.empty()) {
    step = steps_.front();
    // A repeating step stays at the front for good. ParsePlan lets one stand only at the end, so
    // it hides no later step.
    if (!step.repeat) steps_.pop_front();
  }
  Decision d{step.answer, step.value, step.reason};
  if (step.answer == Answer::kAccept) {
    d.value = next_id_;
    // The counter stops at the largest int64_t instead of overflowing; from then on accept repeats
    // that identifier.
    if (next_id_ < std::numeric_limits<int64_t>::max()) ++next_id_;
  }
  return d;
}

// The identifier counter is left alone, so accept goes on counting across a change of plan.
void Plan::Replace(std::vector<PlanStep> steps) {
  std::lock_guard lock(mutex_);
  steps_.assign(steps.begin(), steps.end());
}

// kId is recorded as accept too: the record shows the number sent, not which kind of step chose
// it.
std::string DecisionText(const Plan::Decision& d) {
  switch (d.answer) {
    case Answer::kAccept:
    case Answer::kId:
      return "accept:" + std::to_string(d.value);
    case Answer::kReject:
      return "reject:" + std::to_string(d.value);
    case Answer::kHttp500:
      return "http500";
    case Answer::kFault:
      return "fault";
    case Answer::kMalformed:
      return "malformed";
    case Answer::kHang:
      return "hang";
    case Answer::kEndless:
      return "endless";
  }
  return "";
}

}  // namespace m2mstub
