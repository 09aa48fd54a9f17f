// Cheap loop invariants computed again inside the loops that use them.
//
// Loop-invariant code motion takes out of a loop whatever it computes
// the same way on every turn. In a guest's large loops (a bytecode or
// state-machine loop of dozens of cases, as in a regular-expression
// matcher or a parser) that is dozens of values, each needed by one or
// two cases: a structure's fields at fixed offsets from a pointer the
// loop does not change, their bounds-check sums, the addresses of locals
// on the guest's own stack, the frame slots a call passes. Each becomes
// a value live through the whole loop, which the register allocator
// spills: the function's entry computes and stores them all on every
// call and the cases read them back from the stack. Each is one
// operation away from a value the loop keeps anyway, and instruction
// selection folds most of them into the address of the access using
// them, so computing them where they are used costs at most that one
// operation where a spilled one costs a store and a load.
//
// Measured on the corpus: regex's matcher spent a quarter of its time in
// its entry, which took 60 such values out of its loop (addresses of a
// structure's fields and their sums, locals of the guest's stack, frame
// slots, fields of the run's context) and stored most of them; now 15 %,
// with a frame of 400 bytes instead of 592. Instructions run, new/old:
// regex 0.985, json 0.986, xml 0.987, lua 0.990, sqlite 0.990, lz4 0.993,
// brotli 0.997, the kernels the same code. Timed, best of interleaved
// runs on a busy machine: regex 0.94, lua 0.97, sqlite 0.95-0.98, xml
// 0.96-0.98, json 0.98, lz4 0.98-1.00, brotli 1.02. Tried and not
// taken: every use, not only loops', 6 % more instructions on lz4; also
// a value whose operand nothing else uses, 0.3 % more over the
// programs; loads of the context's fixed words and comparisons with a
// constant, no fewer; sums and other operations of two values both of
// which the loop keeps anyway, and a pointer plus a variable index (of
// which the optimizer leaves none in a loop): regex 0.999, lz4 1.013,
// brotli 1.011, the rest 1.000; those only in loops that keep more than
// 80 values through their turns, regex's alone changed, 0.999 (lz4's
// compression loops keep 40-80, regex's matcher's loop 107). What that
// loop keeps after this pass is about 48 values against 15 general
// registers, nearly all live anyway: its parameters and the context's
// words as loaded at the entry, their widenings, six comparisons, the
// three arguments and ten values its head carries. Also tried: removing
// first what nothing uses any more (an unused value counts as a use of
// its operand here): regex 0.998 instructions and 0.97-0.99 time over
// code shifts 0-3 in three rounds, but lua 1.01-1.02 with as many
// instructions, sqlite 0.99-1.00, json 1.00.
//
// Tried and not kept (the branch's history keeps it): the uses past a
// loop that calls too, reached only through the head of a loop the value
// is computed before (the ways out of a retry loop left on its first
// turn, luaD_precall's and luaV_gettable's, whose entries stored the
// state's fields' addresses for the calls past the loop). Instructions
// run (valgrind, a load and two calls from saved code), new/old: regex
// 0.9955, lz4 0.9959, sqlite 0.9967, brotli 0.9967, xml 0.9974, lua
// 0.9975, json 0.9975, the kernels the same; code 0.04-0.2 % smaller,
// sqlite's compile as long. Timed, best of 15-16 interleaved processes a
// side on one core, four rounds (the third at a code shift of 16 bytes,
// the fourth in alternating order): lua 0.989 / 1.022 / 1.029 / 0.994,
// sqlite - / 0.985 / 1.014 / 1.048, json 0.992 / 0.977 / 0.981 / 1.011,
// regex 0.971 / 0.951 / 1.011 / 0.951, xml 1.006 / 1.007 / 0.987 /
// 1.033, lz4 1.026 / 0.975 / 0.991 / 0.996, brotli 0.987 / 0.955 /
// 0.977 / 0.989 (geometric means of these and the calls kernel 0.995,
// 0.985, 0.997, 1.002). Past every loop, lz4 1.0121 and brotli 1.0095 of
// the instructions. Machine loop-invariant code motion takes most such
// values out of the loops again (compiler.cpp, the code generator's
// options).
#include "loop_invariants.hpp"

#include <unordered_map>
#include <vector>

#include "llvm.hpp"

namespace wasm::detail {
namespace {

// One operation on its first operand and constants, which instruction
// selection folds into an address or makes one instruction of: a pointer
// at a constant offset, integer arithmetic with a constant, a change of
// width.
bool cheap(const llvm::Instruction& in) {
  if (auto* gep = llvm::dyn_cast<llvm::GetElementPtrInst>(&in))
    return gep->getType()->isPointerTy() && gep->hasAllConstantIndices();
  if (!in.getType()->isIntegerTy()) return false;
  if (auto* op = llvm::dyn_cast<llvm::BinaryOperator>(&in)) {
    if (!llvm::isa<llvm::Constant>(op->getOperand(1))) return false;
    switch (op->getOpcode()) {
      case llvm::Instruction::Add: case llvm::Instruction::Sub: case llvm::Instruction::Or:
      case llvm::Instruction::Xor: case llvm::Instruction::And: case llvm::Instruction::Shl:
        return true;
      default:
        return false;
    }
  }
  return llvm::isa<llvm::ZExtInst>(in) || llvm::isa<llvm::TruncInst>(in);
}

void recompute_cheap_invariants(llvm::Function& f) {
  llvm::DominatorTree dominators(f);
  llvm::LoopInfo loops(dominators);
  if (loops.empty()) return;
  // In dominance order, so that visited backwards each value comes before
  // what it is computed from: a copy made inside a loop is then itself a
  // use inside the loop when its operand's turn comes.
  std::vector<llvm::Instruction*> order;
  for (llvm::DomTreeNode* node : llvm::depth_first(dominators.getRootNode()))
    for (llvm::Instruction& in : *node->getBlock())
      if (cheap(in)) order.push_back(&in);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    llvm::Instruction* in = *it;
    // Computed again from an operand nothing else uses, the loop would
    // keep that operand instead: as many values live, and one more
    // operation at each use. (One that is cheap itself may be computed
    // again in turn.)
    llvm::Value* operand = in->getOperand(0);
    auto* from = llvm::dyn_cast<llvm::Instruction>(operand);
    if (operand->hasOneUse() && !(from && cheap(*from))) continue;
    // One copy per block, before its first use there; a phi uses the
    // value at the end of the block it comes from.
    std::unordered_map<llvm::BasicBlock*, llvm::Instruction*> copies;
    for (llvm::Use& use : llvm::make_early_inc_range(in->uses())) {
      auto* user = llvm::cast<llvm::Instruction>(use.getUser());
      llvm::BasicBlock* at = user->getParent();
      llvm::Instruction* before = user;
      if (auto* phi = llvm::dyn_cast<llvm::PHINode>(user)) {
        at = phi->getIncomingBlock(use);
        before = at->getTerminator();
      }
      const llvm::Loop* loop = loops.getLoopFor(at);
      if (!loop || loop->contains(in->getParent())) continue;
      llvm::Instruction*& copy = copies[at];
      if (!copy) {
        copy = in->clone();
        copy->insertBefore(before);
      } else if (before->comesBefore(copy)) {
        copy->moveBefore(before);
      }
      use.set(copy);
    }
    if (in->use_empty()) in->eraseFromParent();
  }
}

}  // namespace

void recompute_cheap_invariants(llvm::Module& module) {
  for (llvm::Function& f : module)
    if (!f.isDeclaration()) recompute_cheap_invariants(f);
}

}  // namespace wasm::detail
