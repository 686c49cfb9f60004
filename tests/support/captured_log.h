// For tests: CapturedLog collects the process-wide logger's lines while it lives, at the level
// it was given, and restores the previous output and level afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zarn-core/base/mutex.h"
#include "zarn-log/log.h"

namespace testsupport {

class CapturedLog {
 public:
  explicit CapturedLog(int level = logging::kDebug) : previous_level_(logging::Level()) {
    previous_ = logging::Raw().SetOutput(std::make_unique<Sink>(state_));
    previous_flags_ = logging::Raw().Flags();
    logging::Raw().UpdateFlags(0, logging::kDate | logging::kTime | logging::kSource);
    logging::SetLevel(level);
  }
  ~CapturedLog() {
    logging::Raw().SetOutput(std::move(previous_));
    logging::Raw().UpdateFlags(previous_flags_, 0);
    logging::SetLevel(previous_level_);
  }

  // Lines are the lines written so far, each without its newline and without the process ID
  // part: "[WARN] disk full".
  std::vector<std::string> Lines() const {
    base::MutexLock lock(state_->mu);
    return state_->lines;
  }

 private:
  struct State {
    mutable base::Mutex mu;
    std::vector<std::string> lines GUARDED_BY(mu);
  };
  class Sink final : public logging::Output {
   public:
    explicit Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}
    base::Status Write(std::string_view line) override {
      base::MutexLock lock(state_->mu);
      if (line.ends_with('\n')) line.remove_suffix(1);
      std::string text(line);
      if (size_t pid = text.find("] pid["); pid != std::string::npos) {
        text.erase(pid + 2, text.find("] ", pid + 2) + 2 - (pid + 2));
      }
      state_->lines.push_back(std::move(text));
      return {};
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<logging::Output> previous_;
  unsigned previous_flags_ = 0;
  int previous_level_;
};

}  // namespace testsupport
