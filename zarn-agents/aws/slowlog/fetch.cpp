/*
 * Polls the service for an instance's slow log and sends the new lines on a channel. Run
 * alternates two steps: refreshList chooses the newest file when refresh_ is set, and read
 * downloads the portion after marker_ and sends its lines. A read that gets no further, an error
 * other than a first retry with fewer lines, and a reset request set refresh_ again, which is how
 * rotations are noticed. The position lives in marker_, file_ and list_, which both steps share,
 * so they must run on one thread. Closing the lines channel ends the loop.
 */
#include "zarn-agents/aws/slowlog/fetch.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "zarn-core/base/excerpt.h"
#include "zarn-core/base/gotext.h"
#include "zarn-log/log.h"

namespace aws::slowlog {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// kRetry follows a listing that failed or cannot be used, and kPause follows a read. kThrottled
// comes on top of kPause, so a throttled read waits 25 + 5 = 30 seconds.
constexpr seconds kRetry{60};
constexpr seconds kPause{5};
constexpr seconds kThrottled{25};
constexpr seconds kFresh{180};
constexpr std::chrono::hours kWindow{6};
// Reduced reads without skipping after which binary data is taken to be gone.
constexpr int kReducedReadsLimit = 20;

struct LogFile {
  std::string name;
  int64_t lastWritten = 0;  // ms since the epoch
};

std::string q(std::string_view s) { return base::Quote(s); }

// Holds references to the settings and both channels, so these must outlive it. They do, because
// Run finishes inside the call of FetchSlowLogFromRDS.
class Fetcher {
 public:
  Fetcher(const FetchSettings& s, task::Chan<std::string>& lines, task::Chan<bool>& syncer)
      : s_(s), lines_(lines), syncer_(syncer) {}

  // A false from refreshList only means another try, after the channel is checked again; a false
  // from read means the channel is closed.
  void Run() {
    while (!lines_.Closed()) {
      if (refresh_ && !refreshList()) continue;
      if (!read()) return;
    }
  }

 private:
  // The pause itself does not watch the channel, so a close is seen only once the pause is over.
  bool sleep(seconds d) {
    s_.clock->SleepFor(d);
    return !lines_.Closed();
  }
  bool push(std::string line) { return lines_.Send(std::move(line)); }

  base::Result<std::vector<LogFile>> describe() {
    const int64_t since = duration_cast<milliseconds>((s_.clock->Now() - kWindow).time_since_epoch()).count();
    ASSIGN_OR_RETURN(pugi::xml_document doc, s_.session->Query(kRds, "DescribeDBLogFiles",
                                                               {{"DBInstanceIdentifier", s_.instance},
                                                                {"FilenameContains", std::string(kFileNameFilter)},
                                                                {"FileLastWritten", std::to_string(since)},
                                                                {"MaxRecords", "10"}}));
    const pugi::xml_node result = doc.document_element().child("DescribeDBLogFilesResult");
    if (!result) return base::Err("result is nil");
    std::vector<LogFile> files;
    for (const pugi::xml_node& f : result.child("DescribeDBLogFiles").children("DescribeDBLogFilesDetails")) {
      files.push_back({f.child("LogFileName").text().get(), f.child("LastWritten").text().as_llong(0)});
    }
    if (files.empty()) return base::Err("DescribeDBLogFiles returned no files");
    // Ten is also the MaxRecords asked for, so a full answer may be cut short and lack the newest
    // file.
    if (files.size() >= 10) return base::Err("DescribeDBLogFiles returned too many files");
    // The second sort is stable and decides first: newest write time, then shorter name. When the
    // live log and its dated copy have the same time, the live log comes first because its name is
    // shorter.
    std::ranges::stable_sort(files, {}, [](const LogFile& f) { return f.name.size(); });
    std::ranges::stable_sort(files, std::greater<>(), &LogFile::lastWritten);
    return files;
  }

