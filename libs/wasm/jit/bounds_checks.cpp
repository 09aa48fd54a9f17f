// Bounds checks of the first memory made fewer after optimization.
//
// Each access through the first memory with a 32-bit address is checked
// as `address + end > size` (the address widened, so the sum cannot wrap;
// see address_at in compiler.cpp); the optimizer may leave a check in
// another form that holds exactly when it does or does not. Any branch of
// that shape is taken as a check here, whatever made it: the size is the
// one read from the run's context, which only checks compare with
// (memory.size shifts it first).
//
// A check that an earlier one implies goes, which the optimizer cannot
// see once a call between rereads the size: one passed on every way to
// it, on the same address, to an end at least as far. The memory's size
// never shrinks, and the size the later check compares with was read
// after the one the earlier compared with (calls and growth between
// included), so it is at least as large: the later check could never
// fail. So does a check whose address, as far as the optimizer can tell
// its largest, ends within the memory's least size (its type's minimum,
// which an imported memory has at least as well): a fixed address in the
// guest's static data, or a byte's entry in a table there.
//
// Measured by instructions run (without AVX-512, under valgrind), new
// over old: json 0.957, regex 0.960, lua 0.965, xml 0.975, lz4 0.990,
// brotli 0.996; the least size's share of that 0.2-0.3 % but on regex,
// 1.2 %. The checks dropped are mostly of a structure's fields or a
// loop's invariant pointer after a call. Timed, best of interleaved
// processes side by side on a lightly loaded machine, the same binaries
// with and without this pass: json 0.945 (6 of 6 rounds faster), regex
// 0.98, lua 0.99, xml, lz4 and brotli 1.00.
//
// A straight run of accesses through one address to ends further on (a
// structure's fields written in turn, the words of a fill or a copy) has
// its first check test the furthest end, so that the later ones are
// implied and go. The run is what the first check's passing edge leads
// through: blocks each entered from the one before alone, past other
// checks and fuel checks, whose failures leave it, with no call between,
// and the checks counted are those against the same size value, so no
// growth can come between them. Where the widened check fails, a copy of
// the run takes over, from the first check as it was to the one to the
// furthest end: it does what the run did, the stores before the access
// that passes the end, a division's trap, fuel running out, that access's
// own trap with its fuel and code. Its last check tests the address, end
// and size the widened one just failed on, so it fails too: the copy ends
// in that trap and goes nowhere past it, and no value of the copy flows
// on but into the ways out it shares with the run. The copy only runs
// when the guest is about to trap.
//
// A C compiler addresses the words of a fill or a copy as 32-bit sums of
// a pointer and small constants (which wrap round at 2^32) rather than
// through the access's offset. A check of such a sum is implied as well
// by a check of the pointer itself to at least the constant plus its
// end: that one passed, so the pointer plus that end lies within the
// memory, which holds at most 2^32 bytes (max_memory_bytes in
// runtime.hpp), and the sum did not wrap. Such
// a check can be the furthest of a run too, but its copy in the run's
// copy need not fail where the widened check did: with a memory of all
// 2^32 bytes, a sum that wrapped round may lie inside. So that copy goes
// on, where it passes, into the run's way on, and is made only where the
// run's values are used in that block and the ways out alone, and those
// used in that block can be computed there again from what the run began
// with (so the way on takes in no new phi).
//
// Measured by instructions run (valgrind, a load and two calls), new over
// old: json 0.979, xml 0.994, brotli 0.994, sqlite 0.995 (a call), lua
// 0.996, regex 1.000, lz4 1.002, the kernels 1.000; without the sums,
// json 0.992, xml 0.999, brotli 0.997, lua 0.998, lz4 0.998, regex 1.001.
// Code 0.1-0.3 % larger; compile times within the machine's noise. Timed
// on a loaded machine, the differences were below what could be told.
//
// Tried and not done (the history of this file keeps both): addresses
// read as sums of at most two values times factors plus a constant,
// modulo 2^32, so that a check of `a[c]` implies one of `a[c + 1]` built
// as a sum of its own, and a check of an address chosen by a select or a
// forward phi goes where each value chosen was checked; and a loop copied
// without a check whose address comes round the back edge from a value
// the turn checked (a heap's parent, the child of the turn before),
// behind a test of the first turn's address before the loop. Instructions
// run: the heap sort 0.854, the programs 0.996-0.999. Timed interleaved,
// at four code shifts for lz4 and json: the kernel 0.98-1.00, the
// programs within the machine's noise both ways. The checks they removed
// are predicted branches off the loops' critical paths: a heap's turn
// waits on its loads and on a compare that goes either way.
//
// Merging checks that cannot be told apart was tried as well and is not
// done: a failed check leaves through a trap edge whose code, fuel and
// function are all in the block it reaches and the values it hands that
// block's phis, so along a straight run without effects, where every
// other branch leaves as the first check's failure does, a later check of
// the same address could be taken into the first. The translation already
// merges the loads of one address in a straight run (covered_end in
// compiler.cpp), and with the implied checks dropped, merging the rest
// changed no program's instructions run by more than 0.01 %.
#include "bounds_checks.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wasm::detail {
namespace {

// A 32-bit address that is a value plus a constant, `x + c`: the value
// and the constant (0 for the value itself).
std::pair<llvm::Value*, uint32_t> split_sum(llvm::Value* v) {
  auto* sum = llvm::dyn_cast<llvm::BinaryOperator>(v);
  const bool adds = sum && (sum->getOpcode() == llvm::Instruction::Add ||
                            (sum->getOpcode() == llvm::Instruction::Or &&
                             llvm::cast<llvm::PossiblyDisjointInst>(sum)->isDisjoint()));
  if (adds)
    if (auto* k = llvm::dyn_cast<llvm::ConstantInt>(sum->getOperand(1)))
      return {sum->getOperand(0), static_cast<uint32_t>(k->getZExtValue())};
  return {v, 0};
}

struct Check {
  llvm::BranchInst* branch = nullptr;
  llvm::Value* address = nullptr;
  uint64_t end = 0;
  llvm::Value* size = nullptr;
  unsigned fail_side = 0;  // the successor taken when the check fails
  // What the address is of: the 32-bit value it widens, or itself. Of a
  // 32-bit sum of a value and a small constant (which may wrap), that
  // value and constant as well.
  llvm::Value* key = nullptr;
  llvm::Value* base = nullptr;
  uint64_t offset = 0;
  llvm::BasicBlock* block() const { return branch->getParent(); }
  llvm::BasicBlock* fails() const { return branch->getSuccessor(fail_side); }
  llvm::BasicBlock* passes() const { return branch->getSuccessor(1 - fail_side); }
};

// Whether `v` is the first memory's size as read from the run's context:
// a read of the size field of the memory the context names or of the
// context's copy, or a phi or select of such reads.
bool memory_size(llvm::Value* v, FirstMemory field, std::unordered_set<llvm::Value*>& seen) {
  if (!seen.insert(v).second) return true;  // a cycle of phis: decided by their other inputs
  if (auto* phi = llvm::dyn_cast<llvm::PHINode>(v)) {
    for (llvm::Value* in : phi->incoming_values())
      if (!memory_size(in, field, seen)) return false;
    return true;
  }
  if (auto* select = llvm::dyn_cast<llvm::SelectInst>(v))
    return memory_size(select->getTrueValue(), field, seen) && memory_size(select->getFalseValue(), field, seen);
  auto at_offset = [](llvm::Value* pointer, uint64_t offset) -> llvm::Value* {
    if (offset == 0) return pointer;
    auto* gep = llvm::dyn_cast<llvm::GetElementPtrInst>(pointer);
    if (!gep || gep->getNumIndices() != 1 || !gep->getSourceElementType()->isIntegerTy(8)) return nullptr;
    auto* k = llvm::dyn_cast<llvm::ConstantInt>(gep->getOperand(1));
    return k && k->getZExtValue() == offset ? gep->getPointerOperand() : nullptr;
  };
  auto* size = llvm::dyn_cast<llvm::LoadInst>(v);
  if (!size || !size->getType()->isIntegerTy(64)) return false;
  if (field.size_in_context != UINT64_MAX &&
      at_offset(size->getPointerOperand(), field.size_in_context) == size->getFunction()->getArg(0))
    return true;
  auto* memory = llvm::dyn_cast_or_null<llvm::LoadInst>(at_offset(size->getPointerOperand(), field.size_in_memory));
  if (!memory) return false;
  llvm::Value* context = at_offset(memory->getPointerOperand(), field.memory_in_context);
  return context && context == size->getFunction()->getArg(0);
}

// The checks of one function, read back in whatever form the
// optimizer left them: `address + end > size` as made, or a comparison
// it turned into one that holds exactly when that one does or does not
// (`address >= size` for an end of 1, the sides swapped, the way out on
// the other side).
class Reader {
 public:
  Reader(llvm::Function& f, FirstMemory field) : field_(field), layout_(f.getParent()->getDataLayout()) {}

