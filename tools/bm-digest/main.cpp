// bm-digest: prints the digest and query ID of SQL statements, normalised exactly as the agent
// does with the same digest options.
//
//   bm-digest [options] [file...]      (no file or "-": standard input)
//
// Statements are one per line by default; -0 separates them by NUL bytes, --whole-file takes
// each input as one statement. Each statement prints "<query id> <digest>", or with --json one
// object per line: {"digest", "query_id", "verb", "tags", "truncated"}.
//
//   bm-digest [options] --slow-log FILE  (FILE "-": standard input)
//
// reads a slow query log through the agent's own parser, sequencer and statistics engine and
// prints the queries that took the most time, with --json as one JSON object.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bm-mysql-metrics/slowlog/report.h"
#include "zarn-core/base/strings.h"
#include "zarn-core/digest/digest.h"
#include "zarn-core/digest/options.h"
#include "zarn-core/digest/query_id.h"

namespace {

constexpr std::string_view kUsage = R"(usage: bm-digest [options] [file...]
Reads SQL statements from the files (or standard input, also as "-") and prints for each
"<query id> <digest>".

  -0                      statements are separated by NUL bytes instead of newlines
  --whole-file            each file is one statement
  --json                  one JSON object per statement: digest, query_id, verb, tags, truncated
  --slow-log FILE         report on a slow query log instead ("-": standard input): the queries
                          by total time with count, total and p99 latency, lock time, rows
                          examined and sent, digest and one example, and the totals
  --top N                 the queries the slow-log report lists (20)
  -h, --help              this text

Digest options, as the agent takes them (--name=value or --name value; lists comma-separated):
  --max-digest-length N (2048)              --digest-hex-in-object-names BOOL (true)
  --strip-select-columns false|always|on-truncate
  --strip-update-columns false|always|on-truncate
  --strip-insert-columns false|always       --strip-case false|always
  --collapse-select-tables false|always|on-truncate
  --collapse-where-conditions false|always|on-truncate
  --truncate-multi-statements false|always  --digest-tags no|name|value|both
  --trigger-flags collapse-columns|collapse-tables|both   --digest-flag-triggers LIST
  --strip-columns-regexp RE   --strip-columns-regexp-insert RE   --strip-columns-regexp-select RE
  --strip-columns-regexp-update RE   --collapse-tables-regexp-select RE
  --collapse-where-cond-regexp RE    --digest-protect-regexp RE|*
  --digest-stopwords LIST   --tag-delimiters CHARS ("= ")
  --tag-denylist LIST ("uuid"), also --tag-blacklist   --tag-allowlist LIST
)";

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  for (std::string_view item : base::Split(text, ',')) items.emplace_back(item);
  return items;
}

// Accepts just these four spellings, case-sensitively; on false, `out` keeps its earlier value.
bool parseBool(std::string_view text, bool& out) {
  if (text == "true" || text == "1") {
    out = true;
  } else if (text == "false" || text == "0") {
    out = false;
  } else {
    return false;
  }
  return true;
}

struct Args {
  digest::Options options;
  char separator = '\n';
  bool wholeFile = false;
  bool json = false;
  std::optional<std::string> slowLog;
  size_t top = 20;
  std::vector<std::string> files;
};