  // refreshList learns the newest files; false when it waited and the caller must come back.
  bool refreshList() {
    base::Result<std::vector<LogFile>> files = describe();
    if (!files) {
      logging::Warnf("error getting slowlog filename (retry in {}): {}", base::FormatDuration(kRetry),
                     files.error().Message());
      sleep(kRetry);
      return false;
    }
    if (firstCall_) {
      for (size_t i = 0; i < files->size(); ++i) {
        logging::Printf("getSlowlogFilenameHash[{}] = {} lastWritten={}", i, q((*files)[i].name),
                        (*files)[i].lastWritten);
      }
      firstCall_ = false;
    }
    std::string list;
    // The names of up to three newest files serve as a fingerprint. A rotation that keeps the live
    // file's name still adds a dated copy, so the joined list changes where the newest name alone
    // would not.
    for (size_t i = 0; i < files->size() && i < 3; ++i) list += (i ? "|" : "") + (*files)[i].name;
    const LogFile& newest = files->front();
    if (newest.name.empty()) {
      logging::Warnf("slowlog filename is blank; retrying in {}", base::FormatDuration(kRetry));
      sleep(kRetry);
      return false;
    }
    if (list.empty()) {
      logging::Warnf("hashFileName is blank; slowlog={} (fileLastWritten={}); retrying in {}", q(newest.name),
                     newest.lastWritten, base::FormatDuration(kRetry));
      sleep(kRetry);
      return false;
    }
    // An unexpected name is not taken at the first sight. If the file was written within the last
    // three minutes, acceptAny_ lets the next listing, five seconds later, take whatever is
    // newest; an older file is only looked at again after a minute.
    if (newest.name != kLogFileName && !acceptAny_) {
      const int64_t nowMs = duration_cast<milliseconds>(s_.clock->Now().time_since_epoch()).count();
      if (nowMs - newest.lastWritten < duration_cast<milliseconds>(kFresh).count()) {
        logging::Warnf(
            "slowlog filename is {} (fileLastWritten={}) and expected {}; list={}; retrying in {} (and "
            "perhaps keeping it as it's fresh)",
            q(newest.name), newest.lastWritten, q(kLogFileName), q(list), base::FormatDuration(kPause));
        acceptAny_ = true;
        sleep(kPause);
      } else {
        logging::Warnf("slowlog filename is {} (fileLastWritten={}) and expected {}; list={}; retrying in {}",
                       q(newest.name), newest.lastWritten, q(kLogFileName), q(list), base::FormatDuration(kRetry));
        sleep(kRetry);
      }
      return false;
    }
    acceptAny_ = false;
    if (list == list_) {
      // With the same files and no marker, a read would start at the end of a file already given
      // up, so this waits until the list changes. A reset does not get stuck here, because it
      // clears list_ too.
      if (marker_.empty()) {
        logging::Printf("waiting for rotation: lastLogFileName={} fileLastWritten={} list={}; retry in {}", q(file_),
                        newest.lastWritten, q(list), base::FormatDuration(kRetry));
        sleep(kRetry);
        return false;
      }
    } else {
      if (list_.empty()) {
        logging::Printf("Slow log initialized, list={} lastLogFileName={} (fileLastWritten={})", q(list),
                        q(newest.name), newest.lastWritten);
      } else {
        logging::Printf("Slow log rotated, list changed from {} to {}", q(list_), q(list));
      }
      // "0" has no colon, so ParseMarker rejects it; read then takes any valid marker in the
      // answer as progress and, as marker_ is not empty, sends the lines. An empty marker stays
      // empty, and reading starts at the end.
      if (!marker_.empty()) marker_ = "0";  // the newest file from its start
      if (!push("")) return false;
    }
    if (newest.name != file_) {
      if (!file_.empty()) logging::Printf("Slow log rotated, filename changed from {} to {}", q(file_), q(newest.name));
      if (list == list_) logging::Warnf("Unexpected: list is still {}", q(list));
    }
    if (file_.empty() && list_.empty()) logging::Printf("first pass, file={} list={}", q(newest.name), q(list));
    // Stored only now, because the comparisons and messages above need the old values.
    list_ = list;
    file_ = newest.name;
    refresh_ = false;
    return true;
  }

  struct Portion {
    std::string data;
    std::string marker;
    bool pending = false;
  };

