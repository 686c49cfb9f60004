/*
 * Merges the tag lists of named sources and hands the result to a callback when it differs from
 * the last one handed over. Each source has a channel and a task that stores its latest cleaned
 * list in tags_. One more task waits on the subscriber and calls sync, which merges the lists,
 * compares them with published_ and calls modify_. mu_ guards the state these tasks share, and
 * tasksMu_ guards only the task list.
 */
#include "zarn-agents/tags/syncer.h"

#include <algorithm>

#include <fmt/format.h>

#include "robustly/robustly.h"
#include "zarn-core/base/gotext.h"
#include "zarn-log/log.h"

namespace tags {
namespace {

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(".,:_#-").find(c) != std::string_view::npos;
}

// clean replaces each character outside the allowed set by one "_": a UTF-8 sequence is one
// character, and so is each byte that begins none.
std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // At least one byte is taken in each round, so the loop ends even if the decoder reports a
    // width of 0.
    const size_t width = std::max<size_t>(base::DecodeRune(text).second, 1);
    out += width == 1 && allowed(text.front()) ? text.front() : '_';
    text.remove_prefix(width);
  }
  return out;
}

std::string formatTags(const std::vector<api::Tag>& tags) {
  std::vector<std::string> items;
  // Doubled braces are literal ones in fmt: key "env" with value "prod" gives "{env prod}".
  for (const api::Tag& t : tags) items.push_back(fmt::format("{{{} {}}}", t.Key, t.Value));
  return base::FormatList(items);
}

class TagSyncer final : public Syncer {
 public:
  TagSyncer(uint64_t hostId, ModifyFunc modify, std::string mode)
      : hostId_(hostId), modify_(std::move(modify)), mirror_(mode == "mirror") {}

  void Start(std::unique_ptr<polytick::Subscriber> sub) {
    sub->SetPeriod(kSyncPeriod, 0);
    base::MutexLock lock(tasksMu_);
    // The task holds a plain this, so it does not keep the syncer alive. The shared_ptr keeps the
    // lambda copyable and the subscriber alive with it.
    tasks_.push_back(robustly::Go("TagSyncer", robustly::OnFault::kExit,
                                  [this, sub = std::shared_ptr<polytick::Subscriber>(std::move(sub))] {
                                    while (sub->C().Recv()) sync();
                                  }));
  }

  std::shared_ptr<Source> AddSource(const std::string& name) override {
    auto source = std::make_shared<Source>(1);
    {
      base::MutexLock lock(mu_);
      // emplace leaves an existing entry alone, so the message can tell whether the earlier source
      // is still active. A closed source that sent tags keeps its name taken; one that sent none
      // has freed it.
      if (auto [it, added] = sources_.emplace(name, true); !added) {
        logging::Fatalln("tag source", name, "already registered:", it->second ? "true" : "false");
      }
    }
    base::MutexLock lock(tasksMu_);
    tasks_.push_back(robustly::Go("tagSource", robustly::OnFault::kExit, [this, name, source] {
      while (std::optional<api::TagsPayload> p = source->Recv()) {
        // A payload without Additions counts as an empty list. It still makes an entry in tags_,
        // so mirror mode sees that the source has spoken.
        std::vector<api::Tag> cleaned = cleanupTagNameValue(p->Additions.value_or(std::vector<api::Tag>{}));
        base::MutexLock lock(mu_);
        tags_[name] = std::move(cleaned);  // removals are not the syncer's business
      }
      base::MutexLock lock(mu_);
      // A closed source with tags stays listed as inactive and its tags go on being merged. One
      // that never sent any is dropped, or mirror mode would wait for it forever.
      if (tags_.contains(name)) {
        sources_[name] = false;
      } else {
        sources_.erase(name);
      }
    }));
    return source;
  }

 private:
  void sync() {
    // The lock is held through modify_, so a slow publication delays AddSource and the storing of
    // new lists.
    base::MutexLock lock(mu_);
    if (tags_.empty()) return;
    if (mirror_) {
      for (const auto& [name, active] : sources_) {
        if (!tags_.contains(name)) return;  // not every source has spoken yet
      }
    }
    std::vector<api::Tag> all;
    for (const auto& [name, list] : tags_) all.insert(all.end(), list.begin(), list.end());
    // Each list is already clean; this second pass settles keys that several sources share. With
    // env=prod from one and env=stage from another, env=stage remains.
    all = cleanupTagNameValue(all);
    // Keys are unique in both lists, so equal size and every published tag being found mean equal
    // sets. An empty merge equals the initial published_ and sends nothing.
    if (all.size() == published_.size() &&
        std::ranges::all_of(published_, [&all](const api::Tag& t) { return std::ranges::find(all, t) != all.end(); })) {
      return;
    }
    api::TagsPayload payload{.Additions = all};
    if (mirror_) payload.Removals = std::vector<std::string>{"*"};
    api::Reply r = modify_(hostId_, payload);
    if (!r.status) {
      logging::Warnln("can't update tags:", r.status.error().Message());
    } else if (const int status = r.UnexpectedStatus()) {
      logging::Warnln("can't update tags: HTTP", status);
    } else {
      logging::Println("updated tags to", formatTags(all));
    }
    published_ = std::move(all);  // a failure is repeated only when the tags change
  }

  // Constant after construction.
  const uint64_t hostId_;
  const ModifyFunc modify_;
  const bool mirror_;

  base::Mutex mu_;
  std::map<std::string, bool> sources_ GUARDED_BY(mu_);                // name -> active
  std::map<std::string, std::vector<api::Tag>> tags_ GUARDED_BY(mu_);  // name -> last tags
  std::vector<api::Tag> published_ GUARDED_BY(mu_);

  // Last, so that the tasks are joined before the state they use goes.
  base::Mutex tasksMu_;
  std::vector<task::Task> tasks_ GUARDED_BY(tasksMu_);  // the syncer's task and one per source
};

}  // namespace

ModifyFunc ModifyWith(api::HostsService& hosts) {
  return [&hosts](uint64_t host, const api::TagsPayload& payload) { return hosts.ModifyTags(host, payload); };
}

std::vector<api::Tag> cleanupTagNameValue(const std::vector<api::Tag>& tags) {
  std::map<std::string, std::string> best;
  for (const api::Tag& t : tags) {
    std::string key = clean(t.Key);
    if (key.empty()) continue;
    std::string value = clean(t.Value);
    // value is copied, not moved, because the comparison below still needs it when the key was
    // already there.
    auto [it, added] = best.emplace(std::move(key), value);
    if (!added && value > it->second) it->second = std::move(value);
  }
  std::vector<api::Tag> out;
  for (auto& [k, v] : best) out.push_back({k, v});
  return out;
}

std::shared_ptr<Syncer> NewSyncer(uint64_t hostId, std::unique_ptr<polytick::Subscriber> sub, ModifyFunc modify,
                                  std::string mode) {
  auto syncer = std::make_shared<TagSyncer>(hostId, std::move(modify), std::move(mode));
  syncer->Start(std::move(sub));
  return syncer;
}

}  // namespace tags
