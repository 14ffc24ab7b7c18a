#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/counters.h"
#include "metrics/exposition.h"

using namespace qg;

namespace {

TEST(Histogram, EachBoundIsInclusive) {
  static constexpr int64_t kBounds[] = {10, 20, 30};
  struct Case {
    int64_t ns;
    size_t bucket;  // 3: past the last bound
  };
  const Case cases[] = {{-5, 0}, {0, 0},  {10, 0}, {11, 1},       {20, 1},
                        {29, 2}, {30, 2}, {31, 3}, {INT64_MAX, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    metrics::Histogram h(kBounds);
    h.observe(c.ns);
    for (size_t i = 0; i <= 3; ++i) EXPECT_EQ(h.inBucket(i), i == c.bucket ? 1u : 0u) << i;
    EXPECT_EQ(h.sumNs(), uint64_t(c.ns < 0 ? 0 : c.ns));
  }
}

TEST(SecondsText, ExactDecimal) {
  const std::pair<uint64_t, const char*> cases[] = {{0, "0"},
                                                    {1, "0.000000001"},
                                                    {250'000, "0.00025"},
                                                    {1'000'000'000, "1"},
                                                    {1'500'000'000, "1.5"},
                                                    {30'000'000'001, "30.000000001"},
                                                    {UINT64_MAX, "18446744073.709551615"}};
  for (const auto& [ns, want] : cases) EXPECT_EQ(metrics::secondsText(ns), want) << ns;
}

TEST(PauseCause, OfEachError) {
  const std::pair<int, metrics::PauseCause> cases[] = {
      {EMFILE, metrics::PauseCause::Descriptors}, {ENFILE, metrics::PauseCause::Descriptors},
      {ENOMEM, metrics::PauseCause::Memory},      {ENOBUFS, metrics::PauseCause::Memory},
      {EINVAL, metrics::PauseCause::Listener},    {EBADF, metrics::PauseCause::Listener}};
  for (const auto& [err, want] : cases) EXPECT_EQ(metrics::pauseCauseOf(err), want) << err;
}

// The series of an exposition, without their values.
std::vector<std::string> series(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with('#')) out.push_back(line.substr(0, line.rfind(' ')));
  return out;
}

metrics::Snapshot busy() {
  metrics::Snapshot s;
  s.version = "1.2.3";
  metrics::Counters a, b;
  a.accepted.add(3);
  a.count(metrics::Outcome::Forwarded);
  b.count(metrics::Outcome::Forwarded);
  b.count(metrics::Outcome::InvalidToken);
  a.requestSeconds.observe(300'000);
  b.requestSeconds.observe(40'000'000'000);  // past the last bound
  a.dialSeconds.observe(30'000);
  a.paused(metrics::PauseCause::Descriptors);
  a.lingering.add(2);
  b.lingering.add(-1);
  s.add(a);
  s.add(b);
  return s;
}

// Whatever the traffic, the same series, in the same order: a scrape costs the same
// after a million requests as after none.
TEST(Render, TheSeriesAreFixed) {
  metrics::Snapshot idle;
  idle.version = "1.2.3";
  EXPECT_EQ(series(metrics::render(idle)), series(metrics::render(busy())));
  // Each series once; every outcome and cause present, labels made of [a-z_].
  const auto names = series(metrics::render(idle));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  std::set<std::string> outcomes;
  for (size_t i = 0; i < metrics::kOutcomes; ++i) {
    const std::string l(metrics::label(metrics::Outcome(i)));
    EXPECT_TRUE(!l.empty() && std::all_of(l.begin(), l.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || ch == '_';
    })) << l;
    outcomes.insert(l);
    EXPECT_NE(
        std::find(names.begin(), names.end(), "quillgate_requests_total{outcome=\"" + l + "\"}"),
        names.end())
        << l;
  }
  EXPECT_EQ(outcomes.size(), metrics::kOutcomes);
}

TEST(Render, SumsTheWorkersAndMakesTheBucketsCumulative) {
  const std::string text = metrics::render(busy());
  auto has = [&](const std::string& line) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
  };
  has("quillgate_connections_accepted_total 3");
  has("quillgate_requests_total{outcome=\"forwarded\"} 2");
  has("quillgate_requests_total{outcome=\"invalid_token\"} 1");
  has("quillgate_requests_total{outcome=\"source_refused\"} 0");
  has("quillgate_connections_lingering 1");
  has("quillgate_accept_pauses_total{cause=\"descriptors\"} 1");
  has("quillgate_accept_pauses_total{cause=\"memory\"} 0");
  has("quillgate_request_duration_seconds_bucket{le=\"0.00025\"} 0");
  has("quillgate_request_duration_seconds_bucket{le=\"0.0005\"} 1");
  has("quillgate_request_duration_seconds_bucket{le=\"30\"} 1");
  has("quillgate_request_duration_seconds_bucket{le=\"+Inf\"} 2");
  has("quillgate_request_duration_seconds_sum 40.0003");
  has("quillgate_request_duration_seconds_count 2");
  has("quillgate_upstream_dial_duration_seconds_bucket{le=\"0.000025\"} 0");
  has("quillgate_upstream_dial_duration_seconds_bucket{le=\"0.00005\"} 1");
  has("quillgate_upstream_dial_duration_seconds_count 1");
  has("quillgate_build_info{version=\"1.2.3\"} 1");
}

TEST(Render, LabelValuesAreEscaped) {
  metrics::Snapshot s;
  s.version = "a\"b\\c\nd";
  EXPECT_NE(metrics::render(s).find("quillgate_build_info{version=\"a\\\"b\\\\c\\nd\"} 1\n"),
            std::string::npos);
}

// One thread writes, another reads: what the metrics thread does to every worker's
// counters. A reader sees each count grow and never tear; the thread sanitizer build
// checks that nothing of it is a data race.
TEST(Counter, OneWriterAndAReader) {
  metrics::Counter c;
  constexpr uint64_t kAdds = 200'000;
  std::thread writer([&] {
    for (uint64_t i = 0; i < kAdds; ++i) c.add();
  });
  uint64_t last = 0;
  for (int i = 0; i < 10'000; ++i) {
    const uint64_t now = c.value();
    ASSERT_GE(now, last);
    ASSERT_LE(now, kAdds);
    last = now;
  }
  writer.join();
  EXPECT_EQ(c.value(), kAdds);
}

}  // namespace