  base::Result<Portion> download() {
    Params p{{"DBInstanceIdentifier", s_.instance}, {"LogFileName", file_}};
    // This read only learns the position of the end: read stores the marker from the answer but
    // does not send the line that comes with it.
    if (marker_.empty()) {
      p.emplace("NumberOfLines", "1");  // the service answers from the end
    } else {
      p["Marker"] = marker_;
      p["NumberOfLines"] = std::to_string(lines_per_read_);
    }
    // Counted since the last resetReading, and used only in the message about skipped data.
    ++apiCalls_;
    base::Result<pugi::xml_document> doc = s_.session->Query(kRds, "DownloadDBLogFilePortion", p);
    const auto failed = [](const std::string& why) { return base::Err("DownloadDBLogFilePortion failed: " + why); };
    if (!doc) return base::Err(doc.error().Wrap("DownloadDBLogFilePortion failed"));
    const pugi::xml_node r = doc->document_element().child("DownloadDBLogFilePortionResult");
    if (!r) return failed("result is nil");
    // A missing element is an error, but an empty one passes; read deals with an empty marker
    // itself.
    if (!r.child("LogFileData")) return failed("LogFileData is nil");
    if (!r.child("AdditionalDataPending")) return failed("AdditionalDataPending is nil");
    if (!r.child("Marker")) return failed("Marker is nil");
    return Portion{r.child("LogFileData").text().get(), r.child("Marker").text().get(),
                   r.child("AdditionalDataPending").text().as_bool()};
  }

  // Restores the read size and the skip state only; marker_, file_ and list_ keep the position.
  void resetReading() {
    lines_per_read_ = kMaxLines;
    skip_ = kFirstSkip;
    reducedReads_ = 0;
    apiCalls_ = 0;
  }

  // onError handles a failed read; false when the lines were closed meanwhile.
  bool onError(const base::Error& e) {
    const std::string& text = e.Message();
    // The kind of error is told from its text alone, so download must keep the service's message
    // when it wraps an error.
    if (text.find("contains binary data") == std::string::npos) {
      logging::Warnln("Slow log reading error:", text);
      if (text.find("Throttl") != std::string::npos && !sleep(kThrottled)) return false;
      resetReading();
    } else if (lines_per_read_ > kMinLines) {
      // Halves the request from 10000 through 5000, 2500 and 1250 to 625. The marker is unchanged
      // and refresh_ is not set, so Run asks for the same place again without a pause.
      lines_per_read_ = std::max(kMinLines, lines_per_read_ / 2);
      return true;  // again at once, with fewer lines
    } else {
      base::Result<Marker> m = ParseMarker(marker_);
      if (m) {
        // At the smallest size the offset itself moves on: marker "3:5000" becomes "3:6024", and
        // if that fails too, the next skip is 2048 bytes. The read size stays at 625 meanwhile, so
        // each further failure skips at once.
        const std::string advanced = fmt::format("{}:{}", m->part, m->offset + skip_);
        logging::Warnf("Slow log reading error [markerAws={}] will skip {} bytes: {}", marker_, skip_, text);
        marker_ = advanced;
        skip_ *= 2;
      } else {
        logging::Warnf("Slow log reading error, skipping file: {}", text);
        // A marker without an offset, such as "0", cannot be moved forward. Clearing it makes
        // refreshList wait for a rotation while the list stays the same.
        marker_.clear();
        resetReading();
      }
      if (!push("")) return false;
    }
    refresh_ = true;
    return sleep(kPause);
  }

