// What the stub answers to each valid upload: a list of steps, consumed one per upload.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace m2mstub {

enum class Answer { kAccept, kId, kReject, kHttp500, kFault, kMalformed, kHang, kEndless };

struct PlanStep {
  Answer answer = Answer::kAccept;
  int64_t value = 0;    // the identifier of id:N, the code of reject:N
  bool repeat = false;  // "*": applied for ever
  std::string reason;   // the Fault's reason of fault:TEXT
};

// Parses "step,step*,..." (accept, id:N with N > 0, reject:N with N <= 0, http500, fault,
// fault:TEXT with %XX for any byte,
// malformed, hang, endless). Nothing after a repeating step could ever be reached: that is an error
// too.
std::optional<std::vector<PlanStep>> ParsePlan(std::string_view text, std::string& error);

// The plan in force and the identifier counter, shared by all connections.
class Plan {
 public:
  struct Decision {
    Answer answer = Answer::kAccept;
    int64_t value = 0;   // the number sent back for accept, id and reject
    std::string reason;  // a fault's reason
  };

  Plan(std::vector<PlanStep> steps, int64_t first_id);
  // The step for the next valid upload; `accept` once the list is used up.
  Decision Next();
  // Replaces what is left of the plan.
  void Replace(std::vector<PlanStep> steps);

 private:
  std::mutex mutex_;
  std::deque<PlanStep> steps_;
  int64_t next_id_;
};

// How the record names a decision: accept:ID, reject:N, http500, fault, malformed, hang,
// endless.
std::string DecisionText(const Plan::Decision& d);

}  // namespace m2mstub