// parseArgs fills `args`; returns an error text, empty on success.
std::string parseArgs(int argc, char** argv, Args& args) {
  digest::Options& o = args.options;
  const std::map<std::string_view, std::string*> texts = {
      {"strip-select-columns", &o.stripSelectColumns},
      {"strip-update-columns", &o.stripUpdateColumns},
      {"strip-insert-columns", &o.stripInsertColumns},
      {"strip-case", &o.stripCase},
      {"collapse-select-tables", &o.collapseSelectTables},
      {"collapse-where-conditions", &o.collapseWhereConditions},
      {"truncate-multi-statements", &o.truncateMultiStatements},
      {"digest-tags", &o.digestTags},
      {"trigger-flags", &o.triggerFlags},
      {"strip-columns-regexp", &o.stripColumnsRegexp},
      {"strip-columns-regexp-insert", &o.stripColumnsRegexpInsert},
      {"strip-columns-regexp-select", &o.stripColumnsRegexpSelect},
      {"strip-columns-regexp-update", &o.stripColumnsRegexpUpdate},
      {"collapse-tables-regexp-select", &o.collapseTablesRegexpSelect},
      {"collapse-where-cond-regexp", &o.collapseWhereCondRegexp},
      {"digest-protect-regexp", &o.digestProtectRegexp},
      {"tag-delimiters", &o.tagDelimiters},
  };
  const std::map<std::string_view, std::vector<std::string>*> lists = {
      {"digest-flag-triggers", &o.digestFlagTriggers},
      {"digest-stopwords", &o.digestStopwords},
      {"tag-denylist", &o.tagDenylist},
      {"tag-blacklist", &o.tagDenylist},
      {"tag-allowlist", &o.tagAllowlist},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-0") {
      args.separator = '\0';
    } else if (arg == "--whole-file") {
      args.wholeFile = true;
    } else if (arg == "--json") {
      args.json = true;
    } else if (arg == "-h" || arg == "--help") {
      return std::string(kUsage);
    } else if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      std::string value;
      if (const size_t eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return fmt::format("missing value for --{}", name);
      }
      if (name == "slow-log") {
        args.slowLog = value;
      } else if (name == "top") {
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), args.top);
        if (value.empty() || ec != std::errc() || end != value.data() + value.size())
          return fmt::format("invalid value \"{}\" for --top", value);
      } else if (auto t = texts.find(name); t != texts.end()) {
        *t->second = value;
      } else if (auto l = lists.find(name); l != lists.end()) {
        *l->second = splitList(value);
      } else if (name == "max-digest-length") {
        try {
          o.maxDigestLength = std::stoll(value);
        } catch (...) {
          return fmt::format("invalid value \"{}\" for --max-digest-length", value);
        }
      } else if (name == "digest-hex-in-object-names") {
        if (!parseBool(value, o.digestHexInObjectNames))
          return fmt::format("invalid value \"{}\" for --{}", value, name);
      } else {
        return fmt::format("unknown option --{}", name);
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return fmt::format("unknown option {}", arg);
    } else {
      args.files.emplace_back(arg);
    }
  }
  if (args.files.empty()) args.files.emplace_back("-");
  return {};
}

// Printer formats one line per statement into a large buffer written straight to standard
// output.
class Printer {
 public:
  // Room for 64 KiB past the flush threshold, so the line that crosses it normally fits without a
  // reallocation.
  explicit Printer(bool json) : json_(json) { buffer_.reserve(kFlushAt + (1 << 16)); }
  // The result is lost here, so main calls Flush itself first to learn of a failed write.
  ~Printer() { Flush(); }

  void Statement(std::string_view text) {
    // Blank lines and doubled separators arrive as empty records and print nothing.
    if (text.empty()) return;
    const digest::Output out = digest::Digest(text, flags_);
    // The ID is computed from the digest, not the statement, so statements with equal digests get
    // equal IDs.
    const uint64_t id = digest::QueryId(out.digest);
    if (json_) {
      nlohmann::json tags = nlohmann::json::array();
      for (const digest::Tag& t : out.tags) tags.push_back({{"name", t.Name}, {"value", t.Value}});
      const nlohmann::json line = {{"digest", out.digest},
                                   {"query_id", digest::FormatQueryId(id)},
                                   {"verb", out.verb},
                                   {"tags", tags},
                                   {"truncated", out.truncated}};
      // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default
      // handler would throw on them.
      buffer_ += line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      digest::AppendQueryId(id, buffer_);
      buffer_ += ' ';
      buffer_ += out.digest;
    }
    buffer_ += '\n';
    if (buffer_.size() >= kFlushAt) Flush();
  }

  // Flush writes the buffered lines; false once a write has failed (errno set), after which
  // output is dropped.
  bool Flush() {
    // write may take only part of the data: if 600000 of 1000000 bytes go out, the next round
    // starts at offset 600000. A call interrupted by a signal is repeated with `done` unchanged.
    for (size_t done = 0; ok_ && done < buffer_.size();) {
      const ssize_t n = ::write(STDOUT_FILENO, buffer_.data() + done, buffer_.size() - done);
      if (n >= 0) {
        done += size_t(n);
      } else if (errno != EINTR) {
        ok_ = false;
      }
    }
    // Cleared after a failure too, so the buffer does not keep growing while the remaining
    // statements are processed.
    buffer_.clear();
    return ok_;
  }

 private:
  static constexpr size_t kFlushAt = 1 << 20;

  const bool json_;
  // Read once, at construction, so main constructs the Printer after digest::Configure.
  const uint32_t flags_ = digest::ProcessSettings().Flags();
  std::string buffer_;
  bool ok_ = true;
};

// forEachMappedRecord is forEachRecord over a regular file mapped into memory (all at once,
// which costs fewer page faults than page by page), sparing the copy of every byte into a
// buffer. False when the file cannot be mapped (errno set).
template <typename Fn>
bool forEachMappedRecord(int fd, size_t size, char separator, bool whole, Fn&& fn) {
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return false;
  const std::string_view data(static_cast<const char*>(map), size);
  if (whole) {
    fn(data);
  } else {
    size_t begin = 0;
    while (const void* sep = std::memchr(data.data() + begin, separator, size - begin)) {
      const size_t at = size_t(static_cast<const char*>(sep) - data.data());
      fn(data.substr(begin, at - begin));
      begin = at + 1;
    }
    if (begin < size) fn(data.substr(begin));
  }
  ::munmap(map, size);
  return true;
}

