// Bounds checks of the first memory made fewer after optimization.
//
// Each access through the first memory with a 32-bit address is checked
// as `address + end > size` (the address widened, so the sum cannot wrap;
// see address_at in compiler.cpp); the optimizer may leave a check in
// another form that holds exactly when it does or does not. Any branch of
// that shape is taken as a check here, whatever made it: the size is the
// one read from the run's context, which only checks compare with
// (memory.size shifts it first). The optimizer knows neither that the
// memory never shrinks nor how traps end, so two things it cannot do are
// done here.
//
// A check that an earlier one implies goes: one passed on every way to
// it, on the same address, to an end at least as far. The memory's size
// never shrinks, and the size the later check compares with was read
// after the one the earlier compared with (calls and growth between
// included), so it is at least as large: the later check could never
// fail. Measured by instructions run, every check kept the same way: json
// 0.96, lua 0.97, regex 0.97, xml 0.98, lz4 0.99, brotli 1.00; mostly
// checks of a structure's fields or a loop's invariant pointer after a
// call, which rereads the size.
//
// Checks that cannot be told apart are made one: a failed check leaves
// through a trap edge, and the trap's code, the fuel it charges and where
// it leaves are all in the block the edge reaches and the values the edge
// hands that block's phis, so two edges that reach the same block with
// the same values end the run the same way, whichever check took them.
// From a check, along a straight run of blocks entered only from the one
// before, where nothing has an effect (no store, no call that may write
// or not return) and every branch but the run's own goes out the way the
// first check's failure does, a later check of the same address against
// the same size is taken into the first, checked to the later one's end.
// If the later one would have failed, the first now fails instead,
// leaving the same way: what ran between changed nothing and the edges
// end alike. The translation merges the loads of one address in a
// straight run as it makes them (covered_end in compiler.cpp); this finds
// what that cannot see, the same address in two frame slots or one the
// optimizer found equal to another, which is rare: 0.1-0.3 % fewer
// instructions run on json and xml.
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
bool memory_size(llvm::Value* v, MemorySizeField field, std::unordered_set<llvm::Value*>& seen) {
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

// The marked checks of one function, read back in whatever form the
// optimizer left them: `address + end > size` as made, or a comparison
// it turned into one that holds exactly when that one does or does not
// (`address >= size` for an end of 1, the sides swapped, the way out on
// the other side).
class Reader {
 public:
  Reader(llvm::Function& f, MemorySizeField field) : field_(field), layout_(f.getParent()->getDataLayout()) {}

  std::optional<Check> check_ending(llvm::BasicBlock* block) {
    auto* branch = llvm::dyn_cast<llvm::BranchInst>(block->getTerminator());
    if (!branch || !branch->isConditional()) return std::nullopt;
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

  bool is_size(llvm::Value* v) {
    auto [at, fresh] = sizes_.emplace(v, false);
    if (fresh) {
      std::unordered_set<llvm::Value*> seen;
      at->second = memory_size(v, field_, seen);
    }
    return at->second;
  }

 private:
  MemorySizeField field_;
  const llvm::DataLayout& layout_;
  std::unordered_map<llvm::Value*, bool> sizes_;
};

// Where an edge ends up past blocks that only jump on, and the block it
// comes into that one from (whose values its phis take).
struct Landing {
  llvm::BasicBlock* block;
  llvm::BasicBlock* from;
};
Landing landing(llvm::BasicBlock* from, llvm::BasicBlock* to) {
  for (int hops = 0; hops < 8; ++hops) {
    auto* jump = llvm::dyn_cast<llvm::BranchInst>(&to->front());
    if (!jump || !jump->isUnconditional()) break;
    from = to;
    to = jump->getSuccessor(0);
  }
  return {to, from};
}
bool ends_alike(const Landing& a, const Landing& b) {
  if (a.block != b.block) return false;
  for (llvm::PHINode& phi : a.block->phis())
    if (phi.getIncomingValueForBlock(a.from) != phi.getIncomingValueForBlock(b.from)) return false;
  return true;
}

// The check `first` made to cover the checks after it that cannot be
// told apart from it; the branches of those it took in.
std::vector<llvm::BranchInst*> merge_after(Reader& reader, const Check& first) {
  constexpr size_t most_instructions = 400;  // bounds the walk's cost per check
  const Landing failure = landing(first.block(), first.fails());
  uint64_t end = first.end;
  std::vector<llvm::BranchInst*> covered;
  size_t seen = 0;
  llvm::BasicBlock* at = first.passes();
  llvm::BasicBlock* before = first.block();
  while (at->getSinglePredecessor() == before) {
    bool stop = false;
    for (llvm::Instruction& in : *at) {
      if (&in == at->getTerminator()) break;
      if (++seen > most_instructions || in.mayHaveSideEffects()) {
        stop = true;
        break;
      }
    }
    if (stop) break;
    auto* branch = llvm::dyn_cast<llvm::BranchInst>(at->getTerminator());
    if (!branch) break;
    llvm::BasicBlock* next;
    if (branch->isUnconditional()) {
      next = branch->getSuccessor(0);
    } else if (ends_alike(landing(at, branch->getSuccessor(0)), failure)) {
      next = branch->getSuccessor(1);
    } else if (ends_alike(landing(at, branch->getSuccessor(1)), failure)) {
      next = branch->getSuccessor(0);
    } else {
      break;
    }
    if (!branch->isUnconditional()) {
      std::optional<Check> later = reader.check_ending(at);
      if (later && later->address == first.address && later->size == first.size && later->passes() == next) {
        end = std::max(end, later->end);
        covered.push_back(branch);
      }
    }
    before = at;
    at = next;
  }
  if (!covered.empty() && end != first.end) {
    // Made as the translation makes a check, true on the way it fails.
    llvm::IRBuilder<> b(first.branch);
    llvm::Value* sum = b.CreateNUWAdd(first.address, b.getInt64(end));
    auto* compare = llvm::cast<llvm::Instruction>(
        first.fail_side == 0 ? b.CreateICmpUGT(sum, first.size) : b.CreateICmpULE(sum, first.size));
    auto* old = llvm::dyn_cast<llvm::Instruction>(first.branch->getCondition());
    first.branch->setCondition(compare);
    if (old && old->use_empty()) old->eraseFromParent();
  }
  return covered;
}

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

void settle_bounds_checks(llvm::Function& f, MemorySizeField size_field) {
  Reader reader(f, size_field);
  std::vector<llvm::BasicBlock*> ends;
  for (llvm::BasicBlock& block : f)
    if (reader.check_ending(&block)) ends.push_back(&block);
  if (ends.size() < 2) return;

  // Merging first: each check takes in the ones after it it may.
  for (llvm::BasicBlock* block : ends) {
    std::optional<Check> first = reader.check_ending(block);
    if (!first) continue;  // taken into an earlier one
    for (llvm::BranchInst* branch : merge_after(reader, *first))
      if (std::optional<Check> later = reader.check_ending(branch->getParent())) drop(*later);
  }

  // Then the checks earlier ones imply: on the same address, to an end
  // at least as far, passed on every way here.
  std::unordered_map<llvm::Value*, std::vector<Check>> by_address;
  for (llvm::BasicBlock* block : ends)
    if (std::optional<Check> c = reader.check_ending(block)) by_address[c->address].push_back(*c);
  llvm::DominatorTree tree(f);
  std::vector<Check> implied;
  for (auto& [address, checks] : by_address) {
    if (checks.size() < 2) continue;
    for (const Check& later : checks) {
      for (const Check& earlier : checks) {
        if (&earlier == &later || earlier.end < later.end) continue;
        if (earlier.passes()->getSinglePredecessor() != earlier.block()) continue;
        if (!tree.dominates(earlier.passes(), later.block())) continue;
        implied.push_back(later);
        break;
      }
    }
  }
  for (const Check& c : implied) drop(c);
}

}  // namespace wasm::detail
