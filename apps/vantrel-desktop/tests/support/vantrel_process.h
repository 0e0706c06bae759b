#pragma once
// Runs the real `vantrel` program (or any program) as a child process and
// collects its exit code, standard output and standard error.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vt::app::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the child did not exit normally (signal, time limit)
  std::string out;
  std::string err;
  bool timed_out = false;
  long max_rss_kib = 0;  // the child's peak resident memory
  std::chrono::milliseconds elapsed{0};
};

// The `vantrel` program of this build.
std::string vantrel_path();

// Runs `program` (searched in PATH when it has no slash) with `args`; `env` entries ("NAME=VALUE") are added to (or
// replace in) this process's environment, "NAME" alone removes the variable.
// A child still running after `limit` is killed.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

inline ProcessResult run_vantrel(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return run_process(vantrel_path(), args, env, limit);
}

}  // namespace vt::app::testing
