// Time to decide one name against large blocklists, time to compile them, and the memory they take.
#include "enforcement/dns/compiled_blocklist.h"
#include "enforcement/dns/dns_proxy.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <random>

using namespace brisvane;

namespace {

// Ten suffixes, indexed 0 to 9 by random_domain; "co.uk" and "com.au" give domains of three labels
// instead of two.
const char* TLDS[] = {"com", "net", "org", "io", "de", "co.uk", "info", "xyz", "com.au", "fr"};

// Labels use the 36 lowercase letters and digits, with a length drawn uniformly from [min_len,
// max_len]. One label in five then has its middle character set to '-'; for an 8-character label
// that is index 4.
std::string random_label(std::mt19937& rng, int min_len = 4, int max_len = 12) {
    static const char CHARS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // The 'a' fill only sets the length; the loop below overwrites every character.
    std::string out(std::uniform_int_distribution<int>(min_len, max_len)(rng), 'a');
    for (auto& c : out)
        c = CHARS[std::uniform_int_distribution<int>(0, 35)(rng)];
    if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) out[out.size() / 2] = '-';
    return out;
}

// One random label plus one of the ten suffixes, for example "k3x9q.co.uk".
std::string random_domain(std::mt19937& rng) {
    return random_label(rng) + "." + TLDS[std::uniform_int_distribution<int>(0, 9)(rng)];
}

// n patterns: seven in ten plain domains, three in ten wildcards.
struct DomainList {
    // One entry per generated domain, in the same order as `domains`: either the bare domain or
    // "*." followed by it.
    std::vector<std::string> patterns;
    // The bare domain behind each pattern, wildcards included, so make_names can build names under
    // any entry.
    std::vector<std::string> domains;
};

// The fixed seed gives the same list for the same n on every run. Entries with i % 10 from 0 to 6
// are plain and 7 to 9 are wildcards, so i = 7 yields "*.d".
DomainList make_domain_list(std::size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    DomainList list;
    list.patterns.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string d = random_domain(rng);
        list.domains.push_back(d);
        list.patterns.push_back(i % 10 < 7 ? d : "*." + d);
    }
    return list;
}

// Names as a resolver sees them: half under listed domains (the domain, www, deeper subdomains), half unlisted.
std::vector<std::string> make_names(const DomainList& list, std::size_t count, unsigned seed = 2) {
    std::mt19937 rng(seed);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        // A listed domain is drawn on every pass, even for the unlisted cases that ignore it, so
        // the random stream moves the same way whatever the case.
        const std::string& d =
            list.domains[std::uniform_int_distribution<std::size_t>(0, list.domains.size() - 1)(rng)];
        switch (i % 6) {
        case 0:
            names.push_back(d);
            break;
        case 1:
            names.push_back("www." + d);
            break;
        case 2:
            names.push_back("cdn." + random_label(rng) + "." + d);
            break;
        default:
            names.push_back(random_label(rng, 2, 5) + "." + random_domain(rng));
            break;
        }
    }
    return names;
}

// Cycles through `names` one per iteration. The mask below needs names.size() to be a power of
// two: with 65536 names, index 65535 wraps to 65535 + 1 & 65535 = 0.
void decide(benchmark::State& state, const CompiledBlocklist& compiled, const std::vector<std::string>& names) {
    std::size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += compiled.matches(names[i]);
        i = (i + 1) & (names.size() - 1);
    }
    // The fraction of decisions that matched. For example, 30000 hits over 100000 iterations
    // reports 0.3.
    state.counters["blocked_share"] = double(hits) / double(state.iterations());
}

void BM_DecideDomains(benchmark::State& state) {
    // Static, so each size's list is generated and compiled once, however often the benchmark
    // library calls this function for that argument.
    static std::map<std::size_t, std::pair<std::shared_ptr<const CompiledBlocklist>, std::vector<std::string>>> cache;
    const auto n = std::size_t(state.range(0));
    auto& entry = cache[n];
    // An empty shared_ptr marks a size not yet built.
    if (!entry.first) {
        const auto list = make_domain_list(n);
        entry.first = compile_blocklist(list.patterns);
        // 1 << 16 = 65536 names: a power of two, as decide requires.
        entry.second = make_names(list, 1 << 16);
    }
    decide(state, *entry.first, entry.second);
}
BENCHMARK(BM_DecideDomains)->Arg(1000)->Arg(100000)->Arg(1000000);

