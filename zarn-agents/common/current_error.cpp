#include "zarn-agents/common/current_error.h"

#include "zarn-core/base/gotext.h"
#include "zarn-log/log.h"

namespace common {
namespace {

bool update(CurrentError& e, std::string_view code, std::string_view text) {
  task::TimePoint now = e.clock->Now();
  if (code != e.last_err_code) {
    e.last_err_code = code;
    e.last_log = now;
    e.unlogged = 0;
    logging::Warn(e.prefix, text);
    return true;
  }
  if (e.interval == task::Duration::zero()) {
    logging::Debug(e.prefix, text);
    return false;
  }
  // Counted before the check, so the logged number includes this repeat.
  ++e.unlogged;
  if (now - e.last_log >= e.interval) {
    logging::Warnf("{}{} (repeated {} times in {})", e.prefix, text, e.unlogged,
                   base::FormatDuration(now - e.last_log));
    e.last_log = now;
    e.unlogged = 0;
  }
  return false;
}

void set(CurrentError& e, std::string_view code) {
  e.last_err_code = code;
  e.last_log = code.empty() ? task::TimePoint{} : e.clock->Now();
  e.unlogged = 0;
}

}  // namespace

bool CurrentError::Update(const base::Status& status) {
  if (status) {
    if (sticky || last_err_code.empty()) return false;
    if (interval != task::Duration::zero()) logging::Printf("{}recovered from: {}", prefix, last_err_code);
    // With the code gone, the same error counts as new when it next comes.
    last_err_code.clear();
    unlogged = 0;
    return false;
  }
  return update(*this, status.error().Message(), status.error().Message());
}

bool CurrentError::Update(const SimpleCodedError& error) { return update(*this, error.code, error.error.Message()); }

void CurrentError::Set(const base::Status& status) {
  set(*this, status ? std::string_view() : status.error().Message());
}

void CurrentError::Set(const SimpleCodedError& error) { set(*this, error.code); }

}  // namespace common
