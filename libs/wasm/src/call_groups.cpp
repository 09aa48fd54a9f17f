// Cutting a module compiled whole into groups by its call graph: a call
// within an image goes straight to its callee's body, which the optimizer
// may inline and whose clobbers the code generator sees, where a call
// between images loads the callee's body from the module's table first.
#include "call_groups.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <queue>
#include <utility>

#include "native_abi.hpp"
#include "opcodes.hpp"

namespace wasm::detail {

std::vector<CallEdge> direct_calls(const ModuleData& plain) {
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> weights;
  const auto n = static_cast<uint32_t>(plain.codes.size());
  for (uint32_t f = 0; f < n; ++f) {
    const std::vector<Ins>& ins = plain.codes[f].ins;
    // The handler table after the last instruction is data, not code.
    const size_t body = !ins.empty() && ins.back().op == op_HandlerTable ? ins.back().a : ins.size();
    // A loop runs from its head to the last jump back to it; how many
    // loops an instruction is in, from where they begin and end.
    const std::vector<size_t> last_back = last_jumps_back(ins, body);
    std::vector<int32_t> opens(body + 1, 0);
    for (size_t t = 0; t < body; ++t) {
      if (last_back[t] == SIZE_MAX) continue;
      ++opens[t];
      --opens[last_back[t] + 1];
    }
    int32_t depth = 0;
    for (size_t i = 0; i < body; ++i) {
      depth += opens[i];
      const Ins& in = ins[i];
      if ((in.op != op_Call && in.op != op_ReturnCall) || in.b < plain.imported_funcs) continue;
      const uint32_t callee = in.b - plain.imported_funcs;
      if (callee == f || callee >= n) continue;
      weights[{f, callee}] += uint64_t{1} << (3 * std::min(depth, 4));
    }
  }
  std::vector<CallEdge> out;
  out.reserve(weights.size());
  for (const auto& [pair, weight] : weights) out.push_back(CallEdge{pair.first, pair.second, weight});
  return out;
}

// Clusters of functions are joined two at a time, the pair with the most
// calls between them for their sizes first (the weight over the geometric
// mean of the two sizes), while the two fit in one group; then the
// clusters are packed into groups, the largest first, each into the first
// group with room. Measured against the function order by the direct calls
// the corpus's programs make (counted in the interpreter), the share that
// crosses images: lua 60 % to 11 %, sqlite 87 to 75 (its largest function
// alone, larger than a group, makes most of them), xml 74 to 6, json 40
// to 21, regex 23 to 14, brotli 65 to 33, lz4 70 to 5. The weight alone
// (no sizes) let large clusters take the small functions every part of a
// program calls: lua 17-30 %, xml 10-38, regex 61; the weight over the
// sum of the sizes was as good on some and worse on regex (17-63 %).
// Joining in order of the single heaviest calls, without adding up those
// between clusters, did worse on all but regex. Weights carried down the
// call graph from each caller's own estimated count did worse on most.
// Against the function order, instructions run (valgrind, a load and two
// calls): lua 0.977, xml 0.985, lz4 0.993, brotli 0.997, sqlite 0.997,
// json 0.998, regex 1.020; in time (best of 20-30 processes a side,
// interleaved on one core, in two or three rounds) xml 0.945, lua 0.964,
// sqlite 0.973, regex 1.003, lz4 1.004, json 1.005, brotli 1.019
// (geometric mean 0.987). Whole-module compiles took as long, on one
// core: sqlite 225 s against the function order's 226, lua 24 against
// 25, json 24 against 23.
std::vector<std::vector<uint32_t>> call_groups(const std::vector<uint64_t>& sizes,
                                               const std::vector<CallEdge>& calls, uint64_t bound) {
  const auto n = static_cast<uint32_t>(sizes.size());
  // A cluster is named by its first function, which holds its members,
  // its size and its calls to the other clusters; `version` changes with
  // each join, so a pair queued before one is seen to be out of date.
  std::vector<std::vector<uint32_t>> members(n);
  std::vector<uint64_t> size(sizes);
  std::vector<uint32_t> version(n, 0);
  std::vector<std::map<uint32_t, uint64_t>> links(n);
  for (uint32_t f = 0; f < n; ++f) members[f] = {f};
  // Calls in either direction join a pair alike.
  for (const CallEdge& e : calls) {
    if (e.caller == e.callee || e.caller >= n || e.callee >= n || e.weight == 0) continue;
    links[e.caller][e.callee] += e.weight;
    links[e.callee][e.caller] += e.weight;
  }
  struct Pair {
    double score;
    uint32_t a, b;  // a < b
    uint32_t version_a, version_b;
  };
  // The highest score first; of equal ones, the pair of lower indices.
  auto later = [](const Pair& x, const Pair& y) {
    if (x.score != y.score) return x.score < y.score;
    if (x.a != y.a) return x.a > y.a;
    return x.b > y.b;
  };
  std::priority_queue<Pair, std::vector<Pair>, decltype(later)> queue(later);
  auto offer = [&](uint32_t a, uint32_t b, uint64_t weight) {
    if (a > b) std::swap(a, b);
    if (size[a] + size[b] > bound) return;
    const double mean = std::sqrt(static_cast<double>(std::max<uint64_t>(size[a], 1)) *
                                  static_cast<double>(std::max<uint64_t>(size[b], 1)));
    queue.push(Pair{static_cast<double>(weight) / mean, a, b, version[a], version[b]});
  };
  for (uint32_t a = 0; a < n; ++a)
    for (const auto& [b, weight] : links[a])
      if (a < b) offer(a, b, weight);
  while (!queue.empty()) {
    const Pair p = queue.top();
    queue.pop();
    if (members[p.a].empty() || members[p.b].empty() || version[p.a] != p.version_a || version[p.b] != p.version_b)
      continue;
    const uint32_t a = p.a, b = p.b;
    members[a].insert(members[a].end(), members[b].begin(), members[b].end());
    members[b].clear();
    size[a] += size[b];
    ++version[a];
    for (const auto& [other, weight] : links[b]) {
      links[other].erase(b);
      if (other == a) continue;
      links[a][other] += weight;
      links[other][a] += weight;
    }
    links[b].clear();
    for (const auto& [other, weight] : links[a]) offer(a, other, weight);
  }
  std::vector<uint32_t> clusters;
  for (uint32_t f = 0; f < n; ++f)
    if (!members[f].empty()) clusters.push_back(f);
  std::stable_sort(clusters.begin(), clusters.end(), [&](uint32_t x, uint32_t y) { return size[x] > size[y]; });
  std::vector<std::vector<uint32_t>> groups;
  std::vector<uint64_t> filled;
  for (uint32_t c : clusters) {
    size_t g = 0;
    while (g < groups.size() && filled[g] + size[c] > bound) ++g;
    if (g == groups.size()) {
      groups.emplace_back();
      filled.push_back(0);
    }
    groups[g].insert(groups[g].end(), members[c].begin(), members[c].end());
    filled[g] += size[c];
  }
  for (std::vector<uint32_t>& group : groups) std::sort(group.begin(), group.end());
  std::sort(groups.begin(), groups.end());
  return groups;
}

// A group's copies are chosen by the calls of its own code (and of the
// copies it took): of the callees small enough, the one with the most
// weight for its size first, while the group's room lasts. Against the
// groups alone, the share of direct calls crossing images (counted in the
// interpreter, a copy's own calls counted with its group): sqlite 75 % to
// 31 (its largest function takes its small callees along; memcmp, memcpy
// and the small memory-cell helpers in every image that calls them), json
// 21 to 2, brotli 33 to 0, regex 14 to 2, lua 11 to 7, xml 6 to 0.2, lz4
// 5 to 0. Instructions run (valgrind): json 0.996, lua 1.000, xml 0.992,
// regex 0.995, lz4 0.993, brotli 0.995, sqlite 0.993; in time (best of 20
// to 30 processes a side, interleaved on one core, in three rounds) xml
// 0.950, regex 0.971, lz4 0.979, sqlite 0.986, brotli 0.991, json 1.004,
// lua 1.019 (geometric mean 0.985); the mean of the best at four shifts
// of the code by a byte (placement alone moves these programs by 5 %):
// json 0.968, sqlite 0.976, regex 0.986, xml 1.002, lua 1.013. The cost
// is in compiling: whole-module compiles on one core took 13-18 % longer
// (sqlite 211 s to 242, lua 28 to 32, json 22 to 25) and the saved
// modules are 2-15 % larger. Half the room (1,000) copied half as much
// and gained nothing (geometric mean 1.005: lua 1.10); copying only
// callees of four groups or more, or into a group holding a function
// larger than a group, neither (1.007: lua 1.05, json 1.04). Such a group,
// holding one function, taking 6,000 of room instead: sqlite3VdbeExec's
// hottest crossings (sqlite3VdbeSerialGet, sqlite3BtreeNext and
// applyAffinity, 65-147 instructions) are small enough but come after
// callees whose sites weigh more for their size; copied too, sqlite's
// crossing calls went from 31 % to 17 % and it ran 0.57 % fewer
// instructions (4,000: 0.12 %; 8,000 as 6,000), but no less time (best of
// 10-23 processes a side at four shifts of the code, in three rounds:
// 1.009, 1.030, 1.005). Its compile took as long and its saved form is
// 0.7 % larger; no other program of the corpus has such a function.
std::vector<std::vector<uint32_t>> callee_copies(const std::vector<std::vector<uint32_t>>& groups,
                                                 const std::vector<uint64_t>& sizes,
                                                 const std::vector<CallEdge>& calls, CopyLimits limits) {
  const auto n = static_cast<uint32_t>(sizes.size());
  std::vector<std::vector<std::pair<uint32_t, uint64_t>>> callees(n);
  for (const CallEdge& e : calls)
    if (e.caller != e.callee && e.caller < n && e.callee < n && e.weight != 0)
      callees[e.caller].emplace_back(e.callee, e.weight);
  // Which group a function is in or copied to last, by the group's number
  // and one; a function is copied to a group at most once.
  std::vector<size_t> held(n, 0);
  std::vector<std::vector<uint32_t>> copies(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    const size_t mark = g + 1;
    for (uint32_t f : groups[g])
      if (f < n) held[f] = mark;
    // The callees small enough to copy that the group's code calls, and
    // how often: a copy's own calls count as often as it is called times
    // its calls' weights.
    std::map<uint32_t, uint64_t> wanted;
    auto add_calls_of = [&](uint32_t f, uint64_t times) {
      for (const auto& [callee, weight] : callees[f]) {
        if (held[callee] == mark || sizes[callee] > limits.function) continue;
        const uint64_t more = times > UINT64_MAX / weight ? UINT64_MAX : times * weight;
        uint64_t& sum = wanted[callee];
        sum = sum > UINT64_MAX - more ? UINT64_MAX : sum + more;
      }
    };
    for (uint32_t f : groups[g])
      if (f < n) add_calls_of(f, 1);
    uint64_t room = limits.room;
    for (;;) {
      // The most called for its size; of equal ones, the lower index.
      uint32_t best = n;
      double best_score = 0;
      for (const auto& [f, weight] : wanted) {
        if (sizes[f] > room) continue;
        const double score = static_cast<double>(weight) / static_cast<double>(std::max<uint64_t>(sizes[f], 1));
        if (best == n || score > best_score) {
          best = f;
          best_score = score;
        }
      }
      if (best == n) break;
      const uint64_t times = wanted[best];
      wanted.erase(best);
      held[best] = mark;
      room -= sizes[best];
      copies[g].push_back(best);
      add_calls_of(best, times);
    }
    std::sort(copies[g].begin(), copies[g].end());
  }
  return copies;
}

}  // namespace wasm::detail
