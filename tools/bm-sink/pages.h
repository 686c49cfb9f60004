// Pages are the sink's own endpoints beside the API, served without the token on the same
// HTTP ports: "/metrics" (the Prometheus exposition of MetricStore), "/" (a live web page with
// plots, events and check-ins, and each query's own view), its script "/live.js", its data
// "/live.json" and "/query.json?id=<query ID>" (LivePage) and the charting library "/chart.js", read from a file at
// start-up (Debian's libjs-chart.js by default), so that nothing is downloaded at run time.
//
//   sink::Pages pages(store, page, chartJs, [] { return uint32_t(time(nullptr)); });
//   if (pages.Serves(path)) response = pages.Get(path, query);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tools/bm-sink/http_service.h"
#include "tools/bm-sink/live_page.h"
#include "tools/bm-sink/prometheus.h"
#include "zarn-core/base/result.h"

namespace sink {

inline constexpr std::string_view kDefaultChartJs = "/usr/share/javascript/chart.js/chart.min.js";

// ReadChartJs reads the charting library, at most 4 MiB.
base::Result<std::string> ReadChartJs(const std::string& path);

// Thread-safe, as its store and page are.
class Pages {
 public:
  // chartJs is the library's text; empty answers "/chart.js" with 404 and the page says so.
  // now gives the current Unix second.
  Pages(MetricStore& metrics, LivePage& page, std::string chartJs, std::function<uint32_t()> now)
      : metrics_(metrics), page_(page), chartJs_(std::move(chartJs)), now_(std::move(now)) {}

  // Serves reports whether path is one of the pages.
  static bool Serves(std::string_view path);

  // Get answers a GET of a path that Serves, with its query string (without '?').
  Response Get(std::string_view path, std::string_view query) const;

 private:
  MetricStore& metrics_;
  LivePage& page_;
  const std::string chartJs_;
  const std::function<uint32_t()> now_;
};

}  // namespace sink
