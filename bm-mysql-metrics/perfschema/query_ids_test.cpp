// One statement, one query ID: the digest table's rows are mapped by the query ID provider from
// the server's DIGEST_TEXT, every other source digests the text the application sent (the long
// history, samples, slow log, process list, engine status and the digest queue's producers
// through the MySQL front's Digest, EXPLAIN through TweakedDigest without length limit). Over
// the corpus of digest texts that servers write, both must name the same query.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bm-mysql-metrics/perfschema/id_provider.h"
#include "tests/support/fake_querier.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"

namespace mysqlagent::perfschema {
namespace {

struct Pair {
  std::string file;
  std::string statement;
  std::string digestText;
};

// corpus reads every ps-digest-texts-*.tsv of the server corpus: "statement<TAB>DIGEST_TEXT"
// lines, '#' lines are comments.
std::vector<Pair> corpus() {
  std::vector<Pair> pairs;
  for (const auto& server : std::filesystem::directory_iterator(BM_SERVERS_TESTDATA)) {
    if (!server.is_directory()) continue;
    for (const auto& f : std::filesystem::directory_iterator(server.path())) {
      const std::string name = f.path().filename().string();
      if (!name.starts_with("ps-digest-texts-") || !name.ends_with(".tsv")) continue;
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        pairs.push_back({server.path().filename().string() + "/" + name, line.substr(0, tab), line.substr(tab + 1)});
      }
    }
  }
  return pairs;
}

uint64_t rawId(const std::string& text) {
  return digest::QueryId(digest::mysql::Digest(digest::ProcessSettings(), text).digest);
}

TEST(QueryIdsTest, EverySourceGivesAStatementTheIdOfItsServerDigestText) {
  const std::vector<Pair> pairs = corpus();
  ASSERT_GE(pairs.size(), 30u) << "corpus under " << BM_SERVERS_TESTDATA;

  // The digest table's path: the provider reads the server's digest text for each row.
  testsupport::FakeQuerier db;
  mysql::Rows warmup{.columns = {"DIGEST", "MAX(DIGEST_TEXT)"}};
  for (size_t i = 0; i < pairs.size(); ++i) warmup.rows.push_back({fmt::format("{:032x}", i + 1), pairs[i].digestText});
  db.Answer("GROUP BY DIGEST", std::move(warmup));
  DigestLock digestLock;
  std::unique_ptr<IdProvider> ids =
      NewQueryIDProvider({.db = db,
                          .prefix = "",
                          .digestLock = digestLock,
                          .normaliser = digest::ProcessSettings(),
                          .notify = [](uint64_t, std::string_view) { return queries::QueueStatus::kQueued; },
                          .uptime = [] { return uint64_t{0}; }});

  for (size_t i = 0; i < pairs.size(); ++i) {
    const Pair& p = pairs[i];
    SCOPED_TRACE(p.file + ": " + p.statement);
    const uint64_t raw = rawId(p.statement);
    ASSERT_NE(raw, 0u);
    EXPECT_EQ(ids->ID(fmt::format("{:032x}", i + 1)).id, raw)
        << digest::mysql::Digest(digest::ProcessSettings(), p.digestText).digest << " vs "
        << digest::mysql::Digest(digest::ProcessSettings(), p.statement).digest;
    EXPECT_EQ(
        digest::QueryId(
            digest::mysql::TweakedDigest(digest::ProcessSettings(), p.statement, digest::kNoLengthLimit, 0).digest),
        raw);
    EXPECT_EQ(
        digest::QueryId(
            digest::mysql::TweakedDigest(digest::ProcessSettings(), p.digestText, digest::kNoLengthLimit, 0).digest),
        raw);
  }
  ids->Close();
}

}  // namespace
}  // namespace mysqlagent::perfschema
