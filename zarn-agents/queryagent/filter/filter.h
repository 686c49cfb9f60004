// The sample filter chain decides which query executions become samples for the service. Each
// filter looks at one execution (an Event) and adds bits to the verdict (a Result) passed along
// the chain; the chain stops at the first DROP.
//
//   filter::FilterChain chain;
//   chain.Add(std::make_unique<filter::eligible::EligibleFilter>());
//   chain.Add(std::make_unique<filter::drop_unsampled::DropUnsampledFilter>());
//   filter::Result r = chain.Check(now, event);
//   if (!r.Drop() && r.Sample()) Capture(event, r.Important());
//
// Filters keep state (sketches, allowances) and are not locked: a chain belongs to one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-core/digest/digest.h"

namespace filter {

// Result is the verdict on one execution, a set of bits. AUDIT is 0x08 together with IMPORTANT
// and UNIMPORTANT is 0x20 without it, so one bit pair carries three grades.
class Result {
 public:
  static constexpr uint8_t kDrop = 0x01;         // stop; no sample
  static constexpr uint8_t kSample = 0x02;       // make a sample
  static constexpr uint8_t kImportant = 0x04;    // longer text limit, rate limited on its own
  static constexpr uint8_t kAuditBit = 0x08;     // with kImportant: an audited sample
  static constexpr uint8_t kRateLimited = 0x10;  // a sample was refused by the limit
  static constexpr uint8_t kLowValueBit = 0x20;  // without kImportant: a low-value execution

  constexpr Result(uint8_t bits = 0) : bits_(bits) {}

  constexpr uint8_t Bits() const { return bits_; }
  constexpr bool Drop() const { return bits_ & kDrop; }
  constexpr bool Sample() const { return bits_ & kSample; }
  constexpr bool Important() const { return bits_ & kImportant; }
  constexpr bool Audit() const { return (bits_ & (kImportant | kAuditBit)) == (kImportant | kAuditBit); }
  constexpr bool RateLimited() const { return bits_ & kRateLimited; }
  constexpr bool Unimportant() const { return (bits_ & (kImportant | kLowValueBit)) == kLowValueBit; }

  // With is this result plus `bits`; Without is it minus `bits`.
  constexpr Result With(uint8_t bits) const { return Result(bits_ | bits); }
  constexpr Result Without(uint8_t bits) const { return Result(bits_ & ~bits); }

  // String is "[PASSTHROUGH]" for no bits, else the names that apply in the order DROP, SAMPLE,
  // IMPORTANT, UNIMPORTANT, AUDIT, RATELIMITED, joined by "|" inside brackets.
  std::string String() const;

  friend constexpr bool operator==(Result, Result) = default;

 private:
  uint8_t bits_;
};

// Event is one query execution as the filters see it. The views it returns stay valid while the
// event lives.
class Event {
 public:
  virtual ~Event() = default;

  virtual std::string_view Action() const = 0;  // "query", "execute", "prepare", ...
  virtual std::string_view Database() const = 0;
  virtual std::chrono::nanoseconds Duration() const = 0;
  virtual std::string_view Error() const = 0;  // the error code, empty for none
  virtual bool IsCursorOp() const = 0;
  virtual std::string_view Origin() const = 0;  // the client host
  virtual uint64_t QueryID() const = 0;
  virtual std::span<const digest::Tag> Tags() const = 0;
  virtual std::string_view Text() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual std::chrono::system_clock::time_point Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual uint32_t Warnings() const = 0;
};

// Filter judges one execution at `now` (Unix seconds) and returns `in` with its bits added or
// cleared. Thread-compatible.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result Check(uint32_t now, const Event& event, Result in) = 0;
};

// DummyFilter passes every result through unchanged; a FilterChain leaves it out.
class DummyFilter final : public Filter {
 public:
  Result Check(uint32_t, const Event&, Result in) override { return in; }
};

// FilterChain applies filters in the order they were added. Thread-compatible.
class FilterChain {
 public:
  // Add appends `filter`, unless it is a DummyFilter.
  void Add(std::unique_ptr<Filter> filter);

  // Check starts from no bits and applies each filter in turn, stopping at the first DROP.
  Result Check(uint32_t now, const Event& event);

  size_t Size() const { return filters_.size(); }

 private:
  std::vector<std::unique_ptr<Filter>> filters_;
};

}  // namespace filter
