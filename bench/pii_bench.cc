// Personal-data scan of response bodies, on a typical JSON answer (names,
// ids, a few numbers) and on a digit-dense one (number arrays), 1 and 10 MB
// each: the engine's check (both kinds, as a profile listing "SSN" and
// "CreditCard" runs it: one compiled automaton) beside feeding every
// character to every pattern; one kind's automaton and the checker's
// skipping scan per kind; and what compiling the automaton costs once per
// process.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "libs/pattern_matcher/pattern_matcher.h"
#include "sidecar/validator/pii.h"

namespace pm = quorb::libs::pattern_matcher;

namespace {

std::string TypicalBody(std::size_t size) {
  std::mt19937 rng(7);
  std::string out = "{\"data\":{\"users\":[";
  for (int i = 0; out.size() < size; ++i) {
    if (i > 0) out += ',';
    out += "{\"id\":\"user-" + std::to_string(rng() % 100000) + "\",\"name\":\"Ada Lovelace\",";
    out += "\"email\":\"ada@example.test\",\"bio\":\"Wrote the first program for an analytical engine.\",";
    out += "\"age\":" + std::to_string(rng() % 90) + ",\"active\":true}";
  }
  return out + "]}}";
}

std::string DigitDenseBody(std::size_t size) {
  std::mt19937 rng(11);
  std::string out = "{\"data\":{\"samples\":[";
  for (int i = 0; out.size() < size; ++i) {
    if (i > 0) out += ',';
    out += std::to_string(rng());
  }
  return out + "]}}";
}

void Scan(benchmark::State& state, std::string body, bool ssn, bool plain) {
  for (auto _ : state) {
    pm::PatternChecker checker(ssn ? pm::NewSocialSecurityNumberPatterns() : pm::NewCreditCardPatterns());
    if (plain) {
      benchmark::DoNotOptimize(checker.FindAllLocationsByCharacter(body));
    } else {
      benchmark::DoNotOptimize(checker.HasMatch(body));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

// One kind's patterns compiled once, as the engine keeps them.
void Compiled(benchmark::State& state, std::string body, bool ssn) {
  const std::optional<pm::Automaton> a =
      pm::Automaton::Compile(ssn ? pm::NewSocialSecurityNumberPatterns() : pm::NewCreditCardPatterns());
  for (auto _ : state) benchmark::DoNotOptimize(a->HasMatch(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

// The engine's check with both kinds over a body without personal data,
// so the pass runs to the end.
void Check(benchmark::State& state, std::string body) {
  using quorb::sidecar::validator::PII;
  const std::vector<PII> kinds = {PII::kSSN, PII::kCreditCard};
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorb::sidecar::validator::CheckPIIWithPatternMatcher(body, kinds));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

// The same bytes fed to every pattern of both kinds one character at a time.
void CheckPlain(benchmark::State& state, std::string body) {
  for (auto _ : state) {
    pm::PatternChecker ssn(pm::NewSocialSecurityNumberPatterns());
    pm::PatternChecker cards(pm::NewCreditCardPatterns());
    benchmark::DoNotOptimize(ssn.FindAllLocationsByCharacter(body).empty() &&
                             cards.FindAllLocationsByCharacter(body).empty());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

// Compiling the patterns of both kinds, with the automaton's size.
void Compile(benchmark::State& state) {
  std::vector<pm::Pattern> all = pm::NewSocialSecurityNumberPatterns();
  for (pm::Pattern& p : pm::NewCreditCardPatterns()) all.push_back(std::move(p));
  std::size_t states = 0;
  std::size_t classes = 0;
  for (auto _ : state) {
    std::optional<pm::Automaton> a = pm::Automaton::Compile(all);
    states = a->Rows();
    classes = a->Classes();
    benchmark::DoNotOptimize(a);
  }
  state.counters["rows"] = static_cast<double>(states);
  state.counters["classes"] = static_cast<double>(classes);
}

}  // namespace

BENCHMARK(Compile)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Check, typical_1MB, TypicalBody(1 << 20));
BENCHMARK_CAPTURE(Check, typical_10MB, TypicalBody(10 << 20));
BENCHMARK_CAPTURE(Check, digits_1MB, DigitDenseBody(1 << 20));
BENCHMARK_CAPTURE(Check, digits_10MB, DigitDenseBody(10 << 20));
BENCHMARK_CAPTURE(CheckPlain, typical_1MB, TypicalBody(1 << 20));
BENCHMARK_CAPTURE(CheckPlain, digits_1MB, DigitDenseBody(1 << 20));
BENCHMARK_CAPTURE(CheckPlain, typical_10MB, TypicalBody(10 << 20));
BENCHMARK_CAPTURE(CheckPlain, digits_10MB, DigitDenseBody(10 << 20));
BENCHMARK_CAPTURE(Compiled, typical_1MB_card, TypicalBody(1 << 20), false);
BENCHMARK_CAPTURE(Compiled, typical_1MB_ssn, TypicalBody(1 << 20), true);
BENCHMARK_CAPTURE(Compiled, digits_1MB_card, DigitDenseBody(1 << 20), false);
BENCHMARK_CAPTURE(Compiled, digits_1MB_ssn, DigitDenseBody(1 << 20), true);
BENCHMARK_CAPTURE(Scan, typical_1MB_card, TypicalBody(1 << 20), false, false);
BENCHMARK_CAPTURE(Scan, typical_10MB_card, TypicalBody(10 << 20), false, false);
BENCHMARK_CAPTURE(Scan, typical_1MB_ssn, TypicalBody(1 << 20), true, false);
BENCHMARK_CAPTURE(Scan, typical_1MB_card_plain, TypicalBody(1 << 20), false, true);
BENCHMARK_CAPTURE(Scan, digits_1MB_card, DigitDenseBody(1 << 20), false, false);
BENCHMARK_CAPTURE(Scan, digits_10MB_card, DigitDenseBody(10 << 20), false, false);
BENCHMARK_CAPTURE(Scan, digits_1MB_card_plain, DigitDenseBody(1 << 20), false, true);

BENCHMARK_MAIN();
