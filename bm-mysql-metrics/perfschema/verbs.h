// The verb map: the verb of every query ID the digest reader knows, shared with the
// prepared-statement reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zarn-core/base/mutex.h"

namespace mysqlagent::perfschema {

// VerbMap is thread-safe: readers share, writers exclude.
class VerbMap {
 public:
  std::optional<std::string> Get(uint64_t id) const {
    base::ReaderLock lock(mu_);
    auto it = verbs_.find(id);
    if (it == verbs_.end()) return std::nullopt;
    return it->second;
  }
  bool Known(uint64_t id) const {
    base::ReaderLock lock(mu_);
    return verbs_.contains(id);
  }
  size_t Len() const {
    base::ReaderLock lock(mu_);
    return verbs_.size();
  }
  void Set(uint64_t id, std::string_view verb) {
    base::WriterLock lock(mu_);
    verbs_.insert_or_assign(id, std::string(verb));
  }
  // Reset forgets every verb, and the table sized for them with it.
  void Reset() {
    base::WriterLock lock(mu_);
    verbs_ = {};
  }

 private:
  mutable base::SharedMutex mu_;
  std::unordered_map<uint64_t, std::string> verbs_ GUARDED_BY(mu_);
};

}  // namespace mysqlagent::perfschema
