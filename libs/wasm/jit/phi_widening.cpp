// Zero-extended phis carried at 64 bits.
//
// The optimizer narrows a phi of widened values to a phi of the 32-bit
// values and widens it where it is used. Instruction selection sees one
// block at a time: a 32-bit operation there zeroes its register's upper
// half, so a widening in the same block is free, but a value that comes
// from another block (a phi's, most of all a loop's stepping address)
// is widened by a move of its own at every use. A guest's byte loop over
// two pointers (memcmp, memchr, a copy) kept two such moves per turn.
// Carried at 64 bits, the phi is widened where each incoming value is
// made, where that costs nothing, and its 32-bit uses read the lower
// half, which costs nothing either.
#include "phi_widening.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wasm::detail {
namespace {

// Whether instruction selection widens `v` for nothing at the end of
// `from`: a constant, or a 32-bit result made in that block by an
// operation that writes the whole register (not a copy of another value's
// lower half, and not a call's result, whose upper half is undefined).
bool widened_free(const llvm::Value* v, const llvm::BasicBlock* from) {
  if (llvm::isa<llvm::ConstantInt>(v) || llvm::isa<llvm::UndefValue>(v)) return true;
  auto* in = llvm::dyn_cast<llvm::Instruction>(v);
  if (!in || in->getParent() != from) return false;
  return !(llvm::isa<llvm::PHINode>(in) || llvm::isa<llvm::TruncInst>(in) || llvm::isa<llvm::BitCastInst>(in) ||
           llvm::isa<llvm::CallBase>(in) || llvm::isa<llvm::FreezeInst>(in) ||
           llvm::isa<llvm::ExtractValueInst>(in));
}

bool widened_use(const llvm::User* u, llvm::Type* wide) {
  auto* z = llvm::dyn_cast<llvm::ZExtInst>(u);
  return z && z->getType() == wide;
}

void widen_zero_extended_phis(llvm::Function& f) {
  llvm::Type* narrow = llvm::Type::getInt32Ty(f.getContext());
  llvm::Type* wide = llvm::Type::getInt64Ty(f.getContext());
  llvm::DominatorTree dominators(f);
  llvm::LoopInfo loops(dominators);
  std::vector<llvm::PHINode*> phis;
  std::unordered_set<llvm::PHINode*> chosen;
  for (llvm::BasicBlock& block : f)
    for (llvm::PHINode& phi : block.phis())
      if (phi.getType() == narrow &&
          std::any_of(phi.user_begin(), phi.user_end(), [&](const llvm::User* u) { return widened_use(u, wide); })) {
        phis.push_back(&phi);
        chosen.insert(&phi);
      }
  if (phis.empty()) return;
  // A phi stays narrow where a value it takes round its own loop (or, out
  // of any loop, on any way in) would need a move to widen: that move then
  // runs as often as the ones at the uses did. On a way into its loop from
  // outside, the move runs once per entry.
  auto inside = [&](const llvm::PHINode* phi, const llvm::BasicBlock* from) {
    const llvm::Loop* loop = loops.getLoopFor(phi->getParent());
    return !loop || loop->contains(from);
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (llvm::PHINode* phi : phis) {
      if (!chosen.count(phi)) continue;
      for (unsigned k = 0; k < phi->getNumIncomingValues(); ++k) {
        llvm::Value* v = phi->getIncomingValue(k);
        llvm::BasicBlock* from = phi->getIncomingBlock(k);
        auto* other = llvm::dyn_cast<llvm::PHINode>(v);
        const bool widens = (other && chosen.count(other)) || widened_free(v, from) ||
                            (!inside(phi, from) && v != from->getTerminator() &&
                             !(llvm::isa<llvm::Constant>(v) && !llvm::isa<llvm::ConstantInt>(v)));
        if (widens) continue;
        chosen.erase(phi);
        changed = true;
        break;
      }
    }
  }
  std::unordered_map<llvm::PHINode*, llvm::PHINode*> wide_of;
  for (llvm::PHINode* phi : phis)
    if (chosen.count(phi))
      wide_of[phi] = llvm::PHINode::Create(wide, phi->getNumIncomingValues(), phi->getName() + ".wide", phi);
  for (auto& [phi, w] : wide_of) {
    // One widening per value and block it comes from, as a phi may take
    // the same value on two edges from one block.
    std::unordered_map<llvm::BasicBlock*, std::unordered_map<llvm::Value*, llvm::Value*>> made;
    for (unsigned k = 0; k < phi->getNumIncomingValues(); ++k) {
      llvm::Value* v = phi->getIncomingValue(k);
      llvm::BasicBlock* from = phi->getIncomingBlock(k);
      llvm::Value* x;
      auto* other = llvm::dyn_cast<llvm::PHINode>(v);
      if (auto at = other ? wide_of.find(other) : wide_of.end(); at != wide_of.end()) {
        x = at->second;
      } else if (auto* c = llvm::dyn_cast<llvm::ConstantInt>(v)) {
        x = llvm::ConstantInt::get(wide, c->getZExtValue());
      } else if (llvm::isa<llvm::PoisonValue>(v)) {
        x = llvm::PoisonValue::get(wide);
      } else if (llvm::isa<llvm::UndefValue>(v)) {
        x = llvm::UndefValue::get(wide);
      } else {
        llvm::Value*& z = made[from][v];
        if (!z) z = new llvm::ZExtInst(v, wide, "", from->getTerminator());
        x = z;
      }
      w->addIncoming(x, from);
    }
  }
  for (auto& [phi, w] : wide_of) {
    llvm::Instruction* low = nullptr;
    for (llvm::Use& use : llvm::make_early_inc_range(phi->uses())) {
      llvm::User* user = use.getUser();
      if (widened_use(user, wide)) {
        auto* z = llvm::cast<llvm::ZExtInst>(user);
        z->replaceAllUsesWith(w);
        z->eraseFromParent();
        continue;
      }
      auto* into = llvm::dyn_cast<llvm::PHINode>(user);
      if (into && wide_of.count(into)) continue;  // takes the wide phi instead
      if (!low) low = new llvm::TruncInst(w, narrow, phi->getName() + ".low", &*phi->getParent()->getFirstInsertionPt());
      use.set(low);
    }
  }
  for (auto& [phi, w] : wide_of) {
    phi->replaceAllUsesWith(llvm::PoisonValue::get(narrow));  // only other wide phis' inputs are left
    phi->eraseFromParent();
  }
}

}  // namespace

void widen_zero_extended_phis(llvm::Module& module) {
  for (llvm::Function& f : module)
    if (!f.isDeclaration()) widen_zero_extended_phis(f);
}

}  // namespace wasm::detail