  // read makes one download and sends its lines; false when the lines were closed.
  bool read() {
    base::Result<Portion> portion = download();
    if (portion) {
      // A marker that cannot be parsed must not be stored, so it is handled as a failed read; an
      // empty one is let through.
      if (!portion->marker.empty() && !ParseMarker(portion->marker)) {
        portion = base::Err(base::Error(fmt::format("Marker format not recognized ({})", q(portion->marker))));
      }
    }
    if (!portion) return onError(portion.error());
    Portion& got = *portion;
    base::Result<Marker> previous = ParseMarker(marker_);
    base::Result<Marker> next = ParseMarker(got.marker);
    // Drops the service's note and the half line before it, then sets the marker to the start of
    // that line so that it is read whole next time. From offset 100, "first line\nsecond" is cut
    // to 10 bytes and the marker becomes 100 + 10 + 1 = 111, the 1 being the newline.
    if (got.data.ends_with(kTruncated)) {
      got.data.resize(got.data.size() - kTruncated.size());
      if (const size_t nl = got.data.rfind('\n'); nl != std::string::npos && nl > 0) got.data.resize(nl);
      if (previous && next && previous->part == next->part && previous->offset > 0) {
        const std::string adjusted =
            fmt::format("{}:{}", next->part, previous->offset + static_cast<int64_t>(got.data.size()) + 1);
        logging::Debugf("adjusted marker {} -> {}", got.marker, adjusted);
        got.marker = adjusted;
        next = ParseMarker(got.marker);
      }
    }
    if (got.marker.empty()) {
      logging::Warnf("getSlowLogFromRDS cleared markerAws for {}, it was {}", q(file_), q(marker_));
    }
    if (lines_per_read_ < kMaxLines) {
      // skip_ still at its first value means that fewer lines were enough and nothing was skipped;
      // the full size is then tried again only after kReducedReadsLimit good reads.
      if (skip_ == kFirstSkip) {
        if (++reducedReads_ >= kReducedReadsLimit) {
          logging::Println("binary data disappeared; resetting read parameters");
          resetReading();
        }
      } else {
        // As skip_ doubles each time, the difference is the sum of all skips: after 1024 and 2048
        // bytes it is 4096, and 4096 - 1024 = 3072.
        logging::Printf("successfully skipped binary data; skipped {} bytes with {} API calls", skip_ - kFirstSkip,
                        apiCalls_);
        resetReading();
      }
    }
    // Progress is a valid marker in another part or at a higher offset; if the old marker was
    // empty or "0", any valid one counts.
    const bool moved = next && (!previous || next->part != previous->part || next->offset > previous->offset);
    // Must be taken before marker_ is overwritten; it is false for the read that only finds the
    // end.
    const bool wasReading = !marker_.empty();
    marker_ = got.marker;
    if (moved && wasReading) {
      std::string_view data = got.data;
      if (data.ends_with('\n')) data.remove_suffix(1);
      size_t start = 0;
      while (start <= data.size()) {
        size_t nl = data.find('\n', start);
        if (nl == std::string_view::npos) nl = data.size();
        // Empty lines of the log are left out, since an empty line on the channel stands for a
        // break in the text: "a\n\nb\n" sends "a" and "b".
        if (nl > start && !push(std::string(data.substr(start, nl - start)))) return false;
        start = nl + 1;
      }
    }
    // Looked at after the lines have gone out, without waiting; only the arrival counts, not the
    // value. With list_ empty, the next refreshList acts as on the first pass and sends one empty
    // line.
    if (std::optional<bool> reset = syncer_.TryRecv(); reset) {
      logging::Printf("resetting read pointer (was {} @ {}) list={}", q(marker_), q(file_), q(list_));
      marker_.clear();
      file_.clear();
      list_.clear();
      refresh_ = true;
      return true;
    }
    refresh_ = !moved;
    // More pending data is fetched at once, but only after progress; otherwise an answer that
    // stays at the same place would be asked for in a tight loop.
    if (!got.pending || !moved) return sleep(kPause);
    return true;
  }

  const FetchSettings& s_;
  task::Chan<std::string>& lines_;
  task::Chan<bool>& syncer_;

  // marker_ has three forms: empty to start at the end, "0" to start at the beginning of the file,
  // and "<part>:<offset>" to go on from there.
  std::string list_, file_, marker_;
  int64_t lines_per_read_ = kMaxLines;
  int64_t skip_ = kFirstSkip;
  int reducedReads_ = 0;
  int apiCalls_ = 0;
  bool refresh_ = true;
  bool firstCall_ = true;
  bool acceptAny_ = false;
};

}  // namespace

// Takes exactly one colon and a whole decimal offset that fits 64 bits. The part may be any text,
// even empty.
base::Result<Marker> ParseMarker(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return base::Err(fmt::format("Marker format not recognized ({})", base::Quote(text)));
  }
  Marker m{.part = std::string(text.substr(0, colon))};
  const std::string_view offset = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(offset.data(), offset.data() + offset.size(), m.offset);
  // from_chars stops at the first character that is no digit, so "12x" gives 12 without an error;
  // comparing the end refuses it. An empty or too large offset fails through ec.
  if (ec != std::errc() || end != offset.data() + offset.size()) {
    return base::Err(
        fmt::format("DownloadDBLogFilePortion failed: ParseInt strconv.ParseInt: parsing {}: invalid "
                    "syntax ({})",
                    base::Quote(offset), text));
  }
  return m;
}

void FetchSlowLogFromRDS(const FetchSettings& settings, task::Chan<std::string>& lines, task::Chan<bool>& syncer) {
  Fetcher(settings, lines, syncer).Run();
}

}  // namespace aws::slowlog
