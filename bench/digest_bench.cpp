// Digest normaliser throughput on a realistic mix: OLTP point selects, multi-row INSERTs with
// hundreds of rows, long IN lists, statements with tagged comments and 10 KB reporting queries.
// Reports bytes/s and statements/s.
//
//   digest_bench                                  run the benchmarks
//   digest_bench --write-statements=FILE [N]      write N statements of the mix to FILE, one per
//                                                 line ending in ';' (for digest_compare.sh)
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-core/digest/digest.h"
#include "zarn-core/digest/query_id.h"

namespace {

// The number is the only part that varies, from 0 to 999999, so these statements differ in one
// literal and nothing else.
std::string pointSelect(std::mt19937& rng) {
  return fmt::format("SELECT id, name, email, created_at FROM users WHERE id = {}", rng() % 1000000);
}

// Builds a statement of 100 to 399 rows, whose length comes from repeating one row shape.
std::string multiRowInsert(std::mt19937& rng) {
  std::string s = "INSERT INTO events (id, user_id, kind, payload, created_at) VALUES ";
  const int rows = 100 + int(rng() % 300);
  for (int i = 0; i < rows; ++i) {
    if (i > 0) s += ", ";
    // Doubled braces are fmt's escape for single ones, so the payload is a JSON object. Its text
    // holds a backslash before a quote, which the digester must read as part of the literal and
    // not as its end. Days run from 01 to 28, valid in any month.
    s += fmt::format("({}, {}, 'click', '{{\"x\": {}, \"y\": \"a\\'b\"}}', '2024-01-{:02} 10:00:00')", rng(),
                     rng() % 100000, rng() % 1000, 1 + rng() % 28);
  }
  return s;
}

std::string longInList(std::mt19937& rng) {
  std::string s = "SELECT o.id, o.total FROM orders o WHERE o.customer_id IN (";
  const int n = 200 + int(rng() % 800);
  // From 200 to 999 numbers; the separator is left out before the first.
  for (int i = 0; i < n; ++i) s += fmt::format("{}{}", i ? ", " : "", rng() % 10000000);
  s += ") AND o.status = 'open' ORDER BY o.id LIMIT 100";
  return s;
}

// The leading comment is the same in each statement; the quantity, cart and SKU vary.
std::string taggedUpdate(std::mt19937& rng) {
  return fmt::format(
      "/* app=checkout-service route=/api/v1/cart trace_id=4bf92f3577b34da6a3ce929d0e0e4736 */ "
      "UPDATE carts SET quantity = quantity + {}, updated_at = NOW() WHERE cart_id = {} AND "
      "sku = 'SKU-{}'",
      rng() % 5, rng(), rng() % 99999);
}

std::string reportingQuery(std::mt19937& rng) {
  std::string s = "SELECT\n  r.region_name,\n  DATE_FORMAT(o.created_at, '%Y-%m') AS month,\n";
  // The size is tested before each append, so the text passes 10000 bytes by at most one pair of
  // columns before the tail is added.
  while (s.size() < 10000) {
    // Drawn once per pass so that the condition and the alias agree: k = 7 gives category 7,
    // revenue_cat_7 and tier_3. Values may repeat, which is harmless in text that is digested and
    // not executed.
    const unsigned k = rng() % 50;
    s += fmt::format(
        "  SUM(CASE WHEN p.category_id = {} THEN oi.quantity * oi.unit_price ELSE 0 END) AS "
        "revenue_cat_{},\n  COUNT(DISTINCT CASE WHEN c.segment = 'tier_{}' THEN c.id END) AS "
        "customers_tier_{},\n",
        k, k, k % 4, k);
  }
  // Each pair above ends in a comma, so this last column closes the select list.
  s += "  COUNT(*) AS n\nFROM orders o\n  JOIN order_items oi ON oi.order_id = o.id\n"
       "  JOIN products p ON p.id = oi.product_id\n  JOIN customers c ON c.id = o.customer_id\n"
       "  LEFT JOIN regions r ON r.id = c.region_id\nWHERE o.created_at >= '2023-01-01' AND "
       "o.status IN ('paid', 'shipped', 'delivered')\nGROUP BY r.region_name, month\n"
       "ORDER BY r.region_name, month";
  return s;
}

// The mix, by count: mostly OLTP, a few heavy statements.
std::vector<std::string> makeMix(size_t count) {
  // The fixed seed gives the same mix on each run of a build, so timings can be compared.
  std::mt19937 rng(42);
  std::vector<std::string> mix;
  mix.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // The kind follows from the position, not from the generator: of each 20 statements 12 are
    // point selects, 4 updates, 2 IN lists, 1 an INSERT and 1 a report. A count of 1000 gives 600,
    // 200, 100, 50 and 50.
    const unsigned pick = i % 20;
    if (pick < 12) {
      mix.push_back(pointSelect(rng));
    } else if (pick < 16) {
      mix.push_back(taggedUpdate(rng));
    } else if (pick < 18) {
      mix.push_back(longInList(rng));
    } else if (pick < 19) {
      mix.push_back(multiRowInsert(rng));
    } else {
      mix.push_back(reportingQuery(rng));
    }
  }
  return mix;
}

