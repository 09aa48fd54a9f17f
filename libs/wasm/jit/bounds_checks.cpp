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
// Addresses are also read as forms (see Form): sums of at most two values
// times factors plus a constant, modulo 2^32, where the address is known
// below 2^32. A check then implies one of the same values a small
// distance on, and the widening takes in such a check as it does a sum,
// though the optimizer built the two addresses apart (`a[c]` and
// `a[c + 1]` from `c` and `c + 1` each shifted and added to the base). A
// check of an address chosen by a select, or by a phi whose ways in come
// from outside any loop it heads, goes where each value chosen was
// checked where it was chosen (the larger child's read, after both
// children's). Two phis of one block that differ by a constant on every
// way in are read as one (the optimizer steps `c` and `c + 1` as two).
//
// A check in a loop whose address comes from a phi of the loop's head,
// where every way back gives a value the turn checked, cannot fail after
// the first turn (the parent's read in a heap's sift down, which was the
// child read the turn before): it goes from a copy of the loop, entered
// where a test before the loop finds the first turn's address in bounds
// (see copy_without).
//
// Measured on the memory kernel (a heap sort) by instructions run: 0.985
// with the forms and choices (two of four checks a turn go in building
// the heap, none in sorting, where the children are two phis), 0.854 with
// the phis read as one and the copied loops; on the programs 0.994-0.999
// with either. Timed (best of interleaved processes pinned to one core):
// the kernel 0.98 and 1.00, the programs within the machine's noise: the
// checks left were not on the loops' critical paths (a heap's turn waits
// on its loads and a compare that goes either way).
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
#include <array>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wasm::detail {
namespace {

// A 32-bit address as a sum of at most two values, each times a factor,
// plus a constant, all taken modulo 2^32, as the guest's arithmetic
// wraps: `p + 4 * (i + 2)` and `p + 4 * (i + 1)` are the values `p` and
// `i`, times 1 and 4, plus 8 and 4. Checks whose addresses the optimizer
// built apart (each from its own sum) are then seen to be of the same
// values at a known distance.
struct Term {
  llvm::Value* value = nullptr;  // none: no term
  uint32_t times = 0;
  bool operator==(const Term&) const = default;
};
struct Form {
  std::array<Term, 2> terms{};  // in the order of their values' addresses, the unused ones last
  uint32_t plus = 0;
  bool whole = true;  // false: of more values than a form keeps
  bool constant() const { return whole && !terms[0].value; }
  bool same_value(const Form& other) const { return whole && other.whole && terms == other.terms; }
};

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
  // The address's form, where it is known below 2^32 (so exactly the
  // form's value, nothing wrapped away).
  std::optional<Form> form;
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

// `a` times `ka` plus `b` times `kb`, modulo 2^32.
Form combined(const Form& a, uint32_t ka, const Form& b, uint32_t kb) {
  Form f;
  f.plus = a.plus * ka + b.plus * kb;
  f.whole = a.whole && b.whole;
  std::array<Term, 4> all{};
  size_t n = 0;
  const auto add = [&](const Term& t, uint32_t k) {
    if (!t.value) return;
    for (size_t j = 0; j < n; ++j)
      if (all[j].value == t.value) {
        all[j].times += t.times * k;
        return;
      }
    all[n++] = {t.value, t.times * k};
  };
  for (const Term& t : a.terms) add(t, ka);
  for (const Term& t : b.terms) add(t, kb);
  for (size_t j = 1; j < n; ++j)  // in order, a handful
    for (size_t m = j; m > 0 && std::less<const void*>()(all[m].value, all[m - 1].value); --m)
      std::swap(all[m], all[m - 1]);
  size_t kept = 0;
  for (size_t j = 0; j < n; ++j) {
    if (all[j].times == 0) continue;
    if (kept == f.terms.size()) {
      f.whole = false;
      break;
    }
    f.terms[kept++] = all[j];
  }
  return f;
}

// What forms are read with: the code's layout, and each phi's form once
// found (a loop's phis lead round to one another).
struct Forms {
  const llvm::DataLayout& layout;
  std::unordered_map<llvm::PHINode*, Form> phis;
};

Form form_of(llvm::Value* v, Forms& forms, unsigned depth);

// How many phis before one are looked at for one it follows, and how far
// back their values' forms are followed.
constexpr unsigned phis_looked_at = 16;
constexpr unsigned phi_depth = 6;

// A phi is itself, or an earlier phi of its block plus a constant where
// the values it takes on each way in are that phi's plus the constant:
// the optimizer keeps `i` and `i + 1` apart in a loop's head as two
// phis, each stepped on its own.
Form phi_form(llvm::PHINode* phi, Forms& forms) {
  Form self;
  self.terms[0] = {phi, 1};
  auto [known, fresh] = forms.phis.emplace(phi, self);
  if (!fresh) return known->second;  // found, or being found (itself until then)
  if (phi->getNumIncomingValues() > 8) return self;
  unsigned looked = 0;
  for (llvm::PHINode& other : phi->getParent()->phis()) {
    if (&other == phi || ++looked > phis_looked_at) break;
    if (other.getType() != phi->getType()) continue;
    std::optional<uint32_t> distance;
    bool follows = true;
    for (unsigned k = 0; k < phi->getNumIncomingValues() && follows; ++k) {
      llvm::BasicBlock* from = phi->getIncomingBlock(k);
      const Form mine = form_of(phi->getIncomingValue(k), forms, phi_depth);
      const Form theirs = form_of(other.getIncomingValueForBlock(from), forms, phi_depth);
      const uint32_t d = mine.plus - theirs.plus;
      follows = mine.same_value(theirs) && (!distance || *distance == d);
      distance = d;
    }
    if (!follows || !distance) continue;
    Form f;
    f.terms[0] = {&other, 1};
    f.plus = *distance;
    forms.phis[phi] = f;
    return f;
  }
  return self;
}

// The form of an integer of 32 or 64 bits, as far as `depth` operations
// back: sums and differences, products and shifts by constants, changes
// of width that keep the low 32 bits, and masks that clear only bits
// known to be clear. Anything else is a value of its own.
Form form_of(llvm::Value* v, Forms& forms, unsigned depth) {
  const auto wide_enough = [](llvm::Type* t) { return t->isIntegerTy() && t->getIntegerBitWidth() >= 32; };
  if (auto* k = llvm::dyn_cast<llvm::ConstantInt>(v); k && wide_enough(k->getType())) {
    Form f;
    f.plus = static_cast<uint32_t>(k->getValue().getLoBits(32).getZExtValue());
    return f;
  }
  Form self;
  self.terms[0] = {v, 1};
  auto* i = llvm::dyn_cast<llvm::Instruction>(v);
  if (!i || depth == 0 || !wide_enough(i->getType())) return self;
  if (llvm::isa<llvm::ZExtInst>(i) || llvm::isa<llvm::SExtInst>(i) || llvm::isa<llvm::TruncInst>(i))
    return wide_enough(i->getOperand(0)->getType()) ? form_of(i->getOperand(0), forms, depth - 1) : self;
  if (auto* phi = llvm::dyn_cast<llvm::PHINode>(i)) return phi_form(phi, forms);
  auto* op = llvm::dyn_cast<llvm::BinaryOperator>(i);
  if (!op) return self;
  const auto of = [&](unsigned k) { return form_of(op->getOperand(k), forms, depth - 1); };
  auto* k = llvm::dyn_cast<llvm::ConstantInt>(op->getOperand(1));
  const auto low = k ? static_cast<uint32_t>(k->getValue().getLoBits(32).getZExtValue()) : 0u;
  Form f;
  switch (op->getOpcode()) {
    case llvm::Instruction::Or:
      if (!llvm::cast<llvm::PossiblyDisjointInst>(op)->isDisjoint()) return self;
      [[fallthrough]];
    case llvm::Instruction::Add:
      f = combined(of(0), 1, of(1), 1);
      break;
    case llvm::Instruction::Sub:
      f = combined(of(0), 1, of(1), ~0u);
      break;
    case llvm::Instruction::Mul:
      if (!k) return self;
      f = combined(of(0), low, Form{}, 0);
      break;
    case llvm::Instruction::Shl:
      if (!k) return self;
      if (k->getValue().uge(32)) return Form{};
      f = combined(of(0), 1u << low, Form{}, 0);
      break;
    case llvm::Instruction::And: {
      // Clearing only bits known clear keeps the low 32 bits as they were.
      if (!k) return self;
      const llvm::KnownBits known = llvm::computeKnownBits(op->getOperand(0), forms.layout);
      const uint32_t may_be_set = ~static_cast<uint32_t>(known.Zero.getLoBits(32).getZExtValue());
      if ((may_be_set & ~low) != 0) return self;
      return of(0);
    }
    default:
      return self;
  }
  return f.whole ? f : self;
}

// How far back a form is followed.
constexpr unsigned form_depth = 10;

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
    // The end is added, or set in bits the address has clear.
    auto* add = llvm::dyn_cast<llvm::BinaryOperator>(sum);
    if (add && ((add->getOpcode() == llvm::Instruction::Add && add->hasNoUnsignedWrap()) ||
                (add->getOpcode() == llvm::Instruction::Or && llvm::cast<llvm::PossiblyDisjointInst>(add)->isDisjoint())))
      if (auto* k = llvm::dyn_cast<llvm::ConstantInt>(add->getOperand(1))) {
        c.address = add->getOperand(0);
        c.end += k->getZExtValue();
      }
    // Sums and ends far from wrapping: the address below 2^40, the end
    // below 2^36 (a 32-bit address and offset, or a few accesses' ends).
    if (c.end >= (uint64_t{1} << 36) || !c.address->getType()->isIntegerTy(64) ||
        llvm::computeKnownBits(c.address, layout_).countMinLeadingZeros() < 24)
      return std::nullopt;
    if (llvm::computeKnownBits(c.address, layout_).countMinLeadingZeros() >= 32)
      c.form = form_of(c.address, forms_, form_depth);
    c.key = c.address;
    if (auto* widened = llvm::dyn_cast<llvm::ZExtInst>(c.address); widened && widened->getSrcTy()->isIntegerTy(32)) {
      c.key = widened->getOperand(0);
      auto* sum32 = llvm::dyn_cast<llvm::BinaryOperator>(c.key);
      const bool adds = sum32 && (sum32->getOpcode() == llvm::Instruction::Add ||
                                  (sum32->getOpcode() == llvm::Instruction::Or &&
                                   llvm::cast<llvm::PossiblyDisjointInst>(sum32)->isDisjoint()));
      if (adds)
        if (auto* k = llvm::dyn_cast<llvm::ConstantInt>(sum32->getOperand(1)); k && k->getZExtValue() < (1u << 16)) {
          c.base = sum32->getOperand(0);
          c.offset = k->getZExtValue();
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

  Forms& forms() { return forms_; }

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
  Forms forms_{layout_, {}};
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

// Whether a check passed to `fact_end` on the address of form `fact`
// implies one of form `form` to `end`: of the same values, at most a
// small distance on. The one that passed ends within a memory of at most
// 2^32 bytes, so its address plus that distance did not wrap: the second
// address is the first plus the distance, exactly.
bool implies(const Form& fact, uint64_t fact_end, const Form& form, uint64_t end) {
  if (!fact.same_value(form)) return false;
  const uint32_t distance = form.plus - fact.plus;
  return distance < (1u << 16) && fact_end >= distance + end;
}

// `form` with the term of `value` replaced by what `by` is, its own form.
Form substituted(const Form& form, llvm::Value* value, llvm::Value* by, Forms& forms) {
  Form rest = form;
  uint32_t times = 0;
  for (Term& t : rest.terms)
    if (t.value == value) {
      times = t.times;
      t = Term{};
    }
  if (!rest.terms[0].value) std::swap(rest.terms[0], rest.terms[1]);
  return combined(rest, 1, form_of(by, forms, form_depth), times);
}

// How many blocks up the dominator tree the facts at a block are looked
// for, and how many choices a value may come from: a bound on the time a
// check costs.
constexpr unsigned facts_looked_up = 64;
constexpr unsigned choices = 8;

// The facts of a function's checks at the end of any block: those of
// the checks whose passing edges dominate it, up the tree; and where an
// address is made from a choice (a select, or a phi joining ways that
// come from outside any loop it heads), each value chosen, where it is
// chosen: a select's where the check is, since the select dominates it,
// a phi's at the end of the block each value comes from. Every fact used
// is of a check earlier in reverse post-order than the block asked about
// (the phi's edges go forward), so no two checks are dropped on each
// other's account.
struct Facts {
  const std::unordered_map<llvm::BasicBlock*, Check>& passed_into;
  const llvm::DominatorTree& tree;
  Forms& forms;
  uint64_t least_size;

  bool at(llvm::BasicBlock* block, const Form& form, uint64_t end, unsigned depth) const {
    if (form.constant()) return form.plus + end <= least_size;
    if (!form.whole) return false;
    unsigned up = 0;
    for (const llvm::DomTreeNode* node = tree.getNode(block); node && up < facts_looked_up;
         node = node->getIDom(), ++up)
      if (auto at = passed_into.find(node->getBlock()); at != passed_into.end() && at->second.form &&
                                                          implies(*at->second.form, at->second.end, form, end))
        return true;
    return depth > 0 && chosen(block, form, end, depth - 1);
  }

  bool chosen(llvm::BasicBlock* block, const Form& form, uint64_t end, unsigned depth) const {
    for (const Term& t : form.terms) {
      if (auto* select = llvm::dyn_cast_or_null<llvm::SelectInst>(t.value)) {
        for (llvm::Value* v : {select->getTrueValue(), select->getFalseValue()})
          if (!at(block, substituted(form, select, v, forms), end, depth)) return false;
        return true;
      }
      auto* phi = llvm::dyn_cast_or_null<llvm::PHINode>(t.value);
      if (!phi) continue;
      if (phi->getNumIncomingValues() > choices) return false;
      for (unsigned k = 0; k < phi->getNumIncomingValues(); ++k) {
        llvm::BasicBlock* from = phi->getIncomingBlock(k);
        if (tree.dominates(phi->getParent(), from)) return false;  // a way back into a loop
        if (!at(from, substituted(form, phi, phi->getIncomingValue(k), forms), end, depth)) return false;
      }
      return true;
    }
    return false;
  }
};

// The checks of a function, by the block each ends, and by the block its
// passing edge alone enters, where its fact holds; those the least size
// passes apart.
struct Checks {
  std::unordered_map<llvm::BasicBlock*, Check> ending, passed_into;
  std::vector<Check> least;
};

Checks read_checks(Reader& reader, llvm::Function& f, FirstMemory memory) {
  Checks checks;
  for (llvm::BasicBlock& block : f) {
    std::optional<Check> c = reader.check_ending(&block);
    if (!c) continue;
    if (reader.largest_address(*c) + c->end <= memory.least_size) {
      checks.least.push_back(*c);
      continue;
    }
    checks.ending.emplace(&block, *c);
    if (c->passes()->getSinglePredecessor() == &block) checks.passed_into.emplace(c->passes(), *c);
  }
  return checks;
}

// The checks the least size passes and those an earlier check implies
// dropped, with the traps only they led to.
void drop_passed(llvm::Function& f, FirstMemory memory) {
  Reader reader(f, memory);
  // Each check's fact (its address and end) holds in the blocks its
  // passing edge dominates: its own way on if entered only from it.
  Checks checks = read_checks(reader, f, memory);
  const auto& ending = checks.ending;
  const auto& passed_into = checks.passed_into;
  const auto& least = checks.least;
  for (const Check& c : least) drop(c);
  if (ending.empty()) {
    if (!least.empty()) llvm::EliminateUnreachableBlocks(f);
    return;
  }

  // The dominator tree walked depth first, the facts in force kept per
  // address as a stack of the furthest end known there, and per value of
  // a form as a stack of the forms and their ends.
  llvm::DominatorTree tree(f);
  const Facts facts{passed_into, tree, reader.forms(), memory.least_size};
  std::unordered_map<llvm::Value*, std::vector<uint64_t>> known;
  std::unordered_map<llvm::Value*, std::vector<std::pair<Form, uint64_t>>> known_forms;
  const auto known_form = [&](const Form& form, uint64_t end) {
    if (form.constant()) return form.plus + end <= memory.least_size;
    if (!form.whole) return false;
    auto k = known_forms.find(form.terms[0].value);
    if (k == known_forms.end()) return false;
    const auto& stack = k->second;
    for (size_t n = stack.size(), looked = 0; n > 0 && looked < facts_looked_up; --n, ++looked)
      if (implies(stack[n - 1].first, stack[n - 1].second, form, end)) return true;
    return false;
  };
  std::vector<Check> implied;
  struct Visit {
    llvm::DomTreeNode* node;
    size_t next_child;
    llvm::Value* fact;       // the address whose fact entering pushed, if any
    llvm::Value* form_fact;  // the value whose form's fact it pushed, if any
  };
  std::vector<Visit> path;
  auto enter = [&](llvm::DomTreeNode* node) {
    llvm::BasicBlock* block = node->getBlock();
    llvm::Value* fact = nullptr;
    llvm::Value* form_fact = nullptr;
    if (auto at = passed_into.find(block); at != passed_into.end()) {
      auto& ends = known[at->second.key];
      ends.push_back(ends.empty() ? at->second.end : std::max(ends.back(), at->second.end));
      fact = at->second.key;
      if (const std::optional<Form>& form = at->second.form; form && form->whole && !form->constant()) {
        known_forms[form->terms[0].value].push_back({*form, at->second.end});
        form_fact = form->terms[0].value;
      }
    }
    if (auto at = ending.find(block); at != ending.end()) {
      const Check& c = at->second;
      const auto covers = [&](llvm::Value* key, uint64_t end) {
        auto k = known.find(key);
        return k != known.end() && !k->second.empty() && k->second.back() >= end;
      };
      if (covers(c.key, c.end) || (c.base && covers(c.base, c.offset + c.end)) ||
          (c.form && (known_form(*c.form, c.end) || facts.chosen(block, *c.form, c.end, 1))))
        implied.push_back(c);
    }
    path.push_back({node, 0, fact, form_fact});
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
    if (v.form_fact) known_forms[v.form_fact].pop_back();
    path.pop_back();
  }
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
    // Of the same address, or of one a small distance on from it (a sum
    // of it, or a form of the same value), which may have wrapped.
    bool same = c && c->key == first.key;
    bool sum = c && !same && c->base && c->base == first.key;
    uint64_t offset = sum ? c->offset : 0;
    if (c && !same && !sum && c->form && first.form && c->form->same_value(*first.form)) {
      const uint32_t distance = c->form->plus - first.form->plus;
      same = distance == 0;
      sum = distance != 0 && distance < (1u << 16);
      offset = distance;
    }
    if (c && c->size == first.size && (same || sum)) {
      covered.insert(c->branch);
      last = run.blocks.size() - 1;
      if (offset + c->end > run.end) {
        run.end = offset + c->end;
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
    llvm::Value* again = remake(v, 6);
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

// A loop's checks whose address is made from a phi of its head that
// every way back gives a value checked in the turn before: from the
// second turn on such a check cannot fail. It then goes from a copy of
// the loop, entered where a test before the loop finds the address of the
// first turn in bounds: the address made again there from the value the
// phi starts with, and the size read there, no larger than any the loop
// reads later. Otherwise the loop as it was runs, checks and all, so an
// access out of bounds traps where it did, with the same fuel and
// memory. The copy's checks that remain, or a fact of one a check of the
// copy relied on, each held on the turn or in the stretch before it.
//
// How large a loop is copied: a copy's cost in code and compile time.
constexpr size_t carried_loop_instructions = 400;
constexpr size_t carried_loops = 8;  // in one function

// `v` computed again before `before`, with `phi` taken as `start`: the
// loop's arithmetic on values from outside it, or nothing if it is not
// that.
llvm::Value* remade(llvm::Value* v, llvm::PHINode* phi, llvm::Value* start, const llvm::Loop& loop,
                    llvm::Instruction* before, unsigned depth,
                    std::unordered_map<llvm::Value*, llvm::Value*>& made) {
  if (v == phi) return start;
  auto* i = llvm::dyn_cast<llvm::Instruction>(v);
  if (!i || !loop.contains(i)) return v;
  if (auto at = made.find(v); at != made.end()) return at->second;
  if (depth == 0 || !(llvm::isa<llvm::BinaryOperator>(i) || llvm::isa<llvm::CastInst>(i))) return nullptr;
  llvm::Instruction* copy = i->clone();
  for (unsigned k = 0; k < i->getNumOperands(); ++k) {
    llvm::Value* operand = remade(i->getOperand(k), phi, start, loop, before, depth - 1, made);
    if (!operand) {
      copy->deleteValue();
      return nullptr;
    }
    copy->setOperand(k, operand);
  }
  // Flags that held on the loop's turn need not where it never gets to.
  copy->dropPoisonGeneratingFlags();
  copy->insertBefore(before);
  made.emplace(v, copy);
  return copy;
}

// The copy of `loop` without `carried`, entered from its preheader where
// `ok` holds; the copy's head.
llvm::BasicBlock* copy_without(llvm::Loop& loop, const std::vector<Check>& carried, llvm::Value* ok) {
  llvm::BasicBlock* preheader = loop.getLoopPreheader();
  llvm::Function& f = *preheader->getParent();
  llvm::ValueToValueMapTy map;
  std::vector<llvm::BasicBlock*> copies;
  for (llvm::BasicBlock* block : loop.blocks()) {
    llvm::BasicBlock* copy = llvm::CloneBasicBlock(block, map, ".carried", &f);
    map[block] = copy;
    copies.push_back(copy);
  }
  llvm::remapInstructionsInBlocks(copies, map);
  // The ways out (each value leaving the loop in a phi there, as the
  // loop is in closed form) take the copy's values from the copy.
  for (llvm::BasicBlock* block : loop.blocks()) {
    auto* copy = llvm::cast<llvm::BasicBlock>(map[block]);
    for (llvm::BasicBlock* to : llvm::successors(block)) {
      if (loop.contains(to)) continue;
      for (llvm::PHINode& phi : to->phis()) {
        llvm::Value* v = phi.getIncomingValueForBlock(block);
        if (llvm::Value* mapped = map.lookup(v)) v = mapped;
        phi.addIncoming(v, copy);
      }
    }
  }
  for (const Check& c : carried) drop({llvm::cast<llvm::BranchInst>(map[c.branch]), c.address, c.end, c.size,
                                       c.fail_side, c.key, c.base, c.offset, c.form});
  llvm::Instruction* jump = preheader->getTerminator();
  auto* branch = llvm::BranchInst::Create(llvm::cast<llvm::BasicBlock>(map[loop.getHeader()]), loop.getHeader(), ok,
                                          jump);
  branch->setMetadata(llvm::LLVMContext::MD_prof, llvm::MDBuilder(f.getContext()).createBranchWeights(1u << 20, 1));
  jump->eraseFromParent();
  return llvm::cast<llvm::BasicBlock>(map[loop.getHeader()]);
}

// The checks of `loop` carried from turn to turn, each with the phi of
// the loop's head its address is made from.
std::vector<std::pair<Check, llvm::PHINode*>> carried_checks(llvm::Loop& loop, const Checks& checks,
                                                             const Facts& facts) {
  std::vector<std::pair<Check, llvm::PHINode*>> carried;
  llvm::SmallVector<llvm::BasicBlock*, 4> latches;
  loop.getLoopLatches(latches);
  for (llvm::BasicBlock* block : loop.blocks()) {
    auto at = checks.ending.find(block);
    if (at == checks.ending.end() || !at->second.form || !at->second.form->whole) continue;
    const Check& c = at->second;
    for (const Term& t : c.form->terms) {
      auto* phi = llvm::dyn_cast_or_null<llvm::PHINode>(t.value);
      if (!phi || phi->getParent() != loop.getHeader()) continue;
      bool each = !latches.empty();
      for (llvm::BasicBlock* latch : latches)
        each = each && facts.at(latch, substituted(*c.form, phi, phi->getIncomingValueForBlock(latch), facts.forms),
                                c.end, 1);
      if (!each) continue;
      carried.push_back({c, phi});
      break;
    }
  }
  return carried;
}

// Copies an innermost loop that has checks carried from turn to turn (see
// copy_without) and not copied before (`done`, by the heads of both
// copies); whether one was.
bool carry_checks(llvm::Function& f, FirstMemory memory, std::unordered_set<llvm::BasicBlock*>& done) {
  llvm::DominatorTree tree(f);
  llvm::LoopInfo loops(tree);
  if (loops.empty()) return false;
  std::vector<llvm::Loop*> innermost;
  for (llvm::Loop* top : loops)
    for (llvm::Loop* loop : top->getLoopsInPreorder())
      if (loop->isInnermost()) innermost.push_back(loop);
  Reader reader(f, memory);
  const Checks checks = read_checks(reader, f, memory);
  if (checks.ending.empty()) return false;
  for (llvm::Loop* loop : innermost) {
    if (done.count(loop->getHeader())) continue;
    size_t instructions = 0;
    for (llvm::BasicBlock* block : loop->blocks()) instructions += block->size();
    if (instructions > carried_loop_instructions || !loop->isSafeToClone()) continue;
    {
      const Facts facts{checks.passed_into, tree, reader.forms(), memory.least_size};
      if (carried_checks(*loop, checks, facts).empty()) continue;
    }
    done.insert(loop->getHeader());
    // In the form the copy needs: a preheader, ways out of its own, each
    // value leaving in a phi of a way out. Making it splits edges, which
    // leaves each fact read before where it held.
    if (!loop->isLoopSimplifyForm()) llvm::simplifyLoop(loop, &tree, &loops, nullptr, nullptr, nullptr, false);
    if (!loop->isLoopSimplifyForm()) continue;
    done.insert(loop->getHeader());
    Reader again(f, memory);
    const Checks now = read_checks(again, f, memory);
    const Facts facts{now.passed_into, tree, again.forms(), memory.least_size};
    const auto carried = carried_checks(*loop, now, facts);
    // The test: each carried check's first address, made again before the
    // loop, to its end within the size read there.
    llvm::BasicBlock* preheader = loop->getLoopPreheader();
    llvm::IRBuilder<> b(preheader->getTerminator());
    llvm::Value* context = f.getArg(0);
    llvm::Value* memory_of =
        b.CreateLoad(b.getPtrTy(), b.CreateConstGEP1_64(b.getInt8Ty(), context, memory.memory_in_context));
    llvm::Value* size =
        b.CreateLoad(b.getInt64Ty(), b.CreateConstGEP1_64(b.getInt8Ty(), memory_of, memory.size_in_memory));
    llvm::Value* ok = b.getTrue();
    std::vector<Check> kept;
    std::unordered_map<llvm::Value*, llvm::Value*> made;
    for (const auto& [c, phi] : carried) {
      made.clear();
      llvm::Value* first = remade(c.address, phi, phi->getIncomingValueForBlock(preheader), *loop,
                                  preheader->getTerminator(), form_depth, made);
      if (!first) continue;
      kept.push_back(c);
      ok = b.CreateAnd(ok, b.CreateICmpULE(b.CreateAdd(first, b.getInt64(c.end)), size));
    }
    if (kept.empty()) continue;
    llvm::formLCSSA(*loop, tree, &loops, nullptr);
    done.insert(copy_without(*loop, kept, b.CreateFreeze(ok)));
    return true;
  }
  return false;
}

}  // namespace

void settle_bounds_checks(llvm::Function& f, FirstMemory memory) {
  drop_passed(f, memory);
  std::unordered_set<llvm::BasicBlock*> copied;
  for (size_t n = 0; n < carried_loops && carry_checks(f, memory, copied); ++n) drop_passed(f, memory);
  if (widen_runs(f, memory)) drop_passed(f, memory);
}

}  // namespace wasm::detail