// Expressions as hand-written lists have them: most start with a literal, some with a class, a few with
// nothing a prefilter can use.
std::vector<std::string> make_expressions(std::size_t n, std::vector<std::string>& labels, unsigned seed = 3) {
    // `labels` gets one label per expression, in the same order. The caller's vector is appended
    // to, not cleared.
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string l = random_label(rng, 3, 8);
        labels.push_back(l);
        // Out of every 50 expressions, i % 50 == 0 picks the first shape and 1 or 2 pick the
        // second. The other 47 fall to the i % 4 choice, so i = 50 takes the first shape again.
        switch (i % 50) {
        case 0:
            out.push_back("re:(.*\\.)?" + l + "[0-9]*\\.com$");
            break; // 2%: no prefilter
        case 1:
        case 2:
            out.push_back("re:[a-z]" + l + "[0-9]+\\.");
            break; // 4%: first byte only
        default:
            switch (i % 4) {
            case 0:
                out.push_back("re:" + l + "[0-9]*\\.");
                break;
            case 1:
                out.push_back("re:^" + l + "-?(cdn|img|static)\\.");
                break;
            case 2:
                out.push_back("re:(?:www\\.)?" + l + "\\.(com|net)$");
                break; // group first: bitmap only
            default:
                out.push_back("re:" + l + "\\.[a-z]+\\.(com|net|org)$");
                break;
            }
        }
    }
    return out;
}

void BM_DecideExpressions(benchmark::State& state) {
    const auto n = std::size_t(state.range(0));
    std::vector<std::string> labels;
    const auto expressions = make_expressions(n, labels);
    const auto compiled = compile_blocklist(expressions);
    std::mt19937 rng(4);
    // A quarter start with a listed expression's label (most of those match), the rest are unrelated names.
    std::vector<std::string> names;
    // 4096 names, a power of two, as decide's index mask requires.
    for (int i = 0; i < 4096; ++i) {
        const std::string& l = labels[std::uniform_int_distribution<std::size_t>(0, labels.size() - 1)(rng)];
        // Every fourth name is a listed label followed by "1.cdn.com", for example "abc1.cdn.com"
        // for label "abc". The rest are short random names under random domains.
        names.push_back(i % 4 == 0 ? l + "1.cdn.com" : random_label(rng, 2, 5) + "." + random_domain(rng));
    }
    decide(state, *compiled, names);
}
BENCHMARK(BM_DecideExpressions)->Arg(100)->Arg(1000);

// Heap growth is read from glibc's mallinfo2 uordblks, the bytes held in allocated chunks, around
// one compile. `compiled` is destroyed at the end of each pass, so the next `before` does not
// include it. Only the last pass's figure is reported.
void BM_CompileDomains(benchmark::State& state) {
    const auto list = make_domain_list(std::size_t(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        auto compiled = compile_blocklist(list.patterns);
        bytes = mallinfo2().uordblks - before;
        benchmark::DoNotOptimize(compiled);
    }
    // For example, 80e6 bytes for 1,000,000 patterns reports 80 * 100000 / 1000000 = 8 MB per 100k
    // and 80 bytes per pattern.
    state.counters["MB_per_100k"] = double(bytes) / 1e6 * 100000.0 / double(state.range(0));
    state.counters["bytes_per_pattern"] = double(bytes) / double(state.range(0));
}
// A fixed five compiles per size, reported in milliseconds.
BENCHMARK(BM_CompileDomains)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole local path of one query: parse, decide, count and consult the cache (no sockets).
void BM_AnswerLocally(benchmark::State& state) {
    // The third DnsProxy argument is on for Arg(1). Only in that case are the gathered counts
    // drained at the end.
    const auto list = make_domain_list(100000);
    DnsProxy proxy(list.patterns, {"127.0.0.1"}, state.range(0) != 0);
    // The 12-byte DNS header: ID 0x1234, flags 0x0100 (recursion desired), one question, and zero
    // answer, authority and additional records.
    std::string blocked("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    blocked += char(3) + std::string("www");
    std::size_t start = 0;
    const std::string& d = list.domains[0];
    // Encodes the domain as length-prefixed labels. "abc.co.uk" becomes 3 abc 2 co 2 uk, after the
    // "www" label added above.
    while (start < d.size()) {
        // find returns npos on the last label; clamping to d.size() ends that label at the end of
        // the string.
        std::size_t dot = std::min(d.find('.', start), d.size());
        // Labels are at most 12 characters here, so each length fits the single prefix byte.
        blocked += char(dot - start) + d.substr(start, dot - start);
        start = dot + 1;
    }
    // The zero byte ends the name. It is followed by QTYPE 1 (A) and QCLASS 1 (IN).
    blocked += std::string("\x00\x00\x01\x00\x01", 5);
    for (auto _ : state)
        benchmark::DoNotOptimize(proxy.answer_locally(blocked));
    if (state.range(0)) proxy.drain_stats();
}
BENCHMARK(BM_AnswerLocally)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