  std::optional<Check> check_ending(llvm::BasicBlock* block) {
    auto* branch = llvm::dyn_cast<llvm::BranchInst>(block->getTerminator());
    if (!branch || !branch->isConditional() || branch->getSuccessor(0) == branch->getSuccessor(1)) return std::nullopt;
    auto* compare = llvm::dyn_cast<llvm::ICmpInst>(branch->getCondition());
    if (!compare) return std::nullopt;
    llvm::Value* left = compare->getOperand(0);
    llvm::Value* right = compare->getOperand(1);
    llvm::CmpInst::Predicate p = compare->getPredicate();
    if (p == llvm::CmpInst::ICMP_ULT || p == llvm::CmpInst::ICMP_ULE) {
      std::swap(left, right);
      p = llvm::CmpInst::getSwappedPredicate(p);
    }
    if (p != llvm::CmpInst::ICMP_UGT && p != llvm::CmpInst::ICMP_UGE) return std::nullopt;
    Check c;
    c.branch = branch;
    llvm::Value* sum;
    bool strict = p == llvm::CmpInst::ICMP_UGT;
    if (is_size(right)) {  // sum > size (or >=) fails
      c.size = right;
      sum = left;
      c.fail_side = 0;
    } else if (is_size(left)) {  // size > sum (or >=) passes
      c.size = left;
      sum = right;
      c.fail_side = 1;
      strict = !strict;
    } else {
      return std::nullopt;
    }
    // Fails when sum > size, or sum >= size, that is sum + 1 > size.
    c.address = sum;
    c.end = strict ? 0 : 1;
    auto* add = llvm::dyn_cast<llvm::BinaryOperator>(sum);
    if (add && add->getOpcode() == llvm::Instruction::Add && add->hasNoUnsignedWrap())
      if (auto* k = llvm::dyn_cast<llvm::ConstantInt>(add->getOperand(1))) {
        c.address = add->getOperand(0);
        c.end += k->getZExtValue();
      }
    // Sums and ends far from wrapping: the address below 2^40, the end
    // below 2^36 (a 32-bit address and offset, or a few accesses' ends).
    if (c.end >= (uint64_t{1} << 36) || !c.address->getType()->isIntegerTy(64) ||
        llvm::computeKnownBits(c.address, layout_).countMinLeadingZeros() < 24)
      return std::nullopt;
    c.key = c.address;
    if (auto* widened = llvm::dyn_cast<llvm::ZExtInst>(c.address); widened && widened->getSrcTy()->isIntegerTy(32)) {
      c.key = widened->getOperand(0);
      if (auto [base, offset] = split_sum(c.key); base != c.key && offset < (1u << 16)) {
        c.base = base;
        c.offset = offset;
      }
    }
    return c;
  }

