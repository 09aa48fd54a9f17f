// Loops whose turns are counted before they run, their bounds checks done
// once at the entry.
//
// The guests' C library fills, copies, compares and scans memory in loops
// of its own (the corpus is built without bulk memory), and every turn of
// such a loop checks each address it steps through against the memory's
// size. The size is read again after each turn's epoch check (its
// callback may grow the memory), so no pass takes the checks out of the
// loop. Where the optimizer can count the turns before the loop (at most
// some number, from the exit that ends a counted loop) and an address
// steps by a constant, the addresses of all the turns lie between the
// first turn's and the last's. One test at the entry, against the size
// read there, shows every check of those addresses passes on every turn:
// the memory never shrinks, so each size a turn compares with is at
// least that one. Where it shows that, the loop runs as a copy without
// those checks; otherwise the loop as it was runs, which fails where and
// as the interpreter does. The copies differ in nothing else: each takes
// the same fuel at the same places, checks the epoch at the same head
// and traps in the same way on everything else, so both do what the
// interpreter does.
//
// A 32-bit address that steps may wrap round at 2^32, where its widened
// value is no sum of turns: the test is of the 64-bit sum of the turns,
// which, once it lies within the memory (at most 2^32 bytes), is below
// 2^32 on every turn, so the address never wrapped.
#include "counted_loops.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace wasm::detail {
namespace {

// Loops larger than this are not copied: bounds the code and compile time
// a copy adds.
constexpr unsigned max_loop_instructions = 256;
// A step of at most this many bytes a turn keeps the sum of the turns far
// below 2^64 (with at most max_turns turns).
constexpr int64_t max_step = int64_t{1} << 16;
// Loops entered for fewer turns than min_turns run as they are, after one
// compare, without the test of their range, as do those counted for more
// than max_turns (a scan for a byte bounded only by the largest count,
// whose range the test could not pass): there the test costs more than it
// saves.
constexpr uint64_t min_turns = 16;
constexpr uint64_t max_turns = uint64_t{1} << 24;

// A check every turn of a loop passes once its address range lies within
// the size at the entry: the range's first and last address (as values
// computed at the entry) and the check's end past it.
struct Covered {
  llvm::ICmpInst* compare = nullptr;
  bool fails_if = true;  // the comparison's value where the check fails
  const llvm::SCEV* address = nullptr;  // 64 bits, or the 32-bit value widened
  bool narrow = false;                  // of a 32-bit address, widened
  int64_t step = 0;                     // 0 for an address the loop does not change
  uint64_t end = 0;
};

struct Plan {
  llvm::Loop* loop = nullptr;
  const llvm::SCEV* turns = nullptr;  // at most this many jumps back
  std::vector<Covered> checks;
};

unsigned instructions_in(const llvm::Loop& loop) {
  unsigned n = 0;
  for (llvm::BasicBlock* block : loop.blocks()) n += static_cast<unsigned>(block->size());
  return n;
}

// The checks of a loop's own blocks: comparisons, which the optimizer may
// have merged with others into one branch.
template <class F>
void for_each_check(const llvm::Loop& loop, FirstMemory memory, F&& f) {
  for (llvm::BasicBlock* block : loop.blocks())
    for (llvm::Instruction& i : *block)
      if (auto* compare = llvm::dyn_cast<llvm::ICmpInst>(&i))
        if (std::optional<BoundsCheck> c = bounds_check_of(compare, memory)) f(*c);
}

// Whether a loop calls anything but the cold way of its epoch check.
bool calls(const llvm::Loop& loop) {
  for (llvm::BasicBlock* block : loop.blocks())
    for (llvm::Instruction& i : *block) {
      auto* call = llvm::dyn_cast<llvm::CallBase>(&i);
      if (!call || llvm::isa<llvm::IntrinsicInst>(call) || llvm::isa<llvm::CallBrInst>(call) || call->isInlineAsm())
        continue;
      const llvm::Function* callee = call->getCalledFunction();
      if (!callee || !callee->hasFnAttribute(llvm::Attribute::Cold)) return true;
    }
  return false;
}

// Whether a loop may be worth a plan: innermost, small, calling nothing
// (a loop that calls is mostly one that stops early, a search through
// a chain bounded by a count), with a check.
bool may_plan(const llvm::Loop& loop, FirstMemory memory) {
  if (!loop.isInnermost() || instructions_in(loop) > max_loop_instructions || calls(loop)) return false;
  bool any = false;
  for_each_check(loop, memory, [&](const BoundsCheck&) { any = true; });
  return any;
}

// A phi in a loop that joins one operation made alike on each way in (a
// turn compiled twice for its fuel steps its counter on both ways) made
// that operation, once: the optimizer then sees the counter step by the
// same amount on every turn. Whether any was.
bool join_alike(llvm::Loop& loop, const llvm::DominatorTree& tree) {
  bool changed = false;
  for (llvm::BasicBlock* block : loop.blocks()) {
    if (block == loop.getHeader()) continue;
    for (llvm::PHINode& phi : llvm::make_early_inc_range(block->phis())) {
      auto* first = llvm::dyn_cast<llvm::BinaryOperator>(phi.getIncomingValue(0));
      if (!first) continue;
      bool alike = true;
      for (llvm::Value* v : phi.incoming_values()) {
        auto* op = llvm::dyn_cast<llvm::BinaryOperator>(v);
        alike = alike && op && op->getOpcode() == first->getOpcode() && op->getOperand(0) == first->getOperand(0) &&
                op->getOperand(1) == first->getOperand(1);
      }
      for (llvm::Value* operand : first->operands())
        if (auto* def = llvm::dyn_cast<llvm::Instruction>(operand))
          alike = alike && tree.dominates(def->getParent(), block) && def->getParent() != block;
      if (!alike) continue;
      llvm::Instruction* joined = first->clone();
      for (llvm::Value* v : phi.incoming_values()) joined->andIRFlags(v);
      joined->insertBefore(block->getFirstInsertionPt());
      phi.replaceAllUsesWith(joined);
      phi.eraseFromParent();
      changed = true;
    }
  }
  return changed;
}

// A loop's exit on a count: the way out taken where a value that steps by
// one a turn reaches a bound the loop does not change (`exit_when`
// compares the value with the bound).
struct CountedExit {
  const llvm::SCEVAddRecExpr* value = nullptr;
  const llvm::SCEV* bound = nullptr;
  llvm::CmpInst::Predicate exit_when = llvm::CmpInst::ICMP_EQ;
  bool operator==(const CountedExit&) const = default;
};

std::optional<CountedExit> counted_exit(const llvm::Loop& loop, llvm::BasicBlock* block, llvm::ScalarEvolution& se) {
  auto* branch = llvm::dyn_cast<llvm::BranchInst>(block->getTerminator());
  if (!branch || !branch->isConditional()) return std::nullopt;
  auto* compare = llvm::dyn_cast<llvm::ICmpInst>(branch->getCondition());
  const bool out0 = !loop.contains(branch->getSuccessor(0)), out1 = !loop.contains(branch->getSuccessor(1));
  if (!compare || out0 == out1) return std::nullopt;
  llvm::CmpInst::Predicate p = out0 ? compare->getPredicate() : compare->getInversePredicate();
  const llvm::SCEV* x = se.getSCEV(compare->getOperand(0));
  const llvm::SCEV* n = se.getSCEV(compare->getOperand(1));
  if (!llvm::isa<llvm::SCEVAddRecExpr>(x)) {
    std::swap(x, n);
    p = llvm::CmpInst::getSwappedPredicate(p);
  }
  auto* rec = llvm::dyn_cast<llvm::SCEVAddRecExpr>(x);
  if (!rec || rec->getLoop() != &loop || !rec->isAffine() || !se.isLoopInvariant(n, &loop)) return std::nullopt;
  return CountedExit{rec, n, p};
}

// The most jumps back a loop can take, where exits on one count together
// stand in every way round it (a turn compiled twice for its fuel tests
// its count on both ways, and neither way's test is on every turn, as
// the optimizer's own count asks): on the turn the count is reached,
// whichever way it takes leaves.
const llvm::SCEV* most_turns(llvm::Loop& loop, llvm::ScalarEvolution& se) {
  const llvm::SCEV* turns = se.getSymbolicMaxBackedgeTakenCount(&loop);
  if (!llvm::isa<llvm::SCEVCouldNotCompute>(turns)) return turns;
  llvm::SmallVector<llvm::BasicBlock*, 8> exiting;
  loop.getExitingBlocks(exiting);
  for (llvm::BasicBlock* first : exiting) {
    std::optional<CountedExit> e = counted_exit(loop, first, se);
    if (!e) continue;
    std::vector<llvm::BasicBlock*> tests;
    for (llvm::BasicBlock* block : exiting)
      if (counted_exit(loop, block, se) == e) tests.push_back(block);
    // Every way from the head back to it passes a test.
    auto tested = [&](llvm::BasicBlock* b) { return std::find(tests.begin(), tests.end(), b) != tests.end(); };
    bool cut = tested(loop.getHeader());
    std::vector<llvm::BasicBlock*> work{loop.getHeader()}, seen{loop.getHeader()};
    while (!cut && !work.empty()) {
      llvm::BasicBlock* b = work.back();
      work.pop_back();
      for (llvm::BasicBlock* next : llvm::successors(b)) {
        if (next == loop.getHeader()) return se.getCouldNotCompute();
        if (!loop.contains(next) || tested(next) || std::find(seen.begin(), seen.end(), next) != seen.end()) continue;
        seen.push_back(next);
        work.push_back(next);
      }
    }
    const llvm::SCEV* start = e->value->getStart();
    const llvm::SCEV* step = e->value->getStepRecurrence(se);
    const llvm::SCEV* n = se.getTruncateOrZeroExtend(e->bound, start->getType());
    if (step->isOne()) {
      if (e->exit_when == llvm::CmpInst::ICMP_EQ) return se.getMinusSCEV(n, start);
      if (e->exit_when == llvm::CmpInst::ICMP_UGE) return se.getMinusSCEV(se.getUMaxExpr(n, start), start);
    } else if (step->isAllOnesValue()) {
      if (e->exit_when == llvm::CmpInst::ICMP_EQ) return se.getMinusSCEV(start, n);
      if (e->exit_when == llvm::CmpInst::ICMP_ULE) return se.getMinusSCEV(start, se.getUMinExpr(n, start));
    }
  }
  return se.getCouldNotCompute();
}

// Whether a value the test computes before the loop costs an
// instruction or two: no division, no product of values.
bool cheap(const llvm::SCEV* s) {
  if (llvm::isa<llvm::SCEVConstant>(s) || llvm::isa<llvm::SCEVUnknown>(s)) return true;
  if (auto* cast = llvm::dyn_cast<llvm::SCEVCastExpr>(s)) return cheap(cast->getOperand());
  if (llvm::isa<llvm::SCEVAddExpr>(s) || llvm::isa<llvm::SCEVMinMaxExpr>(s) ||
      (llvm::isa<llvm::SCEVMulExpr>(s) && llvm::isa<llvm::SCEVConstant>(s->operands()[0]))) {
    if (s->operands().size() > 3) return false;
    for (const llvm::SCEV* op : s->operands())
      if (!cheap(op)) return false;
    return true;
  }
  return false;
}

std::optional<Plan> plan_for(llvm::Loop& loop, llvm::ScalarEvolution& se, const llvm::DominatorTree& tree,
                             FirstMemory memory) {
  if (!may_plan(loop, memory) || !loop.getLoopPreheader() || !loop.hasDedicatedExits() || !loop.isSafeToClone() ||
      !loop.isLCSSAForm(tree))
    return std::nullopt;
  const llvm::SCEV* turns = most_turns(loop, se);
  if (llvm::isa<llvm::SCEVCouldNotCompute>(turns) || !cheap(turns) || !se.isLoopInvariant(turns, &loop) ||
      !turns->getType()->isIntegerTy() || turns->getType()->getIntegerBitWidth() > 64)
    return std::nullopt;
  Plan plan{&loop, turns, {}};
  for_each_check(loop, memory, [&](const BoundsCheck& c) {
    Covered covered{c.compare, c.fails_if, nullptr, false, 0, c.end};
    const llvm::SCEV* a = se.getSCEV(c.address);
    if (auto* widened = llvm::dyn_cast<llvm::SCEVZeroExtendExpr>(a);
        widened && widened->getOperand()->getType()->isIntegerTy(32)) {
      a = widened->getOperand();
      covered.narrow = true;
    }
    if (se.isLoopInvariant(a, &loop)) {
      covered.address = a;
    } else if (auto* rec = llvm::dyn_cast<llvm::SCEVAddRecExpr>(a); rec && rec->getLoop() == &loop && rec->isAffine()) {
      auto* step = llvm::dyn_cast<llvm::SCEVConstant>(rec->getStepRecurrence(se));
      if (!step || step->getAPInt().getSignificantBits() > 32) return;
      covered.step = step->getAPInt().getSExtValue();
      if (covered.step > max_step || covered.step < -max_step) return;
      covered.address = rec->getStart();
    } else {
      return;
    }
    if (!cheap(covered.address)) return;
    plan.checks.push_back(covered);
  });
  if (plan.checks.empty()) return std::nullopt;
  return plan;
}

// Whether every check of the plan passes on every turn, computed before
// the preheader's jump into the loop; nullptr where it cannot be.
struct Test {
  llvm::BasicBlock* block = nullptr;  // where the count is tested, before the preheader
  llvm::Value* long_enough = nullptr;
  llvm::Value* covered = nullptr;  // tested in the preheader
};

Test covered_at_entry(const Plan& plan, llvm::ScalarEvolution& se, FirstMemory memory, llvm::DominatorTree& tree,
                      llvm::LoopInfo& loops) {
  llvm::BasicBlock* preheader = plan.loop->getLoopPreheader();
  llvm::SCEVExpander expander(se, preheader->getModule()->getDataLayout(), "counted");
  if (!expander.isSafeToExpandAt(plan.turns, preheader->getTerminator())) return {};
  for (const Covered& c : plan.checks)
    if (!expander.isSafeToExpandAt(c.address, preheader->getTerminator())) return {};
  llvm::IRBuilder<> b(preheader->getTerminator());
  llvm::Type* i64 = b.getInt64Ty();
  llvm::Value* turns = expander.expandCodeFor(plan.turns, plan.turns->getType(), preheader->getTerminator());
  turns = b.CreateZExt(turns, i64);
  Test test{preheader, b.CreateICmpULE(b.CreateSub(turns, b.getInt64(min_turns)), b.getInt64(max_turns - min_turns)),
            nullptr};
  preheader = llvm::SplitBlock(preheader, preheader->getTerminator(), &tree, &loops, nullptr, "count");
  llvm::Instruction* at = preheader->getTerminator();
  b.SetInsertPoint(at);
  llvm::Function* f = preheader->getParent();
  llvm::Value* first =
      b.CreateLoad(b.getPtrTy(), b.CreateConstGEP1_64(b.getInt8Ty(), f->getArg(0), memory.memory_in_context));
  llvm::Value* size = b.CreateLoad(i64, b.CreateConstGEP1_64(b.getInt8Ty(), first, memory.size_in_memory));
  // At most max_turns turns and addresses below 2^40: the sums below
  // cannot wrap.
  llvm::Value* ok = b.getTrue();
  for (const Covered& c : plan.checks) {
    llvm::Value* start = expander.expandCodeFor(c.address, c.address->getType(), at);
    start = b.CreateZExt(start, i64);
    if (!c.narrow) ok = b.CreateAnd(ok, b.CreateICmpULT(start, b.getInt64(uint64_t{1} << 40)));
    const uint64_t step = static_cast<uint64_t>(c.step < 0 ? -c.step : c.step);
    llvm::Value* span = b.CreateMul(turns, b.getInt64(step));
    llvm::Value* last = start;
    if (c.step > 0) last = b.CreateAdd(start, span);
    if (c.step < 0) ok = b.CreateAnd(ok, b.CreateICmpUGE(start, span));
    llvm::Value* end = b.CreateAdd(last, b.getInt64(c.end));
    ok = b.CreateAnd(ok, b.CreateICmpULE(end, size));
    // A 32-bit address whose last turn ends below 2^32 never wrapped
    // (whatever the size of the memory it is checked against).
    if (c.narrow && c.step > 0) ok = b.CreateAnd(ok, b.CreateICmpULE(end, b.getInt64(uint64_t{1} << 32)));
  }
  test.covered = ok;
  return test;
}

// The loop copied behind the test: the copy is the loop as it was, taken
// where the test fails; the loop itself, taken where it passes, loses the
// checks the test covers.
void enter_checked(const Plan& plan, const Test& tested, llvm::DominatorTree& tree, llvm::LoopInfo& loops) {
  llvm::Loop* loop = plan.loop;
  llvm::SmallVector<llvm::BasicBlock*, 8> exits;
  loop->getUniqueExitBlocks(exits);
  llvm::BasicBlock* test = loop->getLoopPreheader();
  llvm::BasicBlock* entry = llvm::SplitBlock(test, test->getTerminator(), &tree, &loops, nullptr, "covered");
  llvm::ValueToValueMapTy map;
  llvm::SmallVector<llvm::BasicBlock*, 16> blocks;
  llvm::Loop* checked = llvm::cloneLoopWithPreheader(entry, test, loop, map, ".checked", &loops, &tree, blocks);
  llvm::remapInstructionsInBlocks(blocks, map);
  test->getTerminator()->eraseFromParent();
  llvm::BranchInst::Create(entry, checked->getLoopPreheader(), tested.covered, test);
  tested.block->getTerminator()->eraseFromParent();
  llvm::BranchInst::Create(test, checked->getLoopPreheader(), tested.long_enough, tested.block);
  // Both copies leave to the same blocks: their phis take each way out of
  // the copy as the way out of the loop it copies.
  for (llvm::BasicBlock* exit : exits)
    for (llvm::PHINode& phi : exit->phis())
      for (unsigned k = 0, n = phi.getNumIncomingValues(); k < n; ++k) {
        llvm::BasicBlock* from = phi.getIncomingBlock(k);
        if (!loop->contains(from)) continue;
        llvm::Value* v = phi.getIncomingValue(k);
        if (llvm::Value* copied = map.lookup(v)) v = copied;
        phi.addIncoming(v, llvm::cast<llvm::BasicBlock>(map[from]));
      }
  // In the loop the test passed into, each check it covers is known to
  // pass, and the branches on it go where it passes.
  llvm::LLVMContext& context = test->getContext();
  for (const Covered& c : plan.checks) {
    c.compare->replaceAllUsesWith(c.fails_if ? llvm::ConstantInt::getFalse(context)
                                             : llvm::ConstantInt::getTrue(context));
    c.compare->eraseFromParent();
  }
  for (llvm::BasicBlock* block : loop->blocks()) {
    llvm::SimplifyInstructionsInBlock(block);
    llvm::ConstantFoldTerminator(block, true);
  }
  tree.recalculate(*test->getParent());
}

}  // namespace