// forEachRecord reads `fd` to its end in large blocks into `buffer` and calls `fn` with each
// record: the text up to each `separator` and the rest after the last one, or with `whole`
// the entire input. Records are views into the buffer, valid during the call; the buffer grows
// only for a record longer than a block. False on a read error (errno set).
template <typename Fn>
bool forEachRecord(int fd, char separator, bool whole, std::string& buffer, Fn&& fn) {
  constexpr size_t kBlock = 1 << 20;
  // buffer.size() is the room available, not the amount read; `end` marks where the data stops.
  // Both offsets start at 0, so whatever an earlier call left in the buffer is ignored.
  size_t begin = 0, end = 0;  // [begin, end): read but not yet handed out
  for (;;) {
    // Keeps at least half a block free for the next read. With size 1048576, begin 900000 and end
    // 1000000, only 48576 bytes are free, so the 100000 pending bytes move to the front and no
    // growth is needed. If the pending bytes alone leave too little room, the buffer doubles. An
    // empty buffer gets its first block here. No record view is in use at this point, so moving
    // the bytes is allowed.
    if (buffer.size() - end < kBlock / 2) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
      if (buffer.size() - end < kBlock / 2) buffer.resize(std::max(kBlock, buffer.size() * 2));
    }
    const ssize_t n = ::read(fd, buffer.data() + end, buffer.size() - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    size_t search = end;  // the bytes before it hold no separator
    end += size_t(n);
    // Nothing is handed out, so begin stays 0 and the buffer grows until the entire input fits.
    if (whole) continue;
    // Fetched anew after each read, because the resize above may have moved the storage.
    const char* data = buffer.data();
    // Only the new bytes are searched, so a record spanning many reads is not scanned again each
    // time. For "a\nb\nc" the separators at 1 and 3 give "a" and "b", and begin ends at 4.
    while (const void* sep = std::memchr(data + search, separator, end - search)) {
      const size_t at = size_t(static_cast<const char*>(sep) - data);
      fn(std::string_view(data + begin, at - begin));
      begin = search = at + 1;
    }
  }
  // Hands out the text after the last separator, such as the "c" above. Input that ends with a
  // separator leaves begin == end and yields no extra record.
  if (end > begin) fn(std::string_view(buffer.data() + begin, end - begin));
  return true;
}

// slowLogReport prints the report on the log at `path`; the process's exit status.
int slowLogReport(const Args& args) {
  const std::string& path = *args.slowLog;
  const bool in = path == "-";
  const int fd = in ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "bm-digest: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  mysqlagent::slowlog::Report report;
  const base::Status read = mysqlagent::slowlog::AnalyzeLog(digest::ProcessSettings(), fd, report);
  if (!in) ::close(fd);
  if (!read) {
    std::fprintf(stderr, "bm-digest: cannot read %s: %s\n", path.c_str(), read.error().Message().c_str());
    return 1;
  }
  const std::string out = args.json ? report.Json(args.top) : report.Text(args.top);
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "bm-digest: cannot write output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (std::string error = parseArgs(argc, argv, args); !error.empty()) {
    const bool help = error == kUsage;
    std::fputs(error.c_str(), help ? stdout : stderr);
    if (!help) std::fputs("\n", stderr);
    return help ? 0 : 2;
  }
  if (const base::Status status = digest::Configure(args.options); !status) {
    std::fprintf(stderr, "bm-digest: %s\n", status.error().Message().c_str());
    return 2;
  }
  if (args.slowLog) return slowLogReport(args);
  int status = 0;
  Printer printer(args.json);
  std::string buffer;
  for (const std::string& path : args.files) {
    const bool in = path == "-";
    const int fd = in ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto statement = [&](std::string_view s) { printer.Statement(s); };
    struct stat st {};
    const bool mappable = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    const bool ok = fd >= 0 && ((mappable && forEachMappedRecord(fd, size_t(st.st_size), args.separator,
                                                                 args.wholeFile, statement)) ||
                                (!mappable && forEachRecord(fd, args.separator, args.wholeFile, buffer, statement)));
    const int error = errno;
    if (fd >= 0 && !in) ::close(fd);
    if (!ok) {
      std::fprintf(stderr, "bm-digest: cannot read %s: %s\n", path.c_str(), std::strerror(error));
      status = 1;
    }
  }
  if (!printer.Flush()) {
    std::fprintf(stderr, "bm-digest: cannot write output: %s\n", std::strerror(errno));
    status = 1;
  }
  return status;
}