  // The largest the address can be, as far as the optimizer can tell.
  uint64_t largest_address(const Check& c) const {
    const uint64_t known = llvm::computeKnownBits(c.address, layout_).getMaxValue().getZExtValue();
    const llvm::ConstantRange range = llvm::computeConstantRange(c.address, false);
    return std::min(known, range.getUnsignedMax().getZExtValue());
  }

  bool is_size(llvm::Value* v) {
    auto [at, fresh] = sizes_.emplace(v, false);
    if (fresh) {
      std::unordered_set<llvm::Value*> seen;
      at->second = memory_size(v, field_, seen);
    }
    return at->second;
  }

 private:
  FirstMemory field_;
  const llvm::DataLayout& layout_;
  std::unordered_map<llvm::Value*, bool> sizes_;
};

// The branch of a check that can no longer fail made a jump to where it
// passes.
void drop(const Check& c) {
  llvm::BranchInst* branch = c.branch;
  llvm::BasicBlock* block = branch->getParent();
  llvm::BasicBlock* passes = c.passes();
  c.fails()->removePredecessor(block);
  auto* condition = llvm::dyn_cast<llvm::Instruction>(branch->getCondition());
  llvm::BranchInst::Create(passes, block);
  branch->eraseFromParent();
  if (condition && condition->use_empty()) condition->eraseFromParent();
}

// The dominator tree walked depth first, without recursion (a guest's
// function may have thousands of blocks): `enter` on each node on the way
// down gives what `leave` is handed on the way back up.
template <class Enter, class Leave>
void walk_dominators(llvm::DominatorTree& tree, Enter enter, Leave leave) {
  using State = decltype(enter(tree.getRootNode()));
  struct Visit {
    llvm::DomTreeNode* node;
    size_t next_child;
    State state;
  };
  std::vector<Visit> path;
  path.push_back({tree.getRootNode(), 0, enter(tree.getRootNode())});
  while (!path.empty()) {
    Visit& v = path.back();
    if (v.next_child < v.node->getNumChildren()) {
      llvm::DomTreeNode* child = v.node->begin()[v.next_child++];
      State state = enter(child);
      path.push_back({child, 0, state});
      continue;
    }
    leave(v.state);
    path.pop_back();
  }
}

// The checks the least size passes and those an earlier check implies
// dropped, with the traps only they led to.
void drop_passed(llvm::Function& f, FirstMemory memory) {
  Reader reader(f, memory);
  // Each check's fact (its address and end) holds in the blocks its
  // passing edge dominates: its own way on if entered only from it.
  std::unordered_map<llvm::BasicBlock*, Check> ending, passed_into;
  std::vector<Check> least;  // passed by the least size
  for (llvm::BasicBlock& block : f) {
    std::optional<Check> c = reader.check_ending(&block);
    if (!c) continue;
    if (reader.largest_address(*c) + c->end <= memory.least_size) {
      least.push_back(*c);
      continue;
    }
    ending.emplace(&block, *c);
    if (c->passes()->getSinglePredecessor() == &block) passed_into.emplace(c->passes(), *c);
  }
  for (const Check& c : least) drop(c);
  if (ending.size() < 2 || passed_into.empty()) {
    if (!least.empty()) llvm::EliminateUnreachableBlocks(f);
    return;
  }

  // The dominator tree walked depth first, the facts in force kept per
  // address as a stack of the furthest end known there.
  llvm::DominatorTree tree(f);
  std::unordered_map<llvm::Value*, std::vector<uint64_t>> known;
  std::vector<Check> implied;
  // Entering a block gives the address whose fact it pushed, if any.
  auto enter = [&](llvm::DomTreeNode* node) -> llvm::Value* {
    llvm::BasicBlock* block = node->getBlock();
    llvm::Value* fact = nullptr;
    if (auto at = passed_into.find(block); at != passed_into.end()) {
      auto& ends = known[at->second.key];
      ends.push_back(ends.empty() ? at->second.end : std::max(ends.back(), at->second.end));
      fact = at->second.key;
    }
    if (auto at = ending.find(block); at != ending.end()) {
      const Check& c = at->second;
      const auto covers = [&](llvm::Value* key, uint64_t end) {
        auto k = known.find(key);
        return k != known.end() && !k->second.empty() && k->second.back() >= end;
      };
      if (covers(c.key, c.end) || (c.base && covers(c.base, c.offset + c.end))) implied.push_back(c);
    }
    return fact;
  };
  walk_dominators(tree, enter, [&](llvm::Value* fact) {
    if (fact) known[fact].pop_back();
  });
  for (const Check& c : implied) drop(c);
  // The traps only dropped checks led to go too.
  if (!least.empty() || !implied.empty()) llvm::EliminateUnreachableBlocks(f);
}

// How far a run is followed, and how far what its copy may leave to is
// looked through: a copy's cost in code and compile time kept small.
constexpr size_t run_blocks = 16;
constexpr size_t run_instructions = 160;
constexpr size_t exit_blocks = 48;

// A straight run from a check on: the blocks its passing edge leads
// through, each entered from the one before alone, with no call between.
struct Run {
  std::vector<llvm::BasicBlock*> blocks;  // the first check's block first
  size_t widest = 0;                      // the block ending with the check to the furthest end
  uint64_t end = 0;                       // that end
  // Whether that check is of a 32-bit sum, which may wrap round: passing
  // it then says nothing of the first address, and its copy may pass
  // where the widened check failed (only with a memory of 2^32 bytes),
  // so the copy goes on from it into the run's way on.
  bool rejoins = false;
};

// The way on from a block of a run that ends with something other than a
// check of the first memory: the only way, or the way its weights say is
// taken (a fuel or deadline check, another memory's check, a division's),
// the other leaving the run.
llvm::BasicBlock* way_on(llvm::BasicBlock* block) {
  auto* branch = llvm::dyn_cast<llvm::BranchInst>(block->getTerminator());
  if (!branch) return nullptr;
  if (!branch->isConditional()) return branch->getSuccessor(0);
  uint64_t weights[2];
  if (!llvm::extractBranchWeights(*branch, weights[0], weights[1])) return nullptr;
  for (unsigned k = 0; k < 2; ++k)
    if (weights[1 - k] * 1024 <= weights[k]) return branch->getSuccessor(k);
  return nullptr;
}

// The run from `first` on, and the checks in it of the same address, or
// of sums of it, against the same size (which `covered` gets, so none
// starts a run of its own). The run is cut after the check to the
// furthest end, or after the last such check if that one is of a sum.
Run follow(Reader& reader, const Check& first, std::unordered_set<llvm::BranchInst*>& covered) {
  Run run{{first.block()}, 0, first.end};
  size_t instructions = 0;
  size_t last = 0;  // the block ending with the run's last check of the address
  llvm::BasicBlock* at = first.passes();
  while (at && run.blocks.size() < run_blocks && at != run.blocks.front() &&
         at->getSinglePredecessor() == run.blocks.back()) {
    for (llvm::Instruction& i : *at) {
      ++instructions;
      if (llvm::isa<llvm::CallBase>(i) && !llvm::isa<llvm::IntrinsicInst>(i)) instructions = run_instructions + 1;
    }
    if (instructions > run_instructions) break;
    run.blocks.push_back(at);
    std::optional<Check> c = reader.check_ending(at);
    if (c && c->size == first.size && (c->key == first.key || (c->base && c->base == first.key))) {
      covered.insert(c->branch);
      last = run.blocks.size() - 1;
      const bool sum = c->key != first.key;
      if ((sum ? c->offset : 0) + c->end > run.end) {
        run.end = (sum ? c->offset : 0) + c->end;
        run.widest = last;
        run.rejoins = sum;
      }
    }
    at = c ? c->passes() : way_on(at);
  }
  run.blocks.resize((run.rejoins ? last : run.widest) + 1);
  return run;
}

// Where the copy of `run` may go from its blocks other than on through
// it, and every block reached from there, if few: the only blocks in
// which a value of the run may come from either the run or its copy.
std::optional<std::unordered_set<llvm::BasicBlock*>> reached_from_exits(const Run& run, const Check& first,
                                                                        const Check& last) {
  std::vector<llvm::BasicBlock*> work{first.fails(), last.fails()};
  for (size_t k = 1; k + 1 < run.blocks.size(); ++k)
    for (llvm::BasicBlock* to : llvm::successors(run.blocks[k]))
      if (to != run.blocks[k + 1]) work.push_back(to);
  std::unordered_set<llvm::BasicBlock*> reached;
  while (!work.empty()) {
    llvm::BasicBlock* block = work.back();
    work.pop_back();
    if (!reached.insert(block).second) continue;
    if (reached.size() > exit_blocks) return std::nullopt;
    for (llvm::BasicBlock* to : llvm::successors(block)) work.push_back(to);
  }
  return reached;
}

// Where a use of `v` is: a phi's in the block it comes from.
llvm::BasicBlock* use_block(const llvm::Use& use) {
  auto* user = llvm::cast<llvm::Instruction>(use.getUser());
  auto* phi = llvm::dyn_cast<llvm::PHINode>(user);
  return phi ? phi->getIncomingBlock(use) : user->getParent();
}

// Whether the values the run makes past its first block are used only
// in it and in `blocks`.
bool used_within(const Run& run, const std::unordered_set<llvm::BasicBlock*>& blocks) {
  std::unordered_set<llvm::BasicBlock*> inside(run.blocks.begin() + 1, run.blocks.end());
  for (size_t k = 1; k < run.blocks.size(); ++k)
    for (llvm::Instruction& i : *run.blocks[k])
      for (const llvm::Use& use : i.uses())
        if (llvm::BasicBlock* where = use_block(use); !inside.count(where) && !blocks.count(where)) return false;
  return true;
}

// Arithmetic of the run that the block it goes on into uses (the last
// access's address, most often) made again there from what the run
// started with, so that no value of the run and its copy need merging on
// the way in: the run's own then goes with its dropped check.
// With `only_whether`, nothing is made: whether all of it could be.
bool remake_in(llvm::BasicBlock* next, const std::unordered_set<llvm::BasicBlock*>& inside, bool only_whether) {
  std::unordered_map<llvm::Instruction*, llvm::Value*> made;
  llvm::Instruction* first = &*next->getFirstNonPHIIt();
  const std::function<llvm::Value*(llvm::Value*, unsigned)> remake = [&](llvm::Value* v, unsigned depth) -> llvm::Value* {
    auto* i = llvm::dyn_cast<llvm::Instruction>(v);
    if (!i || !inside.count(i->getParent())) return v;
    if (auto at = made.find(i); at != made.end()) return at->second;
    if (depth == 0 || !(llvm::isa<llvm::BinaryOperator>(i) || llvm::isa<llvm::CastInst>(i))) return nullptr;
    std::vector<llvm::Value*> operands;
    for (llvm::Value* operand : i->operands()) {
      llvm::Value* again = remake(operand, depth - 1);
      if (!again) return nullptr;
      operands.push_back(again);
    }
    if (only_whether) return made.emplace(i, i).first->second;
    llvm::Instruction* copy = i->clone();
    for (unsigned k = 0; k < operands.size(); ++k) copy->setOperand(k, operands[k]);
    copy->insertBefore(first);
    made.emplace(i, copy);
    return copy;
  };
  std::vector<std::pair<llvm::Use*, llvm::Value*>> uses;
  for (llvm::Instruction& i : *next)
    if (!llvm::isa<llvm::PHINode>(i))
      for (llvm::Use& operand : i.operands())
        if (auto* v = llvm::dyn_cast<llvm::Instruction>(operand.get()); v && inside.count(v->getParent()))
          uses.push_back({&operand, v});
  for (auto [use, v] : uses) {
    llvm::Value* again = remake(v, 3);
    if (!again) return false;
    if (!only_whether) use->set(again);
  }
  return true;
}

// The first check made to test the run's furthest end. Where it fails,
// a copy of the run takes over: the first check as it was, then every
// block of the run, whose last check must fail there (the same address,
// end and size, nothing between that grows the memory) and so becomes a
// jump to its trap, unless it is of a sum and goes on (see Run). The
// copy does what the run did, stores, fuel, traps and all; values of the
// run that the ways out use come from whichever ran. `dead` gets what
// the first check no longer uses.
void widen(const Run& run, const Check& first, const Check& last,
           const std::unordered_set<llvm::BasicBlock*>& exits, std::vector<llvm::Instruction*>& dead) {
  llvm::BasicBlock* head = first.block();
  llvm::Function& f = *head->getParent();
  llvm::LLVMContext& context = f.getContext();
  const auto cold = [&](unsigned fail_side) {
    return fail_side == 0 ? llvm::MDBuilder(context).createBranchWeights(1, 1u << 20)
                          : llvm::MDBuilder(context).createBranchWeights(1u << 20, 1);
  };

  llvm::ValueToValueMapTy map;
  std::vector<llvm::BasicBlock*> copies;
  for (size_t k = 1; k < run.blocks.size(); ++k) {
    llvm::BasicBlock* copy = llvm::CloneBasicBlock(run.blocks[k], map, ".again", &f);
    map[run.blocks[k]] = copy;
    copies.push_back(copy);
  }
  llvm::remapInstructionsInBlocks(copies, map);
  const auto mapped = [&](llvm::Value* v) {
    auto at = map.find(v);
    return at == map.end() ? v : static_cast<llvm::Value*>(at->second);
  };

  // The copy's last check fails: a jump to its trap.
  if (!run.rejoins) {
    llvm::Instruction* ending = copies.back()->getTerminator();
    auto* condition = llvm::dyn_cast<llvm::Instruction>(llvm::cast<llvm::BranchInst>(ending)->getCondition());
    llvm::BranchInst::Create(last.fails(), copies.back());
    ending->eraseFromParent();
    if (condition && condition->use_empty()) condition->eraseFromParent();
  }

  // The first check as it was, entered where the widened one fails.
  llvm::BasicBlock* recheck = llvm::BasicBlock::Create(context, "recheck", &f);
  llvm::IRBuilder<> b(recheck);
  llvm::Value* fails = b.CreateICmpUGT(b.CreateNUWAdd(first.address, b.getInt64(first.end)), first.size);
  b.CreateCondBr(fails, first.fails(), copies.front(), cold(0));
  for (llvm::PHINode& phi : copies.front()->phis()) phi.replaceIncomingBlockWith(head, recheck);
  for (llvm::PHINode& phi : first.fails()->phis()) phi.replaceIncomingBlockWith(head, recheck);

  // The ways out of the copy hand on what the run's own would.
  std::unordered_set<llvm::BasicBlock*> copied(copies.begin(), copies.end());
  for (size_t k = 0; k < copies.size(); ++k)
    for (llvm::BasicBlock* to : llvm::successors(copies[k])) {
      if (copied.count(to)) continue;
      for (llvm::PHINode& phi : to->phis())
        phi.addIncoming(mapped(phi.getIncomingValueForBlock(run.blocks[k + 1])), copies[k]);
    }

  // The first check to the furthest end, its failure cold.
  llvm::BranchInst* branch = first.branch;
  llvm::BasicBlock* passes = first.passes();
  if (auto* old = llvm::dyn_cast<llvm::Instruction>(branch->getCondition())) dead.push_back(old);
  b.SetInsertPoint(branch);
  branch->setCondition(b.CreateICmpUGT(b.CreateNUWAdd(first.address, b.getInt64(run.end)), first.size));
  branch->setSuccessor(0, recheck);
  branch->setSuccessor(1, passes);
  branch->setMetadata(llvm::LLVMContext::MD_prof, cold(0));

  // Values of the run used past it where the copy may have run instead.
  std::unordered_set<llvm::BasicBlock*> inside(run.blocks.begin() + 1, run.blocks.end());
  if (run.rejoins) remake_in(last.passes(), inside, false);
  for (size_t k = 1; k < run.blocks.size(); ++k)
    for (llvm::Instruction& i : *run.blocks[k]) {
      std::vector<llvm::Use*> uses;
      for (llvm::Use& use : i.uses())
        if (llvm::BasicBlock* where = use_block(use); !inside.count(where) && exits.count(where)) uses.push_back(&use);
      if (uses.empty()) continue;
      llvm::SSAUpdater update;
      update.Initialize(i.getType(), i.getName());
      update.AddAvailableValue(run.blocks[k], &i);
      update.AddAvailableValue(copies[k - 1], mapped(&i));
      for (llvm::Use* use : uses) update.RewriteUse(*use);
    }
}

// Widens the first check of each straight run that checks one address
// to several ends (see widen); whether any was.
bool widen_runs(llvm::Function& f, FirstMemory memory) {
  Reader reader(f, memory);
  std::vector<llvm::BasicBlock*> order;
  for (llvm::BasicBlock* block : llvm::ReversePostOrderTraversal<llvm::Function*>(&f)) order.push_back(block);
  std::unordered_set<llvm::BranchInst*> covered;
  std::vector<llvm::Instruction*> dead;
  for (llvm::BasicBlock* block : order) {
    std::optional<Check> first = reader.check_ending(block);
    if (!first || covered.count(first->branch)) continue;
    const Run run = follow(reader, *first, covered);
    if (run.widest == 0) continue;
    const std::optional<Check> last = reader.check_ending(run.blocks.back());
    auto exits = reached_from_exits(run, *first, *last);
    if (!exits) continue;
    if (run.rejoins) {
      // The copy goes on into the run's way on: the values of the run
      // used there, or further than the ways out, would need merging
      // far and wide.
      exits->insert(last->passes());
      const std::unordered_set<llvm::BasicBlock*> inside(run.blocks.begin() + 1, run.blocks.end());
      if (!used_within(run, *exits) || !remake_in(last->passes(), inside, true)) continue;
    }
    widen(run, *first, *last, *exits, dead);
  }
  // Two first checks may test one compare (the optimizer merges equal
  // ones where one dominates the other): each goes once.
  std::sort(dead.begin(), dead.end());
  dead.erase(std::unique(dead.begin(), dead.end()), dead.end());
  for (llvm::Instruction* i : dead) {
    if (!i->use_empty()) continue;
    std::vector<llvm::Value*> operands(i->op_begin(), i->op_end());
    i->eraseFromParent();
    for (llvm::Value* v : operands)
      if (auto* sum = llvm::dyn_cast<llvm::BinaryOperator>(v); sum && sum->use_empty()) sum->eraseFromParent();
  }
  return !dead.empty();
}

// Addresses that are 32-bit sums of one value and different constants
// (`p[i]`, `p[i + 1]` and `p[i - 1]` each summed in 32 bits) are widened
// each on its own, though one check already shows that none of them
// wraps round: a check of `x + c1` to end `e` that passed puts that sum
// at most `e` below the memory's size, at most 2^32, so `x + c2` for
// `c2 - c1` (modulo 2^32) below `e` is that sum plus the difference,
// without wrapping. Where such a check dominates, the widened `x + c2`
// is the widened `x + c1` plus the difference: one register and an
// access's displacement, where each sum was a register of its own
// (a 32-bit add, which widens it too), and the checks of the accesses
// through it then read as of `x + c1` and go where that one covers them.
//
// Measured by instructions run (valgrind, a load and two calls), new over
// old: json 0.9951, lz4 0.9976, brotli 0.9976, xml 0.9977, sqlite 0.9998,
// lua, regex and the kernels 1.0000; code 0.1-0.3 % smaller, compiles
// as long. Timed interleaved on one loaded core, the differences were
// within what the machine's noise moves (the calls kernel, whose code is
// the same, moved 0.95-1.03 between rounds).
// Whether any was.
bool unwrap_sums(llvm::Function& f, FirstMemory memory) {
  Reader reader(f, memory);
  struct Fact {
    llvm::Value* root;
    uint32_t shift;
    uint64_t end;
    llvm::Value* wide;  // the checked sum widened
  };
  std::unordered_map<llvm::BasicBlock*, Fact> passed_into;
  for (llvm::BasicBlock& block : f) {
    std::optional<Check> c = reader.check_ending(&block);
    if (!c || c->key == c->address || c->passes()->getSinglePredecessor() != &block) continue;
    auto [root, shift] = split_sum(c->key);
    passed_into.emplace(c->passes(), Fact{root, shift, c->end, c->address});
  }
  if (passed_into.empty()) return false;

  // The facts in force, the nearest last; those from `usable` on hold in
  // the straight run the walk is in.
  llvm::DominatorTree tree(f);
  std::vector<Fact> known;
  size_t usable = 0;
  bool changed = false;
  // The widened sum `x + c2` as the fact's widened sum plus the
  // difference, if a fact in force shows it does not wrap.
  const auto unwrapped = [&](llvm::ZExtInst* wide) -> std::optional<std::pair<const Fact*, uint64_t>> {
    if (!wide->getSrcTy()->isIntegerTy(32) || !wide->getDestTy()->isIntegerTy(64)) return std::nullopt;
    auto [root, shift] = split_sum(wide->getOperand(0));
    constexpr size_t looked_at = 16;  // the nearest facts: a bound on the walk's cost
    for (size_t k = known.size(); k-- > usable && known.size() - k <= looked_at;) {
      const uint32_t difference = shift - known[k].shift;
      if (known[k].root == root && known[k].wide != wide && difference < known[k].end)
        return std::make_pair(&known[k], uint64_t{difference});
    }
    return std::nullopt;
  };
  const auto rewrite = [&](llvm::BasicBlock* block) {
    for (llvm::Instruction& i : *block) {
      if (llvm::isa<llvm::PHINode>(i)) continue;
      for (llvm::Use& operand : i.operands()) {
        auto* wide = llvm::dyn_cast<llvm::ZExtInst>(operand.get());
        if (!wide) continue;
        auto found = unwrapped(wide);
        if (!found) continue;
        auto [fact, difference] = *found;
        changed = true;
        // An access's address or a check's end, the widened sum plus a
        // constant, takes the difference into its constant.
        auto* sum = llvm::dyn_cast<llvm::BinaryOperator>(&i);
        auto* k = sum && sum->getOpcode() == llvm::Instruction::Add && sum->hasNoUnsignedWrap() &&
                          operand.getOperandNo() == 0
                      ? llvm::dyn_cast<llvm::ConstantInt>(sum->getOperand(1))
                      : nullptr;
        if (k && k->getZExtValue() < (uint64_t{1} << 36)) {
          sum->setOperand(0, fact->wide);
          sum->setOperand(1, llvm::ConstantInt::get(k->getType(), k->getZExtValue() + difference));
          break;
        }
        llvm::IRBuilder<> b(&i);
        operand.set(difference ? b.CreateNUWAdd(fact->wide, b.getInt64(difference)) : fact->wide);
      }
    }
  };
  // Only within the straight run from a check on (blocks each entered
  // from the one before alone): the widened sum then stays live no
  // further than the accesses beside it. Everywhere the check dominates
  // ran json 0.9905, xml 0.9970, lz4 0.9981, brotli 0.9983, but regex
  // 1.0010 (its matcher 1.011: a value kept across its loop where the
  // sums were made again where used), and regex 2-5 % slower in three of
  // five timed rounds (the branch's history keeps it).
  // Entering a block gives the facts and the first usable one as they
  // were before it.
  auto enter = [&](llvm::DomTreeNode* node) {
    llvm::BasicBlock* block = node->getBlock();
    const std::pair<size_t, size_t> before{known.size(), usable};
    llvm::BasicBlock* parent = node->getIDom() ? node->getIDom()->getBlock() : nullptr;
    if (!parent || block->getSinglePredecessor() != parent) usable = known.size();
    if (auto at = passed_into.find(block); at != passed_into.end()) known.push_back(at->second);
    rewrite(block);
    return before;
  };
  walk_dominators(tree, enter, [&](std::pair<size_t, size_t> before) {
    known.resize(before.first);
    usable = before.second;
  });
  return changed;
}

}  // namespace