void check_counted_loops_at_entry(llvm::Function& f, FirstMemory memory) {
  llvm::DominatorTree tree(f);
  llvm::LoopInfo loops(tree);
  if (loops.empty()) return;
  llvm::TargetLibraryInfoImpl library(llvm::Triple(f.getParent()->getTargetTriple()));
  llvm::TargetLibraryInfo info(library, &f);
  llvm::AssumptionCache assumptions(f);
  std::vector<Plan> plans;
  {
    llvm::ScalarEvolution se(f, info, assumptions, tree, loops);
    for (llvm::Loop* loop : loops.getLoopsInPreorder()) {
      if (!may_plan(*loop, memory)) continue;
      if (llvm::isa<llvm::SCEVCouldNotCompute>(most_turns(*loop, se))) {
        if (!join_alike(*loop, tree)) continue;
        se.forgetLoop(loop);
        if (llvm::isa<llvm::SCEVCouldNotCompute>(most_turns(*loop, se))) continue;
      }
      llvm::simplifyLoop(loop, &tree, &loops, &se, &assumptions, nullptr, false);
      llvm::formLCSSA(*loop, tree, &loops, &se);
    }
    for (llvm::Loop* loop : loops.getLoopsInPreorder())
      if (std::optional<Plan> plan = plan_for(*loop, se, tree, memory)) plans.push_back(std::move(*plan));
    // Each test before any loop is copied, while the analysis holds.
    std::vector<Plan> tested;
    std::vector<Test> tests;
    for (Plan& plan : plans)
      if (Test test = covered_at_entry(plan, se, memory, tree, loops); test.covered) {
        tested.push_back(plan);
        tests.push_back(test);
      }
    plans = std::move(tested);
    for (size_t i = 0; i < plans.size(); ++i) enter_checked(plans[i], tests[i], tree, loops);
  }
  if (!plans.empty()) llvm::removeUnreachableBlocks(f);
}

}  // namespace wasm::detail
