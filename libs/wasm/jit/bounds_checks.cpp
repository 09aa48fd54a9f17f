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

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wasm::detail {
namespace {

struct Check {
  llvm::BranchInst* branch = nullptr;
  llvm::Value* address = nullptr;
  uint64_t end = 0;
  llvm::Value* size = nullptr;
  unsigned fail_side = 0;  // the successor taken when the check fails
  llvm::BasicBlock* block() const { return branch->getParent(); }
  llvm::BasicBlock* fails() const { return branch->getSuccessor(fail_side); }
  llvm::BasicBlock* passes() const { return branch->getSuccessor(1 - fail_side); }
};

// Whether `v` is the first memory's size as read from the run's context:
// a read of the size field of the memory the context names, or a phi or
// select of such reads.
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

}  // namespace

void settle_bounds_checks(llvm::Function& f, FirstMemory memory) {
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
  struct Visit {
    llvm::DomTreeNode* node;
    size_t next_child;
    llvm::Value* fact;  // the address whose fact entering pushed, if any
  };
  std::vector<Visit> path;
  auto enter = [&](llvm::DomTreeNode* node) {
    llvm::BasicBlock* block = node->getBlock();
    llvm::Value* fact = nullptr;
    if (auto at = passed_into.find(block); at != passed_into.end()) {
      auto& ends = known[at->second.address];
      ends.push_back(ends.empty() ? at->second.end : std::max(ends.back(), at->second.end));
      fact = at->second.address;
    }
    if (auto at = ending.find(block); at != ending.end()) {
      auto k = known.find(at->second.address);
      if (k != known.end() && !k->second.empty() && k->second.back() >= at->second.end) implied.push_back(at->second);
    }
    path.push_back({node, 0, fact});
  };
  enter(tree.getRootNode());
  while (!path.empty()) {
    Visit& v = path.back();
    if (v.next_child < v.node->getNumChildren()) {
      llvm::DomTreeNode* child = v.node->begin()[v.next_child++];
      enter(child);
      continue;
    }
    if (v.fact) known[v.fact].pop_back();
    path.pop_back();
  }
  for (const Check& c : implied) drop(c);
  // The traps only dropped checks led to go too.
  if (!least.empty() || !implied.empty()) llvm::EliminateUnreachableBlocks(f);
}

}  // namespace wasm::detail