// Built on the first call and then shared, so the benchmarks that go through run() digest
// identical texts.
const std::vector<std::string>& mix() {
  static const std::vector<std::string> m = makeMix(1000);
  return m;
}

// One iteration digests the whole mix, so the reported time is for 1000 statements, while the item
// rate is per statement.
void run(benchmark::State& state, uint32_t flags) {
  const std::vector<std::string>& statements = mix();
  size_t bytes = 0;
  for (const std::string& s : statements) bytes += s.size();
  for (auto _ : state) {
    for (const std::string& s : statements) {
      digest::Output out = digest::Digest(s, flags);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.SetItemsProcessed(int64_t(state.iterations() * statements.size()));
}

void BM_DigestMix(benchmark::State& state) { run(state, digest::kMySQL); }
BENCHMARK(BM_DigestMix)->Unit(benchmark::kMillisecond);

// Whole statements, no length limit: the work grows with the text.
void BM_DigestMixNoLimit(benchmark::State& state) { run(state, digest::kMySQL | digest::kNoLengthLimit); }
BENCHMARK(BM_DigestMixNoLimit)->Unit(benchmark::kMillisecond);

// Set against BM_DigestMixNoLimit, the difference is the cost of the four rewrites.
void BM_DigestMixAllRewrites(benchmark::State& state) {
  run(state, digest::kMySQL | digest::kNoLengthLimit | digest::kStripSelectColumns | digest::kStripUpdateColumns |
                 digest::kCollapseTables | digest::kCollapseWhere);
}
BENCHMARK(BM_DigestMixAllRewrites)->Unit(benchmark::kMillisecond);

// Here one iteration is one statement, and the time includes deriving the ID from the digest.
void BM_PointSelectWithQueryId(benchmark::State& state) {
  std::mt19937 rng(1);
  const std::string s = pointSelect(rng);
  for (auto _ : state) {
    digest::Output out = digest::Digest(s, digest::kMySQL);
    benchmark::DoNotOptimize(digest::QueryId(out.digest));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * s.size()));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PointSelectWithQueryId);

// Returns the process's exit status: 0, or 1 if the file cannot be opened or closed.
int writeStatements(const char* path, size_t count) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return 1;
  for (std::string& s : makeMix(count)) {
    // Reporting queries span several lines; blanks keep each statement on one line without
    // changing its length.
    for (char& c : s)
      if (c == '\n') c = ' ';
    s += ";\n";
    std::fwrite(s.data(), 1, s.size(), f);
  }
  // Closing flushes what is still buffered, so a failure of that last write shows up here.
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--write-statements=";
  // Tested before Google Benchmark parses the arguments, and only as the first one.
  if (argc >= 2 && std::string_view(argv[1]).starts_with(kWrite)) {
    return writeStatements(argv[1] + kWrite.size(), argc >= 3 ? std::stoul(argv[2]) : 20000);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