// Two checks the optimizer merged into one branch (either failing goes to
// the trap, a select) read as no check here. Splitting them back into a
// branch each first ran instructions (valgrind, against the checks as
// they are) json 0.9869, brotli 0.9937, sqlite 0.9948, regex 0.9975, lz4
// 0.9987, xml 1.0006, lua 1.0013, but timed (best of 15 interleaved
// processes on one core, two rounds) the corpus 1.011 / 1.001: lua 1.021
// / 1.023, xml 1.020 / 1.021, json 1.006 / 1.012, sqlite 1.035 / 1.002,
// regex 1.013 / 0.954. Not kept (the branch's history keeps it).
// Reading them where they stand instead (a part an earlier check implies
// or the least size passes taken out of the branch, every part's fact in
// force after it, runs widened through and from them), with no branch
// added, ran instructions json 0.9853, lua 0.9877, sqlite 0.9916, lz4
// 0.9984, regex 0.9975, xml 1.0009, brotli 1.0083 (one function's
// register allocation), 0.9962 over the eight; timed, best of 15-25
// processes a side interleaved on one core in five rounds (the last two
// on a loaded machine): json 0.999 / 1.000 / 1.030 / 1.007 / 1.029, lua
// 1.019 / 0.984 / 0.995 / 0.976 / 1.047, sqlite 0.957 / 0.986 / 0.983 /
// 0.982 / 0.979, xml 1.036 / 1.009 / 1.003 / 0.959 / 1.033 (geometric
// means 1.005, 0.989, 1.005, 0.975, 1.025). Not kept either.
void settle_bounds_checks(llvm::Function& f, FirstMemory memory) {
  drop_passed(f, memory);
  if (widen_runs(f, memory)) drop_passed(f, memory);
  if (unwrap_sums(f, memory)) drop_passed(f, memory);
}

}  // namespace wasm::detail
