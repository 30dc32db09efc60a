#include "store/job.h"

namespace store {

namespace {
constexpr std::string_view kStateNames[] = {"failed", "late", "running", "ok", "gone"};
}

std::string_view JobStateName(JobState s) {
  const auto i = static_cast<size_t>(s);
  return i < std::size(kStateNames) ? kStateNames[i] : std::string_view();
}

std::optional<JobState> JobStateFromName(std::string_view name) {
  for (size_t i = 0; i < std::size(kStateNames); ++i)
    if (kStateNames[i] == name) return static_cast<JobState>(i);
  return std::nullopt;
}

Cadence LearnCadence(const std::vector<int64_t>&) { return Cadence(); }

}  // namespace store
