// The native code generator: each function is compiled from its plain
// translation (no fused instructions), one LLVM function per wasm
// function, its frame slots as SSA values, with the interpreter's meaning
// for every instruction it takes (native_abi.hpp says what it shares with
// the engine). The machine code comes out as a relocatable object, which
// the engine links itself: it may be made in another process (the helper)
// or saved with the module and loaded later.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "llvm.hpp"

#include "bounds_checks.hpp"
#include "loop_invariants.hpp"
#include "native_abi.hpp"
#include "opcodes.hpp"
#include "simd/simd.hpp"
#include "vector_lowering.hpp"

namespace wasm::detail {
namespace {

uint32_t slots_of(const std::vector<ValType>& types) {
  uint32_t n = 0;
  for (ValType t : types) n += t == ValType::v128 ? 2 : 1;
  return n;
}

uint32_t code_of(TrapCode c) { return trap_result(c); }

// ---- canonical NaNs
//
// With canonical NaNs on, every float result that is a NaN becomes the one
// canonical NaN. Where such a result only flows into arithmetic whose own
// result is made canonical, or into comparisons, which NaN it was cannot
// be seen, so only the results that reach memory, a global, a call, a
// return, a reinterpretation or a sign are made canonical. The code is
// generated with a call in place of each canonicalisation, which the
// optimizer leaves alone; afterwards the calls that cannot be observed
// are dropped and the others become the test and select.

constexpr std::string_view canonical_nan_prefix = "tolvane.canonical-nan.";

llvm::Function* canonical_nan_function(llvm::Module& mod, llvm::Type* t) {
  const std::string name = std::string(canonical_nan_prefix) + (t->isFloatTy() ? "f32" : "f64");
  if (llvm::Function* f = mod.getFunction(name)) return f;
  auto* f = llvm::Function::Create(llvm::FunctionType::get(t, {t}, false), llvm::Function::ExternalLinkage, name, mod);
  f->setDoesNotAccessMemory();
  f->setDoesNotThrow();
  f->setWillReturn();
  f->setNoSync();
  f->addFnAttr(llvm::Attribute::Speculatable);
  return f;
}

llvm::CallInst* canonical_nan_call(llvm::Value* v) {
  auto* call = llvm::dyn_cast<llvm::CallInst>(v);
  if (!call || !call->getCalledFunction() || !call->getCalledFunction()->getName().starts_with(canonical_nan_prefix))
    return nullptr;
  return call;
}

// Whether `user` gives the same observable results whichever NaN it is
// given: a comparison, a canonicalisation, a phi whose result is made
// canonical before it is seen (`raw`), a saturating conversion, or an
// operation that passes a NaN on as some NaN (arithmetic, a select, a
// sign change) whose own users are all of these.
bool nan_insensitive(llvm::Instruction* user, const std::unordered_set<llvm::PHINode*>& raw, int depth = 0) {
  if (llvm::isa<llvm::FCmpInst>(user) || canonical_nan_call(user)) return true;
  if (auto* phi = llvm::dyn_cast<llvm::PHINode>(user)) return raw.count(phi) != 0;
  if (llvm::isa<llvm::FPToSIInst>(user) || llvm::isa<llvm::FPToUIInst>(user)) return true;  // a NaN traps first
  bool passes_on = false;
  switch (user->getOpcode()) {
    case llvm::Instruction::FAdd: case llvm::Instruction::FSub: case llvm::Instruction::FMul:
    case llvm::Instruction::FDiv: case llvm::Instruction::FRem: case llvm::Instruction::FNeg:
    case llvm::Instruction::FPTrunc: case llvm::Instruction::FPExt:
      passes_on = true;
      break;
    case llvm::Instruction::Select:
      passes_on = user->getType()->isFloatingPointTy();
      break;
    default:
      break;
  }
  if (auto* intrinsic = llvm::dyn_cast<llvm::IntrinsicInst>(user)) {
    switch (intrinsic->getIntrinsicID()) {
      case llvm::Intrinsic::fptosi_sat: case llvm::Intrinsic::fptoui_sat:
        return true;
      case llvm::Intrinsic::sqrt: case llvm::Intrinsic::ceil: case llvm::Intrinsic::floor: case llvm::Intrinsic::trunc:
      case llvm::Intrinsic::roundeven: case llvm::Intrinsic::rint: case llvm::Intrinsic::nearbyint:
      case llvm::Intrinsic::round: case llvm::Intrinsic::fabs:
        passes_on = true;
        break;
      default:
        break;
    }
  }
  if (!passes_on || depth >= 8) return false;
  for (llvm::User* u : user->users()) {
    auto* next = llvm::dyn_cast<llvm::Instruction>(u);
    if (!next || !nan_insensitive(next, raw, depth + 1)) return false;
  }
  return true;
}

void settle_canonical_nans(llvm::Function& f) {
  // A float phi whose every incoming value is canonical (made so, a
  // constant other than a NaN, or such a phi) is the canonical form of
  // the phi of the values before they were made so.
  std::vector<llvm::PHINode*> phis;
  for (llvm::BasicBlock& block : f)
    for (llvm::PHINode& phi : block.phis())
      if (phi.getType()->isFloatingPointTy()) phis.push_back(&phi);
  std::unordered_set<llvm::PHINode*> canonical(phis.begin(), phis.end());
  auto settled = [&](llvm::Value* v) {
    if (canonical_nan_call(v)) return true;
    if (auto* k = llvm::dyn_cast<llvm::ConstantFP>(v)) return !k->isNaN();
    auto* phi = llvm::dyn_cast<llvm::PHINode>(v);
    return phi && canonical.count(phi) != 0;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (llvm::PHINode* phi : phis) {
      if (!canonical.count(phi)) continue;
      for (llvm::Value* v : phi->incoming_values()) {
        if (settled(v)) continue;
        canonical.erase(phi);
        changed = true;
        break;
      }
    }
  }
  std::unordered_map<llvm::PHINode*, llvm::PHINode*> raw;
  std::unordered_set<llvm::PHINode*> raw_phis;
  for (llvm::PHINode* phi : phis) {
    if (!canonical.count(phi)) continue;
    raw[phi] = llvm::PHINode::Create(phi->getType(), phi->getNumIncomingValues(), "", phi);
    raw_phis.insert(raw[phi]);
  }
  for (auto& [phi, before] : raw) {
    for (unsigned k = 0; k < phi->getNumIncomingValues(); ++k) {
      llvm::Value* v = phi->getIncomingValue(k);
      if (canonical_nan_call(v)) {
        while (llvm::CallInst* call = canonical_nan_call(v)) v = call->getArgOperand(0);  // made canonical twice
      } else if (auto* other = llvm::dyn_cast<llvm::PHINode>(v); other && raw.count(other)) v = raw[other];
      before->addIncoming(v, phi->getIncomingBlock(k));
    }
  }
  for (auto& [phi, before] : raw) {
    llvm::IRBuilder<> b(&*phi->getParent()->getFirstInsertionPt());
    phi->replaceAllUsesWith(b.CreateCall(canonical_nan_function(*f.getParent(), phi->getType()), {before}));
    phi->eraseFromParent();
  }

  // Each canonicalisation is skipped by the users that cannot tell, and
  // the rest see the test and select.
  std::vector<llvm::CallInst*> calls;
  for (llvm::BasicBlock& block : f)
    for (llvm::Instruction& in : block)
      if (llvm::CallInst* call = canonical_nan_call(&in)) calls.push_back(call);
  for (llvm::CallInst* call : calls) {
    llvm::Value* v = call->getArgOperand(0);
    for (llvm::Use& use : llvm::make_early_inc_range(call->uses()))
      if (nan_insensitive(llvm::cast<llvm::Instruction>(use.getUser()), raw_phis)) use.set(v);
  }
  for (llvm::CallInst* call : calls) {
    llvm::Value* v = call->getArgOperand(0);
    if (!call->use_empty()) {
      llvm::IRBuilder<> b(call);
      const bool f32 = v->getType()->isFloatTy();
      llvm::Value* nan = f32 ? llvm::ConstantFP::get(v->getType(), llvm::APFloat(llvm::APFloat::IEEEsingle(), llvm::APInt(32, 0x7FC00000u)))
                             : llvm::ConstantFP::get(v->getType(), llvm::APFloat(llvm::APFloat::IEEEdouble(), llvm::APInt(64, 0x7FF8000000000000ull)));
      call->replaceAllUsesWith(b.CreateSelect(b.CreateFCmpUNO(v, v), nan, v));
    }
    call->eraseFromParent();
  }
}

void settle_canonical_nans(llvm::Module& mod) {
  for (llvm::Function& f : mod)
    if (!f.isDeclaration()) settle_canonical_nans(f);
  for (const char* t : {"f32", "f64"})
    if (llvm::Function* f = mod.getFunction(std::string(canonical_nan_prefix) + t)) f->eraseFromParent();
}

// ---- the compiler

// Each function is compiled as its body, which takes the fuel left as an
// argument and returns it with its code, so compiled functions calling
// each other keep the fuel in registers, within one image or across
// images (through "b<index>", which jumps to the body); and as the entry
// the engine and indirect calls call ("f<index>", NativeEntry), the same
// in the C convention: the callers keep what they hold in the registers
// that convention saves, and the fuel still passes in registers.
llvm::FunctionType* entry_type(llvm::LLVMContext& c) {
  llvm::Type* ptr = llvm::PointerType::get(c, 0);
  llvm::Type* i64 = llvm::Type::getInt64Ty(c);
  return llvm::FunctionType::get(llvm::StructType::get(c, {llvm::Type::getInt32Ty(c), i64}), {ptr, ptr, i64}, false);
}
// Bodies call each other by a convention that keeps no register for the
// caller: a callee saves none on every call, and a caller keeps what it
// needs across a call where its register allocator finds it cheapest.
// Measured by instructions run against the C convention: 1-3 % fewer on
// the call-heavy programs (lua, the calls kernel), about as many on the
// rest of the corpus, 3 % more on regex. A value handed over in a
// register must be live up to the call, where one read from memory after
// it need not be: passing the deadline in registers, in and out, ran 2
// fewer instructions a call but 2.0 % more on lz4 and 1.0 % on json
// (spills in large callers): not kept.
//
// The call records' top is handed over in a register, in (the callee's
// own, its caller's record in place) but not out: the records never move
// (CallFrames), so a caller's top is still right once its callee returns,
// and a call writes only the function of its record. The context's top
// is written only where the engine reads it: before every call into the
// engine and on a trap leaving (see push_record). Handing the top back
// out too, so a caller keeps no copy of its own across the call, made the
// calls kernel's recursion 7 % faster in time, but ran 2.3 % more
// instructions on the whole calls kernel (its leaves return one more
// value), 0.9 % on json and 1.0 % on sqlite: not kept (the branch's
// history keeps it).
//
// What this convention costs is every value live across a call stored
// and reloaded by the caller, even around a call to a leaf of a few
// instructions that would touch none of the C convention's saved
// registers. Giving the leaves of up to 64 instructions bodies of the C
// convention (reached from doors and tail calls through a wrapper of this
// one) ran 4.0 % fewer instructions on regex, 1.1 % on json, about as many
// on the rest, but timed interleaved on a loaded machine it was mixed:
// regex 2.2 % and json 0.7 % faster, brotli 4.4 %, xml 1.0 % and lz4
// 0.7 % slower, repeatably; not kept (the branch's history keeps it).
// Such leaves skipping their check of the machine's stack ran 0.1-0.6 %
// fewer instructions but made the calls kernel 43 % slower in time.
//
// Where it costs most, a turn of the guests' dispatch loops (valgrind, per
// instruction, two calls): lua's 87.5 instructions hold 7.8 reads and
// writes of the machine's stack (0.6 calls a turn), sqlite's 176 hold 28
// (1.0 calls), regex's 79 hold 11 (0.35 calls). Of these, only 3.4 in
// lua, 4.5 in sqlite and 1.9 in regex are next to a call (the values
// live across it, the frame's and records' addresses it is handed); the
// context read back from the stack is 1.8 and 4.1 (a loop's check of the
// deadline reads through it), none in regex (kept in rbp, the one
// register this convention saves). The rest are the loop's own values
// (sqlite's op pointer and step counter, sums regex's loop hoisted), which
// the register allocator keeps on the stack at the loop's joins, since
// some arm calls, rather than around the arms that call.
//
// Parameters and results pass in registers between a function and the
// callers in its image (own_type). Measured against the frame (valgrind,
// a load and two calls from saved code): regex 0.974, lz4 0.980, lua
// 0.985, the calls kernel 0.989, brotli 0.991, json 0.992, sqlite 0.994,
// xml 0.998; parameters alone in registers, results through the frame,
// about half that. Timed, best of 20 interleaved processes a side on one
// loaded core in three rounds: lua 0.854 / 0.860 / 0.903, sqlite 0.928 /
// 0.986 / 0.958, lz4 0.962 / 0.965 / 0.951, the calls kernel 0.969 /
// 0.938 / 0.996, brotli 0.980 / 0.988 / 0.952, json 0.955 / 0.982 /
// 1.022, xml 0.984 / 0.977 / 1.012, regex 1.001 / 0.952 / 1.028
// (geometric means 0.970, 0.966, 0.980; the loop kernels, whose code is
// the same, 0.96-1.01); at three or four shifts of the code by a byte,
// the mean of the best at each: lua 0.930, regex 0.966, brotli 0.968,
// the calls kernel 0.976, lz4 0.978, json 0.980, xml 0.988, sqlite 0.993.
// Code 1.6 % smaller to 1.2 % larger, sqlite's compile 2 % longer. Tried
// before a function wrote its record once and its calls shared their ways
// out, the same form had run 2-3 % more on brotli, lz4 and regex.
//
// An entry taking the records' top as an argument (an indirect call then
// writes nothing to the context) and a body its fuel where it goes back
// out (rdx, after three parameters it does not use, bodies no longer
// internal so that the optimizer keeps them) ran fewer instructions on
// every program that calls: the calls kernel 3.5 %, sqlite 2.1 %, regex
// 1.9 %, lua 1.7 %, json 1.6 %, xml 1.3 %, lz4 1.1 %, brotli 1.0 %. Timed
// at code shifts 0-3 on one core of a loaded machine, in two or three
// rounds, it was mixed: sqlite 1-2 % faster and xml 0.4-1.9 % slower in
// each, the rest faster in one round and slower in another (json -2.9 to
// +1.2 %, lua -0.6 to +0.5 %, the calls kernel -1.3 to +10 %): not kept
// (the branch's history keeps it). Handing the callee's first result
// back in a third register as well ran 6 % more on regex (a result held
// in a register from the call to its use, where the frame is read where
// it is used).
//
// The code generator compiling callees before their callers, each call
// within an image given the mask of what its callee, with all it calls,
// really clobbers (interprocedural register allocation, EnableIPRA), ran
// fewer instructions on every program that calls (valgrind, a warm-up and
// one call): lua 0.997, sqlite 0.995, json 0.996, regex 0.998, xml 0.992,
// lz4 0.997, brotli 0.994, the kernels the same; code 0.4-1.7 % smaller,
// compiles as long. Most bodies still clobber all but rbp (lua 466 of
// 522): a call below them through the table of bodies to another image,
// into the engine, through a table or within a recursion gives up every
// register. Timed, best of 45-60 interleaved processes a side on one
// loaded core in four rounds, it was even (geometric mean 0.999; rounds
// 0.946-1.016): regex 0.951 and brotli 0.953 faster in every round, json
// 1.041, lz4 1.026 and the calls kernel 1.056 slower in most. The calls
// kernel's code is the same, only emitted callees first, and that order
// alone (the module's functions so ordered, no masks) ran it 1.05 and
// json 1.03: the masks might pay with the code laid out as before. Not
// kept (the branch's history keeps it).
constexpr llvm::CallingConv::ID body_convention = llvm::CallingConv::PreserveNone;
llvm::FunctionType* body_type(llvm::LLVMContext& c) {
  llvm::Type* i64 = llvm::Type::getInt64Ty(c);
  return llvm::FunctionType::get(llvm::StructType::get(c, {llvm::Type::getInt32Ty(c), i64}),
                                 {llvm::PointerType::get(c, 0), llvm::PointerType::get(c, 0), i64,
                                  llvm::PointerType::get(c, 0)},
                                 false);
}
void body_entry(llvm::Function& entry, llvm::Function& body) {
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(entry.getContext(), "", &entry));
  llvm::Value* ctx = entry.getArg(0);
  llvm::Value* top = b.CreateLoad(b.getPtrTy(), b.CreateConstGEP1_64(b.getInt8Ty(), ctx, field_offset(&NativeCtx::top)));
  llvm::CallInst* r = b.CreateCall(&body, {ctx, entry.getArg(1), entry.getArg(2), top});
  r->setCallingConv(body_convention);
  b.CreateRet(r);
}
// A function its own image calls directly, that makes no tail calls,
// takes its parameters and gives its results in registers in a form of
// its own, which its image's direct calls call; its body, which the rest
// call (its entry, other images, tail calls), moves them between the frame
// and the registers. A slot of a 32-bit type goes as 32 bits, a v128 as
// its two halves. A function that makes tail calls keeps the frame's form
// alone: a tail call is a jump, which needs caller and callee of one
// shape. Its frame is still its own, for what it hands the engine.
//
// A 32-bit value, in a slot or a register, is its low half zero-extended:
// only that half means anything, and the optimizer, told the rest is
// zero, keeps it in 32-bit registers (no masks where it becomes an
// address, phis of i32).
//
// An f32 or f64 goes in an integer register too, moved between register
// files at both ends. Counted in the interpreter (direct calls run, one
// call of each program): lua's that pass or give a float 0.33 %, brotli's
// 0.11 %, the rest of the corpus's none (lua's numbers go through
// memory); floats in vector registers were not built for that. Nor was an
// own form for functions that make tail calls: the corpus makes none.
bool narrow_type(ValType t) { return t == ValType::i32 || t == ValType::f32; }
std::vector<llvm::Type*> register_slots(llvm::LLVMContext& c, const std::vector<ValType>& types) {
  std::vector<llvm::Type*> out;
  for (ValType t : types) {
    out.push_back(narrow_type(t) ? llvm::Type::getInt32Ty(c) : llvm::Type::getInt64Ty(c));
    if (t == ValType::v128) out.push_back(llvm::Type::getInt64Ty(c));
  }
  return out;
}
llvm::FunctionType* own_type(llvm::LLVMContext& c, const FuncType& type) {
  llvm::Type* i64 = llvm::Type::getInt64Ty(c);
  llvm::Type* ptr = llvm::PointerType::get(c, 0);
  std::vector<llvm::Type*> results{llvm::Type::getInt32Ty(c), i64};
  for (llvm::Type* t : register_slots(c, type.results)) results.push_back(t);
  std::vector<llvm::Type*> params{ptr, ptr, i64, ptr};
  for (llvm::Type* t : register_slots(c, type.params)) params.push_back(t);
  return llvm::FunctionType::get(llvm::StructType::get(c, results), params, false);
}
// Returns the code and fuel of `r`, a call of an own form, from `fn`,
// its first `results` results written to the frame at `fp` first. Results
// only on a return: the frame is the caller's to read then.
void return_through_frame(llvm::IRBuilder<>& b, llvm::Function& fn, llvm::CallInst* r, llvm::Value* fp,
                          size_t results) {
  llvm::LLVMContext& c = fn.getContext();
  if (results) {
    llvm::BasicBlock* returned = llvm::BasicBlock::Create(c, "", &fn);
    llvm::BasicBlock* done = llvm::BasicBlock::Create(c, "", &fn);
    b.CreateCondBr(b.CreateICmpEQ(b.CreateExtractValue(r, 0), b.getInt32(0)), returned, done);
    b.SetInsertPoint(returned);
    for (size_t k = 0; k < results; ++k) {
      llvm::Value* v = b.CreateExtractValue(r, static_cast<unsigned>(2 + k));
      if (v->getType() != b.getInt64Ty()) v = b.CreateZExt(v, b.getInt64Ty());
      b.CreateStore(v, b.CreateConstGEP1_64(b.getInt64Ty(), fp, k));
    }
    b.CreateBr(done);
    b.SetInsertPoint(done);
  }
  llvm::Value* out = llvm::UndefValue::get(fn.getReturnType());
  out = b.CreateInsertValue(out, b.CreateExtractValue(r, 0), 0);
  b.CreateRet(b.CreateInsertValue(out, b.CreateExtractValue(r, 1), 1));
}
void frame_body(llvm::Function& body, llvm::Function& own, const FuncType& type) {
  llvm::LLVMContext& c = body.getContext();
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(c, "", &body));
  llvm::Value* fp = body.getArg(1);
  std::vector<llvm::Value*> args{body.getArg(0), fp, body.getArg(2)};
  if (own.getCallingConv() == body_convention) args.push_back(body.getArg(3));  // else the form for indirect calls
  const std::vector<llvm::Type*> params = register_slots(c, type.params);
  for (size_t k = 0; k < params.size(); ++k)
    args.push_back(b.CreateLoad(params[k], b.CreateConstGEP1_64(b.getInt64Ty(), fp, k)));
  llvm::CallInst* r = b.CreateCall(&own, args);
  r->setCallingConv(own.getCallingConv());
  r->setIsNoInline();  // its other callers call it in its own form
  const size_t results = own.getCallingConv() == body_convention ? register_slots(c, type.results).size() : 0;
  if (results == 0) {
    r->setTailCallKind(llvm::CallInst::TCK_Tail);
    b.CreateRet(r);
    return;
  }
  return_through_frame(b, body, r, fp, results);
}

// A function a table may hold, called through one (a call_indirect that
// passed its key check knows the callee's exact type and that its code
// runs with the caller's view), is entered at a form of its own in the C
// convention, as the entry is (so the caller keeps what it holds across
// the call in the registers that convention saves), taking its parameters
// after the context, frame and fuel (three in registers, the rest on the
// machine's stack) and the records' top through the context; its results
// go to the frame, as the entry's do. A function its image also calls
// directly has it as a wrapper calling its own form (own_type); one only
// tables reach is compiled in it, its body ("b<index>") the wrapper. The
// engine, the interpreter and other images enter the entry as before.
//
// Against the entry, instructions run (valgrind, a load and two calls,
// from saved code): the calls kernel 0.947, regex 0.984, json and sqlite
// 0.989, xml 0.993, lua 0.9965, lz4 and brotli 1.0005. Timed, best of 15
// interleaved processes a side on one core in three rounds (the second
// at a code shift of 8 bytes): regex 0.935 / 0.920 / 0.906, json 0.977 /
// 0.945 / 0.958, sqlite 0.989 / 0.978 / 0.995, xml 0.976 / 0.982 / 1.025,
// lz4 0.997 / 0.985 / 0.997, lua 0.997 / 1.003 / 1.006, the calls kernel
// 0.977 / 0.961 / 0.973, brotli 1.044 / 1.039 / 1.036 (its only calls
// through a table snprintf's writer, 150 thousand a run; at shifts 2, 5,
// 11 and 13, 0.94-1.05, 1.001 on the mean: placement), geometric means
// of the eight 0.986 / 0.976 / 0.986. The calls kernel at every shift
// from 0 to 15, best of four at each: 0.923 on the mean, its slow
// placements one byte from the entry's. Code 0.05-1.9 % larger (xml the
// most), sqlite's compile as long (161 s against 159).
//
// Its results in registers too (after the code and fuel, the convention's
// third register, the rest through memory) ran fewer instructions: regex
// 0.977, json 0.981, sqlite 0.988, xml 0.992, lua 0.996, the calls kernel
// 0.941, lz4 and brotli 1.0005. Timed, best of 15 interleaved processes a
// side on one core in four rounds (two at code shifts of 8 and 13 bytes),
// regex 0.89-0.91, sqlite 0.93-0.97, json 0.95-0.99, xml 0.95-0.98, lua
// 0.97-0.99, lz4 0.98-1.04, brotli 0.94-1.03, but the calls kernel 1.23-
// 1.32 (geometric means of the eight 1.002-1.012); at every shift of its
// code from 0 to 15 bytes it took 17.4-21.1 ms against the entry's 13.7-
// 22.5 (best of five at each), its time at the key's compare, the callee's
// entry and, unlike the entry's, the callee's return. Not kept (the
// branch's history keeps it). As a wrapper for every such function, a
// large callee's parameters went from one convention's registers to the
// other's and on to the registers its body wanted, more instructions than
// the frame's stores and loads: xml 1.005, lz4 1.002, sqlite 1.002.
llvm::FunctionType* indirect_type(llvm::LLVMContext& c, const FuncType& type) {
  llvm::FunctionType* own = own_type(c, type);
  std::vector<llvm::Type*> params(own->param_begin(), own->param_end());
  params.erase(params.begin() + 3);
  return llvm::FunctionType::get(entry_type(c)->getReturnType(), params, false);
}
void indirect_entry(llvm::Function& form, llvm::Function& own) {
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(form.getContext(), "", &form));
  llvm::Value* ctx = form.getArg(0);
  llvm::Value* top = b.CreateLoad(b.getPtrTy(), b.CreateConstGEP1_64(b.getInt8Ty(), ctx, field_offset(&NativeCtx::top)));
  std::vector<llvm::Value*> args{ctx, form.getArg(1), form.getArg(2), top};
  for (unsigned k = 3; k < form.arg_size(); ++k) args.push_back(form.getArg(k));
  llvm::CallInst* r = b.CreateCall(&own, args);
  r->setCallingConv(body_convention);
  const size_t results = llvm::cast<llvm::StructType>(own.getReturnType())->getNumElements() - 2;
  return_through_frame(b, form, r, form.getArg(1), results);
}
// By defined index, the functions given that form: those a table may hold
// (a reference to them may be made) of a type some call_indirect of the
// module names, in a module without tail calls (a callee's tail call
// handed back leaves its results in the frame, where this form's caller
// does not look; the corpus makes none). Read from the whole module, so
// every image of it agrees with every caller's choice.
std::vector<bool> indirect_forms(const ModuleData& module, const ModuleData& plain) {
  const size_t n = plain.codes.size();
  std::vector<bool> out(n, false);
  std::vector<const FuncType*> named;
  for (const Code& code : plain.codes) {
    for (const Ins& in : code.ins) {
      if (in.op == op_ReturnCall || in.op == op_ReturnCallIndirect) return std::vector<bool>(n, false);
      if (in.op != op_CallIndirect) continue;
      const FuncType& t = module.types[in.b];
      if (std::none_of(named.begin(), named.end(), [&](const FuncType* u) { return *u == t; })) named.push_back(&t);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t index = module.imported_funcs + static_cast<uint32_t>(i);
    if (index >= module.declared_refs.size() || !module.declared_refs[index]) continue;
    const FuncType& t = module.types[module.funcs[index]];
    out[i] = std::any_of(named.begin(), named.end(), [&](const FuncType* u) { return *u == t; });
  }
  return out;
}
bool any_of(const std::vector<bool>& v) { return std::find(v.begin(), v.end(), true) != v.end(); }

bool supported(const Ins& in) {
  switch (in.op) {
#define WASM_CASE(name, ...) case op_##name:
    WASM_NUMERIC_OPS(WASM_CASE)
    WASM_MEMORY_OPS(WASM_CASE)
#undef WASM_CASE
    case op_Unreachable: case op_Jump: case op_JumpIf: case op_JumpUnless: case op_Branch: case op_BranchTable:
    case op_Return: case op_Call: case op_CallImported: case op_CallIndirect: case op_Copy: case op_CopyN:
    case op_Const: case op_Select: case op_GlobalGet: case op_GlobalSet: case op_Fuel: case op_Epoch:
    case op_Copy2: case op_Select2: case op_GlobalGet2: case op_GlobalSet2: case op_V128Data: case op_Simd:
#define WASM_CASE1(name) case op_##name:
    WASM_SIMD_DIRECT_OPS(WASM_CASE1)
#undef WASM_CASE1
      return true;
    case op_MemorySize: case op_MemoryGrow: case op_MemoryFill: case op_MemoryCopy: case op_MemoryInit:
    case op_DataDrop: case op_TableGet: case op_TableSet: case op_TableSize: case op_TableGrow: case op_TableFill:
    case op_TableCopy: case op_TableInit: case op_ElemDrop: case op_RefIsNull: case op_RefFunc:
    case op_MemoryAccess: case op_SimdMemory:
      return true;
    case op_ReturnCallIndirect: case op_Throw: case op_Rethrow: case op_ThrowRef:
    case op_Handler: case op_Catch: case op_HandlerTable:  // the handler table, read while compiling
      return true;
    default:
      return false;
  }
}

// The names compiled code calls the engine by: one per helper, in the
// order of Helpers, and one per vector kernel, by sub-opcode.
std::string helper_symbol(const Helpers& helpers, uint64_t address) {
  for (size_t i = 0; i < native_helper_count; ++i)
    if (native_helper_address(helpers, i) == address) return std::string(native_helper_prefix) + std::to_string(i);
  return std::string(native_helper_prefix) + "unknown";  // not reached: every call names one of Helpers
}
std::string kernel_symbol(unsigned sub) { return std::string(native_kernel_prefix) + std::to_string(sub); }

class FunctionCompiler {
 public:
  FunctionCompiler(llvm::Module& mod, const ModuleData& m, const Config& config, const Helpers& helpers,
                   const NativeSimdRow* simd, const std::vector<llvm::Function*>& fns,
                   const std::vector<llvm::Function*>& owns, const std::vector<bool>& hands_on_tail_calls,
                   bool indirect_forms)
      : c_(mod.getContext()), mod_(mod), m_(m), config_(config), helpers_(helpers), simd_(simd), fns_(fns), owns_(owns),
        hands_on_tail_calls_(hands_on_tail_calls),
        any_hands_on_tail_calls_(std::find(hands_on_tail_calls.begin(), hands_on_tail_calls.end(), true) !=
                                 hands_on_tail_calls.end()),
        indirect_forms_(indirect_forms),
        b_(c_) {
    assert(!(indirect_forms_ && any_hands_on_tail_calls_) && "a module with tail calls has no indirect forms");
    llvm::MDBuilder md(c_);
    llvm::MDNode* root = md.createTBAARoot("tolvane wasm");
    llvm::MDNode* memory = md.createTBAAScalarTypeNode("guest memory", root);
    llvm::MDNode* engine = md.createTBAAScalarTypeNode("engine state", root);
    guest_tag_ = md.createTBAAStructTagNode(memory, memory, 0);
    state_tag_ = md.createTBAAStructTagNode(engine, engine, 0);
    vectors_.emplace(b_, config_.canonicalize_nans, guest_tag_);
  }

  void compile(uint32_t defined, const Code& code, llvm::Function* fn) {
    code_ = &code;
    fn_ = fn;
    self_index_ = m_.imported_funcs + defined;
    // A function only tables reach is compiled as its form for indirect
    // calls itself (indirect_type, the C convention): the records' top
    // comes through the context.
    const bool indirect_body = fn->getCallingConv() != body_convention;
    own_form_ = owns_[defined] == fn;
    const bool params_in_registers = own_form_ || indirect_body;
    i64_ = b_.getInt64Ty();
    i32_ = b_.getInt32Ty();
    ptr_ = b_.getPtrTy();
    blocks_.assign(code.ins.size() + 1, nullptr);
    for (auto& t : trap_blocks_) t = nullptr;
    exit_ = trapped_ = unhandled_ = CodeBlock{};
    charged_traps_.clear();
    debt_.clear();
    find_exception_slots(code);

    llvm::BasicBlock* entry = llvm::BasicBlock::Create(c_, "entry", fn);
    b_.SetInsertPoint(entry);
    ctx_ = fn->getArg(0);
    fp_ = fn->getArg(1);
    if (indirect_body) top_ = state(b_.CreateLoad(ptr_, field_ptr(&NativeCtx::top)));
    else top_ = fn->getArg(3);
    const unsigned first_param = indirect_body ? 3 : 4;
    for (uint32_t s = 0; s < code.max_slots; ++s) slots_.push_back(b_.CreateAlloca(i64_));
    mbase_ = b_.CreateAlloca(ptr_);
    out_ = b_.CreateAlloca(i64_);
    msize_ = b_.CreateAlloca(i64_);
    std::vector<bool> narrow(code.param_slots, false);
    uint32_t at = 0;
    for (ValType t : m_.types[m_.funcs[self_index_]].params) {
      if (at < narrow.size()) narrow[at] = narrow_type(t);
      at += t == ValType::v128 ? 2 : 1;
    }
    for (uint32_t s = 0; s < code.max_slots; ++s) {
      if (s >= code.param_slots) put(s, b_.getInt64(0));
      else if (!params_in_registers) put(s, slot_value(slot_ptr(s), narrow[s], nullptr));
      else put(s, b_.CreateZExt(fn->getArg(first_param + s), i64_));  // a 64-bit slot's as it is
    }
    fuel_ = b_.CreateAlloca(i64_);
    b_.CreateStore(fn->getArg(2), fuel_);
    reload_memory();

    const auto& ins = code.ins;
    // The handler table after the last instruction is data, not code.
    const size_t body = !ins.empty() && ins.back().op == op_HandlerTable ? ins.back().a : ins.size();
    find_loops(body);
    // The stack budget, counted as the interpreter counts it (this
    // frame's slots plus two, and the call records), and the machine's
    // own stack, checked against the store's alarm with the epoch on:
    // failed, the floor itself tells the stack's trap from the deadline,
    // which the entry's epoch check, its first instruction when no jump
    // comes back to it, handles there; any later check would find the
    // alarm still armed.
    const uint32_t interp_slots = m_.codes[defined].max_slots;
    llvm::Value* used = b_.CreateAdd(b_.CreateAdd(b_.CreatePtrToInt(fp_, i64_), b_.CreatePtrToInt(top_, i64_)),
                                     b_.getInt64((uint64_t{interp_slots} + 2) * sizeof(Slot)));
    trap_if(b_.CreateICmpUGT(used, field(&NativeCtx::frame_end, i64_)), TrapCode::stack_overflow);
    record_written_ = false;
    entry_epoch_checked_ = false;
    if (config_.epoch) {
      llvm::BasicBlock* late = llvm::BasicBlock::Create(c_, "alarm", fn_);
      llvm::BasicBlock* next = llvm::BasicBlock::Create(c_, "", fn_);
      branch_below_alarm(late, next);
      b_.SetInsertPoint(late);
      trap_if(b_.CreateICmpULT(stack_pointer(), field(&NativeCtx::native_floor, i64_)), TrapCode::stack_overflow);
      if (body > 0 && ins[0].op == op_Epoch && last_back_[0] == SIZE_MAX) {
        epoch_reached();
        entry_epoch_checked_ = true;
      }
      b_.CreateBr(next);
      b_.SetInsertPoint(next);
    } else {
      trap_if(b_.CreateICmpULT(stack_pointer(), field(&NativeCtx::native_floor, i64_)), TrapCode::stack_overflow);
    }
    // A function calling in a loop writes its record once, here, past
    // the checks that make sure its place is there (see push_record).
    if (calls_in_a_loop(body)) {
      push_record();
      record_written_ = true;
    }

    // Blocks begin where a jump lands and after each jump.
    auto lead = [&](size_t at) {
      if (at <= ins.size() && !blocks_[at]) blocks_[at] = llvm::BasicBlock::Create(c_, "", fn);
    };
    for (size_t i = 0; i < ins.size(); ++i) {
      switch (ins[i].op) {
        case op_Jump: case op_JumpIf: case op_JumpUnless: case op_Branch:
          lead(target(i));
          lead(i + 1);
          break;
        case op_BranchTable:
          for (size_t k = 0; k <= ins[i].b; ++k) lead(i + 1 + k);
          break;
        case op_Return: case op_Unreachable: case op_ReturnCall: case op_ReturnCallIndirect: case op_Throw:
        case op_Rethrow: case op_ThrowRef:
          lead(i + 1);
          break;
        case op_Catch:
          lead(ins[i].c);
          break;
        default:
          break;
      }
    }
    find_sole_entries(body);  // for find_regions' estimate of the checks a way makes
    find_regions(body);
    find_sole_entries(body);
    settle_region_exits();
    size_t next_region = 0;
    for (size_t i = 0; i < body; ++i) {
      step(i);
      if (next_region < regions_.size() && regions_[next_region].end == i) emit_unchecked_copy(regions_[next_region++]);
    }
    if (!b_.GetInsertBlock()->getTerminator()) trap(TrapCode::unreachable);
    debt_.clear();
    for (size_t i = body; i <= ins.size(); ++i) {
      if (!blocks_[i] || blocks_[i]->getTerminator()) continue;
      b_.SetInsertPoint(blocks_[i]);
      trap(TrapCode::unreachable);
    }
    slots_.clear();
  }

 private:
  // Instruction i, in the block it begins if it begins one, with the fuel
  // owed so far settled or carried on as its kind asks.
  void step(size_t i) {
    if (blocks_[i]) {
      if (!b_.GetInsertBlock()->getTerminator()) {
        if (absorbs(i)) carried_[i] = debt_;
        else settle_fuel();
        b_.CreateBr(blocks_[i]);
      }
      const Gate* g = gate_of(i);
      if (g && g->unchecked && unchecked_) {
        b_.SetInsertPoint(g->unchecked);
      } else if (g && g->unchecked) {
        // Into the copy without checks while the fuel covers the most a
        // way from here can cost before the copy stops.
        //
        // Taking that most here instead, in one subtraction whose borrow
        // is the check (the checked side adding it back), the copy holding
        // the fuel less the most still to come on its way, a way onto a
        // cheaper one given the difference back on its edge and each trap
        // and way out the rest, ran fewer instructions (valgrind, a load
        // and two calls, from saved code): brotli 0.973, regex 0.968, lz4
        // 0.979, xml 0.994, json 0.995, lua 0.994, sqlite 0.994, the float
        // kernel 0.950, the memory kernel 0.957, the rest 1.000, code and
        // compile times the same. Timed (best of 20 interleaved processes
        // a side on one loaded core, four rounds) it did not pay: geometric
        // means 0.981, 1.000, 1.003, 0.993 (the last of the seven programs
        // alone); xml slower in every round (1.008-1.05), sqlite in three
        // (0.99-1.08), brotli faster in all (0.94-0.99), the float and
        // memory kernels within 1 % either way. Not kept (the branch's
        // history keeps it).
        //
        // Taken so at loops' gates alone, code outside loops as here, it ran
        // fewer instructions on the loops (brotli 0.974, xml 0.988, the
        // float kernel 0.950, the memory kernel 0.957) but more on regex
        // (1.013: its matcher, 81 KB, spilled more at its dispatch loop's
        // head) and lz4 (1.005); in time (best of 20 interleaved processes
        // a side on one loaded core, four rounds) geometric means 1.016,
        // 1.005, 1.007, 1.008, regex slower in every round (1.04-1.10), lua
        // (1.01-1.02) and xml (1.007-1.022) too, json faster (0.97-1.00),
        // brotli either way (0.97-1.03); with every function's code moved
        // by one and by two bytes, 1.012 and 1.007 (regex 1.10, 1.07; lua
        // 1.04, 1.03; xml 1.06, 1.01), so not placement. What it saves is a
        // one-cycle subtraction a stretch on the fuel's own register, beside
        // loops whose turn waits on something else: xml's scan for a '%' on
        // its byte load, the epoch check and a jump back, the float kernel
        // on its multiply-add chain, the memory kernel on a load, compare
        // and select; the gate's compare and jump were one fused operation
        // as its subtraction and jump are. Not kept either.
        b_.SetInsertPoint(blocks_[i]);
        b_.CreateCondBr(b_.CreateICmpUGE(b_.CreateLoad(i64_, fuel_), b_.getInt64(g->most)), g->unchecked, g->checked,
                        llvm::MDBuilder(c_).createBranchWeights(1u << 20, 1));
        b_.SetInsertPoint(g->checked);
      } else {
        b_.SetInsertPoint(blocks_[i]);
      }
      debt_.clear();
      if (sole_entry_[i]) debt_ = std::move(carried_[i]);
    } else if (b_.GetInsertBlock()->getTerminator()) {
      b_.SetInsertPoint(llvm::BasicBlock::Create(c_, "", fn_));  // unreachable code
      debt_.clear();
    }
    const auto& ins = code_->ins;
    if (!charges_later(ins[i].op) || !carries_fuel(i)) settle_fuel();
    hand_on_debt(i);
    emit(i);
  }

  // ---- loops whose fuel is checked once per turn
  //
  // The body of a loop that calls nothing (so nothing but its own
  // stretches and its inner loops take fuel while it runs) is compiled
  // twice: as it is, and as a copy that takes each stretch's fuel without
  // checking it. The copy is entered at gates, each a check that the fuel
  // left covers the most any way from there can cost before it next stops
  // (the dearest such way's stretches: within a turn the copy's jumps all
  // go forward, so it passes each stretch at most once); where it does
  // not, the gate goes on in the checked body, which runs out of fuel
  // exactly where the interpreter does. The first gate is at the head,
  // after the epoch check. The copy stops at the head and at an inner loop,
  // which keeps its own checks (or its own copy); where the inner loop
  // goes on in the body, a gate takes the turn back into the copy, from
  // the checked body too. A gate and the unchecked subtractions after it
  // run one instruction more than the checked stretches when it covers one
  // stretch, as many when two, fewer from three: a place from which no way
  // passes enough stretches before the copy next stops gets no gate, and
  // there the copy goes on in the checked body. Enough is two at the head
  // of an innermost loop and where an inner loop goes on, three at the
  // head of a loop that holds loops (brotli 6.0 % fewer instructions run
  // against 4.3 % with two).
  //
  // Loops that call were compiled so too, the copy stopping at each call
  // (its debt settled exactly before it, as the callee reads it) and a
  // gate after it taking the turn back: by instructions run, xml 0.1 %
  // and json 0.2 % fewer than without, but regex 1.1 % and lua 0.3 % more
  // (the branch's history keeps it).
  //
  // The copy charges every stretch it enters, so a trap in it leaves the
  // fuel the interpreter leaves. Both ways back go to the head, and both
  // ways out settle what they owe before they leave.
  struct Region {
    size_t head = 0;   // the loop's epoch check; its body runs from head + 1
    size_t begin = 0;  // the first instruction copied
    size_t end = 0;    // its last jump back to the head
    std::vector<std::pair<size_t, size_t>> inner;  // its inner loops' first and last instructions, not copied
    std::vector<std::pair<size_t, size_t>> out;    // code within its range that only leaves it, not copied
    bool acyclic = false;  // not a loop (see find_acyclic_region)
    std::vector<uint32_t> copied;  // an acyclic region's: by instruction, 0 where copied
  };
  // Where the copy stops and goes on: through a gate (the block there,
  // which every way in reaches, goes on in `checked` or `unchecked`), or
  // without one (`unchecked` null) in the checked body.
  struct Gate {
    uint64_t most = 0;
    llvm::BasicBlock* checked = nullptr;
    llvm::BasicBlock* unchecked = nullptr;
  };
  static constexpr size_t max_region_instructions = 400;  // copied: bounds the code and compile time a copy adds

  // Whether an instruction may stand in a copy that does not check fuel:
  // it changes nothing but this function's values and guest memory, so
  // nothing else takes fuel or sets it meanwhile (a call, a host function
  // or an embedder's limiter could).
  static bool unchecked_may_run(uint16_t op) {
    if (op == op_Epoch) return false;
    if (charges_later(op)) return true;
    if (op >= op_I32Store && op <= op_I64Store32) return true;
    return op == op_GlobalSet || op == op_GlobalSet2 || op == op_Return || op == op_Unreachable;
  }
  // The instructions a jump at i may go to (a br_table's are its cases).
  template <class F>
  void for_each_target(size_t i, F&& f) const {
    const Ins& in = code_->ins[i];
    switch (in.op) {
      case op_Jump: case op_JumpIf: case op_JumpUnless: case op_Branch: f(target(i)); break;
      case op_BranchTable:
        for (size_t k = 0; k <= in.b; ++k) f(i + 1 + k);
        break;
      default: break;
    }
  }
  static bool falls_through(uint16_t op) {
    switch (op) {
      case op_Jump: case op_Branch: case op_BranchTable: case op_Return: case op_Unreachable: case op_ReturnCall:
      case op_ReturnCallIndirect: case op_Throw: case op_Rethrow: case op_ThrowRef:
        return false;
      default:
        return true;
    }
  }
  // By instruction, the last jump back to it (SIZE_MAX where none jumps
  // back): a loop's head, and with it where the loop ends.
  void find_loops(size_t body) { last_back_ = last_jumps_back(code_->ins, body); }
  // The loops compiled twice: entered only at their head (their inner
  // loops only at theirs), their body but for the inner loops at most
  // max_region_instructions of what the copy may run, with a gate.
  void find_regions(size_t body) {
    regions_.clear();
    gates_.clear();
    gate_at_.assign(body, UINT32_MAX);
    if (!config_.fuel) return;
    const auto& ins = code_->ins;
    for (size_t i = 0; i < body; ++i)
      if (ins[i].op == op_Catch || ins[i].op == op_Handler || ins[i].op == op_HandlerTable) return;
    if (!ins.empty() && ins.back().op == op_HandlerTable) return;
    const std::vector<size_t>& last_back = last_back_;
    std::vector<std::pair<size_t, size_t>> jumps;
    for (size_t i = 0; i < body; ++i) for_each_target(i, [&](size_t t) { jumps.emplace_back(i, t); });
    // By instruction, the instructions that may go on to it.
    std::vector<std::vector<uint32_t>> ways_in(body);
    for (auto [i, t] : jumps)
      if (t < body) ways_in[t].push_back(static_cast<uint32_t>(i));
    for (size_t i = 0; i + 1 < body; ++i)
      if (falls_through(ins[i].op)) ways_in[i + 1].push_back(static_cast<uint32_t>(i));
    auto is_loop = [&](size_t h) { return h + 1 < body && ins[h].op == op_Epoch && last_back[h] != SIZE_MAX; };
    constexpr uint32_t leaves = UINT32_MAX;  // in `in` below: code that only leaves the loop
    for (size_t h = 0; h + 1 < body; ++h) {
      if (!is_loop(h) || ins[h + 1].op != op_Fuel) continue;
      Region r{h, h + 1, last_back[h], {}, {}};
      // What lies on a way back to the head. A compiler may place code the
      // loop only leaves by (the rest of an outer loop's turn, say) within
      // its range: where that code holds what a copy may not run (formatted
      // output's scan for a '%', its handling of the '%' within, calls and
      // all), it is left out of the copy, which goes on into it in the
      // checked body as it goes out of the loop. Measured by instructions
      // run (a load and two calls): lz4 0.978, brotli 0.979, xml 0.991,
      // regex 0.999, lua and json as many; in time, interleaved on two
      // cores, 28 pairs a program, medians 0.95-1.01, geometric mean 0.976
      // (best of each side 0.998). Left out too where the loop could be
      // copied whole: regex 0.978, lz4 0.981, brotli 0.980, but lua 1.003
      // (slower in time too), xml and json as many: not kept.
      std::vector<uint8_t> back(r.end - h + 1, 0);
      std::vector<size_t> work;
      for (uint32_t from : ways_in[h])
        if (from > h && from <= r.end && !back[from - h]) back[from - h] = 1, work.push_back(from);
      while (!work.empty()) {
        const size_t k = work.back();
        work.pop_back();
        for (uint32_t from : ways_in[k])
          if (from > h && from <= r.end && !back[from - h]) back[from - h] = 1, work.push_back(from);
      }
      bool whole = r.end - h <= max_region_instructions;
      for (size_t i = h + 1; i <= r.end && whole; ++i)
        whole = back[i - h] || ins[i].op == op_Epoch || unchecked_may_run(ins[i].op);
      if (whole) std::fill(back.begin(), back.end(), 1);
      // By instruction from the head: 0 copied, `leaves`, else 1 + the
      // inner loop it is in.
      std::vector<uint32_t> in(r.end - h + 1, 0);
      bool ok = true;
      size_t copied = 0;
      for (size_t i = h + 1; i <= r.end && ok; ++i) {
        if (!back[i - h]) {
          size_t z = i;
          while (z < r.end && !back[z + 1 - h]) ++z;
          r.out.emplace_back(i, z);
          for (size_t k = i; k <= z; ++k) in[k - h] = leaves;
          i = z;
          continue;
        }
        if (ins[i].op == op_Epoch) {  // an inner loop's head (the only other is at the function's entry)
          if (!is_loop(i) || last_back[i] >= r.end) ok = false;
          else {
            r.inner.emplace_back(i, last_back[i]);
            for (size_t k = i; k <= last_back[i]; ++k) in[k - h] = static_cast<uint32_t>(r.inner.size());
            i = last_back[i];
          }
          continue;
        }
        ok = ++copied <= max_region_instructions && unchecked_may_run(ins[i].op);
      }
      if (!ok) continue;
      auto inside = [&](size_t t) { return t > h && t <= r.end; };
      auto inner_head = [&](size_t t) {
        return inside(t) && in[t - h] && in[t - h] != leaves && r.inner[in[t - h] - 1].first == t;
      };
      // Entered only at the head, an inner loop only at its own; the copy
      // jumps forward but back to the head; an inner loop goes on only
      // forward in the body.
      for (auto [i, t] : jumps) {
        if (!inside(t)) continue;
        const uint32_t from = inside(i) ? in[i - h] : UINT32_MAX, to = in[t - h];
        if (i < h || i > r.end) ok = false;
        else if (to == leaves) continue;  // a way out, or within one
        else if (from == leaves) ok = false;
        else if (to && !inner_head(t)) ok = ok && from == to;
        else if (from == 0) ok = ok && t > i;
        else if (from != to) ok = ok && t > r.inner[from - 1].second;
      }
      if (!ok) continue;
      // Where the copy stops and goes on, and the stretches a way from
      // there must pass for a gate to pay.
      std::vector<uint8_t> stop(r.end - h + 1, 0);
      uint8_t need = r.inner.empty() ? 2 : 3;
      auto stop_at = [&](size_t t) {
        if (inside(t) && !in[t - h]) stop[t - h] = std::max(stop[t - h], need);
      };
      stop_at(h + 1);
      need = 2;
      for (auto [a, z] : r.inner) {
        for (size_t i = a; i <= z; ++i) for_each_target(i, [&](size_t t) { if (t > z) stop_at(t); });
        if (falls_through(ins[z].op)) stop_at(z + 1);
      }
      // From each place back to front: the most stretches and the most fuel
      // a way from it passes before the copy stops.
      std::vector<uint32_t> stretches(r.end - h + 2, 0);
      std::vector<uint64_t> most(r.end - h + 2, 0);
      auto ends_way = [&](size_t s) { return !inside(s) || in[s - h] || stop[s - h]; };
      for (size_t i = r.end; i > h; --i) {
        if (in[i - h]) continue;
        uint32_t n = 0;
        uint64_t cost = 0;
        auto on = [&](size_t s) {
          if (ends_way(s)) return;
          n = std::max(n, stretches[s - h]);
          cost = std::max(cost, most[s - h]);
        };
        if (falls_through(ins[i].op)) on(i + 1);
        for_each_target(i, on);
        const bool charges = ins[i].op == op_Fuel && ins[i].imm;
        stretches[i - h] = n + (charges ? 1 : 0);
        most[i - h] = cost + (charges ? ins[i].imm : 0);
      }
      std::vector<std::pair<size_t, Gate>> gates;
      for (size_t i = h + 1; i <= r.end; ++i) {
        if (!stop[i - h]) continue;
        const bool gate = stretches[i - h] >= stop[i - h];
        gates.emplace_back(i, Gate{most[i - h], nullptr, gate ? llvm::BasicBlock::Create(c_, "unchecked", fn_) : nullptr});
      }
      if (!keep_gates(gates)) continue;
      // The copy goes on in the checked body where code that only leaves
      // begins, as where an inner loop does.
      for (auto [a, z] : r.out)
        if (!blocks_[a]) blocks_[a] = llvm::BasicBlock::Create(c_, "", fn_);
      r.inner.insert(r.inner.end(), r.out.begin(), r.out.end());
      std::sort(r.inner.begin(), r.inner.end());
      regions_.push_back(std::move(r));
    }
    find_acyclic_region(body, last_back, jumps);
    // Each copy is made after the checked body's last instruction: inner
    // loops end first.
    std::sort(regions_.begin(), regions_.end(), [](const Region& a, const Region& b) { return a.end < b.end; });
  }
  // A region's places where its copy may be entered, kept when at least
  // one is worth a gate (has an unchecked block): each place a block of
  // its own, every way in through the gate.
  bool keep_gates(const std::vector<std::pair<size_t, Gate>>& gates) {
    if (std::none_of(gates.begin(), gates.end(), [](const auto& p) { return p.second.unchecked != nullptr; }))
      return false;
    for (auto [i, g] : gates) {
      if (!blocks_[i]) blocks_[i] = llvm::BasicBlock::Create(c_, "", fn_);
      if (g.unchecked) g.checked = llvm::BasicBlock::Create(c_, "", fn_);
      gate_at_[i] = static_cast<uint32_t>(gates_.size());
      gates_.push_back(g);
    }
    return true;
  }
  // ---- code outside loops, its fuel checked once a region
  //
  // The code outside loops is compiled twice the same way: a copy without
  // fuel checks, entered at gates where the checked code can stop being
  // straight (the function's entry, after a call or another instruction
  // the copy may not run, where a loop goes on), each a check that the
  // fuel left covers the dearest way from there to where the copy next
  // stops. Its jumps all go forward, so a way passes each stretch at most
  // once. A gate pays where every way from it (but to a trap) passes at
  // least three of the checks the checked code makes: the gate and the
  // subtractions after it run one instruction more than one check, as
  // many as two. The copy stops at calls, loops and the instructions that
  // may not run unchecked, which stay checked code that both copies enter
  // with their debt settled, and after max_region_instructions.
  //
  // In a function of more than max_gated_into_loops instructions, no
  // gate where a way goes on into a loop: the code after the copies is
  // entered from both, and what the code before established for the
  // optimizer on one way (a bounds check, a value loaded) holds on
  // neither alone. regex's matcher (6,800 instructions, its entry copied
  // before its main loop) ran 3.5 % more of regex's instructions so.
  // Measured by instructions run (valgrind, two calls) against no copies:
  // with no gate before loops at all, every program within 0.1 %; with
  // gates before loops everywhere, xml -1.5 %, brotli -1.1 %, regex
  // +3.2 %; with a gate wherever some way passes three stretches, regex
  // +3.7 %, brotli +3.5 %, lua +0.8 %.
  void find_acyclic_region(size_t body, const std::vector<size_t>& last_back,
                           const std::vector<std::pair<size_t, size_t>>& jumps) {
    constexpr uint32_t need = 3;
    constexpr size_t max_gated_into_loops = 2000;
    if (body == 0) return;
    const auto& ins = code_->ins;
    Region r;
    r.acyclic = true;
    // By instruction: 0 copied, else 1 + the range left out it is in.
    std::vector<uint32_t> in(body + 1, 0);
    size_t copied = 0, end = body - 1;
    for (size_t i = 0; i < body; ++i) {
      size_t z = i;
      if (ins[i].op == op_Epoch && last_back[i] != SIZE_MAX) {
        // The loop and every loop it holds, whose code may lie after its
        // own last jump back.
        z = last_back[i];
        for (size_t k = i; k <= z; ++k)
          if (last_back[k] != SIZE_MAX) z = std::max(z, last_back[k]);
      } else if (unchecked_may_run(ins[i].op)) {
        if (++copied > max_region_instructions) {
          // Up to where the block goes on.
          while (i + 1 < body && !blocks_[i + 1] && unchecked_may_run(ins[i + 1].op) && ins[i + 1].op != op_Epoch) ++i;
          end = i;
          break;
        }
        continue;
      }
      r.inner.emplace_back(i, z);
      for (size_t k = i; k <= z; ++k) in[k] = static_cast<uint32_t>(r.inner.size());
      i = z;
    }
    r.end = end;
    auto copy = [&](size_t t) { return t <= end && !in[t]; };
    // Nothing copied lies on a cycle: every jump back spans only code left out.
    std::vector<uint32_t> copied_before(body + 1, 0);
    for (size_t i = 0; i < body; ++i) copied_before[i + 1] = copied_before[i] + (copy(i) ? 1 : 0);
    for (auto [i, t] : jumps)
      if (t <= i && copied_before[i + 1] != copied_before[t]) return;
    // Where the copy stops and goes on: where code left out goes on in it.
    std::vector<uint8_t> stop(body + 1, 0);
    auto stop_at = [&](size_t t) {
      if (copy(t)) stop[t] = 1;
    };
    stop_at(0);
    for (auto [a, z] : r.inner) {
      if (z > end) break;
      for (size_t i = a; i <= z; ++i) for_each_target(i, [&](size_t t) { if (t > z) stop_at(t); });
      if (falls_through(ins[z].op)) stop_at(z + 1);
    }
    // From each place back to front: the fewest checks a way from it makes
    // before the copy stops (a way to a trap counts none), the most fuel
    // one takes, and whether one goes on into a loop.
    constexpr uint32_t never = UINT32_MAX / 2;
    std::vector<uint32_t> checks(body + 1, 0);
    std::vector<uint64_t> most(body + 1, 0);
    std::vector<uint8_t> into_loop(body + 1, 0);
    for (size_t i = end + 1; i-- > 0;) {
      if (!copy(i)) continue;
      uint32_t least = never;
      uint64_t cost = 0;
      bool on_way = false;
      auto on = [&](size_t s) {
        if (!copy(s) || stop[s]) {
          least = 0;
          if (s > i && s < body && !copy(s) && ins[s].op == op_Epoch && last_back[s] != SIZE_MAX) into_loop[i] = 1;
          if (copy(s) && into_loop[s]) into_loop[i] = 1;
          return;
        }
        on_way = true;
        least = std::min(least, checks[s]);
        cost = std::max(cost, most[s]);
        if (into_loop[s]) into_loop[i] = 1;
      };
      if (falls_through(ins[i].op)) on(i + 1);
      for_each_target(i, on);
      if (ins[i].op == op_Unreachable) least = never;
      else if (!falls_through(ins[i].op) && !on_way && least == never) least = 0;  // a return
      const bool charges = ins[i].op == op_Fuel && ins[i].imm;
      checks[i] = least + (charges && !carried_on(i) ? 1 : 0);
      most[i] = cost + (charges ? ins[i].imm : 0);
    }
    std::vector<std::pair<size_t, Gate>> gates;
    for (size_t i = 0; i <= end; ++i) {
      if (!stop[i]) continue;
      const bool gate = checks[i] >= need && (!into_loop[i] || body <= max_gated_into_loops);
      gates.emplace_back(i, Gate{most[i], nullptr, gate ? llvm::BasicBlock::Create(c_, "unchecked", fn_) : nullptr});
    }
    if (!keep_gates(gates)) return;
    // The copy goes on in the checked code where a range left out begins,
    // and where it ends.
    while (!r.inner.empty() && r.inner.back().first > end) r.inner.pop_back();
    for (auto [a, z] : r.inner)
      if (!blocks_[a]) blocks_[a] = llvm::BasicBlock::Create(c_, "", fn_);
    if (!blocks_[end + 1]) blocks_[end + 1] = llvm::BasicBlock::Create(c_, "", fn_);
    r.copied = std::move(in);
    regions_.push_back(std::move(r));
  }
  const Gate* gate_of(size_t i) const {
    return i < gate_at_.size() && gate_at_[i] != UINT32_MAX ? &gates_[gate_at_[i]] : nullptr;
  }
  // Code after a region, and where its copy stops, are entered from both
  // its copies, so no debt is carried there.
  void settle_region_exits() {
    const auto& ins = code_->ins;
    for (const Region& r : regions_) {
      if (r.acyclic) {
        for (size_t i = r.begin; i <= r.end; ++i) {
          if (r.copied[i]) continue;
          auto leave = [&](size_t t) {
            if (t < sole_entry_.size() && (t > r.end || r.copied[t])) sole_entry_[t] = 0;
          };
          for_each_target(i, leave);
          if (falls_through(ins[i].op)) leave(i + 1);
        }
        continue;
      }
      auto within = [](const std::vector<std::pair<size_t, size_t>>& ranges, size_t at) {
        return std::any_of(ranges.begin(), ranges.end(), [&](auto z) { return at >= z.first && at <= z.second; });
      };
      for (size_t i = r.head + 1; i <= r.end; ++i) {
        // Out of the loop, or from the copy into code that only leaves it.
        const bool from_copy = !within(r.inner, i);
        auto leave_to = [&](size_t t) {
          if ((t < r.head || t > r.end || (from_copy && within(r.out, t))) && t < sole_entry_.size()) sole_entry_[t] = 0;
        };
        for_each_target(i, leave_to);
        if (falls_through(ins[i].op)) leave_to(i + 1);
      }
    }
    for (size_t i = 0; i < gate_at_.size(); ++i)
      if (gate_at_[i] != UINT32_MAX) sole_entry_[i] = 0;
  }
  // Into the checked body at i, what is owed settled.
  void into_checked(size_t i) {
    if (b_.GetInsertBlock()->getTerminator()) return;
    settle_fuel();
    b_.CreateBr(blocks_[i]);
  }
  // The copy of a region's body that takes fuel unchecked, its jumps
  // within the body to its own blocks, the others (back to the head, out
  // of the loop, into an inner loop, to a gate or where it stops) where
  // the checked body's go.
  void emit_unchecked_copy(const Region& r) {
    llvm::IRBuilderBase::InsertPointGuard guard(b_);
    std::vector<llvm::BasicBlock*> checked(blocks_.begin() + static_cast<ptrdiff_t>(r.begin),
                                           blocks_.begin() + static_cast<ptrdiff_t>(r.end + 1));
    for (size_t i = r.begin, k = 0; i <= r.end; ++i) {
      if (k < r.inner.size() && r.inner[k].first == i) {
        i = r.inner[k++].second;
        continue;
      }
      if (blocks_[i] && !gate_of(i)) blocks_[i] = llvm::BasicBlock::Create(c_, "", fn_);
    }
    std::vector<uint64_t> owed = std::move(debt_);  // the checked code's, where the copy is made
    // The checked code may go on where an acyclic copy is made: the copy
    // begins in a block of its own that nothing enters.
    b_.SetInsertPoint(llvm::BasicBlock::Create(c_, "", fn_));
    b_.CreateUnreachable();
    unchecked_ = true;
    debt_.clear();
    for (size_t i = r.begin, k = 0; i <= r.end; ++i) {
      if (k < r.inner.size() && r.inner[k].first == i) {
        into_checked(i);
        i = r.inner[k++].second;
        continue;
      }
      if (const Gate* g = gate_of(i); g && !g->unchecked) {
        // No gate: the checked body's block, up to where the next begins.
        into_checked(i);
        while (i < r.end && !blocks_[i + 1]) ++i;
        continue;
      }
      step(i);
    }
    if (!b_.GetInsertBlock()->getTerminator()) {  // not reached: the body ends in its jump back
      settle_fuel();
      b_.CreateBr(blocks_[r.end + 1]);
    }
    unchecked_ = false;
    debt_ = std::move(owed);
    std::copy(checked.begin(), checked.end(), blocks_.begin() + static_cast<ptrdiff_t>(r.begin));
  }

  size_t target(size_t i) const {
    return static_cast<size_t>(static_cast<int64_t>(i) + static_cast<int32_t>(static_cast<uint32_t>(code_->ins[i].imm)));
  }

  template <class M>
  llvm::Value* field_ptr(M NativeCtx::*member) {
    return b_.CreateConstGEP1_64(b_.getInt8Ty(), ctx_, field_offset(member));
  }
  // Every field but the call records' top, the stack's bound, where a
  // trap happened and what a callee hands back (its exception or tail
  // call) stays as it is while compiled code runs, so the
  // optimizer may read it once for a whole function, calls and all.
  template <class M>
  llvm::Value* field(M NativeCtx::*member, llvm::Type* t) {
    llvm::LoadInst* load = state(b_.CreateLoad(t, field_ptr(member)));
    const uint64_t at = field_offset(member);
    if (at != field_offset(&NativeCtx::top) && at != field_offset(&NativeCtx::frame_end) &&
        at != field_offset(&NativeCtx::trapped_in) && at != field_offset(&NativeCtx::exception) &&
        at != field_offset(&NativeCtx::tail_callee))
      fixed(load);
    return load;
  }
  // Where the run keeps a word compiled code reads only around calls and
  // checks (the fuel, the memory): it stays the same for
  // the whole run, but read once for a whole function it is one more
  // value live throughout, which the register allocator spills in large
  // functions and reads back from the stack where reading it from the
  // context costs about as much. Read again at each place it is needed.
  // Measured by instructions run: 1.4-2.3 % fewer on lua, lz4, brotli,
  // regex, json and xml, 0.7 % on sqlite, 0.5 % more on the calls kernel.
  // Where the context is kept on the machine's stack (large functions
  // that call in loops), such a read is two loads; copying the deadline's
  // and the memory's words at the entry to frame slots of their own, read
  // with one load, ran more instructions (two calls, loading included):
  // lua 3.0 %, regex 5.0 %, luaV_execute's turn 87.5 -> 89.2 (its stack
  // accesses 7.8 -> 9.9: the context read less, the register allocator
  // kept more of the loop's own values on the stack). Not kept.
  template <class M>
  llvm::Value* where_read(M NativeCtx::*member) {
    return state(b_.CreateLoad(ptr_, field_ptr(member)));
  }
  // A read of what stays as it is for the whole run: the instance's
  // arrays of functions, globals, memories and tables.
  llvm::LoadInst* fixed(llvm::LoadInst* load) {
    load->setMetadata(llvm::LLVMContext::MD_invariant_load, llvm::MDNode::get(c_, {}));
    return load;
  }
  template <class M>
  llvm::Value* instance_entry(M NativeCtx::*array, llvm::Value* index) {
    return fixed(b_.CreateLoad(ptr_, b_.CreateGEP(ptr_, field(array, ptr_), index)));
  }
  llvm::Value* slot_ptr(uint32_t s) { return b_.CreateConstGEP1_64(i64_, fp_, s); }
  // The size of a table whose type allows it no other (its maximum its
  // minimum): nothing grows it, so its elements stay where they are for
  // the whole run. Imported too: the table linked in is at least as large
  // as the import asks and allowed to grow at most as far.
  std::optional<uint64_t> fixed_table_size(uint32_t table) const {
    const Limits& limits = m_.tables[table].limits;
    if (!limits.max || *limits.max != limits.min) return std::nullopt;
    return limits.min;
  }
  // This function's object, read where it is needed (traps and calls), so
  // a call that needs neither does not read it.
  llvm::Value* self() {
    return instance_entry(&NativeCtx::funcs, b_.getInt64(self_index_));
  }

  // The machine's stack pointer as the function starts. Read as itself
  // rather than as the frame's address, which would make every function
  // set up a frame on entry, even on paths that call nothing.
  llvm::Value* stack_pointer() {
    if (mod_.getTargetTriple().find("x86_64") == 0) {
      llvm::Metadata* name = llvm::MDString::get(c_, "rsp");
      llvm::Value* reg = llvm::MetadataAsValue::get(c_, llvm::MDNode::get(c_, {name}));
      return b_.CreateCall(llvm::Intrinsic::getDeclaration(&mod_, llvm::Intrinsic::read_register, {i64_}), {reg});
    }
    llvm::Value* frame = b_.CreateCall(llvm::Intrinsic::getDeclaration(&mod_, llvm::Intrinsic::frameaddress, {ptr_}),
                                       {b_.getInt32(0)});
    return b_.CreatePtrToInt(frame, i64_);
  }

  // The fuel left lives in this function's own values while it runs, so
  // a loop charges its stretches in registers. Compiled functions pass
  // the fuel to each other as an argument and a result; the store holds
  // it whenever the engine may look at it: across every call into the
  // engine, and once the code the engine entered returns (the engine puts
  // back what its entry gives back, NativeEntry).
  // The deadline lived in such a copy too, checked against the process's
  // ticks, until the store's alarm took the place of both (branch_below_alarm()).
  // The deadline's copy is one more value live through every loop, which
  // large functions keep in a register their own values need or spill.
  // Read instead at each check from the run's view, which held the
  // store's deadline itself (the engine writing it into every view of a
  // running store), it ran fewer instructions (regex 0.972, lua 0.973,
  // xml 0.980, json 0.984, sqlite 0.995, lz4 0.998, brotli 1.012: a loop
  // that keeps the view on the stack reads it first), but timed, best of
  // 22 interleaved processes a side on one core, it was mixed: sqlite
  // 0.944, regex 0.959, lua 0.981, json 0.990, lz4 1.028, brotli 1.036,
  // xml 1.038; not kept (the branch's history keeps it). Read through
  // the pointer the view holds, 1.5-3.5 % more instructions on lz4 and
  // brotli; a copy kept only in the loops that call nothing, read as
  // each is entered, more than either on regex and lz4.
  // The store's fuel word is found once for both sides of a call, which
  // keeps its address only across that call.
  llvm::Value* spill_fuel() {
    if (!config_.fuel) return nullptr;
    llvm::Value* at = where_read(&NativeCtx::fuel);
    state(b_.CreateStore(b_.CreateLoad(i64_, fuel_), at));
    return at;
  }
  void reload_state(llvm::Value* fuel_at) {
    if (config_.fuel) b_.CreateStore(state(b_.CreateLoad(i64_, fuel_at)), fuel_);
  }
  // The bulk memory helpers read the memory's bounds and write its bytes,
  // nothing else of the run (a failure is this function's own trap), so
  // the fuel, the records' top and the deadline stay in this function's
  // values across them.
  bool memory_only(uint64_t address) const {
    for (uint64_t h : {helpers_.memory_fill, helpers_.memory_copy, helpers_.memory_fill_of, helpers_.memory_copy_of,
                       helpers_.memory_size_of})
      if (h == address) return true;
    return false;
  }
  // The engine's calls that may run guest code (a callee it runs) or the
  // embedder's (on a deadline, before a growth), which write their
  // records from this function's top, over its own record.
  bool may_run_guest(uint64_t address) const {
    for (uint64_t h : {helpers_.call, helpers_.call_indirect, helpers_.epoch, helpers_.memory_grow,
                       helpers_.memory_grow_of, helpers_.table_grow})
      if (h == address) return true;
    return false;
  }
  // The vector kernels compute a value and read nothing of the run.
  bool vector_kernel(uint64_t address) const {
    for (uint64_t k : {helpers_.simd_unary, helpers_.simd_binary, helpers_.simd_ternary, helpers_.simd_shift,
                       helpers_.simd_test, helpers_.simd_splat, helpers_.simd_extract, helpers_.simd_replace,
                       helpers_.simd_shuffle, helpers_.simd_load, helpers_.simd_load_lane, helpers_.simd_store,
                       helpers_.simd_store_lane})
      if (k == address) return true;
    return false;
  }

  // A 32-bit value is read as its low half, zero-extended (narrow_type).
  llvm::Value* slot_value(llvm::Value* at, bool narrow, llvm::MDNode* tag) {
    static_assert(std::endian::native == std::endian::little, "a slot's low half is its first four bytes");
    llvm::LoadInst* load = b_.CreateLoad(narrow ? i32_ : i64_, at);
    if (tag) load->setMetadata(llvm::LLVMContext::MD_tbaa, tag);
    return narrow ? b_.CreateZExt(load, i64_) : static_cast<llvm::Value*>(load);
  }

  llvm::Value* get(uint32_t s) { return b_.CreateLoad(i64_, slots_[s]); }
  void put(uint32_t s, llvm::Value* v) {
    b_.CreateStore(v, slots_[s]);
    if (exception_slots_[s]) b_.CreateStore(v, slot_ptr(s));  // see find_exception_slots
  }
  llvm::Value* get32(uint32_t s) { return b_.CreateTrunc(get(s), i32_); }
  void put32(uint32_t s, llvm::Value* v) { put(s, b_.CreateZExt(v, i64_)); }
  llvm::Value* getf32(uint32_t s) { return b_.CreateBitCast(get32(s), b_.getFloatTy()); }
  llvm::Value* getf64(uint32_t s) { return b_.CreateBitCast(get(s), b_.getDoubleTy()); }
  void putf32(uint32_t s, llvm::Value* v) { put32(s, b_.CreateBitCast(v, i32_)); }
  void putf64(uint32_t s, llvm::Value* v) { put(s, b_.CreateBitCast(v, i64_)); }
  void put_bool(uint32_t s, llvm::Value* cond) { put(s, b_.CreateZExt(cond, i64_)); }

  // Guest memory and the engine's own state (fuel, the epoch, globals)
  // never overlap: told so, the optimizer keeps the fuel in a register
  // across a loop's stores to memory.
  template <class I>
  I* guest(I* access) {
    access->setMetadata(llvm::LLVMContext::MD_tbaa, guest_tag_);
    return access;
  }
  template <class I>
  I* state(I* access) {
    access->setMetadata(llvm::LLVMContext::MD_tbaa, state_tag_);
    return access;
  }

  // Read again after every call, where the callee (or a deadline's
  // callback it reaches, or the host) may have grown the memory. Tried
  // and not kept (the branch's history keeps both): callers keeping the
  // base and size across a direct call, each function returning a code
  // of its own when it saw the memory change (its rereadings compare;
  // the epoch's helper says when its callback grew it), for its callers
  // to reread and pass on. Kept across calls of functions that cannot
  // grow the memory alone (a module-wide analysis), instructions run
  // (valgrind, a call) rose on every program: regex 5.4 %, sqlite 3.4 %,
  // brotli 2.9 %, the calls kernel 2.1 %, json 1.5 %, xml 1.2 %, lua and
  // lz4 0.6 %; across every direct and compiled indirect call, more
  // (regex 5.5 %, sqlite 4.8 %, json 2.7 %, lua 2.2 %), code 20 % larger.
  // Values held across a call are spilled and reloaded by this
  // convention anyway, and held they crowd the registers between calls;
  // a function that calls keeps its code on the stack (one more store and
  // load a call, the calls kernel's recursion). Timed, neither was faster
  // than the machine's noise between two binaries of the same code.
  //
  // Read from the view's copy of the two words (NativeCtx::mem0_data),
  // which the engine writes before it enters compiled code and before
  // each of its calls that may run guest code or grow the memory returns
  // to it: two loads side by side where the memory's object took three,
  // two after the first. Instructions run (valgrind, a load and two
  // calls, from saved code, with the first global's pointer), new/old:
  // the calls kernel 0.983, lua 0.985, xml 0.989, regex 0.989, json
  // 0.989, sqlite 0.992, lz4 0.992, brotli 0.996; code 0.2-0.5 % larger
  // (the copy lies past a short displacement of the view). With the copy
  // made by compiled code after those calls and the bounds checks' pass
  // not told that the copy is the size, which then kept every check it
  // merges or drops, 2-10 % more on every program (the branch's history
  // keeps it).
  void reload_memory() {
    if (m_.memories.empty()) return;
    b_.CreateStore(state(b_.CreateLoad(ptr_, field_ptr(&NativeCtx::mem0_data))), mbase_);
    b_.CreateStore(state(b_.CreateLoad(i64_, field_ptr(&NativeCtx::mem0_size))), msize_);
  }

  llvm::BasicBlock* trap_block(TrapCode code) {
    auto& blk = trap_blocks_[static_cast<size_t>(code)];
    if (!blk) {
      llvm::IRBuilderBase::InsertPointGuard guard(b_);
      blk = llvm::BasicBlock::Create(c_, "trap", fn_);
      b_.SetInsertPoint(blk);
      leave_trapped(b_.getInt32(code_of(code)));
    }
    return blk;
  }
  void trap(TrapCode code) { b_.CreateBr(charged_trap_block(code, debt_)); }
  void trap_if(llvm::Value* cond, TrapCode code) {
    llvm::BasicBlock* next = llvm::BasicBlock::Create(c_, "", fn_);
    b_.CreateCondBr(cond, charged_trap_block(code, debt_), next, llvm::MDBuilder(c_).createBranchWeights(1, 1u << 20));
    b_.SetInsertPoint(next);
  }

  // Fuel is charged lazily: each stretch's cost joins a debt, which is
  // taken from the fuel (and checked) only before something the guest or
  // the engine could observe: a store, a call, a global written, the
  // epoch, a return, or a jump to code that other paths also reach.
  // Straight-line stretches a branch enters alone (an if's arms, a
  // br_if's fall-through, the cases of a br_table) so share one check.
  // This is exact because nothing between sees the fuel: a trap there
  // first settles the debt stretch by stretch, so it ends out of fuel
  // exactly where the interpreter would, with the fuel it would leave.
  // The stretches' costs are kept one by one for that.
  static constexpr size_t max_debt_stretches = 8;

  // What runs with fuel still owed: instructions that change nothing
  // outside this function's own values and can at most trap in line.
  static bool charges_later(uint16_t op) {
    static_assert(op_I32Load + 14 == op_I32Store, "the loads come first among the memory instructions");
    if (op < op_I32Load) return true;  // the numeric instructions
    if (op <= op_I64Load32U) return true;  // the loads
    switch (op) {
      case op_Jump: case op_JumpIf: case op_JumpUnless: case op_Branch: case op_BranchTable:
      case op_Copy: case op_Copy2: case op_CopyN: case op_Const: case op_Select: case op_Select2:
      case op_GlobalGet: case op_GlobalGet2: case op_RefIsNull: case op_Fuel:
        return true;
      default:
        return false;
    }
  }
  // A block with several ways in settles its own stretch right after each
  // way settled what it owed. Having each way that jumps or falls through
  // pay the block's stretch with its own (the block then charging
  // nothing) ran json 0.9989 and xml 1.0021 of the instructions: not kept
  // (the branch's history keeps it).
  //
  // A jump keeps the debt only when each block it goes to has no other
  // way in, so the debt there is the same on every path, and charges its
  // own stretch before it must settle, so the debt joins that check
  // rather than making one on each path. A br_table's cases that jump on
  // to shared code settle there, each, so it carries the debt only when
  // most of its cases take it into a stretch of their own.
  bool carries_fuel(size_t i) const {
    const Ins& in = code_->ins[i];
    switch (in.op) {
      case op_Jump: case op_Branch: return absorbs(target(i));
      case op_JumpIf: case op_JumpUnless: return absorbs(target(i)) && absorbs(i + 1);
      case op_BranchTable: {
        size_t absorbing = 0;
        for (size_t k = 0; k <= in.b; ++k) {
          if (!carry_to(i + 1 + k)) return false;
          if (absorbs(i + 1 + k)) ++absorbing;
        }
        return 2 * absorbing > in.b + 1;
      }
      case op_Fuel:
        // Another stretch's cost owed; a long chain is settled first so the
        // traps' accounting stays short.
        return debt_.size() < max_debt_stretches;
      default:
        return true;
    }
  }
  bool carry_to(size_t at) const { return at < sole_entry_.size() && sole_entry_[at]; }
  // Whether a block with one way in reaches a stretch's charge before
  // anything that settles (through jumps onward to such blocks, as a
  // br_table's cases are).
  bool absorbs(size_t at, int depth = 0) const {
    if (!carry_to(at) || depth > 4) return false;
    const auto& ins = code_->ins;
    for (size_t i = at, seen = 0; i < sole_entry_.size() && seen < 64; ++i, ++seen) {
      if (i != at && blocks_[i]) return false;
      const Ins& in = ins[i];
      if (in.op == op_Fuel && in.imm) return true;
      if (in.op == op_Jump || in.op == op_Branch) return absorbs(target(i), depth + 1);
      if (!charges_later(in.op) || in.op == op_JumpIf || in.op == op_JumpUnless || in.op == op_BranchTable)
        return false;
    }
    return false;
  }
  // Whether the stretch charged at i ends in a jump (or a fall-through)
  // that carries its debt on. A stretch that ends otherwise settles as it
  // begins, as the interpreter charges it: owing it to the end would only
  // move the check, into a loop's back edge say.
  bool carried_on(size_t i) const {
    const auto& ins = code_->ins;
    for (size_t j = i + 1, seen = 0; j < sole_entry_.size() && seen < 256; ++j, ++seen) {
      if (blocks_[j]) return absorbs(j);
      switch (ins[j].op) {
        case op_Jump: case op_Branch: return absorbs(target(j));
        case op_JumpIf: case op_JumpUnless: return absorbs(target(j)) && absorbs(j + 1);
        case op_BranchTable: return carries_fuel(j);
        default:
          if (!charges_later(ins[j].op)) return false;
      }
    }
    return false;
  }
  // What a jump leaves owed (nothing, if it settled first) is where the
  // blocks it goes to begin.
  void hand_on_debt(size_t i) {
    const Ins& in = code_->ins[i];
    auto to = [&](size_t at) {
      if (carry_to(at)) carried_[at] = debt_;
    };
    switch (in.op) {
      case op_Jump: case op_Branch: to(target(i)); break;
      case op_JumpIf: case op_JumpUnless: to(target(i)); to(i + 1); break;
      case op_BranchTable:
        for (size_t k = 0; k <= in.b; ++k) to(i + 1 + k);
        break;
      default: break;
    }
  }
  // Which blocks have a single way in, from code before them: a jump from
  // one instruction (a br_table's several cases count once) or the fall
  // through from the instruction before. The function's entry counts as
  // a way into its first instruction, and code with exception handlers
  // is entered from places this does not follow, so there every block
  // takes the fuel settled.
  void find_sole_entries(size_t body) {
    const auto& ins = code_->ins;
    constexpr uint32_t none = UINT32_MAX;
    std::vector<uint32_t> from(ins.size() + 1, none);
    std::vector<uint8_t> ways(ins.size() + 1, 0);
    auto way = [&](size_t at, uint32_t source) {
      if (at > ins.size() || from[at] == source) return;
      from[at] = source;
      if (ways[at] < 2) ++ways[at];
    };
    bool handlers = false;
    way(0, none - 1);  // the entry
    for (size_t i = 0; i < body; ++i) {
      const uint32_t src = static_cast<uint32_t>(i);
      switch (ins[i].op) {
        case op_Jump: case op_Branch: way(target(i), src); break;
        case op_JumpIf: case op_JumpUnless: way(target(i), src); way(i + 1, src); break;
        case op_BranchTable:
          for (size_t k = 0; k <= ins[i].b; ++k) way(i + 1 + k, src);
          break;
        case op_Return: case op_Unreachable: case op_ReturnCall: case op_ReturnCallIndirect: case op_Throw:
        case op_Rethrow: case op_ThrowRef:
          break;
        case op_Catch: case op_Handler: case op_HandlerTable:
          handlers = true;
          way(i + 1, src);
          break;
        default: way(i + 1, src); break;
      }
    }
    if (!ins.empty() && ins.back().op == op_HandlerTable) handlers = true;
    sole_entry_.assign(body, 0);
    carried_.assign(body, {});
    if (handlers) return;
    for (size_t at = 0; at < body; ++at)
      sole_entry_[at] = blocks_[at] && ways[at] == 1 && (from[at] == none - 1 || from[at] < at);
  }
  // Takes the debt from the fuel; out of fuel where the interpreter would
  // be if there is too little.
  void settle_fuel() {
    if (debt_.empty()) return;
    uint64_t total = 0;
    for (uint64_t c : debt_) total += c;
    std::vector<uint64_t> before(debt_.begin(), debt_.end() - 1);
    debt_.clear();
    llvm::Value* left = b_.CreateLoad(i64_, fuel_);
    if (unchecked_) {  // covered (see Region)
      b_.CreateStore(b_.CreateSub(left, b_.getInt64(total)), fuel_);
      return;
    }
    // One subtraction whose borrow is the check, so the hot path keeps
    // only the fuel after it: a compare before the subtraction kept the
    // fuel before it alive too, for the trap code that several checks
    // share, and copied it there on the way. The way out rebuilds it (the
    // subtraction wraps, so adding the cost back is exact) in a block of
    // its own. Measured by instructions run: 5-11 % fewer on the corpus's
    // programs, 1-5 % on the kernels.
    llvm::Value* sub = b_.CreateBinaryIntrinsic(llvm::Intrinsic::usub_with_overflow, left, b_.getInt64(total));
    llvm::Value* after = b_.CreateExtractValue(sub, 0);
    llvm::BasicBlock* next = llvm::BasicBlock::Create(c_, "", fn_);
    llvm::BasicBlock* short_of = llvm::BasicBlock::Create(c_, "short", fn_);
    b_.CreateCondBr(b_.CreateExtractValue(sub, 1), short_of, next, llvm::MDBuilder(c_).createBranchWeights(1, 1u << 20));
    b_.SetInsertPoint(short_of);
    b_.CreateStore(b_.CreateAdd(after, b_.getInt64(total)), fuel_);
    b_.CreateBr(charged_trap_block(TrapCode::out_of_fuel, before));
    b_.SetInsertPoint(next);
    b_.CreateStore(after, fuel_);
  }
  // A trap with fuel owed: the stretches the fuel covers are charged, in
  // order; if one is not covered, that one runs out of fuel instead.
  llvm::BasicBlock* charged_trap_block(TrapCode code, const std::vector<uint64_t>& debt) {
    if (debt.empty()) return trap_block(code);
    auto& blk = charged_traps_[{static_cast<int>(code), debt}];
    if (blk) return blk;
    llvm::IRBuilderBase::InsertPointGuard guard(b_);
    blk = llvm::BasicBlock::Create(c_, "charge", fn_);
    b_.SetInsertPoint(blk);
    llvm::Value* left = b_.CreateLoad(i64_, fuel_);
    llvm::Value* taken = b_.getInt64(0);
    uint64_t owed = 0;
    for (uint64_t c : debt) {
      owed += c;
      taken = b_.CreateSelect(b_.CreateICmpUGE(left, b_.getInt64(owed)), b_.getInt64(owed), taken);
    }
    b_.CreateStore(b_.CreateSub(left, taken), fuel_);
    if (code == TrapCode::out_of_fuel) b_.CreateBr(trap_block(code));
    else
      b_.CreateCondBr(b_.CreateICmpULT(left, b_.getInt64(owed)), trap_block(TrapCode::out_of_fuel), trap_block(code));
    return blk;
  }
  // A trap a helper reported: this function is where it happened, unless
  // `propagate` (a compiled callee that trapped named itself already).
  void fail_if_nonzero(llvm::Value* code, bool propagate) {
    llvm::BasicBlock* next = llvm::BasicBlock::Create(c_, "", fn_);
    llvm::BasicBlock* out = llvm::BasicBlock::Create(c_, "fail", fn_);
    b_.CreateCondBr(b_.CreateICmpNE(code, b_.getInt32(0)), out, next,
                    llvm::MDBuilder(c_).createBranchWeights(1, 1u << 20));
    b_.SetInsertPoint(out);
    if (propagate) leave(code);
    else leave_trapped(code);
    b_.SetInsertPoint(next);
  }
  // A return, with its code (0 or 1 + a trap's) and the fuel left.
  void ret(llvm::Value* code) {
    llvm::Value* r = llvm::UndefValue::get(fn_->getReturnType());
    r = b_.CreateInsertValue(r, code, 0);
    b_.CreateRet(b_.CreateInsertValue(r, b_.CreateLoad(i64_, fuel_), 1));
  }
  // Every way out but the guest's own returns (a trap, an exception, a
  // callee's trap handed on, a tail call left to the engine) goes to one
  // exit that returns its code and the fuel left, and every trap of the
  // function's own through one block that names it as where it happened,
  // the code a phi there. Each code's trap block is then a bare jump that
  // the optimizer folds into the phi, where each stored the function
  // itself and returned, and the code generator made a return of each.
  // Measured on the corpus against a trap block and return per code and
  // per call: code 1.8-4.7 % smaller, whole-module compiles 6-38 % shorter
  // on one core (sqlite 223 -> 157 s, its code generation 132 -> 87 s),
  // regex 4.7 % and json 0.5 % fewer instructions run, the rest within
  // 0.5 % (sqlite and lz4 the most). Without keep_cold_constants_cold the
  // codes were set on the hot path and cost up to 1.9 % more.
  void leave(llvm::Value* code) {
    b_.CreateBr(code_block(exit_, "exit", code, [&](llvm::PHINode* at) { ret(at); }));
  }
  void leave_trapped(llvm::Value* code) {
    b_.CreateBr(code_block(trapped_, "trapped", code, [&](llvm::PHINode* at) {
      b_.CreateStore(self(), field_ptr(&NativeCtx::trapped_in));
      publish_top(top_);
      leave(at);
    }));
  }
  // A block that several ways out of this function share, its code (a
  // trap's, a callee's result) a phi there: made at its first use by
  // `fill`, given the phi, and taking `code` from the block being built.
  struct CodeBlock {
    llvm::BasicBlock* block = nullptr;
    llvm::PHINode* code = nullptr;
  };
  template <class Fill>
  llvm::BasicBlock* code_block(CodeBlock& at, const char* name, llvm::Value* code, Fill fill) {
    if (!at.block) {
      llvm::IRBuilderBase::InsertPointGuard guard(b_);
      at.block = llvm::BasicBlock::Create(c_, name, fn_);
      b_.SetInsertPoint(at.block);
      at.code = b_.CreatePHI(i32_, 8);
      fill(at.code);
    }
    at.code->addIncoming(code, b_.GetInsertBlock());
    return at.block;
  }

  llvm::Value* helper(uint64_t address, llvm::Type* result, std::initializer_list<llvm::Value*> args) {
    std::vector<llvm::Type*> types;
    for (llvm::Value* a : args) types.push_back(a->getType());
    auto* type = llvm::FunctionType::get(result, types, false);
    // By name, bound to this process's address when the code is linked,
    // so the machine code stays valid for another process to load.
    llvm::Value* callee = mod_.getOrInsertFunction(helper_symbol(helpers_, address), type).getCallee();
    const bool engine = !vector_kernel(address) && !memory_only(address);
    llvm::Value* fuel_at = engine ? spill_fuel() : nullptr;
    if (engine) publish_top(top_);
    llvm::Value* r = b_.CreateCall(type, callee, std::vector<llvm::Value*>(args));
    if (engine) reload_state(fuel_at);
    if (engine && may_run_guest(address)) rewrite_record();
    return r;
  }

  // The running thread's alarm (epoch_alarm.hpp), which the ticker writes
  // while this code runs: the machine stack's floor, or all ones once a
  // deadline is reached. Branches to `late` when the machine's stack
  // pointer is below it, read anew at every check from its offset off the
  // thread pointer: no register and no load of the context before it.
  // Written as its instructions, a compare with the word and the branch:
  // the code generator makes a thread-relative read of an absolute symbol
  // relative to the instruction instead, and with the compare alone
  // written so (its flags the asm's output) it scheduled an instruction
  // that sets the flags between the compare and its branch (lz4), so that
  // checks failed, or passed, whatever the word held. The asm says it
  // sets the flags, so that none are kept across it. Kept apart from the
  // guest's memory and state (it touches memory nothing else reaches), so
  // loads move across it as across the volatile load it replaces.
  // Measured against the check through the context, a load and two calls
  // from saved code: instructions run lua 0.979, sqlite 0.984, json 0.978,
  // regex 0.981, xml 0.981, lz4 0.976, brotli 0.969, the calls kernel
  // 0.977, the loop kernels 1.000-1.004; code 0.987-0.999 of its size
  // (lua 1.018), compiled as fast. Timed, best of 70 interleaved processes
  // a side on one core in seven rounds: lua 0.970, sqlite 0.997, json
  // 1.020, regex 0.975, xml 0.995, lz4 1.006, brotli 0.935, the calls
  // kernel 1.022 (geometric mean 0.990; json and the calls kernel slower in
  // most rounds, lua and brotli faster in all); at code shifts of 16 and
  // 32 bytes, best of 12: 0.976 and 0.981 (json 0.988 and 0.977, the calls
  // kernel 0.914 and 1.031, brotli 0.925 and 0.935, lz4 1.017 and 0.931).
  // The word read into a register and compared there (movq %fs:..., then
  // cmp): one more instruction at each check, the loop kernels 1.03-1.05
  // instructions, the calls kernel 1.70 the time.
  // The load it replaced (the context, then its alarm's address, then the
  // compare with it, folded) had been measured against the checks before
  // it (the floor, then the image's ticks against the deadline's copy),
  // two calls, loaded from saved code: instructions run 0.965 of them
  // over the corpus (lua 0.962, sqlite 0.970, xml 0.956, lz4 0.971, json
  // 0.973, regex 0.988, brotli 0.991, the calls kernel 0.913), code 2-3 %
  // smaller; timed, best of 45 interleaved processes a side on one core:
  // lua 0.954, json 0.970, xml 0.940, lz4 0.991, regex 0.998, sqlite
  // 1.000, brotli 1.010, the calls kernel 0.600.
  void branch_below_alarm(llvm::BasicBlock* late, llvm::BasicBlock* next) {
    auto* type = llvm::FunctionType::get(b_.getVoidTy(), false);
    static const std::string text = "cmpq %fs:" + std::string(native_alarm_symbol) + ", %rsp\n\tjb ${0:l}";
    llvm::InlineAsm* check = llvm::InlineAsm::get(type, text, "!i,~{flags}", /*hasSideEffects=*/true);
    llvm::CallBrInst* branch = b_.CreateCallBr(type, check, next, {late}, {});
    branch->setMemoryEffects(llvm::MemoryEffects::inaccessibleMemOnly());
    branch->setDoesNotThrow();
    branch->setMetadata(llvm::LLVMContext::MD_prof, llvm::MDBuilder(c_).createBranchWeights(1u << 20, 1));
  }

  // The engine's epoch helper called through a function of this code
  // that keeps every register: a function that checks the deadline but
  // calls nothing else then keeps no registers of its own to save.
  llvm::Function* epoch_call() {
    const char* name = "tolvane.epoch";
    if (llvm::Function* f = mod_.getFunction(name)) return f;
    auto* type = llvm::FunctionType::get(i32_, {ptr_, ptr_}, false);
    auto* f = llvm::Function::Create(type, llvm::Function::InternalLinkage, name, mod_);
    f->setCallingConv(llvm::CallingConv::PreserveMost);
    f->setUWTableKind(llvm::UWTableKind::Async);
    f->addFnAttr(llvm::Attribute::NoInline);
    f->addFnAttr(llvm::Attribute::Cold);
    llvm::IRBuilder<> b(llvm::BasicBlock::Create(c_, "", f));
    llvm::Value* engine = mod_.getOrInsertFunction(helper_symbol(helpers_, helpers_.epoch), type).getCallee();
    b.CreateRet(b.CreateCall(type, engine, {f->getArg(0), f->getArg(1)}));
    return f;
  }
  // A check of the alarm that failed, the machine stack in bounds: the
  // engine puts the floor back and handles the deadline if it is reached
  // (its callback, which may run guest code and grow the memory, or a
  // trap of this function's own). Guest code the callback runs starts
  // past this function's frame, which it is handed.
  void epoch_reached() {
    llvm::Value* fuel_at = spill_fuel();
    publish_top(top_);
    llvm::CallInst* passed = b_.CreateCall(epoch_call(), {ctx_, slot_ptr(code_->max_slots)});
    passed->setCallingConv(llvm::CallingConv::PreserveMost);
    reload_state(fuel_at);
    rewrite_record();
    fail_if_nonzero(passed, false);
    reload_memory();
  }

  // An arithmetic result's NaN is quiet, as the hardware makes it: the
  // optimizer may fold x - 0 or x * 1 to x, which would pass a signalling
  // NaN on unchanged.
  llvm::Value* arithmetic(llvm::Value* v) {
    if (config_.canonicalize_nans) return canon(v);
    const bool f32 = v->getType()->isFloatTy();
    llvm::Type* it = f32 ? static_cast<llvm::Type*>(i32_) : static_cast<llvm::Type*>(i64_);
    llvm::Value* quiet = b_.CreateOr(b_.CreateBitCast(v, it), f32 ? b_.getInt32(0x00400000u) : b_.getInt64(0x0008000000000000ull));
    return b_.CreateSelect(b_.CreateFCmpUNO(v, v), b_.CreateBitCast(quiet, v->getType()), v);
  }
  // Made canonical where it is observed: a call the optimizer leaves
  // alone, settled once it is done (settle_canonical_nans).
  llvm::Value* canon(llvm::Value* v) {
    if (!config_.canonicalize_nans) return v;
    return b_.CreateCall(canonical_nan_function(mod_, v->getType()), {v});
  }
  llvm::Value* unary_intrinsic(llvm::Intrinsic::ID id, llvm::Value* a) {
    llvm::Value* r = b_.CreateUnaryIntrinsic(id, a);
    // A NaN operand gives itself made quiet, as the interpreter's a + a;
    // with canonical NaNs any NaN will do, as it is made canonical.
    if (config_.canonicalize_nans) return r;
    return b_.CreateSelect(b_.CreateFCmpUNO(a, a), b_.CreateFAdd(a, a), r);
  }
  llvm::Value* min_max(llvm::Value* a, llvm::Value* b, bool is_min) {
    llvm::Type* t = a->getType();
    llvm::Type* it = t->isFloatTy() ? static_cast<llvm::Type*>(i32_) : static_cast<llvm::Type*>(i64_);
    llvm::Value* zero = llvm::ConstantFP::get(t, 0.0);
    llvm::Value* either_nan = b_.CreateFCmpUNO(a, b);
    llvm::Value* both_zero = b_.CreateAnd(b_.CreateFCmpOEQ(a, zero), b_.CreateFCmpOEQ(b, zero));
    llvm::Value* ab = b_.CreateBitCast(a, it);
    llvm::Value* bb = b_.CreateBitCast(b, it);
    // Of two zeros, min takes the negative one and max the positive one.
    llvm::Value* zeros = b_.CreateBitCast(is_min ? b_.CreateOr(ab, bb) : b_.CreateAnd(ab, bb), t);
    llvm::Value* pick = b_.CreateSelect(is_min ? b_.CreateFCmpOLT(a, b) : b_.CreateFCmpOGT(a, b), a, b);
    return b_.CreateSelect(either_nan, b_.CreateFAdd(a, b), b_.CreateSelect(both_zero, zeros, pick));
  }

  // A trapping truncation, with the interpreter's range test.
  void truncate(const Ins& in, bool from64, bool to64, bool is_signed) {
    llvm::Value* x = from64 ? getf64(in.a) : getf32(in.a);
    llvm::Type* ft = x->getType();
    trap_if(b_.CreateFCmpUNO(x, x), TrapCode::bad_conversion);
    const double bits = to64 ? 64 : 32;
    llvm::Value* ok;
    if (is_signed) {
      llvm::Value* hi = llvm::ConstantFP::get(ft, std::ldexp(1.0, static_cast<int>(bits) - 1));
      llvm::Value* lo = llvm::ConstantFP::get(ft, -std::ldexp(1.0, static_cast<int>(bits) - 1));
      llvm::Value* t = b_.CreateUnaryIntrinsic(llvm::Intrinsic::trunc, x);
      ok = b_.CreateAnd(b_.CreateFCmpOGE(t, lo), b_.CreateFCmpOLT(x, hi));
    } else {
      llvm::Value* hi = llvm::ConstantFP::get(ft, std::ldexp(1.0, static_cast<int>(bits)));
      ok = b_.CreateAnd(b_.CreateFCmpOGT(x, llvm::ConstantFP::get(ft, -1.0)), b_.CreateFCmpOLT(x, hi));
    }
    trap_if(b_.CreateNot(ok), TrapCode::integer_overflow);
    llvm::Type* it = to64 ? i64_ : i32_;
    llvm::Value* r = is_signed ? b_.CreateFPToSI(x, it) : b_.CreateFPToUI(x, it);
    put(in.c, to64 ? r : b_.CreateZExt(r, i64_));
  }
  void truncate_sat(const Ins& in, bool from64, bool to64, bool is_signed) {
    llvm::Value* x = from64 ? getf64(in.a) : getf32(in.a);
    llvm::Type* it = to64 ? i64_ : i32_;
    llvm::Value* r = b_.CreateIntrinsic(is_signed ? llvm::Intrinsic::fptosi_sat : llvm::Intrinsic::fptoui_sat,
                                        {it, x->getType()}, {x});
    put(in.c, to64 ? r : b_.CreateZExt(r, i64_));
  }

  llvm::Value* address(const Ins& in, uint64_t bytes) { return address_at(in.a, in.imm, bytes); }
  // Where the access now being compiled goes when it names a memory
  // other than the first, or a 64-bit address.
  struct Access {
    uint64_t memory = 0;
    bool wide = false;
  };
  Access access_;

  // An access through any memory, checked as the interpreter checks it:
  // the offset within the memory from the address, then the bytes from
  // there.
  llvm::Value* general_address(uint32_t slot, uint64_t offset, uint64_t bytes) {
    llvm::Value* addr = access_.wide ? get(slot) : b_.CreateZExt(get32(slot), i64_);
    llvm::Value* base;
    llvm::Value* size;
    if (access_.memory == 0) {
      base = b_.CreateLoad(ptr_, mbase_);
      size = b_.CreateLoad(i64_, msize_);
    } else {
      llvm::Value* m = instance_entry(&NativeCtx::memories, b_.getInt64(access_.memory));
      base = b_.CreateLoad(ptr_, b_.CreateConstGEP1_64(b_.getInt8Ty(), m, field_offset(&MemoryInst::data)));
      size = b_.CreateLoad(i64_, b_.CreateConstGEP1_64(b_.getInt8Ty(), m, field_offset(&MemoryInst::size)));
    }
    llvm::Value* k = b_.getInt64(offset);
    llvm::Value* ok = b_.CreateAnd(b_.CreateICmpULE(addr, size), b_.CreateICmpULE(k, b_.CreateSub(size, addr)));
    llvm::Value* ea = b_.CreateAdd(addr, k);
    ok = b_.CreateAnd(ok, b_.CreateICmpULE(b_.getInt64(bytes), b_.CreateSub(size, ea)));
    trap_if(b_.CreateNot(ok), TrapCode::memory_out_of_bounds);
    return b_.CreateGEP(b_.getInt8Ty(), base, ea);
  }

  // An access through the first memory with a 32-bit address, checked to
  // `end` bytes past its address (its own end, or a later access's, see
  // covered_end). The additions cannot wrap (addresses, offsets and sizes
  // are below 2^34), which lets the optimizer drop a later check that an
  // earlier one implies.
  llvm::Value* address_at(uint32_t slot, uint64_t offset, uint64_t bytes, uint64_t end = 0) {
    if (access_.memory != 0 || access_.wide) return general_address(slot, offset, bytes);
    llvm::Value* addr = b_.CreateZExt(get32(slot), i64_);
    llvm::Value* size = b_.CreateLoad(i64_, msize_);
    trap_if(b_.CreateICmpUGT(b_.CreateNUWAdd(addr, b_.getInt64(std::max(end, offset + bytes))), size),
            TrapCode::memory_out_of_bounds);
    // The base plus the sum, one pointer computation: the optimizer then
    // finds no load's value in a wider store through the same address (a
    // structure copied into the guest's stack and a field read back, as in
    // json's stack_node_release), which it does for the base plus the
    // address and then the offset. That form ran instructions (valgrind)
    // json 0.9955, lua 0.9972, regex 0.9772, sqlite 0.9996, brotli 1.0020,
    // lz4 1.0057, xml 1.0032: the optimizer counts a constant offset free
    // and merges two checks into one branch, which settle_bounds_checks
    // does not read, and lz4's and xml's copies lost their widened checks.
    // Timed (best of 15 interleaved processes on one core, three rounds):
    // json 1.010 / 1.015 / 1.015, lua 1.030 / 0.981 / 0.971, xml 1.013 /
    // 1.012 / 1.035, sqlite 0.967 / 0.978 / 0.965, the rest within 2 %.
    // With the merged checks split back as well (0.9940 instructions, json
    // 0.9825, regex 0.9741), three rounds: json 1.002 / 0.973 / 1.028,
    // regex 0.949 / 0.984 / 0.953, lua 1.043 / 1.059 / 1.005, xml 1.040 /
    // 1.037 / 1.060, brotli 0.935 / 1.042 / 1.021 (geometric means 0.996,
    // 1.004, 1.008). Neither kept. Again with settle_bounds_checks reading
    // merged checks where they stand: instructions over the base json
    // 0.9875, lua 0.9852, regex 0.9717, sqlite 0.9903, lz4 1.0005, xml
    // 1.0034, brotli 1.0106 (0.9936; the reading alone 0.9962), timed
    // (best of 15, three rounds) xml 1.052 / 1.020 / 1.047, json 0.999 /
    // 0.995 / 1.043, brotli 0.996 / 0.979 / 1.027, regex 1.029 / 0.979 /
    // 0.971 (geometric means 1.011, 0.995, 1.004): not kept either.
    return b_.CreateGEP(b_.getInt8Ty(), b_.CreateLoad(ptr_, mbase_), b_.CreateNUWAdd(addr, b_.getInt64(offset)));
  }
  // Arithmetic that traps on some operands.
  static bool may_trap(uint16_t op) {
    switch (op) {
      case op_I32DivS: case op_I32DivU: case op_I32RemS: case op_I32RemU:
      case op_I64DivS: case op_I64DivU: case op_I64RemS: case op_I64RemU:
      case op_I32TruncF32S: case op_I32TruncF32U: case op_I32TruncF64S: case op_I32TruncF64U:
      case op_I64TruncF32S: case op_I64TruncF32U: case op_I64TruncF64S: case op_I64TruncF64U:
        return true;
      default:
        return false;
    }
  }
  // The end to check a load at instruction `i` to: the furthest end of the
  // accesses through the same address that follow it in the same straight
  // run, up to the first instruction that may be seen or trap otherwise (a
  // store, a call, a fuel charge, a jump or its target, a division...) or
  // that changes the address. Only loads, which change nothing, and
  // arithmetic that cannot trap lie between, and a load that passes the
  // end traps as the later access would: the same trap, the same memory,
  // the same fuel, so trapping here for the later access's bytes is what
  // the interpreter would show.
  uint64_t covered_end(size_t i) const {
    const auto& ins = code_->ins;
    const uint32_t slot = ins[i].a;
    uint64_t end = 0;
    constexpr size_t look_ahead = 32;  // keeps the scan's cost per load small
    for (size_t j = i + 1; j < ins.size() && j <= i + look_ahead && !blocks_[j]; ++j) {
      const Ins& next = ins[j];
      uint64_t bytes = 0;
      bool is_store = false;
      switch (next.op) {
#define WASM_ACCESS_BYTES(name, code, text, vt, n, store) \
  case op_##name: bytes = n; is_store = store; break;
        WASM_MEMORY_OPS(WASM_ACCESS_BYTES)
#undef WASM_ACCESS_BYTES
#define WASM_NUMERIC(name, code, text, result, a, b) case op_##name:
        WASM_NUMERIC_OPS(WASM_NUMERIC)
#undef WASM_NUMERIC
        case op_Copy: case op_Const: case op_Select:
          if (may_trap(next.op) || next.c == slot) return end;
          continue;
        default:
          return end;
      }
      if (next.a == slot) end = std::max(end, next.imm + bytes);
      if (is_store || next.c == slot) return end;
    }
    return end;
  }
  void load(const Ins& in, llvm::Type* t, bool to64, bool is_signed) {
    const uint64_t bytes = t->getPrimitiveSizeInBits() / 8;
    llvm::Value* at = address_at(in.a, in.imm, bytes, access_.memory == 0 && !access_.wide ? covered_end(at_) : 0);
    llvm::Value* v = guest(b_.CreateAlignedLoad(t, at, llvm::MaybeAlign(1)));
    if (t->isFloatTy()) v = b_.CreateBitCast(v, i32_);
    if (t->isDoubleTy()) v = b_.CreateBitCast(v, i64_);
    llvm::Type* wide = to64 ? i64_ : i32_;
    if (v->getType() != wide) v = is_signed ? b_.CreateSExt(v, wide) : b_.CreateZExt(v, wide);
    put(in.c, to64 ? v : b_.CreateZExt(v, i64_));
  }
  void store(const Ins& in, llvm::Type* t) {
    llvm::Value* at = address(in, t->getPrimitiveSizeInBits() / 8);
    llvm::Value* v = get(in.b);
    llvm::Type* it = b_.getIntNTy(t->getPrimitiveSizeInBits());
    v = b_.CreateTrunc(v, it);
    guest(b_.CreateAlignedStore(v, at, llvm::MaybeAlign(1)));
  }

  // A call's arguments go to the callee's frame; its results come back
  // from there (one slot to where the call asked for it).
  void call_results(const Ins& in, const FuncType& type) {
    reload_memory();
    const uint32_t results = slots_of(type.results);
    if (results == 1) {
      put(in.c, b_.CreateLoad(i64_, slot_ptr(in.a)));
    } else {
      for (uint32_t k = 0; k < results; ++k) put(in.a + k, b_.CreateLoad(i64_, slot_ptr(in.a + k)));
    }
  }
  // Calls of compiled code of this instance push the caller's record, as
  // the interpreter pushes one. Of a record compiled code pushed, only the
  // function is ever read (a trap's backtrace names it): compiled code
  // pops its own records, and a run of the interpreter it enters starts
  // above them and unwinds no further, so nothing returns through one.
  // Its place counts toward the stack budget. The push writes the
  // function where this function's top (top_) points and hands the
  // callee the top past it; the pop is nothing, this function's top
  // being what it was. The context's top is the engine's view, written
  // where the engine reads it: before a call into the engine (helper,
  // call_entry, the epoch) and on a trap of this function's own
  // (leave_trapped), which leaves the records of its callers for the
  // backtrace. Otherwise it is left as some callee last wrote it, and
  // the engine, where it entered compiled code, puts back its own.
  //
  // A function that calls in a loop writes its record once, at its entry
  // past the stack's checks (record_written_), and its calls then write
  // nothing: a compiled callee writes only above it, but the engine,
  // running guest code for a call of this function (an interpreted
  // callee, the embedder's code), writes its own records from this
  // function's top, so the record is written again after each such call
  // (rewrite_record). Measured by instructions run against a write at
  // every call: 1.3 % fewer on json, 1.6 % on regex, 0.1 % on lua, 2.9 %
  // on the calls kernel (its loop of indirect calls); written at the
  // entry of every function that calls, 0.2 % more on lua (the calls on
  // paths rarely taken).
  //
  // The record a call of compiled code pushes names this function by its
  // index (record_naming), a constant, where its object took two loads
  // (the instance's functions, then its own) and, in a function calling
  // in a loop, a value kept for writing the record again. Written again
  // after the engine ran guest code, it names this function's object as
  // the engine's record did: on a trap there the frame within may be of
  // another instance, and the record stays for the backtrace as written.
  // Measured by instructions run (valgrind, two calls less one, loaded
  // from saved code): lua 1.8 % fewer, json and xml 0.9 %, sqlite 0.8 %,
  // the calls kernel 0.7 % (its recursion 3 fewer a call).
  llvm::Value* push_record() {
    if (!record_written_)
      b_.CreateStore(b_.getInt64(record_naming(self_index_)),
                     b_.CreateConstGEP1_64(b_.getInt8Ty(), top_, offsetof(CallFrame, func)));
    return b_.CreateConstGEP1_64(b_.getInt8Ty(), top_, sizeof(CallFrame));
  }
  void rewrite_record() {
    if (record_written_)
      b_.CreateStore(self(), b_.CreateConstGEP1_64(b_.getInt8Ty(), top_, offsetof(CallFrame, func)));
  }
  // Whether a call that pushes this function's record (one of compiled
  // code of this instance, direct or through a table) lies in a loop.
  bool calls_in_a_loop(size_t body) const {
    const auto& ins = code_->ins;
    size_t loop_end = 0;  // one past the furthest jump back from a head so far; past it, no loop
    for (size_t i = 0; i < body; ++i) {
      if (last_back_[i] != SIZE_MAX) loop_end = std::max(loop_end, last_back_[i] + 1);
      const bool pushes = (ins[i].op == op_Call && ins[i].b >= m_.imported_funcs) || ins[i].op == op_CallIndirect;
      if (pushes && i < loop_end) return true;
    }
    return false;
  }
  void publish_top(llvm::Value* top) { state(b_.CreateStore(top, field_ptr(&NativeCtx::top))); }
  // A compiled function's entry, which the engine calls too (its address
  // is all an indirect call knows), the fuel passed and taken back in
  // registers, the records' top through the context.
  void call_entry(llvm::Value* code, llvm::Value* nfp, size_t i) {
    publish_top(push_record());
    llvm::CallInst* r = b_.CreateCall(entry_type(c_), code, {ctx_, nfp, b_.CreateLoad(i64_, fuel_)});
    b_.CreateStore(b_.CreateExtractValue(r, 1), fuel_);
    compiled_call_returned(b_.CreateExtractValue(r, 0), nfp, i, any_hands_on_tail_calls_);
  }
  // A compiled function of this instance called at its body (`body`, a
  // function of this code or an address), the fuel passed and taken back
  // in registers. `slow`, when given, is an unfinished block that calls
  // `slow_callee` through the engine instead: it shares the engine call
  // the callee's own tail call needs.
  void call_body(llvm::Value* body, uint32_t callee, llvm::Value* nfp, size_t i, llvm::BasicBlock* slow = nullptr,
                 llvm::Value* slow_callee = nullptr) {
    llvm::Value* top = push_record();
    llvm::CallInst* r = b_.CreateCall(body_type(c_), body, {ctx_, nfp, b_.CreateLoad(i64_, fuel_), top});
    r->setCallingConv(body_convention);
    b_.CreateStore(b_.CreateExtractValue(r, 1), fuel_);
    compiled_call_returned(b_.CreateExtractValue(r, 0), nfp, i, hands_on_tail_calls_[callee - m_.imported_funcs], slow,
                           slow_callee);
  }
  // A compiled function of this instance called through a table at its
  // form for that (indirect_type, `code`), its frame at `nfp`.
  void call_indirect_form(llvm::Value* code, const Ins& in, const FuncType& type, llvm::Value* nfp, size_t i) {
    publish_top(push_record());
    llvm::FunctionType* ft = indirect_type(c_, type);
    std::vector<llvm::Value*> args{ctx_, nfp, b_.CreateLoad(i64_, fuel_)};
    for (uint32_t k = 3; k < ft->getNumParams(); ++k)
      args.push_back(b_.CreateZExtOrTrunc(get(in.a + k - 3), ft->getParamType(k)));
    llvm::CallInst* r = b_.CreateCall(ft, code, args);
    b_.CreateStore(b_.CreateExtractValue(r, 1), fuel_);
    compiled_call_returned(b_.CreateExtractValue(r, 0), nfp, i, false);
    call_results(in, type);
  }
  // A compiled function of this image called in its own form (own_type),
  // its frame at the arguments' slots.
  void call_own(llvm::Function* own, const Ins& in, const FuncType& type, size_t i) {
    llvm::FunctionType* ft = own->getFunctionType();
    llvm::Value* nfp = b_.CreateConstGEP1_64(i64_, fp_, in.a);
    llvm::Value* top = push_record();
    std::vector<llvm::Value*> args{ctx_, nfp, b_.CreateLoad(i64_, fuel_), top};
    for (uint32_t k = 4; k < ft->getNumParams(); ++k)
      args.push_back(b_.CreateZExtOrTrunc(get(in.a + k - 4), ft->getParamType(k)));
    llvm::CallInst* r = b_.CreateCall(own, args);
    r->setCallingConv(body_convention);
    b_.CreateStore(b_.CreateExtractValue(r, 1), fuel_);
    compiled_call_returned(b_.CreateExtractValue(r, 0), nfp, i, hands_on_tail_calls_[in.b - m_.imported_funcs]);
    reload_memory();
    const uint32_t results = slots_of(type.results);
    for (uint32_t k = 0; k < results; ++k)
      put(results == 1 ? in.c : in.a + k, b_.CreateZExt(b_.CreateExtractValue(r, 2 + k), i64_));
  }
  // What a compiled callee of instruction `i` (its frame at `nfp`) came
  // back with, its record pushed. A trap keeps the records for its
  // backtrace (the context's top as the trap left it); after a return,
  // an exception or a tail call this function's top is its own again.
  // The callee's tail call is made here, standing where it stood, when
  // it may hand one on (`may_tail`).
  void compiled_call_returned(llvm::Value* r, llvm::Value* nfp, size_t i, bool may_tail,
                              llvm::BasicBlock* slow = nullptr, llvm::Value* slow_callee = nullptr) {
    llvm::BasicBlock* next = llvm::BasicBlock::Create(c_, "", fn_);
    llvm::BasicBlock* returned = llvm::BasicBlock::Create(c_, "", fn_);
    const bool handled = innermost_handler(i) != UINT32_MAX;
    llvm::BasicBlock* failed = handled ? llvm::BasicBlock::Create(c_, "fail", fn_) : unhandled_failure(r);
    llvm::BasicBlock* tail = nullptr;
    if (may_tail) {
      tail = llvm::BasicBlock::Create(c_, "", fn_);
      auto* kind = b_.CreateSwitch(r, failed, 2, llvm::MDBuilder(c_).createBranchWeights({1, 1u << 20, 1}));
      kind->addCase(b_.getInt32(0), returned);
      kind->addCase(b_.getInt32(native_tail_call_result), tail);
    } else {
      b_.CreateCondBr(b_.CreateICmpNE(r, b_.getInt32(0)), failed, returned,
                      llvm::MDBuilder(c_).createBranchWeights(1, 1u << 20));
    }
    b_.SetInsertPoint(returned);
    b_.CreateBr(next);
    if (handled) {
      b_.SetInsertPoint(failed);
      call_failed(r, i);
    }
    if (tail || slow) {
      llvm::BasicBlock* engine = llvm::BasicBlock::Create(c_, "", fn_);
      b_.SetInsertPoint(engine);
      llvm::PHINode* callee = b_.CreatePHI(ptr_, 2);
      if (tail) {
        b_.SetInsertPoint(tail);
        callee->addIncoming(state(b_.CreateLoad(ptr_, field_ptr(&NativeCtx::tail_callee))), b_.GetInsertBlock());
        b_.CreateBr(engine);
      }
      if (slow) {
        b_.SetInsertPoint(slow);
        callee->addIncoming(slow_callee, slow);
        b_.CreateBr(engine);
      }
      b_.SetInsertPoint(engine);
      after_call(helper(helpers_.call, i32_, {ctx_, callee, nfp, self()}), i);
      b_.CreateBr(next);
    }
    b_.SetInsertPoint(next);
  }
  void pass_arguments(const Ins& in, const FuncType& type) {
    const uint32_t params = slots_of(type.params);
    for (uint32_t k = 0; k < params; ++k) b_.CreateStore(get(in.a + k), slot_ptr(in.a + k));
  }

  // ---- exceptions

  // The slots that may hold an exception reference. The interpreter frees
  // the exceptions no slot of the guest stack refers to when many pile
  // up, so in compiled code these slots are written through to the frame
  // as well: the engine sees every reference a compiled frame holds. What
  // makes one: a parameter or local of the type, a call's result of it, a
  // catch handing one over, and the copies of those.
  void find_exception_slots(const Code& code) {
    exception_slots_.assign(code.max_slots, false);
    auto mark_types = [&](uint32_t at, const std::vector<ValType>& types) {
      for (ValType t : types) {
        if (t == exnref && at < code.max_slots) exception_slots_[at] = true;
        at += t == ValType::v128 ? 2 : 1;
      }
    };
    auto mark = [&](uint32_t s) {
      if (s < code.max_slots) exception_slots_[s] = true;
    };
    const FuncType& self_type = m_.types[m_.funcs[self_index_]];
    mark_types(0, self_type.params);
    uint32_t at = slots_of(self_type.params);
    for (auto [count, t] : code.locals) {
      for (uint32_t k = 0; k < count; ++k) {
        if (t == exnref) mark(at);
        at += t == ValType::v128 ? 2 : 1;
      }
    }
    auto results = [&](const Ins& in, const FuncType& type) {
      if (slots_of(type.results) == 1) {
        if (type.results[0] == exnref) mark(in.c);
      } else {
        mark_types(in.a, type.results);
      }
    };
    const std::vector<uint32_t> tags = module_tags(m_);
    for (const Ins& in : code.ins) {
      switch (in.op) {
        case op_Call: case op_CallImported: results(in, m_.types[m_.funcs[in.b]]); break;
        case op_CallIndirect: results(in, m_.types[in.b]); break;
        case op_Catch: {
          uint32_t dest = in.b;
          if (!(in.x & catch_all_flag)) {
            const auto& params = m_.types[tags[in.a]].params;
            mark_types(dest, params);
            dest += slots_of(params);
          }
          if (in.x & catch_ref_flag) mark(dest);
          if (static_cast<uint32_t>(in.imm) != UINT32_MAX) mark(static_cast<uint32_t>(in.imm));
          break;
        }
        default: break;
      }
    }
    // Copies carry the mark on, until nothing changes.
    auto carry = [&](uint32_t from, uint32_t to) {
      if (from < code.max_slots && to < code.max_slots && exception_slots_[from] && !exception_slots_[to]) {
        exception_slots_[to] = true;
        return true;
      }
      return false;
    };
    if (std::find(exception_slots_.begin(), exception_slots_.end(), true) == exception_slots_.end()) return;
    for (bool changed = true; changed;) {
      changed = false;
      for (const Ins& in : code.ins) {
        switch (in.op) {
          case op_Copy: changed |= carry(in.a, in.c); break;
          case op_Select: changed |= carry(in.a, in.c); changed |= carry(in.b, in.c); break;
          case op_CopyN: case op_Branch:
            for (uint32_t k = 0; k < in.b; ++k) changed |= carry(in.a + k, in.c + k);
            break;
          default: break;
        }
      }
    }
  }

  // Where an exception raised at instruction `at` goes: to the first
  // clause of the handlers covering it that takes it (the interpreter's
  // search, made here once), or out to the caller.
  void dispatch_exception(size_t at, llvm::Value* exception) {
    const std::vector<Ins>& ins = code_->ins;
    const std::vector<uint32_t> tags = module_tags(m_);
    uint32_t h = innermost_handler(at);
    llvm::Value* tag = nullptr;
    while (h != UINT32_MAX) {
      const Ins& handler = ins[ins.back().a + h];
      if (handler.x == handler_catch) {
        const Ins* clause = ins.data() + static_cast<uint32_t>(handler.imm);
        const Ins* clauses_end = clause + (handler.imm >> 32);
        for (; clause < clauses_end; ++clause) {
          const bool any = clause->x & catch_all_flag;
          llvm::BasicBlock* take = llvm::BasicBlock::Create(c_, "catch", fn_);
          llvm::BasicBlock* next = nullptr;
          if (any) {
            b_.CreateBr(take);
          } else {
            if (!tag) tag = b_.CreateLoad(ptr_, exception);
            llvm::Value* ours =
                b_.CreateLoad(ptr_, b_.CreateGEP(ptr_, field(&NativeCtx::tags, ptr_), b_.getInt64(clause->a)));
            next = llvm::BasicBlock::Create(c_, "", fn_);
            b_.CreateCondBr(b_.CreateICmpEQ(tag, ours), take, next);
          }
          b_.SetInsertPoint(take);
          uint32_t dest = clause->b;
          if (!any) {
            const uint32_t n = slots_of(m_.types[tags[clause->a]].params);
            helper(helpers_.exception_values, b_.getVoidTy(), {exception, slot_ptr(dest)});
            for (uint32_t k = 0; k < n; ++k) put(dest + k, b_.CreateLoad(i64_, slot_ptr(dest + k)));
            dest += n;
          }
          llvm::Value* reference = b_.CreatePtrToInt(exception, i64_);
          if (clause->x & catch_ref_flag) put(dest, reference);
          if (static_cast<uint32_t>(clause->imm) != UINT32_MAX) put(static_cast<uint32_t>(clause->imm), reference);
          b_.CreateBr(blocks_[clause->c]);
          if (any) return;
          b_.SetInsertPoint(next);
        }
      }
      h = handler.c;
    }
    state(b_.CreateStore(exception, field_ptr(&NativeCtx::exception)));
    leave_with_exception();
  }
  // An exception leaves this function: it names itself, as the last to
  // stand in its frame (the interpreter names it when nothing takes the
  // exception at all).
  void leave_with_exception() { leave_trapped(b_.getInt32(native_exception_result)); }
  // Of the handlers covering instruction `at`, the innermost (they are
  // numbered as their blocks open), or none.
  uint32_t innermost_handler(size_t at) const {
    const std::vector<Ins>& ins = code_->ins;
    if (ins.empty() || ins.back().op != op_HandlerTable) return UINT32_MAX;
    const Ins* handlers = ins.data() + ins.back().a;
    for (uint32_t i = ins.back().b; i-- > 0;)
      if (handlers[i].a <= at && at < handlers[i].b) return i;
    return UINT32_MAX;
  }

  // A failed call's result `r` (not 0): anything but an exception (a
  // trap) goes out to the caller as it is; the code goes on where it was
  // thrown.
  void leave_unless_thrown(llvm::Value* r) {
    llvm::BasicBlock* thrown = llvm::BasicBlock::Create(c_, "thrown", fn_);
    llvm::BasicBlock* trapped = llvm::BasicBlock::Create(c_, "", fn_);
    b_.CreateCondBr(b_.CreateICmpEQ(r, b_.getInt32(native_exception_result)), thrown, trapped);
    b_.SetInsertPoint(trapped);
    leave(r);
    b_.SetInsertPoint(thrown);
  }
  // What a call at instruction `i` came back with, `r` not 0: an exception
  // goes to the handlers here (the callee's records are gone), anything
  // else (a trap) out to the caller.
  void call_failed(llvm::Value* r, size_t i) {
    leave_unless_thrown(r);
    if (innermost_handler(i) == UINT32_MAX) {
      leave_with_exception();  // it goes on out as it is
      return;
    }
    reload_memory();  // the callee may have grown it
    dispatch_exception(i, state(b_.CreateLoad(ptr_, field_ptr(&NativeCtx::exception))));
  }
  // A call through the engine at instruction `i`: on its result 0 the code
  // goes on, else call_failed.
  void after_call(llvm::Value* r, size_t i) {
    llvm::BasicBlock* next = llvm::BasicBlock::Create(c_, "", fn_);
    const bool handled = innermost_handler(i) != UINT32_MAX;
    llvm::BasicBlock* out = handled ? llvm::BasicBlock::Create(c_, "fail", fn_) : unhandled_failure(r);
    b_.CreateCondBr(b_.CreateICmpNE(r, b_.getInt32(0)), out, next, llvm::MDBuilder(c_).createBranchWeights(1, 1u << 20));
    if (handled) {
      b_.SetInsertPoint(out);
      call_failed(r, i);
    }
    b_.SetInsertPoint(next);
  }
  // What a call no handler of this function covers hands on when it
  // fails: one block per function for each kind of callee, reached from
  // the block being built with the callee's result `r` as its phi's
  // value (as the shared exit is), where each call had blocks of its own
  // for each way out. With the way to make a callee's tail call left out
  // where none can come back (tail_calls_handed_on), measured on the
  // corpus against a switch and blocks per call, whole-module compiles on
  // one core, best of 2-3 interleaved: sqlite 152 -> 135 s, json 18.6 ->
  // 14.9, lua 25.4 -> 22.0, brotli 33.4 -> 29.0, regex 22.9 -> 20.2, lz4
  // 9.6 -> 8.7, xml 20.3 -> 19.2; code 5-13 % smaller; 0.3-1.2 % fewer
  // instructions run (lua the most), times the same or better. Through
  // the engine or from a compiled callee (which failed otherwise than by a
  // tail call left to this function), alike, as this function's top is
  // what it was either way: an exception goes on out, named here,
  // anything else (a trap, its records kept for the backtrace) out as it
  // is.
  llvm::BasicBlock* unhandled_failure(llvm::Value* r) {
    return code_block(unhandled_, "failed", r, [&](llvm::PHINode* result) {
      leave_unless_thrown(result);
      leave_with_exception();
    });
  }

  // A tail call the engine makes or sets up (native_tail_call): on 0 with
  // a target (the body of a compiled function of this instance, in this
  // image or another), a jump to it. On 0 without a target, the callee ran
  // (a host function) and this function returns; anything else goes out
  // (a callee the caller's caller is to make, where a chain of them still
  // runs in constant stack).
  void finish_tail_call(llvm::Value* r) {
    llvm::BasicBlock* go = llvm::BasicBlock::Create(c_, "", fn_);
    llvm::BasicBlock* out = llvm::BasicBlock::Create(c_, "", fn_);
    b_.CreateCondBr(b_.CreateICmpEQ(r, b_.getInt32(0)), go, out);
    b_.SetInsertPoint(out);
    leave(r);
    b_.SetInsertPoint(go);
    llvm::Value* target = b_.CreateLoad(i64_, out_);
    llvm::BasicBlock* jump = llvm::BasicBlock::Create(c_, "", fn_);
    llvm::BasicBlock* done = llvm::BasicBlock::Create(c_, "", fn_);
    b_.CreateCondBr(b_.CreateICmpNE(target, b_.getInt64(0)), jump, done);
    b_.SetInsertPoint(done);
    leave(b_.getInt32(0));
    b_.SetInsertPoint(jump);
    llvm::CallInst* call =
        b_.CreateCall(body_type(c_), b_.CreateIntToPtr(target, ptr_), {ctx_, fp_, b_.CreateLoad(i64_, fuel_), top_});
    call->setCallingConv(body_convention);
    call->setTailCallKind(llvm::CallInst::TCK_MustTail);
    b_.CreateRet(call);
  }

  // ---- vectors: a v128 is its two slots, low half first.

  llvm::Type* lanes(llvm::Type* t, unsigned n) { return llvm::FixedVectorType::get(t, n); }
  llvm::Value* getv(uint32_t s, llvm::Type* vt) {
    llvm::Value* v = llvm::PoisonValue::get(lanes(i64_, 2));
    v = b_.CreateInsertElement(v, get(s), uint64_t{0});
    v = b_.CreateInsertElement(v, get(s + 1), uint64_t{1});
    return b_.CreateBitCast(v, vt);
  }
  void putv(uint32_t s, llvm::Value* v) {
    llvm::Value* halves = b_.CreateBitCast(v, lanes(i64_, 2));
    llvm::Value* lo = b_.CreateExtractElement(halves, uint64_t{0});
    llvm::Value* hi = b_.CreateExtractElement(halves, uint64_t{1});
    put(s, lo);
    put(s + 1, hi);
  }
  void put_pair(uint32_t s, llvm::Value* pair) {
    llvm::Value* lo = b_.CreateExtractValue(pair, 0);
    llvm::Value* hi = b_.CreateExtractValue(pair, 1);
    put(s, lo);
    put(s + 1, hi);
  }
  llvm::Type* pair_type() { return llvm::StructType::get(c_, {i64_, i64_}); }
  static SimdOp direct_simd_op(uint16_t op) {
    switch (op) {
#define WASM_SIMD_DIRECT(name) case op_##name: return SimdOp::name;
      WASM_SIMD_DIRECT_OPS(WASM_SIMD_DIRECT)
#undef WASM_SIMD_DIRECT
      default: return static_cast<SimdOp>(0);
    }
  }

  // The simple, exact forms in line; every other one calls the
  // interpreter's kernel.
  bool simd_inline(const Ins& in, SimdOp op) {
    llvm::Type* v16 = lanes(b_.getInt8Ty(), 16);
    llvm::Type* v8 = lanes(b_.getInt16Ty(), 8);
    llvm::Type* v4 = lanes(i32_, 4);
    llvm::Type* v2 = lanes(i64_, 2);
    llvm::Type* f4 = lanes(b_.getFloatTy(), 4);
    llvm::Type* d2 = lanes(b_.getDoubleTy(), 2);
    auto bin = [&](llvm::Type* t, auto f) { putv(in.c, f(getv(in.a, t), getv(in.b, t))); };
    auto fbin = [&](llvm::Type* t, auto f) {
      llvm::Value* x = getv(in.a, t);
      llvm::Value* y = getv(in.b, t);
      putv(in.c, vectors_->arithmetic(f(x, y), x, y));
    };
    // Whole-vector bit operations stay vector operations: done on the two
    // halves, they would move a vector made by vector code out to two
    // general registers and back.
    auto halves = [&](auto f) { putv(in.c, f(getv(in.a, v2), getv(in.b, v2))); };
    switch (op) {
      case SimdOp::V128Load: {
        llvm::Value* at = address_at(in.a, in.imm & 0xFFFFFFFFu, 16);
        putv(in.c, guest(b_.CreateAlignedLoad(v2, at, llvm::MaybeAlign(1))));
        return true;
      }
      case SimdOp::V128Store: {
        llvm::Value* at = address_at(in.a, in.imm & 0xFFFFFFFFu, 16);
        guest(b_.CreateAlignedStore(getv(in.b, v2), at, llvm::MaybeAlign(1)));
        return true;
      }
      case SimdOp::V128Const: {
        uint64_t w[2];
        std::memcpy(w, code_->v128_consts[in.imm].data(), 16);
        put(in.c, b_.getInt64(w[0]));
        put(in.c + 1, b_.getInt64(w[1]));
        return true;
      }
      case SimdOp::V128Not: putv(in.c, b_.CreateNot(getv(in.a, v2))); return true;
      case SimdOp::V128And: halves([&](auto a, auto b) { return b_.CreateAnd(a, b); }); return true;
      case SimdOp::V128AndNot: halves([&](auto a, auto b) { return b_.CreateAnd(a, b_.CreateNot(b)); }); return true;
      case SimdOp::V128Or: halves([&](auto a, auto b) { return b_.CreateOr(a, b); }); return true;
      case SimdOp::V128Xor: halves([&](auto a, auto b) { return b_.CreateXor(a, b); }); return true;
      case SimdOp::I8x16Add: bin(v16, [&](auto a, auto b) { return b_.CreateAdd(a, b); }); return true;
      case SimdOp::I8x16Sub: bin(v16, [&](auto a, auto b) { return b_.CreateSub(a, b); }); return true;
      case SimdOp::I16x8Add: bin(v8, [&](auto a, auto b) { return b_.CreateAdd(a, b); }); return true;
      case SimdOp::I16x8Sub: bin(v8, [&](auto a, auto b) { return b_.CreateSub(a, b); }); return true;
      case SimdOp::I16x8Mul: bin(v8, [&](auto a, auto b) { return b_.CreateMul(a, b); }); return true;
      case SimdOp::I32x4Add: bin(v4, [&](auto a, auto b) { return b_.CreateAdd(a, b); }); return true;
      case SimdOp::I32x4Sub: bin(v4, [&](auto a, auto b) { return b_.CreateSub(a, b); }); return true;
      case SimdOp::I32x4Mul: bin(v4, [&](auto a, auto b) { return b_.CreateMul(a, b); }); return true;
      case SimdOp::I64x2Add: bin(v2, [&](auto a, auto b) { return b_.CreateAdd(a, b); }); return true;
      case SimdOp::I64x2Sub: bin(v2, [&](auto a, auto b) { return b_.CreateSub(a, b); }); return true;
      case SimdOp::I64x2Mul: bin(v2, [&](auto a, auto b) { return b_.CreateMul(a, b); }); return true;
      case SimdOp::F32x4Add: fbin(f4, [&](auto a, auto b) { return b_.CreateFAdd(a, b); }); return true;
      case SimdOp::F32x4Sub: fbin(f4, [&](auto a, auto b) { return b_.CreateFSub(a, b); }); return true;
      case SimdOp::F32x4Mul: fbin(f4, [&](auto a, auto b) { return b_.CreateFMul(a, b); }); return true;
      case SimdOp::F32x4Div: fbin(f4, [&](auto a, auto b) { return b_.CreateFDiv(a, b); }); return true;
      case SimdOp::F64x2Add: fbin(d2, [&](auto a, auto b) { return b_.CreateFAdd(a, b); }); return true;
      case SimdOp::F64x2Sub: fbin(d2, [&](auto a, auto b) { return b_.CreateFSub(a, b); }); return true;
      case SimdOp::F64x2Mul: fbin(d2, [&](auto a, auto b) { return b_.CreateFMul(a, b); }); return true;
      case SimdOp::F64x2Div: fbin(d2, [&](auto a, auto b) { return b_.CreateFDiv(a, b); }); return true;
      case SimdOp::I8x16Splat: putv(in.c, b_.CreateVectorSplat(16, b_.CreateTrunc(get(in.a), b_.getInt8Ty()))); return true;
      case SimdOp::I16x8Splat: putv(in.c, b_.CreateVectorSplat(8, b_.CreateTrunc(get(in.a), b_.getInt16Ty()))); return true;
      case SimdOp::I32x4Splat:
      case SimdOp::F32x4Splat: putv(in.c, b_.CreateVectorSplat(4, get32(in.a))); return true;
      case SimdOp::I64x2Splat:
      case SimdOp::F64x2Splat: putv(in.c, b_.CreateVectorSplat(2, get(in.a))); return true;
      case SimdOp::I8x16ExtractLaneS: put32(in.c, b_.CreateSExt(b_.CreateExtractElement(getv(in.a, v16), in.imm & 15), i32_)); return true;
      case SimdOp::I8x16ExtractLaneU: put32(in.c, b_.CreateZExt(b_.CreateExtractElement(getv(in.a, v16), in.imm & 15), i32_)); return true;
      case SimdOp::I16x8ExtractLaneS: put32(in.c, b_.CreateSExt(b_.CreateExtractElement(getv(in.a, v8), in.imm & 7), i32_)); return true;
      case SimdOp::I16x8ExtractLaneU: put32(in.c, b_.CreateZExt(b_.CreateExtractElement(getv(in.a, v8), in.imm & 7), i32_)); return true;
      case SimdOp::I32x4ExtractLane:
      case SimdOp::F32x4ExtractLane: put32(in.c, b_.CreateExtractElement(getv(in.a, v4), in.imm & 3)); return true;
      case SimdOp::I64x2ExtractLane:
      case SimdOp::F64x2ExtractLane: put(in.c, get(in.a + (in.imm & 1))); return true;
      case SimdOp::I8x16ReplaceLane:
        putv(in.c, b_.CreateInsertElement(getv(in.a, v16), b_.CreateTrunc(get(in.b), b_.getInt8Ty()), in.imm & 15));
        return true;
      case SimdOp::I16x8ReplaceLane:
        putv(in.c, b_.CreateInsertElement(getv(in.a, v8), b_.CreateTrunc(get(in.b), b_.getInt16Ty()), in.imm & 7));
        return true;
      case SimdOp::I32x4ReplaceLane:
      case SimdOp::F32x4ReplaceLane: putv(in.c, b_.CreateInsertElement(getv(in.a, v4), get32(in.b), in.imm & 3)); return true;
      case SimdOp::I64x2ReplaceLane:
      case SimdOp::F64x2ReplaceLane: putv(in.c, b_.CreateInsertElement(getv(in.a, v2), get(in.b), in.imm & 1)); return true;
      case SimdOp::V128Bitselect: {
        // Ternary: the result goes home to a.
        llvm::Value* mask = getv(in.c, v2);
        putv(in.a, b_.CreateOr(b_.CreateAnd(getv(in.a, v2), mask), b_.CreateAnd(getv(in.b, v2), b_.CreateNot(mask))));
        return true;
      }
      case SimdOp::V128AnyTrue:
        put_bool(in.c, b_.CreateICmpNE(b_.CreateBitCast(getv(in.a, v2), b_.getInt128Ty()), b_.getIntN(128, 0)));
        return true;
      case SimdOp::I8x16AllTrue: all_true(in, v16); return true;
      case SimdOp::I16x8AllTrue: all_true(in, v8); return true;
      case SimdOp::I32x4AllTrue: all_true(in, v4); return true;
      case SimdOp::I64x2AllTrue: all_true(in, v2); return true;
      case SimdOp::I8x16Bitmask: bitmask(in, v16); return true;
      case SimdOp::I16x8Bitmask: bitmask(in, v8); return true;
      case SimdOp::I32x4Bitmask: bitmask(in, v4); return true;
      case SimdOp::I64x2Bitmask: bitmask(in, v2); return true;
      default:
        break;
    }
    // Shifts take the count modulo the lane width.
    struct Shift {
      SimdOp op;
      llvm::Type* t;
      unsigned width;
      llvm::Instruction::BinaryOps kind;
    };
    const Shift shifts[] = {
        {SimdOp::I8x16Shl, v16, 8, llvm::Instruction::Shl},   {SimdOp::I8x16ShrS, v16, 8, llvm::Instruction::AShr},
        {SimdOp::I8x16ShrU, v16, 8, llvm::Instruction::LShr}, {SimdOp::I16x8Shl, v8, 16, llvm::Instruction::Shl},
        {SimdOp::I16x8ShrS, v8, 16, llvm::Instruction::AShr}, {SimdOp::I16x8ShrU, v8, 16, llvm::Instruction::LShr},
        {SimdOp::I32x4Shl, v4, 32, llvm::Instruction::Shl},   {SimdOp::I32x4ShrS, v4, 32, llvm::Instruction::AShr},
        {SimdOp::I32x4ShrU, v4, 32, llvm::Instruction::LShr}, {SimdOp::I64x2Shl, v2, 64, llvm::Instruction::Shl},
        {SimdOp::I64x2ShrS, v2, 64, llvm::Instruction::AShr}, {SimdOp::I64x2ShrU, v2, 64, llvm::Instruction::LShr},
    };
    for (const Shift& sh : shifts) {
      if (sh.op != op) continue;
      auto* vt = llvm::cast<llvm::FixedVectorType>(sh.t);
      llvm::Value* count = b_.CreateAnd(get32(in.b), b_.getInt32(sh.width - 1));
      count = b_.CreateZExtOrTrunc(count, vt->getElementType());
      putv(in.c, b_.CreateBinOp(sh.kind, getv(in.a, sh.t), b_.CreateVectorSplat(vt->getNumElements(), count)));
      return true;
    }
    // Lane comparisons give all ones or all zeros per lane.
    using P = llvm::CmpInst::Predicate;
    struct Compare {
      SimdOp op;
      llvm::Type* t;
      P p;
    };
    const Compare compares[] = {
        {SimdOp::I8x16Eq, v16, P::ICMP_EQ},   {SimdOp::I8x16Ne, v16, P::ICMP_NE},   {SimdOp::I8x16LtS, v16, P::ICMP_SLT},
        {SimdOp::I8x16LtU, v16, P::ICMP_ULT}, {SimdOp::I8x16GtS, v16, P::ICMP_SGT}, {SimdOp::I8x16GtU, v16, P::ICMP_UGT},
        {SimdOp::I8x16LeS, v16, P::ICMP_SLE}, {SimdOp::I8x16LeU, v16, P::ICMP_ULE}, {SimdOp::I8x16GeS, v16, P::ICMP_SGE},
        {SimdOp::I8x16GeU, v16, P::ICMP_UGE}, {SimdOp::I16x8Eq, v8, P::ICMP_EQ},    {SimdOp::I16x8Ne, v8, P::ICMP_NE},
        {SimdOp::I16x8LtS, v8, P::ICMP_SLT},  {SimdOp::I16x8LtU, v8, P::ICMP_ULT},  {SimdOp::I16x8GtS, v8, P::ICMP_SGT},
        {SimdOp::I16x8GtU, v8, P::ICMP_UGT},  {SimdOp::I16x8LeS, v8, P::ICMP_SLE},  {SimdOp::I16x8LeU, v8, P::ICMP_ULE},
        {SimdOp::I16x8GeS, v8, P::ICMP_SGE},  {SimdOp::I16x8GeU, v8, P::ICMP_UGE},  {SimdOp::I32x4Eq, v4, P::ICMP_EQ},
        {SimdOp::I32x4Ne, v4, P::ICMP_NE},    {SimdOp::I32x4LtS, v4, P::ICMP_SLT},  {SimdOp::I32x4LtU, v4, P::ICMP_ULT},
        {SimdOp::I32x4GtS, v4, P::ICMP_SGT},  {SimdOp::I32x4GtU, v4, P::ICMP_UGT},  {SimdOp::I32x4LeS, v4, P::ICMP_SLE},
        {SimdOp::I32x4LeU, v4, P::ICMP_ULE},  {SimdOp::I32x4GeS, v4, P::ICMP_SGE},  {SimdOp::I32x4GeU, v4, P::ICMP_UGE},
        {SimdOp::I64x2Eq, v2, P::ICMP_EQ},    {SimdOp::I64x2Ne, v2, P::ICMP_NE},    {SimdOp::I64x2LtS, v2, P::ICMP_SLT},
        {SimdOp::I64x2GtS, v2, P::ICMP_SGT},  {SimdOp::I64x2LeS, v2, P::ICMP_SLE},  {SimdOp::I64x2GeS, v2, P::ICMP_SGE},
        {SimdOp::F32x4Eq, f4, P::FCMP_OEQ},   {SimdOp::F32x4Ne, f4, P::FCMP_UNE},   {SimdOp::F32x4Lt, f4, P::FCMP_OLT},
        {SimdOp::F32x4Gt, f4, P::FCMP_OGT},   {SimdOp::F32x4Le, f4, P::FCMP_OLE},   {SimdOp::F32x4Ge, f4, P::FCMP_OGE},
        {SimdOp::F64x2Eq, d2, P::FCMP_OEQ},   {SimdOp::F64x2Ne, d2, P::FCMP_UNE},   {SimdOp::F64x2Lt, d2, P::FCMP_OLT},
        {SimdOp::F64x2Gt, d2, P::FCMP_OGT},   {SimdOp::F64x2Le, d2, P::FCMP_OLE},   {SimdOp::F64x2Ge, d2, P::FCMP_OGE},
    };
    for (const Compare& c : compares) {
      if (c.op != op) continue;
      llvm::Value* r = b_.CreateCmp(c.p, getv(in.a, c.t), getv(in.b, c.t));
      llvm::Type* it = c.t == f4 ? v4 : c.t == d2 ? v2 : c.t;
      putv(in.c, b_.CreateSExt(r, it));
      return true;
    }
    // Integer lanes: negation, absolute value (both wrapping), min and max.
    struct IntLanes {
      SimdOp neg, abs, min_s, min_u, max_s, max_u;
      llvm::Type* t;
    };
    const IntLanes ints[] = {
        {SimdOp::I8x16Neg, SimdOp::I8x16Abs, SimdOp::I8x16MinS, SimdOp::I8x16MinU, SimdOp::I8x16MaxS, SimdOp::I8x16MaxU, v16},
        {SimdOp::I16x8Neg, SimdOp::I16x8Abs, SimdOp::I16x8MinS, SimdOp::I16x8MinU, SimdOp::I16x8MaxS, SimdOp::I16x8MaxU, v8},
        {SimdOp::I32x4Neg, SimdOp::I32x4Abs, SimdOp::I32x4MinS, SimdOp::I32x4MinU, SimdOp::I32x4MaxS, SimdOp::I32x4MaxU, v4},
        {SimdOp::I64x2Neg, SimdOp::I64x2Abs, SimdOp::V128Const, SimdOp::V128Const, SimdOp::V128Const, SimdOp::V128Const, v2},
    };
    for (const IntLanes& l : ints) {
      if (op == l.neg) {
        putv(in.c, b_.CreateNeg(getv(in.a, l.t)));
        return true;
      }
      if (op == l.abs) {
        llvm::Value* a = getv(in.a, l.t);
        putv(in.c, b_.CreateSelect(b_.CreateICmpSLT(a, llvm::Constant::getNullValue(l.t)), b_.CreateNeg(a), a));
        return true;
      }
      const llvm::Intrinsic::ID id = op == l.min_s   ? llvm::Intrinsic::smin
                                     : op == l.min_u ? llvm::Intrinsic::umin
                                     : op == l.max_s ? llvm::Intrinsic::smax
                                     : op == l.max_u ? llvm::Intrinsic::umax
                                                     : llvm::Intrinsic::not_intrinsic;
      if (id != llvm::Intrinsic::not_intrinsic) {
        putv(in.c, b_.CreateBinaryIntrinsic(id, getv(in.a, l.t), getv(in.b, l.t)));
        return true;
      }
    }
    switch (op) {
      // Sign operations work on the bits, NaNs included.
      case SimdOp::F32x4Abs: putv(in.c, b_.CreateAnd(getv(in.a, v4), b_.CreateVectorSplat(4, b_.getInt32(0x7FFFFFFFu)))); return true;
      case SimdOp::F32x4Neg: putv(in.c, b_.CreateXor(getv(in.a, v4), b_.CreateVectorSplat(4, b_.getInt32(0x80000000u)))); return true;
      case SimdOp::F64x2Abs: putv(in.c, b_.CreateAnd(getv(in.a, v2), llvm::ConstantInt::get(v2, 0x7FFFFFFFFFFFFFFFull))); return true;
      case SimdOp::F64x2Neg: putv(in.c, b_.CreateXor(getv(in.a, v2), llvm::ConstantInt::get(v2, 0x8000000000000000ull))); return true;
      case SimdOp::F32x4ConvertI32x4S: putv(in.c, b_.CreateSIToFP(getv(in.a, v4), f4)); return true;
      case SimdOp::F32x4ConvertI32x4U: putv(in.c, b_.CreateUIToFP(getv(in.a, v4), f4)); return true;
      case SimdOp::I32x4TruncSatF32x4S:
        putv(in.c, b_.CreateIntrinsic(llvm::Intrinsic::fptosi_sat, {v4, f4}, {getv(in.a, f4)}));
        return true;
      case SimdOp::I32x4TruncSatF32x4U:
        putv(in.c, b_.CreateIntrinsic(llvm::Intrinsic::fptoui_sat, {v4, f4}, {getv(in.a, f4)}));
        return true;
      default:
        return false;
    }
  }

  void all_true(const Ins& in, llvm::Type* t) {
    llvm::Value* nonzero = b_.CreateICmpNE(getv(in.a, t), llvm::Constant::getNullValue(t));
    put_bool(in.c, b_.CreateAndReduce(nonzero));
  }
  void bitmask(const Ins& in, llvm::Type* t) {
    const unsigned n = llvm::cast<llvm::FixedVectorType>(t)->getNumElements();
    llvm::Value* negative = b_.CreateICmpSLT(getv(in.a, t), llvm::Constant::getNullValue(t));
    put32(in.c, b_.CreateZExt(b_.CreateBitCast(negative, b_.getIntNTy(n)), i32_));
  }
  // Each instruction in line where vector_lowering.cpp has its form,
  // else through the interpreter's kernel.
  void simd(const Ins& in, SimdOp op) {
    if (simd_inline(in, op)) return;
    llvm::Type* v2 = lanes(i64_, 2);
    const unsigned lane_index = static_cast<unsigned>(in.imm >> 32);
    const NativeSimdRow& row = simd_[static_cast<uint8_t>(op)];
    llvm::Value* k = b_.CreatePtrToInt(mod_.getOrInsertGlobal(kernel_symbol(static_cast<uint8_t>(op)), b_.getInt8Ty()), i64_);
    auto scalar = [&](uint32_t s) { return row.wide_scalar ? get(s) : b_.CreateZExt(get32(s), i64_); };
    const uint64_t offset = in.imm & 0xFFFFFFFFu;
    llvm::Value* lane = b_.getInt64(in.imm >> 32);
    switch (static_cast<SimdKernelKind>(row.kind)) {
      case SimdKernelKind::Const: return;  // V128Const, in line above
      case SimdKernelKind::Load: {
        llvm::Value* at = address_at(in.a, offset, row.access_bytes);
        if (llvm::Value* r = vectors_->load(op, at)) return putv(in.c, r);
        put_pair(in.c, helper(helpers_.simd_load, pair_type(), {k, at}));
        return;
      }
      case SimdKernelKind::LoadLane: {
        llvm::Value* at = address_at(in.a, offset, row.access_bytes);
        if (llvm::Value* r = vectors_->load_lane(op, at, getv(in.b, v2), lane_index)) return putv(in.c, r);
        put_pair(in.c, helper(helpers_.simd_load_lane, pair_type(), {k, at, get(in.b), get(in.b + 1), lane}));
        return;
      }
      case SimdKernelKind::Store: {
        llvm::Value* at = address_at(in.a, offset, row.access_bytes);
        helper(helpers_.simd_store, b_.getVoidTy(), {k, at, get(in.b), get(in.b + 1)});
        return;
      }
      case SimdKernelKind::StoreLane: {
        llvm::Value* at = address_at(in.a, offset, row.access_bytes);
        if (vectors_->store_lane(op, at, getv(in.b, v2), lane_index)) return;
        helper(helpers_.simd_store_lane, b_.getVoidTy(), {k, at, get(in.b), get(in.b + 1), lane});
        return;
      }
      case SimdKernelKind::Shuffle: {
        uint8_t selectors[16];
        std::memcpy(selectors, code_->v128_consts[in.imm].data(), 16);
        return putv(in.c, vectors_->shuffle(getv(in.a, v2), getv(in.b, v2), selectors));
      }
      case SimdKernelKind::Unary:
        if (llvm::Value* r = vectors_->unary(op, getv(in.a, v2))) return putv(in.c, r);
        put_pair(in.c, helper(helpers_.simd_unary, pair_type(), {k, get(in.a), get(in.a + 1)}));
        return;
      case SimdKernelKind::Binary:
        if (llvm::Value* r = vectors_->binary(op, getv(in.a, v2), getv(in.b, v2))) return putv(in.c, r);
        put_pair(in.c, helper(helpers_.simd_binary, pair_type(), {k, get(in.a), get(in.a + 1), get(in.b), get(in.b + 1)}));
        return;
      case SimdKernelKind::Ternary:
        put_pair(in.a, helper(helpers_.simd_ternary, pair_type(),
                              {k, get(in.a), get(in.a + 1), get(in.b), get(in.b + 1), get(in.c), get(in.c + 1)}));
        return;
      case SimdKernelKind::Shift:
        put_pair(in.c, helper(helpers_.simd_shift, pair_type(), {k, get(in.a), get(in.a + 1), b_.CreateZExt(get32(in.b), i64_)}));
        return;
      case SimdKernelKind::Test:
        put(in.c, helper(helpers_.simd_test, i64_, {k, get(in.a), get(in.a + 1)}));
        return;
      case SimdKernelKind::Splat:
        put_pair(in.c, helper(helpers_.simd_splat, pair_type(), {k, scalar(in.a)}));
        return;
      case SimdKernelKind::ExtractLane:
        put(in.c, helper(helpers_.simd_extract, i64_, {k, get(in.a), get(in.a + 1), b_.getInt64(in.imm)}));
        return;
      case SimdKernelKind::ReplaceLane:
        put_pair(in.c, helper(helpers_.simd_replace, pair_type(), {k, get(in.a), get(in.a + 1), scalar(in.b), b_.getInt64(in.imm)}));
        return;
    }
  }

  void emit(size_t i) {
    at_ = i;
    emit_ins(code_->ins[i], i);
  }
  void emit_ins(const Ins& in, size_t i) {
    llvm::Type* f32 = b_.getFloatTy();
    llvm::Type* f64 = b_.getDoubleTy();
    auto bin32 = [&](auto op) { put32(in.c, op(get32(in.a), get32(in.b))); };
    auto bin64 = [&](auto op) { put(in.c, op(get(in.a), get(in.b))); };
    auto cmp32 = [&](llvm::CmpInst::Predicate p) { put_bool(in.c, b_.CreateICmp(p, get32(in.a), get32(in.b))); };
    auto cmp64 = [&](llvm::CmpInst::Predicate p) { put_bool(in.c, b_.CreateICmp(p, get(in.a), get(in.b))); };
    auto cmpf32 = [&](llvm::CmpInst::Predicate p) { put_bool(in.c, b_.CreateFCmp(p, getf32(in.a), getf32(in.b))); };
    auto cmpf64 = [&](llvm::CmpInst::Predicate p) { put_bool(in.c, b_.CreateFCmp(p, getf64(in.a), getf64(in.b))); };
    auto binf32 = [&](auto op) { putf32(in.c, canon(op(getf32(in.a), getf32(in.b)))); };
    auto binf64 = [&](auto op) { putf64(in.c, canon(op(getf64(in.a), getf64(in.b)))); };
    auto unf32 = [&](llvm::Intrinsic::ID id) { putf32(in.c, canon(unary_intrinsic(id, getf32(in.a)))); };
    auto unf64 = [&](llvm::Intrinsic::ID id) { putf64(in.c, canon(unary_intrinsic(id, getf64(in.a)))); };
    auto shift_count = [&](llvm::Value* v, uint64_t mask) {
      return b_.CreateAnd(v, llvm::ConstantInt::get(v->getType(), mask));
    };
    auto div = [&](bool is64, bool is_signed, bool rem) {
      llvm::Value* a = is64 ? get(in.a) : get32(in.a);
      llvm::Value* d = is64 ? get(in.b) : get32(in.b);
      llvm::Type* t = a->getType();
      trap_if(b_.CreateICmpEQ(d, llvm::ConstantInt::get(t, 0)), TrapCode::integer_divide_by_zero);
      llvm::Value* r;
      if (is_signed) {
        llvm::Value* minus_one = b_.CreateICmpEQ(d, llvm::ConstantInt::getSigned(t, -1));
        if (!rem) {
          llvm::Value* min = llvm::ConstantInt::get(t, llvm::APInt::getSignedMinValue(t->getIntegerBitWidth()));
          trap_if(b_.CreateAnd(minus_one, b_.CreateICmpEQ(a, min)), TrapCode::integer_overflow);
          r = b_.CreateSDiv(a, d);
        } else {
          // x rem -1 is 0; srem itself would overflow on the smallest x.
          llvm::Value* safe = b_.CreateSelect(minus_one, llvm::ConstantInt::get(t, 1), d);
          r = b_.CreateSelect(minus_one, llvm::ConstantInt::get(t, 0), b_.CreateSRem(a, safe));
        }
      } else {
        r = rem ? b_.CreateURem(a, d) : b_.CreateUDiv(a, d);
      }
      put(in.c, is64 ? r : b_.CreateZExt(r, i64_));
    };
    using P = llvm::CmpInst::Predicate;
    switch (in.op) {
      case op_Unreachable: trap(TrapCode::unreachable); return;
      case op_Jump: b_.CreateBr(blocks_[target(i)]); return;
      case op_JumpIf:
      case op_JumpUnless: {
        llvm::Value* cond = b_.CreateICmpNE(get32(in.a), b_.getInt32(0));
        if (in.op == op_JumpUnless) cond = b_.CreateNot(cond);
        b_.CreateCondBr(cond, blocks_[target(i)], blocks_[i + 1]);
        return;
      }
      case op_Branch: {
        std::vector<llvm::Value*> values;
        for (uint32_t k = 0; k < in.b; ++k) values.push_back(get(in.a + k));
        for (uint32_t k = 0; k < in.b; ++k) put(in.c + k, values[k]);
        b_.CreateBr(blocks_[target(i)]);
        return;
      }
      case op_BranchTable: {
        auto* sw = b_.CreateSwitch(get32(in.a), blocks_[i + 1 + in.b], in.b);
        for (uint32_t k = 0; k < in.b; ++k) sw->addCase(b_.getInt32(k), blocks_[i + 1 + k]);
        return;
      }
      case op_Return:
        if (own_form_) {
          llvm::Value* r = llvm::UndefValue::get(fn_->getReturnType());
          auto* type = llvm::cast<llvm::StructType>(fn_->getReturnType());
          for (uint32_t k = 0; k < in.b; ++k)
            r = b_.CreateInsertValue(r, b_.CreateZExtOrTrunc(get(in.a + k), type->getElementType(2 + k)), 2 + k);
          r = b_.CreateInsertValue(r, b_.getInt32(0), 0);
          b_.CreateRet(b_.CreateInsertValue(r, b_.CreateLoad(i64_, fuel_), 1));
          return;
        }
        for (uint32_t k = 0; k < in.b; ++k) b_.CreateStore(get(in.a + k), slot_ptr(k));
        ret(b_.getInt32(0));
        return;
      case op_Call: {
        const FuncType& type = m_.types[m_.funcs[in.b]];
        if (llvm::Function* own = in.b >= m_.imported_funcs ? owns_[in.b - m_.imported_funcs] : nullptr) {
          call_own(own, in, type, i);
          return;
        }
        pass_arguments(in, type);
        llvm::Value* nfp = b_.CreateConstGEP1_64(i64_, fp_, in.a);
        llvm::Function* direct = in.b >= m_.imported_funcs ? fns_[in.b - m_.imported_funcs] : nullptr;
        if (direct) {
          call_body(direct, in.b, nfp, i);
        } else if (in.b >= m_.imported_funcs) {
          // Compiled in another image (or not yet): its body from the
          // module's table, the engine while it is interpreted.
          //
          // A direct call to the callee's door instead, bound by the
          // engine's linker where the callee had code when the caller was
          // linked (a module's images all placed before any is relocated;
          // a tiered module's later batches calling the earlier ones), and
          // otherwise to a function of the caller's own image doing this
          // path, was tried and not kept (the branch's history keeps it).
          // Of the direct calls made, sqlite's cross images 32 %, lua's
          // 10, xml's 6, regex's 6, json's 3, the rest none to speak of.
          // Compiled code's instructions run (valgrind, a load and two
          // calls): regex 0.979, lua 0.995, sqlite 0.997, xml 1.000, json
          // 1.001, lz4 1.003 (the callers reshaped with their slow paths
          // gone: regex's code 4.5 % larger, sqlite's 1.2 % smaller). In
          // time, best of 12-15 interleaved processes a side on one loaded
          // core in five rounds (two at code shifts), no gain beyond the
          // noise: geometric means 1.017, 1.006, 0.961, 1.013, 0.986;
          // sqlite 0.96-1.02, xml 0.96-0.99, json 1.01-1.09, lua
          // 0.92-1.09, with brotli, whose code did not change, moving
          // 0.93-1.06 alike. sqlite's saved form 2 % larger, its linking
          // 33 % more instructions (22 M to 30 M) and its load about 5 %
          // longer.
          llvm::LoadInst* body = b_.CreateAlignedLoad(
              ptr_, b_.CreateConstGEP1_64(i64_, field(&NativeCtx::bodies, ptr_), in.b - m_.imported_funcs),
              llvm::Align(8));
          body->setAtomic(llvm::AtomicOrdering::Acquire);
          state(body);
          llvm::BasicBlock* fast = llvm::BasicBlock::Create(c_, "", fn_);
          llvm::BasicBlock* slow = llvm::BasicBlock::Create(c_, "", fn_);
          b_.CreateCondBr(b_.CreateIsNotNull(body), fast, slow, llvm::MDBuilder(c_).createBranchWeights(1u << 20, 1));
          b_.SetInsertPoint(slow);
          llvm::Value* callee = instance_entry(&NativeCtx::funcs, b_.getInt64(in.b));
          b_.SetInsertPoint(fast);
          call_body(body, in.b, nfp, i, slow, callee);
        } else {
          llvm::Value* callee = instance_entry(&NativeCtx::funcs, b_.getInt64(in.b));
          after_call(helper(helpers_.call, i32_, {ctx_, callee, nfp, self()}), i);
        }
        call_results(in, type);
        return;
      }
      // A tail call: the arguments move to the bottom of this frame and the
      // callee takes it over, its code jumped to, so a loop of tail calls
      // runs in constant stack as in the interpreter. The call records stay
      // as they are: the callee now stands where this function stood.
      case op_ReturnCall: {
        const FuncType& type = m_.types[m_.funcs[in.b]];
        if (in.b < m_.imported_funcs) {
          pass_arguments(in, type);
          llvm::Value* callee = b_.CreateLoad(ptr_, b_.CreateGEP(ptr_, field(&NativeCtx::funcs, ptr_), b_.getInt64(in.b)));
          finish_tail_call(helper(helpers_.return_call, i32_,
                                  {ctx_, callee, b_.CreateConstGEP1_64(i64_, fp_, in.a), fp_, self(), out_}));
          return;
        }
        std::vector<llvm::Value*> args;
        for (uint32_t k = 0; k < slots_of(type.params); ++k) args.push_back(get(in.a + k));
        for (uint32_t k = 0; k < args.size(); ++k) b_.CreateStore(args[k], slot_ptr(k));
        llvm::CallInst* call =
            b_.CreateCall(fns_[in.b - m_.imported_funcs], {ctx_, fp_, b_.CreateLoad(i64_, fuel_), top_});
        call->setCallingConv(body_convention);
        call->setTailCallKind(llvm::CallInst::TCK_MustTail);
        b_.CreateRet(call);
        return;
      }
      case op_CallImported: {
        const FuncType& type = m_.types[m_.funcs[in.b]];
        pass_arguments(in, type);
        llvm::Value* nfp = b_.CreateConstGEP1_64(i64_, fp_, in.a);
        llvm::Value* callee = instance_entry(&NativeCtx::funcs, b_.getInt64(in.b));
        after_call(helper(helpers_.call, i32_, {ctx_, callee, nfp, self()}), i);
        call_results(in, type);
        return;
      }
      // Through a table: the engine checks the element and makes the call
      // or says where to jump (finish_tail_call).
      case op_ReturnCallIndirect: {
        const FuncType& type = m_.types[in.b];
        llvm::Value* elem = b_.CreateZExt(get32(static_cast<uint32_t>(in.imm)), i64_);
        pass_arguments(in, type);
        finish_tail_call(helper(helpers_.return_call_indirect, i32_,
                                {ctx_, b_.getInt64(in.c), b_.getInt64(in.b), elem, b_.CreateConstGEP1_64(i64_, fp_, in.a),
                                 fp_, self(), out_}));
        return;
      }
      // A throw makes its exception in the engine (the values from the
      // frame) and looks for its handler here; a rethrow throws the one a
      // legacy catch kept, throw_ref the one its operand names.
      case op_Throw: {
        for (uint32_t k = 0; k < in.c; ++k) b_.CreateStore(get(in.a + k), slot_ptr(in.a + k));
        llvm::Value* exception = helper(helpers_.throw_new, ptr_,
                                        {ctx_, b_.getInt64(in.b), slot_ptr(in.a), b_.getInt64(in.c), slot_ptr(code_->max_slots)});
        trap_if(b_.CreateICmpEQ(exception, llvm::ConstantPointerNull::get(ptr_)), TrapCode::stack_overflow);
        dispatch_exception(i, exception);
        return;
      }
      case op_Rethrow: dispatch_exception(i, b_.CreateIntToPtr(get(in.a), ptr_)); return;
      case op_ThrowRef: {
        llvm::Value* reference = get(in.a);
        trap_if(b_.CreateICmpEQ(reference, b_.getInt64(0)), TrapCode::null_reference);
        dispatch_exception(i, b_.CreateIntToPtr(reference, ptr_));
        return;
      }
      case op_Handler: case op_Catch: case op_HandlerTable: return;  // not reached: the table is not code
      // The element checked as the engine checks it (in the table, not
      // null, of the type named), then a compiled function of this
      // instance entered directly; any other callee through the engine.
      case op_CallIndirect: {
        const FuncType& type = m_.types[in.b];
        const uint32_t table_index = static_cast<uint32_t>(in.imm >> 32);
        llvm::Value* elem = b_.CreateZExt(get32(static_cast<uint32_t>(in.imm)), i64_);
        if (!indirect_forms_) pass_arguments(in, type);
        llvm::Value* nfp = b_.CreateConstGEP1_64(i64_, fp_, in.a);
        llvm::Value* begin;
        llvm::Value* count;
        if (const auto size = fixed_table_size(table_index)) {
          // Its elements never move: the optimizer keeps where they start
          // out of a loop's calls, and the bound is a constant. The first
          // table's start is in the context itself.
          if (table_index == 0) {
            begin = field(&NativeCtx::elems0, ptr_);
          } else {
            llvm::Value* table = instance_entry(&NativeCtx::tables, b_.getInt64(table_index));
            begin = fixed(b_.CreateLoad(ptr_, b_.CreateConstGEP1_64(b_.getInt8Ty(), table, field_offset(&TableInst::elems))));
          }
          count = b_.getInt64(*size);
        } else {
          llvm::Value* table = instance_entry(&NativeCtx::tables, b_.getInt64(table_index));
          llvm::Value* elems = b_.CreateConstGEP1_64(b_.getInt8Ty(), table, field_offset(&TableInst::elems));
          begin = b_.CreateLoad(ptr_, elems);
          llvm::Value* end = b_.CreateLoad(ptr_, b_.CreateConstGEP1_64(b_.getInt8Ty(), elems, sizeof(uint64_t*)));
          count = b_.CreateLShr(b_.CreateSub(b_.CreatePtrToInt(end, i64_), b_.CreatePtrToInt(begin, i64_)), 3);
        }
        trap_if(b_.CreateICmpUGE(elem, count), TrapCode::undefined_element);
        llvm::Value* callee = b_.CreateLoad(ptr_, b_.CreateGEP(i64_, begin, elem));
        trap_if(b_.CreateICmpEQ(b_.CreatePtrToInt(callee, i64_), b_.getInt64(0)), TrapCode::uninitialized_element);
        // A compiled function of this instance of the type named holds this
        // instance's key for that type, which says in one compare that the
        // type is right and that its code may run with this instance's
        // view. Any other callee has its type checked as the engine checks
        // it, and is called through the engine. Its entry takes and gives
        // back the fuel in registers (entry_type); in a module without tail
        // calls the callee's form for this (indirect_type) takes its
        // parameters in registers too, the engine's way alone writing them
        // to the frame. Measured by instructions
        // run against comparing the type and then the owner, with the fuel
        // passed through the store: 11 fewer an indirect call (the key and
        // the first table's start 5, the fuel 6), the calls kernel 13.4 %
        // fewer, regex 3.7 %, json 2.6 %, sqlite 2.1 %, xml 1.5 %, lua
        // 0.9 %, lz4 and brotli 0.2 %, the other kernels as many; timed
        // (best of 23 processes a side, interleaved on one loaded core),
        // the calls kernel 13 % faster, regex 7 %, xml, lua and json 3 %,
        // brotli, sqlite and lz4 within the 3-4 % the code's placement
        // moves them. Entering the callee's body instead (its door, the
        // convention that saves no registers, the records' top in a
        // register) leaves the caller nothing kept across the call: timed
        // with the code moved byte by byte, the calls kernel took 19.0 ms
        // at its best placement against the entry's 15.9.
        //
        // Timing a loop of such calls needs the code moved by single
        // bytes, for a reason of this processor's (family 25 model 1): its
        // predictor of this call's target tells the paths through different
        // callees apart by the branches each took last, and keeps only a
        // few low bits of a branch's address. A small callee's only taken
        // branch is its return, so two such callees of one call are told
        // apart by where their returns fall alone. Probed with code written
        // by hand (a loop of indirect calls alternating between two small
        // callees, best of 30 runs of 2 million calls on one core): 2.5-3 ns
        // a call, and 8.5-10.5 ns (a missed target's cost) wherever the two
        // returns collide; one callee moved byte by byte collides in 4
        // bytes of every 16, the same with the callees up to 4 MB apart.
        // The callees' entries, the call's place and the code between do
        // not count; a jump back in place of the return collides alike
        // (2.3 against 4.5-5.4 ns). Which places collide depends on both
        // returns, not on an alignment of either: the kernel's loop (its
        // four operations and data, written by hand) with the returns in
        // four different quarters of their 16 bytes ran 4.7-6.9 ns a call
        // in five processes, as at the kernel's best placement (4.9-7.4),
        // against 7.8-10.8 at its worst. So a few callees of one call are
        // kept apart only by chance, and no rule of placement keeps a
        // module's callees apart, with a quarter of the places colliding
        // and the callees one call reaches known only as it runs.
        // Every form of this call has such placements: the calls kernel
        // 15.9 ms at the best, 25.3 at the worst; 18.8 and 29.2 with the
        // type and the owner compared apart and the fuel in the store.
        // Timed again over shifts of all the code by 0-15 bytes (best of
        // six processes a shift): 21-28 ms at shifts 3, 7, 11 and 15, 13.4-
        // 18 ms at the others, the real placement (0) among them; one
        // process differs from the next by up to half at one shift, the
        // page's place and the predictor's state counting too.
        //
        // A callee whose entry saves the C convention's registers around
        // its body (one that calls functions of its module) entered at its
        // body instead, told apart by a bit of its key (a second compare
        // after the first fails), ran as many instructions on lua (0.9997)
        // and more on xml (1.0015, the caller's values now saved around
        // that call) and the calls kernel (1.015, the wanted key kept in a
        // register of its own for both compares): not kept (the branch's
        // history keeps it). A large leaf not taken into its entry saves
        // them too, which a rule read from the guest's code cannot see.
        llvm::Value* key =
            b_.CreateLoad(i64_, b_.CreateConstGEP1_64(b_.getInt8Ty(), callee, field_offset(&FuncInst::native_key)));
        llvm::Value* wanted_key =
            fixed(b_.CreateLoad(i64_, b_.CreateGEP(i64_, field(&NativeCtx::native_keys, ptr_), b_.getInt64(in.b))));
        llvm::BasicBlock* fast = llvm::BasicBlock::Create(c_, "", fn_);
        llvm::BasicBlock* other = llvm::BasicBlock::Create(c_, "", fn_);
        b_.CreateCondBr(b_.CreateICmpEQ(key, wanted_key), fast, other,
                        llvm::MDBuilder(c_).createBranchWeights(1u << 20, 1));
        b_.SetInsertPoint(other);
        llvm::Value* id = b_.CreateLoad(i32_, b_.CreateConstGEP1_64(b_.getInt8Ty(), callee, field_offset(&FuncInst::type_id)));
        llvm::Value* wanted_at = b_.CreateGEP(i32_, field(&NativeCtx::type_ids, ptr_), b_.getInt64(in.b));
        trap_if(b_.CreateICmpNE(id, fixed(b_.CreateLoad(i32_, wanted_at))), TrapCode::indirect_call_type_mismatch);
        llvm::BasicBlock* join = llvm::BasicBlock::Create(c_, "", fn_);
        if (indirect_forms_) pass_arguments(in, type);
        after_call(helper(helpers_.call, i32_, {ctx_, callee, nfp, self()}), i);
        if (indirect_forms_) call_results(in, type);
        b_.CreateBr(join);
        b_.SetInsertPoint(fast);
        if (indirect_forms_) {
          llvm::Value* code = b_.CreateLoad(
              ptr_, b_.CreateConstGEP1_64(b_.getInt8Ty(), callee, field_offset(&FuncInst::native_indirect)));
          call_indirect_form(code, in, type, nfp, i);
          b_.CreateBr(join);
          b_.SetInsertPoint(join);
          return;
        }
        llvm::Value* code =
            b_.CreateLoad(ptr_, b_.CreateConstGEP1_64(b_.getInt8Ty(), callee, field_offset(&FuncInst::native_entry)));
        call_entry(code, nfp, i);
        b_.CreateBr(join);
        b_.SetInsertPoint(join);
        call_results(in, type);
        return;
      }
      case op_Copy: put(in.c, get(in.a)); return;
      case op_CopyN: {
        std::vector<llvm::Value*> values;
        for (uint32_t k = 0; k < in.b; ++k) values.push_back(get(in.a + k));
        for (uint32_t k = 0; k < in.b; ++k) put(in.c + k, values[k]);
        return;
      }
      case op_Const: put(in.c, b_.getInt64(in.imm)); return;
      case op_Copy2: put(in.c, get(in.a)); put(in.c + 1, get(in.a + 1)); return;
      case op_Select2: {
        llvm::Value* keep = b_.CreateICmpNE(get32(in.c), b_.getInt32(0));
        putv(in.a, b_.CreateSelect(keep, getv(in.a, lanes(i64_, 2)), getv(in.b, lanes(i64_, 2))));
        return;
      }
      case op_GlobalGet2:
      case op_GlobalSet2: {
        llvm::Value* g = instance_entry(&NativeCtx::globals, b_.getInt64(in.a));
        llvm::Value* lo = b_.CreateConstGEP1_64(b_.getInt8Ty(), g, field_offset(&GlobalInst::lo));
        llvm::Value* hi = b_.CreateConstGEP1_64(b_.getInt8Ty(), g, field_offset(&GlobalInst::hi));
        if (in.op == op_GlobalGet2) {
          put(in.c, state(b_.CreateLoad(i64_, lo)));
          put(in.c + 1, state(b_.CreateLoad(i64_, hi)));
        } else {
          state(b_.CreateStore(get(in.b), lo));
          state(b_.CreateStore(get(in.b + 1), hi));
        }
        return;
      }
      case op_V128Data: return;  // the constant of the instruction before
      // An access through a memory other than the first or with a 64-bit
      // address: the plain access's code at that memory's address. Loads
      // name their memory in b, stores in c.
      case op_MemoryAccess: {
        Ins plain = in;
        plain.op = static_cast<uint16_t>(in.x & ~memory_access_64);
        bool is_store = false;
        switch (plain.op) {
#define WASM_ACCESS_KIND(name, code, text, vt, n, store) case op_##name: is_store = store; break;
          WASM_MEMORY_OPS(WASM_ACCESS_KIND)
#undef WASM_ACCESS_KIND
          default: trap(TrapCode::memory_out_of_bounds); return;  // the interpreter refuses it too
        }
        access_ = Access{is_store ? in.c : in.b, (in.x & memory_access_64) != 0};
        emit_ins(plain, i);
        access_ = Access{};
        return;
      }
      case op_SimdMemory:
        access_ = Access{(in.imm >> simd_memory_shift) & simd_memory_mask, (in.imm & simd_memory_64) != 0};
        simd(in, static_cast<SimdOp>(in.x));
        access_ = Access{};
        return;
      case op_Simd: simd(in, static_cast<SimdOp>(in.x)); return;
#define WASM_SIMD_DIRECT(name) case op_##name:
      WASM_SIMD_DIRECT_OPS(WASM_SIMD_DIRECT)
#undef WASM_SIMD_DIRECT
        simd(in, direct_simd_op(in.op));
        return;
      case op_Select: {
        llvm::Value* cond = b_.CreateICmpNE(get32(static_cast<uint32_t>(in.imm)), b_.getInt32(0));
        // The guest's compiler chose a select over a branch, most often
        // for a choice that data decides; told it cannot be predicted,
        // the code generator keeps it a conditional move, where it turns
        // one on a loaded value in a loop into a branch that data then
        // mispredicts half the time (the memory kernel's heap sort ran in
        // 0.0109 s that way, 0.0066 s with the moves). Without the mark
        // only a few selects become branches (json 7 of 900 moves, sqlite
        // 40 of 9,147); timed (best of 40 processes a side interleaved on
        // one core at code shifts 0-3, two rounds), new/old: the memory
        // kernel 1.658, lz4 0.981, brotli 0.975, json 0.986, xml 0.985,
        // regex 0.995, sqlite 0.998, lua 1.016, the other kernels' code the
        // same: the mark kept.
        llvm::Value* chosen = b_.CreateSelect(cond, get(in.a), get(in.b));
        if (auto* s = llvm::dyn_cast<llvm::SelectInst>(chosen))
          s->setMetadata(llvm::LLVMContext::MD_unpredictable, llvm::MDNode::get(c_, {}));
        put(in.c, chosen);
        return;
      }
      case op_GlobalGet:
      case op_GlobalSet: {
        llvm::Value* lo = in.a == 0 ? field(&NativeCtx::global0, ptr_) : nullptr;
        if (!lo) {
          llvm::Value* g = instance_entry(&NativeCtx::globals, b_.getInt64(in.a));
          lo = b_.CreateConstGEP1_64(b_.getInt8Ty(), g, field_offset(&GlobalInst::lo));
        }
        if (in.op == op_GlobalGet) put(in.c, slot_value(lo, narrow_type(m_.globals[in.a].type), state_tag_));
        else state(b_.CreateStore(get(in.b), lo));
        return;
      }
      case op_Fuel:
        if (in.imm) debt_.push_back(in.imm);  // charged by settle_fuel
        if (!carried_on(i)) settle_fuel();
        return;
      case op_Epoch: {
        if (i == 0 && entry_epoch_checked_) return;
        llvm::BasicBlock* late = llvm::BasicBlock::Create(c_, "deadline", fn_);
        llvm::BasicBlock* next = llvm::BasicBlock::Create(c_, "", fn_);
        branch_below_alarm(late, next);
        b_.SetInsertPoint(late);
        epoch_reached();
        b_.CreateBr(next);
        b_.SetInsertPoint(next);
        return;
      }
      // Bulk and size instructions name their memory (b, or b and c for a
      // copy); x says which of their operands are 64-bit. The first
      // memory's common forms take the fast paths.
      case op_MemorySize:
        if (in.b == 0) put(in.c, b_.CreateLShr(b_.CreateLoad(i64_, msize_), 16));
        else put(in.c, helper(helpers_.memory_size_of, i64_, {ctx_, b_.getInt64(in.b)}));
        return;
      case op_MemoryGrow: {
        llvm::Value* r = in.b == 0 && in.x == 0
                             ? helper(helpers_.memory_grow, i64_, {ctx_, b_.CreateZExt(get32(in.a), i64_)})
                             : helper(helpers_.memory_grow_of, i64_,
                                      {ctx_, b_.getInt64(in.b), in.x ? get(in.a) : b_.CreateZExt(get32(in.a), i64_),
                                       b_.getInt64(in.x ? 1 : 0)});
        put(in.c, r);
        reload_memory();
        return;
      }
      case op_MemoryFill: {
        llvm::Value* d = in.x ? get(in.a) : b_.CreateZExt(get32(in.a), i64_);
        llvm::Value* v = b_.CreateZExt(get32(in.a + 1), i64_);
        llvm::Value* n = in.x ? get(in.a + 2) : b_.CreateZExt(get32(in.a + 2), i64_);
        if (in.b == 0 && in.x == 0) {
          llvm::Value* r = helper(helpers_.memory_fill, i32_, {ctx_, d, v, n});
          trap_if(b_.CreateICmpNE(r, b_.getInt32(0)), TrapCode::memory_out_of_bounds);
        } else {
          fail_if_nonzero(helper(helpers_.memory_fill_of, i32_, {ctx_, b_.getInt64(in.b), d, v, n}), false);
        }
        return;
      }
      case op_MemoryCopy: {
        const bool d64 = in.x & 1, s64 = in.x & 2;
        llvm::Value* d = d64 ? get(in.a) : b_.CreateZExt(get32(in.a), i64_);
        llvm::Value* s = s64 ? get(in.a + 1) : b_.CreateZExt(get32(in.a + 1), i64_);
        llvm::Value* n = d64 && s64 ? get(in.a + 2) : b_.CreateZExt(get32(in.a + 2), i64_);
        if (in.b == 0 && in.c == 0 && in.x == 0) {
          llvm::Value* r = helper(helpers_.memory_copy, i32_, {ctx_, d, s, n});
          trap_if(b_.CreateICmpNE(r, b_.getInt32(0)), TrapCode::memory_out_of_bounds);
        } else {
          fail_if_nonzero(helper(helpers_.memory_copy_of, i32_, {ctx_, b_.getInt64(in.b), b_.getInt64(in.c), d, s, n}), false);
        }
        return;
      }
      case op_MemoryInit: {
        llvm::Value* d = in.x ? get(in.a) : b_.CreateZExt(get32(in.a), i64_);
        fail_if_nonzero(helper(helpers_.memory_init, i32_,
                               {ctx_, b_.getInt64(in.c), b_.getInt64(in.b), d, b_.CreateZExt(get32(in.a + 1), i64_),
                                b_.CreateZExt(get32(in.a + 2), i64_)}),
                        false);
        return;
      }
      case op_DataDrop: helper(helpers_.data_drop, b_.getVoidTy(), {ctx_, b_.getInt64(in.a)}); return;

      // ---- tables and references
      case op_TableGet: {
        llvm::Value* r = helper(helpers_.table_get, i32_, {ctx_, b_.getInt64(in.b), b_.CreateZExt(get32(in.a), i64_), out_});
        fail_if_nonzero(r, false);
        put(in.c, b_.CreateLoad(i64_, out_));
        return;
      }
      case op_TableSet:
        fail_if_nonzero(helper(helpers_.table_set, i32_, {ctx_, b_.getInt64(in.b), b_.CreateZExt(get32(in.a), i64_), get(in.c)}),
                        false);
        return;
      case op_TableSize: put(in.c, helper(helpers_.table_size, i64_, {ctx_, b_.getInt64(in.b)})); return;
      case op_TableGrow:
        put(in.c, helper(helpers_.table_grow, i64_, {ctx_, b_.getInt64(in.b), get(in.a), b_.CreateZExt(get32(in.a + 1), i64_)}));
        return;
      case op_TableFill:
        fail_if_nonzero(helper(helpers_.table_fill, i32_,
                               {ctx_, b_.getInt64(in.b), b_.CreateZExt(get32(in.a), i64_), get(in.a + 1),
                                b_.CreateZExt(get32(in.a + 2), i64_)}),
                        false);
        return;
      case op_TableCopy:
      case op_TableInit:
        fail_if_nonzero(helper(in.op == op_TableCopy ? helpers_.table_copy : helpers_.table_init, i32_,
                               {ctx_, b_.getInt64(in.op == op_TableCopy ? in.b : in.c),
                                b_.getInt64(in.op == op_TableCopy ? in.c : in.b), b_.CreateZExt(get32(in.a), i64_),
                                b_.CreateZExt(get32(in.a + 1), i64_), b_.CreateZExt(get32(in.a + 2), i64_)}),
                        false);
        return;
      case op_ElemDrop: helper(helpers_.elem_drop, b_.getVoidTy(), {ctx_, b_.getInt64(in.a)}); return;
      case op_RefIsNull: put_bool(in.c, b_.CreateICmpEQ(get(in.a), b_.getInt64(0))); return;
      case op_RefFunc:
        put(in.c, b_.CreatePtrToInt(instance_entry(&NativeCtx::funcs, b_.getInt64(in.a)), i64_));
        return;

      // ---- memory
      case op_I32Load: load(in, i32_, false, false); return;
      case op_I64Load: load(in, i64_, true, false); return;
      case op_F32Load: load(in, f32, false, false); return;
      case op_F64Load: load(in, f64, true, false); return;
      case op_I32Load8S: load(in, b_.getInt8Ty(), false, true); return;
      case op_I32Load8U: load(in, b_.getInt8Ty(), false, false); return;
      case op_I32Load16S: load(in, b_.getInt16Ty(), false, true); return;
      case op_I32Load16U: load(in, b_.getInt16Ty(), false, false); return;
      case op_I64Load8S: load(in, b_.getInt8Ty(), true, true); return;
      case op_I64Load8U: load(in, b_.getInt8Ty(), true, false); return;
      case op_I64Load16S: load(in, b_.getInt16Ty(), true, true); return;
      case op_I64Load16U: load(in, b_.getInt16Ty(), true, false); return;
      case op_I64Load32S: load(in, i32_, true, true); return;
      case op_I64Load32U: load(in, i32_, true, false); return;
      case op_I32Store: store(in, i32_); return;
      case op_I64Store: store(in, i64_); return;
      case op_F32Store: store(in, i32_); return;
      case op_F64Store: store(in, i64_); return;
      case op_I32Store8: case op_I64Store8: store(in, b_.getInt8Ty()); return;
      case op_I32Store16: case op_I64Store16: store(in, b_.getInt16Ty()); return;
      case op_I64Store32: store(in, i32_); return;

      // ---- numeric
      case op_I32Eqz: put_bool(in.c, b_.CreateICmpEQ(get32(in.a), b_.getInt32(0))); return;
      case op_I32Eq: cmp32(P::ICMP_EQ); return;
      case op_I32Ne: cmp32(P::ICMP_NE); return;
      case op_I32LtS: cmp32(P::ICMP_SLT); return;
      case op_I32LtU: cmp32(P::ICMP_ULT); return;
      case op_I32GtS: cmp32(P::ICMP_SGT); return;
      case op_I32GtU: cmp32(P::ICMP_UGT); return;
      case op_I32LeS: cmp32(P::ICMP_SLE); return;
      case op_I32LeU: cmp32(P::ICMP_ULE); return;
      case op_I32GeS: cmp32(P::ICMP_SGE); return;
      case op_I32GeU: cmp32(P::ICMP_UGE); return;
      case op_I64Eqz: put_bool(in.c, b_.CreateICmpEQ(get(in.a), b_.getInt64(0))); return;
      case op_I64Eq: cmp64(P::ICMP_EQ); return;
      case op_I64Ne: cmp64(P::ICMP_NE); return;
      case op_I64LtS: cmp64(P::ICMP_SLT); return;
      case op_I64LtU: cmp64(P::ICMP_ULT); return;
      case op_I64GtS: cmp64(P::ICMP_SGT); return;
      case op_I64GtU: cmp64(P::ICMP_UGT); return;
      case op_I64LeS: cmp64(P::ICMP_SLE); return;
      case op_I64LeU: cmp64(P::ICMP_ULE); return;
      case op_I64GeS: cmp64(P::ICMP_SGE); return;
      case op_I64GeU: cmp64(P::ICMP_UGE); return;
      // Every comparison with a NaN is false but ne, which is true.
      case op_F32Eq: cmpf32(P::FCMP_OEQ); return;
      case op_F32Ne: cmpf32(P::FCMP_UNE); return;
      case op_F32Lt: cmpf32(P::FCMP_OLT); return;
      case op_F32Gt: cmpf32(P::FCMP_OGT); return;
      case op_F32Le: cmpf32(P::FCMP_OLE); return;
      case op_F32Ge: cmpf32(P::FCMP_OGE); return;
      case op_F64Eq: cmpf64(P::FCMP_OEQ); return;
      case op_F64Ne: cmpf64(P::FCMP_UNE); return;
      case op_F64Lt: cmpf64(P::FCMP_OLT); return;
      case op_F64Gt: cmpf64(P::FCMP_OGT); return;
      case op_F64Le: cmpf64(P::FCMP_OLE); return;
      case op_F64Ge: cmpf64(P::FCMP_OGE); return;
      case op_I32Clz: put32(in.c, b_.CreateBinaryIntrinsic(llvm::Intrinsic::ctlz, get32(in.a), b_.getFalse())); return;
      case op_I32Ctz: put32(in.c, b_.CreateBinaryIntrinsic(llvm::Intrinsic::cttz, get32(in.a), b_.getFalse())); return;
      case op_I32Popcnt: put32(in.c, b_.CreateUnaryIntrinsic(llvm::Intrinsic::ctpop, get32(in.a))); return;
      case op_I32Add: bin32([&](auto a, auto b) { return b_.CreateAdd(a, b); }); return;
      case op_I32Sub: bin32([&](auto a, auto b) { return b_.CreateSub(a, b); }); return;
      case op_I32Mul: bin32([&](auto a, auto b) { return b_.CreateMul(a, b); }); return;
      case op_I32DivS: div(false, true, false); return;
      case op_I32DivU: div(false, false, false); return;
      case op_I32RemS: div(false, true, true); return;
      case op_I32RemU: div(false, false, true); return;
      case op_I32And: bin32([&](auto a, auto b) { return b_.CreateAnd(a, b); }); return;
      case op_I32Or: bin32([&](auto a, auto b) { return b_.CreateOr(a, b); }); return;
      case op_I32Xor: bin32([&](auto a, auto b) { return b_.CreateXor(a, b); }); return;
      case op_I32Shl: bin32([&](auto a, auto b) { return b_.CreateShl(a, shift_count(b, 31)); }); return;
      case op_I32ShrS: bin32([&](auto a, auto b) { return b_.CreateAShr(a, shift_count(b, 31)); }); return;
      case op_I32ShrU: bin32([&](auto a, auto b) { return b_.CreateLShr(a, shift_count(b, 31)); }); return;
      case op_I32Rotl: bin32([&](auto a, auto b) { return b_.CreateIntrinsic(llvm::Intrinsic::fshl, {i32_}, {a, a, b}); }); return;
      case op_I32Rotr: bin32([&](auto a, auto b) { return b_.CreateIntrinsic(llvm::Intrinsic::fshr, {i32_}, {a, a, b}); }); return;
      case op_I64Clz: put(in.c, b_.CreateBinaryIntrinsic(llvm::Intrinsic::ctlz, get(in.a), b_.getFalse())); return;
      case op_I64Ctz: put(in.c, b_.CreateBinaryIntrinsic(llvm::Intrinsic::cttz, get(in.a), b_.getFalse())); return;
      case op_I64Popcnt: put(in.c, b_.CreateUnaryIntrinsic(llvm::Intrinsic::ctpop, get(in.a))); return;
      case op_I64Add: bin64([&](auto a, auto b) { return b_.CreateAdd(a, b); }); return;
      case op_I64Sub: bin64([&](auto a, auto b) { return b_.CreateSub(a, b); }); return;
      case op_I64Mul: bin64([&](auto a, auto b) { return b_.CreateMul(a, b); }); return;
      case op_I64DivS: div(true, true, false); return;
      case op_I64DivU: div(true, false, false); return;
      case op_I64RemS: div(true, true, true); return;
      case op_I64RemU: div(true, false, true); return;
      case op_I64And: bin64([&](auto a, auto b) { return b_.CreateAnd(a, b); }); return;
      case op_I64Or: bin64([&](auto a, auto b) { return b_.CreateOr(a, b); }); return;
      case op_I64Xor: bin64([&](auto a, auto b) { return b_.CreateXor(a, b); }); return;
      case op_I64Shl: bin64([&](auto a, auto b) { return b_.CreateShl(a, shift_count(b, 63)); }); return;
      case op_I64ShrS: bin64([&](auto a, auto b) { return b_.CreateAShr(a, shift_count(b, 63)); }); return;
      case op_I64ShrU: bin64([&](auto a, auto b) { return b_.CreateLShr(a, shift_count(b, 63)); }); return;
      case op_I64Rotl: bin64([&](auto a, auto b) { return b_.CreateIntrinsic(llvm::Intrinsic::fshl, {i64_}, {a, a, b}); }); return;
      case op_I64Rotr: bin64([&](auto a, auto b) { return b_.CreateIntrinsic(llvm::Intrinsic::fshr, {i64_}, {a, a, b}); }); return;
      // Sign operations work on the bits, NaNs included.
      case op_F32Abs: put32(in.c, b_.CreateAnd(get32(in.a), b_.getInt32(0x7FFFFFFFu))); return;
      case op_F32Neg: put32(in.c, b_.CreateXor(get32(in.a), b_.getInt32(0x80000000u))); return;
      case op_F32Copysign:
        put32(in.c, b_.CreateOr(b_.CreateAnd(get32(in.a), b_.getInt32(0x7FFFFFFFu)), b_.CreateAnd(get32(in.b), b_.getInt32(0x80000000u))));
        return;
      case op_F64Abs: put(in.c, b_.CreateAnd(get(in.a), b_.getInt64(0x7FFFFFFFFFFFFFFFull))); return;
      case op_F64Neg: put(in.c, b_.CreateXor(get(in.a), b_.getInt64(0x8000000000000000ull))); return;
      case op_F64Copysign:
        put(in.c, b_.CreateOr(b_.CreateAnd(get(in.a), b_.getInt64(0x7FFFFFFFFFFFFFFFull)),
                              b_.CreateAnd(get(in.b), b_.getInt64(0x8000000000000000ull))));
        return;
      case op_F32Ceil: unf32(llvm::Intrinsic::ceil); return;
      case op_F32Floor: unf32(llvm::Intrinsic::floor); return;
      case op_F32Trunc: unf32(llvm::Intrinsic::trunc); return;
      case op_F32Nearest: unf32(llvm::Intrinsic::roundeven); return;
      case op_F32Sqrt: unf32(llvm::Intrinsic::sqrt); return;
      case op_F64Ceil: unf64(llvm::Intrinsic::ceil); return;
      case op_F64Floor: unf64(llvm::Intrinsic::floor); return;
      case op_F64Trunc: unf64(llvm::Intrinsic::trunc); return;
      case op_F64Nearest: unf64(llvm::Intrinsic::roundeven); return;
      case op_F64Sqrt: unf64(llvm::Intrinsic::sqrt); return;
      case op_F32Add: binf32([&](auto a, auto b) { return arithmetic(b_.CreateFAdd(a, b)); }); return;
      case op_F32Sub: binf32([&](auto a, auto b) { return arithmetic(b_.CreateFSub(a, b)); }); return;
      case op_F32Mul: binf32([&](auto a, auto b) { return arithmetic(b_.CreateFMul(a, b)); }); return;
      case op_F32Div: binf32([&](auto a, auto b) { return arithmetic(b_.CreateFDiv(a, b)); }); return;
      case op_F32Min: binf32([&](auto a, auto b) { return min_max(a, b, true); }); return;
      case op_F32Max: binf32([&](auto a, auto b) { return min_max(a, b, false); }); return;
      case op_F64Add: binf64([&](auto a, auto b) { return arithmetic(b_.CreateFAdd(a, b)); }); return;
      case op_F64Sub: binf64([&](auto a, auto b) { return arithmetic(b_.CreateFSub(a, b)); }); return;
      case op_F64Mul: binf64([&](auto a, auto b) { return arithmetic(b_.CreateFMul(a, b)); }); return;
      case op_F64Div: binf64([&](auto a, auto b) { return arithmetic(b_.CreateFDiv(a, b)); }); return;
      case op_F64Min: binf64([&](auto a, auto b) { return min_max(a, b, true); }); return;
      case op_F64Max: binf64([&](auto a, auto b) { return min_max(a, b, false); }); return;
      case op_I32WrapI64: put32(in.c, get32(in.a)); return;
      case op_I32TruncF32S: truncate(in, false, false, true); return;
      case op_I32TruncF32U: truncate(in, false, false, false); return;
      case op_I32TruncF64S: truncate(in, true, false, true); return;
      case op_I32TruncF64U: truncate(in, true, false, false); return;
      case op_I64TruncF32S: truncate(in, false, true, true); return;
      case op_I64TruncF32U: truncate(in, false, true, false); return;
      case op_I64TruncF64S: truncate(in, true, true, true); return;
      case op_I64TruncF64U: truncate(in, true, true, false); return;
      case op_I32TruncSatF32S: truncate_sat(in, false, false, true); return;
      case op_I32TruncSatF32U: truncate_sat(in, false, false, false); return;
      case op_I32TruncSatF64S: truncate_sat(in, true, false, true); return;
      case op_I32TruncSatF64U: truncate_sat(in, true, false, false); return;
      case op_I64TruncSatF32S: truncate_sat(in, false, true, true); return;
      case op_I64TruncSatF32U: truncate_sat(in, false, true, false); return;
      case op_I64TruncSatF64S: truncate_sat(in, true, true, true); return;
      case op_I64TruncSatF64U: truncate_sat(in, true, true, false); return;
      case op_I64ExtendI32S: put(in.c, b_.CreateSExt(get32(in.a), i64_)); return;
      case op_I64ExtendI32U: put(in.c, b_.CreateZExt(get32(in.a), i64_)); return;
      case op_F32ConvertI32S: putf32(in.c, b_.CreateSIToFP(get32(in.a), f32)); return;
      case op_F32ConvertI32U: putf32(in.c, b_.CreateUIToFP(get32(in.a), f32)); return;
      case op_F32ConvertI64S: putf32(in.c, b_.CreateSIToFP(get(in.a), f32)); return;
      case op_F32ConvertI64U: putf32(in.c, b_.CreateUIToFP(get(in.a), f32)); return;
      case op_F32DemoteF64: putf32(in.c, arithmetic(b_.CreateFPTrunc(getf64(in.a), f32))); return;
      case op_F64ConvertI32S: putf64(in.c, b_.CreateSIToFP(get32(in.a), f64)); return;
      case op_F64ConvertI32U: putf64(in.c, b_.CreateUIToFP(get32(in.a), f64)); return;
      case op_F64ConvertI64S: putf64(in.c, b_.CreateSIToFP(get(in.a), f64)); return;
      case op_F64ConvertI64U: putf64(in.c, b_.CreateUIToFP(get(in.a), f64)); return;
      case op_F64PromoteF32: putf64(in.c, arithmetic(b_.CreateFPExt(getf32(in.a), f64))); return;
      case op_I32ReinterpretF32: case op_F32ReinterpretI32: put32(in.c, get32(in.a)); return;
      case op_I64ReinterpretF64: case op_F64ReinterpretI64: put(in.c, get(in.a)); return;
      case op_I32Extend8S: put32(in.c, b_.CreateSExt(b_.CreateTrunc(get32(in.a), b_.getInt8Ty()), i32_)); return;
      case op_I32Extend16S: put32(in.c, b_.CreateSExt(b_.CreateTrunc(get32(in.a), b_.getInt16Ty()), i32_)); return;
      case op_I64Extend8S: put(in.c, b_.CreateSExt(b_.CreateTrunc(get(in.a), b_.getInt8Ty()), i64_)); return;
      case op_I64Extend16S: put(in.c, b_.CreateSExt(b_.CreateTrunc(get(in.a), b_.getInt16Ty()), i64_)); return;
      case op_I64Extend32S: put(in.c, b_.CreateSExt(b_.CreateTrunc(get(in.a), i32_), i64_)); return;
      default:
        trap(TrapCode::unreachable);  // not reached: supported() admitted only the above
        return;
    }
  }

  llvm::LLVMContext& c_;
  llvm::Module& mod_;
  const ModuleData& m_;
  const Config& config_;
  const Helpers& helpers_;
  const NativeSimdRow* simd_;
  const std::vector<llvm::Function*>& fns_;
  const std::vector<llvm::Function*>& owns_;  // by defined index: the function's own form, if it has one
  const std::vector<bool>& hands_on_tail_calls_;  // by defined index (see tail_calls_handed_on)
  const bool any_hands_on_tail_calls_;
  // A callee that passes the key check of a call_indirect has the form
  // indirect_type (indirect_forms).
  const bool indirect_forms_;
  llvm::IRBuilder<> b_;
  const Code* code_ = nullptr;
  llvm::Function* fn_ = nullptr;
  uint32_t self_index_ = 0;
  bool own_form_ = false;  // this function is compiled in its own form (own_type)
  std::vector<size_t> last_back_;         // by instruction: the last jump back to it (find_loops)
  bool record_written_ = false;          // this function's record holds it from the entry on (see push_record)
  llvm::Type* i64_ = nullptr;
  llvm::Type* i32_ = nullptr;
  llvm::PointerType* ptr_ = nullptr;
  llvm::Value* ctx_ = nullptr;
  llvm::Value* fp_ = nullptr;
  llvm::Value* top_ = nullptr;            // the call records' top as this function was entered
  llvm::AllocaInst* fuel_ = nullptr;  // the fuel left, as this function holds it
  bool entry_epoch_checked_ = false;  // the first instruction's epoch check made at the entry's
  llvm::MDNode* guest_tag_ = nullptr;
  llvm::MDNode* state_tag_ = nullptr;
  llvm::AllocaInst* mbase_ = nullptr;
  llvm::AllocaInst* msize_ = nullptr;
  size_t at_ = 0;  // the instruction being compiled
  llvm::AllocaInst* out_ = nullptr;  // where a helper leaves a second result
  std::vector<llvm::AllocaInst*> slots_;
  std::vector<bool> exception_slots_;  // by slot: may hold an exception reference
  std::vector<llvm::BasicBlock*> blocks_;
  std::optional<VectorLowering> vectors_;  // the vector forms, made with the guest memory's tag
  llvm::BasicBlock* trap_blocks_[32] = {};
  CodeBlock exit_, trapped_;                 // see leave
  CodeBlock unhandled_;                      // see unhandled_failure
  std::map<std::pair<int, std::vector<uint64_t>>, llvm::BasicBlock*> charged_traps_;
  std::vector<uint64_t> debt_;  // each stretch's fuel owed, in order (see settle_fuel)
  std::vector<uint8_t> sole_entry_;  // by instruction: a block with one way in
  std::vector<std::vector<uint64_t>> carried_;  // the debt such a block starts with
  std::vector<Region> regions_;   // by their last instruction
  std::vector<Gate> gates_;
  std::vector<uint32_t> gate_at_;  // by instruction: the gate or stop of a region's copy there
  bool unchecked_ = false;  // compiling a region's copy that takes fuel unchecked
};

// Code made once and thrown away when the compiler starts: instruction
// selection keeps tables of value types in statics it makes on first use,
// and a static made during a guest's compile is destroyed at exit before
// the engine's own exit handler (which waits for compiles in progress)
// has run, while that compile may still be reading it. Made here, before
// the engine registers its handler, they outlive it.
void warm_up(llvm::TargetMachine& machine, const llvm::DataLayout& layout, const llvm::Triple& triple) {
  llvm::LLVMContext c;
  llvm::Module m("warm-up", c);
  m.setDataLayout(layout);
  m.setTargetTriple(triple.str());
  llvm::IRBuilder<> b(c);
  auto* type = llvm::FunctionType::get(b.getInt32Ty(), {b.getPtrTy(), b.getInt64Ty()}, false);
  auto* f = llvm::Function::Create(type, llvm::Function::ExternalLinkage, "warm", m);
  b.SetInsertPoint(llvm::BasicBlock::Create(c, "", f));
  llvm::Value* at = b.CreateGEP(b.getInt8Ty(), f->getArg(0), f->getArg(1));
  auto* v4 = llvm::FixedVectorType::get(b.getInt32Ty(), 4);
  llvm::Value* v = b.CreateAlignedLoad(v4, at, llvm::MaybeAlign(1));
  llvm::Value* negative = b.CreateICmpSLT(v, llvm::Constant::getNullValue(v4));
  b.CreateAlignedStore(b.CreateSExt(negative, v4), at, llvm::MaybeAlign(1));
  b.CreateRet(b.CreateZExt(b.CreateBitCast(negative, b.getIntNTy(4)), b.getInt32Ty()));
  llvm::SmallVector<char, 0> object;
  llvm::raw_svector_ostream stream(object);
  llvm::legacy::PassManager codegen;
  if (!machine.addPassesToEmitFile(codegen, stream, nullptr, llvm::CodeGenFileType::ObjectFile)) codegen.run(m);
}

constexpr unsigned huge_function_blocks = 1000;

// One compiler for the process, made when a module first needs it (the
// code generator's start-up is paid only by processes that compile).
struct Jit {
  std::unique_ptr<llvm::TargetMachine> machine;
  std::string error;
  std::mutex mutex;
};

Jit& jit() {
  static Jit* const j = [] {
    auto* out = new Jit;
    llvm::InitializeNativeTarget();
    llvm::InitializeNativeTargetAsmPrinter();
    llvm::InitializeNativeTargetAsmParser();  // the alarm's check is written as its instruction
    auto builder = llvm::orc::JITTargetMachineBuilder::detectHost();
    if (!builder) {
      out->error = llvm::toString(builder.takeError());
      return out;
    }
    builder->setCodeGenOptLevel(llvm::CodeGenOptLevel::Aggressive);
    // Position-independent, so the engine may place the code anywhere:
    // every reference within it is relative, every one outside it goes
    // through a slot the engine fills.
    builder->setRelocationModel(llvm::Reloc::PIC_);
    builder->setCodeModel(llvm::CodeModel::Small);
    auto machine = builder->createTargetMachine();
    if (!machine) {
      out->error = llvm::toString(machine.takeError());
      return out;
    }
    out->machine = std::move(*machine);
    // Moving chains of integer work into the vector unit's mask registers
    // pays only for code written for them, which a guest's hardly ever is,
    // and it took a fifth of instruction selection's and register
    // allocation's time on large functions.
    auto& options = llvm::cl::getRegisteredOptions();
    if (auto at = options.find("disable-x86-domain-reassignment"); at != options.end())
      static_cast<llvm::cl::opt<bool>*>(at->second)->setValue(true);
    // For this machine's own processor and features, aggressively:
    // measured by instructions run over the corpus against a generic
    // x86-64-v3, which ran 1.007 (lz4 1.015, regex 1.013), and the
    // default level, 1.002 (lz4 1.010).
    //
    // Blocks laid out by their extended travelling-salesman score, and
    // tails of up to four instructions copied into their predecessors
    // (two by default) where that spares a jump: together they ran fewer
    // instructions on every program of the corpus, new/old, regex 0.981,
    // sqlite 0.996, brotli 0.996, xml 0.998, lua 0.999, lz4 0.999, json
    // 1.000, the kernels 0.999-1.000 (geometric mean 0.997), either alone
    // about half as many fewer and lz4 or json a little more. Timed, best
    // of ten interleaved processes on one core, then eight against the
    // build before: xml 0.96/0.96, sqlite 0.98/0.98, lua 0.99/0.98,
    // brotli 0.98/0.99, regex 1.00/0.99, json 0.98/1.01, lz4 1.01/1.02
    // (geometric mean 0.984/0.990). Whole-module compiles took 0-7 %
    // longer (json the most; three interleaved rounds on one core).
    if (auto at = options.find("enable-ext-tsp-block-placement"); at != options.end())
      static_cast<llvm::cl::opt<bool>*>(at->second)->setValue(true);
    if (auto at = options.find("tail-dup-size"); at != options.end())
      static_cast<llvm::cl::opt<unsigned>*>(at->second)->setValue(4);
    // Measured by instructions run and not set: no machine scheduler
    // before register allocation (0.9996, sqlite 0.995), deferred
    // spilling (1.0005, lz4 1.006), no merging of equal tails (1.0024,
    // code 8-14 % larger), no loop strength reduction (1.0010, regex
    // 1.009, the vector kernel 1.029), keeping every conditional move in
    // loops (the same code, see below), sinking instructions into loops
    // to spare spills (0.2 % fewer at best, none once the fuel check
    // became one subtraction) and splitting every critical edge
    // where phis become copies (0.5 % fewer on a few programs, 1.4 % more
    // on the memory kernel). The register allocator's limits for large
    // functions change little (regex, json): a larger budget for splitting
    // live ranges (huge-size-for-split, grow-region-complexity-budget)
    // 0.9993, 1.0000; more interference before eviction gives up 1.0000,
    // 0.9996; local ranges in reverse order 1.0038, 1.0012; last-chance
    // recolouring deeper 1.0000, 1.0000; no machine loop-invariant code
    // motion 1.0014, 1.0017. For the spills in loops that call (lua,
    // regex, a load and two calls): the coalescer's terminal rule 1.0000,
    // 1.0019; no register pressure in the machine scheduler 1.0000,
    // 1.0000; splitting ranges with a hint at any cost 1.0062, 1.0054; no
    // splitting of critical edges for phis 1.0117, 1.0851; sinking equal
    // code in the optimizer 0.9961, 1.0232; local reassignment, exhaustive
    // search and the splitter's mode for speed make the same code.
    // Marking the run's fixed words as invariant does not let the register
    // allocator read them again in place of a spill: it rematerializes
    // loads only from constant addresses, and these are read through the
    // context.
    // No machine loop-invariant code motion over the whole corpus (it
    // takes out of loops that call the cheap values put back by
    // recompute_cheap_invariants, a callee's frame and records' top,
    // which are then stored at the entry and read back; a load and two
    // calls): lua 0.997, xml 0.997, brotli 0.997, the calls kernel 0.994,
    // json 1.001, regex 1.007, lz4 1.000, sqlite 1.001, but the float
    // kernel 1.057 and the vector kernel 1.177 (their constants,
    // broadcasts, loaded again every turn; 1.25 in time); with those
    // values also computed again past every loop (loop_invariants.cpp),
    // lua 0.987, json 0.996, sqlite 1.003, the kernels as before. Not
    // kept (the branch's history keeps it).
    //
    // Whether a condition is a branch or a conditional move decides time
    // through mispredictions, which counts cannot see; these were timed
    // (new/old, best of 40 processes a side interleaved on one loaded core
    // at code shifts 0-3, three rounds) and not set. The guest's selects
    // stay conditional moves (op_Select); its other conditions stay
    // branches, most of them loops' exits or arms that touch memory behind
    // a bounds check, which nothing speculates. Keeping every conditional
    // move in loops (no x86-cmov-converter) makes the same code: it and
    // the preparation for instruction selection leave the guest's selects,
    // marked unpredictable, alone, and hardly another select is left in a
    // loop (sqlite 2 of 9,147 moves). Early if-conversion of the machine's
    // diamonds (x86-early-ifcvt) made 0.1-3 % more moves, brotli's match
    // scoring the most (2.6 % more instructions there): brotli 1.009, json
    // 0.996, lua 1.018, lz4 1.011, regex 0.977, sqlite 1.010, xml 0.989,
    // lua slower in every round (the branch's history keeps it). Folding
    // more diamonds into selects in the optimizer (two-entry-phi-node-
    // folding-threshold 8, phi-node-folding-threshold 4): brotli 0.979, json
    // 1.007, lua 1.027, lz4 1.017, regex 0.989, sqlite 1.004, xml 0.959,
    // brotli and xml faster in one round and even in the other; both
    // together (one round) brotli 1.053, lz4 1.038, the rest 0.97-1.02.
    // The kernels' code is the same under each, and their times moved by
    // up to 3 %: the noise these figures sit in. Compiles and code size
    // move by less than the noise.
    //
    // Preparing a function for instruction selection starts again from
    // its first block after each change to its dominators, which on a
    // guest's function of thousands of blocks took over a quarter of the
    // code generator's time; from this many blocks it goes on instead and
    // then visits again only the blocks it changed. The code it makes ran
    // as many instructions over the corpus (within 0.04 %). From 400
    // blocks it made the corpus's whole-module compiles no shorter (within
    // 1 %, two interleaved rounds on one core each) and lua ran 0.1 % more
    // instructions: not kept.
    if (auto at = options.find("cgpp-huge-func"); at != options.end())
      static_cast<llvm::cl::opt<unsigned>*>(at->second)->setValue(huge_function_blocks);
    // Functions and loops keep the default 16-byte alignment. Timed over
    // shifts of all the code by 0-7 bytes (best of three interleaved
    // processes a shift on one core, mean over the shifts, new/old):
    // every function on a 64-byte line of its own ran the corpus 1.034
    // (geometric mean; brotli 0.965, lz4 0.968, json 1.098, xml 1.065,
    // the calls kernel 1.378, its callees' code then always where it is
    // slow; 1.007 without it) in code 1.5-5 % larger. Loops on 32-byte
    // boundaries ran it 1.042 (lz4 0.962, lua 0.986, xml 1.041, the
    // integer kernel 1.149, the calls kernel 1.355; 1.018 without it) in
    // code 0.4-1.6 % larger. No branch, call or return crossing or ending
    // at a 32-byte boundary (the assembler's padding) ran it 1.034 (the
    // calls kernel 0.867, xml 1.145, the integer kernel 1.142, lz4 1.063;
    // 1.050 without the calls kernel) in code 5-6 % larger. Every
    // function's code one byte past its boundary (a no-op before each
    // entry, from the calls kernel's slow placements; best of 20
    // interleaved processes): the calls kernel 0.650, json 0.943, xml
    // 0.970, lua 0.977, brotli 1.024, regex 1.014, the rest 0.99-1.005;
    // 0.992 without the calls kernel, and over shifts only a shift by
    // one: not kept. The kernel's placements are the target predictor's
    // (at the indirect call): no alignment keeps callees apart there.
    //
    // The cold blocks were split off every function (the code generator's
    // function splitter, each function given one entry count of 4,096 so
    // that the weights' 1-in-2^20 blocks count as cold) and placed after
    // all of an image's hot code: not kept. The hot text came out a third
    // smaller (json 528 to 339 KB, sqlite 6.0 to 3.8 MB), but the lines
    // holding 99 % of the instructions run hardly changed (json 891 to
    // 870, lua 1,145 to 1,152, sqlite 1,859 to 1,852): block placement
    // already keeps each function's cold blocks at its end. A simulated
    // 32 KB instruction cache (callgrind) missed less for lua (4.2 to 1.9
    // per thousand instructions), xml (0.89 to 0.75) and json (15.8 to
    // 14.9), not for sqlite (10.7 to 11.7); in time, the median ratio of
    // 30 interleaved pairs on one core, lua 1.012, json 1.010, sqlite
    // 1.001, xml 1.002, brotli 1.028, the calls kernel 0.970 (geometric
    // mean 1.005), with the saved code 50-60 % larger (each jump between
    // the parts a relocation) and loading it 20-25 % longer.
    warm_up(*out->machine, out->machine->createDataLayout(), out->machine->getTargetTriple());
    return out;
  }();
  return *j;
}

// A br_table's index the code proves small (a byte loaded, a masked
// field: a bytecode's operation) is compared with the table's length on
// every jump, though a table as long as every value the index can take
// would need no compare: the cases added go where the default did, and
// the default, which no value reaches now, is marked so. The index's
// possible values are what its known bits allow, so this is exact.
// Tables are grown at most to four times the cases they have, and to
// 1,024 entries. With the compare gone the code generator also copies
// the table's jump into the blocks before it.
// Measured against the compare kept: instructions run (valgrind) regex
// 0.973, lua 0.997, sqlite 0.999, the other programs and the kernels
// 1.000; time, best of 20 processes a side interleaved on one core,
// three rounds: regex 0.949 / 0.997 / 0.971, lua 0.976 / 0.957 / 0.975,
// sqlite 0.993 / 0.988 / 0.953; with the code moved by 0-3 bytes (the
// mean of each shift's best of 4-5 processes), two rounds: regex 0.978 /
// 0.966, lua 1.009 / 1.017, sqlite 0.994 / 1.028. json, whose code it
// leaves as it was, came out 0.98 and 0.95 in runs beside these: the
// machine's noise.
void fill_small_tables(llvm::Function& f) {
  const llvm::DataLayout& layout = f.getParent()->getDataLayout();
  std::vector<llvm::SwitchInst*> switches;
  for (llvm::BasicBlock& b : f)
    if (auto* sw = llvm::dyn_cast<llvm::SwitchInst>(b.getTerminator())) switches.push_back(sw);
  for (llvm::SwitchInst* sw : switches) {
    // (A switch the optimizer made with weights keeps its compare.)
    if (sw->getNumCases() < 8 || sw->hasMetadata(llvm::LLVMContext::MD_prof) ||
        llvm::isa<llvm::UnreachableInst>(sw->getDefaultDest()->getFirstNonPHIOrDbg()))
      continue;
    const llvm::KnownBits known = llvm::computeKnownBits(sw->getCondition(), layout);
    if (known.countMinLeadingZeros() + 10 < known.getBitWidth()) continue;
    const uint64_t values = known.getMaxValue().getZExtValue() + 1;
    if (values > 4 * uint64_t{sw->getNumCases()}) continue;
    std::vector<uint8_t> taken(values, 0);
    for (const auto& c : sw->cases())
      if (c.getCaseValue()->getZExtValue() < values) taken[c.getCaseValue()->getZExtValue()] = 1;
    llvm::BasicBlock* from = sw->getParent();
    llvm::BasicBlock* otherwise = sw->getDefaultDest();
    auto* type = llvm::cast<llvm::IntegerType>(sw->getCondition()->getType());
    size_t added = 0;
    for (uint64_t v = 0; v < values; ++v)
      if (!taken[v]) {
        sw->addCase(llvm::ConstantInt::get(type, v), otherwise);
        ++added;
      }
    // Each way in from this block is an entry of the phis there: one
    // more for each case added, one less for the default.
    for (llvm::PHINode& phi : otherwise->phis()) {
      llvm::Value* v = phi.getIncomingValueForBlock(from);
      for (size_t k = 0; k < added; ++k) phi.addIncoming(v, from);
      phi.removeIncomingValue(from, false);
    }
    auto* none = llvm::BasicBlock::Create(f.getContext(), "", &f);
    new llvm::UnreachableInst(f.getContext(), none);
    sw->setDefaultDest(none);
  }
}

// A constant a cold branch hands to a phi (the code a trap gives the one
// block that names where it happened, the code and fuel the shared exit
// returns) would be moved into its register on the hot path, before the
// branch: the code generator places a phi's copies at the end of the
// block the edge leaves, and folds a block of nothing but a jump back
// into it. Given a block of its own on such an edge, with the constant
// made there (a freeze, which the code generator reduces to the constant
// but does not count as an empty block), the copy stays on the cold path.
void keep_cold_constants_cold(llvm::Function& f) {
  std::vector<std::pair<llvm::BasicBlock*, llvm::BasicBlock*>> edges;
  for (llvm::BasicBlock& block : f) {
    auto* br = llvm::dyn_cast<llvm::BranchInst>(block.getTerminator());
    if (!br || !br->isConditional() || br->getSuccessor(0) == br->getSuccessor(1)) continue;
    uint64_t weights[2];
    if (!llvm::extractBranchWeights(*br, weights[0], weights[1])) continue;
    for (unsigned k = 0; k < 2; ++k) {
      if (weights[k] * 1024 > weights[1 - k]) continue;
      llvm::BasicBlock* to = br->getSuccessor(k);
      bool constant = false;
      for (llvm::PHINode& phi : to->phis())
        constant = constant || llvm::isa<llvm::Constant>(phi.getIncomingValueForBlock(&block));
      if (constant) edges.push_back({&block, to});
    }
  }
  for (auto [from, to] : edges) {
    llvm::BasicBlock* between = llvm::SplitEdge(from, to);
    for (llvm::PHINode& phi : to->phis()) {
      llvm::Value* v = phi.getIncomingValueForBlock(between);
      if (llvm::isa<llvm::Constant>(v))
        phi.setIncomingValueForBlock(between, new llvm::FreezeInst(v, "", between->getTerminator()));
    }
  }
}

// The per-module default pipeline at O2, tuned as it comes. Measured
// against it by instructions run over the corpus (a load and two calls
// of each program, new/old, geometric mean of the twelve) and not taken:
// - O3: 0.9995 (json 0.996, regex 1.002, the rest within 0.05 %).
// - Without loop unrolling, the same counts (four programs' code changes
//   off their hot paths only); without the loop vectorizer, interleaving
//   and the SLP vectorizer, the same machine code byte for byte: a loop
//   leaves at its epoch and fuel checks, which the vectorizer does not
//   take. Together they take about 2 % of json's compile.
// - The inliner's threshold. A body is costed with its checks, so few go
//   into one another at O2's 225 (66 call sites over the corpus, 26 of
//   them in lua; 145 bodies go into their own entries). Less (100) runs 1.022: the calls kernel 1.23, regex
//   1.05. More saves little, since the inlined body keeps its epoch,
//   fuel and stack checks and the caller its call record: 500 (335
//   sites) 0.9984 with lua 1.004, 1000 0.9973 (json 0.986), with code
//   up to 5 % and 22 % larger and whole-module compiles 8-16 % and
//   18-43 % longer (lua, json, regex). At 1000 with the bodies kept out
//   of their entries, a part of sqlite passed the helper's time limit.
//   Always inlining the bodies of at most 64 translated instructions that
//   a loop calls within its image (copies included), which the threshold
//   declines, ran more: sqlite 1.0035 (with 6,000 of room for copies
//   beside its largest function, 0.9943 alone), lua 1.0053, with compiles
//   1.5-2.2 times as long and saved code 9-18 % larger (sqlite, lua,
//   json): what is saved is the call, while the loop takes on the body's
//   checks and its registers. At 32: json 0.9926, regex 0.9941, sqlite
//   0.9953, lua 1.0017, lz4 1.0041, brotli 1.0037, xml 1.0112 (the calls
//   kernel as many); in time over four code shifts json 0.994, regex
//   0.996, sqlite 1.024; compiles 12-19 % longer (sqlite, json). Copies
//   alone at 32 (getCellInfo into sqlite3VdbeExec's loop, memcmp): sqlite
//   0.9950, lua 1.0010, the rest within 0.05 %; in time sqlite 0.97-0.99
//   in three rounds over four shifts, lua 1.00-1.02, the rest within the
//   noise, with sqlite's compile 10 % longer and saved form 3 % larger: a
//   gain on one program, not kept.
// - Early CSE, instcombine, GVN, LICM and a CFG simplification again
//   after settle_bounds_checks, which removes branches: 0.9996.
//
// Where a whole-module compile's time goes (pass timers, one core):
// instruction selection 15-18 %, instcombine 10-11 %, block placement
// 4-9 % (most of it the extended travelling-salesman layout, whose
// chain merging grows with the square of a function's blocks: 23 % of
// the part holding sqlite3VdbeExec), register allocation and coalescing
// 9-12 %, GVN 4-5 %; the translation, the engine's own passes and the
// verifier together 3 %. A part's time grows faster than its size: 55 to
// 110 microseconds an instruction of IR for groups of 8,000 translated
// instructions, 166 for sqlite3VdbeExec's.
//
// The call-target propagation over the module is left out: it only
// marks indirect calls with the functions they may reach, which nothing
// after it here reads (the saved code of every program of the corpus
// byte for byte the same), and took 1.0-1.2 % of the compiles.
void optimize(llvm::Module& module, llvm::TargetMachine* machine) {
  llvm::LoopAnalysisManager lam;
  llvm::FunctionAnalysisManager fam;
  llvm::CGSCCAnalysisManager cgam;
  llvm::ModuleAnalysisManager mam;
  llvm::PassInstrumentationCallbacks pic;
  pic.registerShouldRunOptionalPassCallback(
      [](llvm::StringRef pass, llvm::Any) { return pass != "CalledValuePropagationPass"; });
  llvm::PassBuilder pb(machine, llvm::PipelineTuningOptions(), std::nullopt, &pic);
  pb.registerModuleAnalyses(mam);
  pb.registerCGSCCAnalyses(cgam);
  pb.registerFunctionAnalyses(fam);
  pb.registerLoopAnalyses(lam);
  pb.crossRegisterProxies(lam, fam, cgam, mam);
  llvm::ModulePassManager mpm = pb.buildPerModuleDefaultPipeline(llvm::OptimizationLevel::O2);
  mpm.run(module, mam);
}
}  // namespace

// What machine code depends on besides the engine: the code generator's
// version and conventions, the machine it was made for and how it may be
// placed.
std::string native_key() {
  std::string key = "llvm " LLVM_VERSION_STRING "; abi " + std::to_string(native_abi_version) + "; " +
                    llvm::sys::getProcessTriple() + "; " +
                    llvm::sys::getHostCPUName().str() + "; pic;";
  for (const auto& feature : llvm::sys::getHostCPUFeatures()) {
    if (feature.second) key += " " + feature.first().str();
  }
  return key;
}

// The entry points.

extern "C" const char* tolvane_wasm_native_start() {
  Jit& j = jit();
  return j.machine ? nullptr : j.error.c_str();
}

extern "C" void tolvane_wasm_native_key(std::string& out) { out = native_key(); }

// By defined index, whether a function's compiled code may hand its caller
// a tail call to make (native_tail_call_result): a tail call the engine
// sets up, or a direct one into a function that may. Calls of the others
// leave out the way to make one, which every call had: no program of the
// corpus has a tail call at all. A property of the guest's code, so the
// same in every image made of the module.
std::vector<bool> tail_calls_handed_on(const ModuleData& plain) {
  const size_t n = plain.codes.size();
  std::vector<bool> hands(n, false);
  for (size_t i = 0; i < n; ++i)
    for (const Ins& in : plain.codes[i].ins)
      if (in.op == op_ReturnCallIndirect || (in.op == op_ReturnCall && in.b < plain.imported_funcs)) hands[i] = true;
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < n; ++i) {
      if (hands[i]) continue;
      for (const Ins& in : plain.codes[i].ins) {
        if (in.op != op_ReturnCall || in.b < plain.imported_funcs || !hands[in.b - plain.imported_funcs]) continue;
        hands[i] = true;
        changed = true;
        break;
      }
    }
  }
  return hands;
}

// The first line of what the verifier said, for the log.
std::string first_line(const std::string& text) {
  const size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

extern "C" void tolvane_wasm_native_compile(const NativeRequest& request, NativeImage& out, std::string& refused) {
  const ModuleData& module = *request.module;
  const ModuleData& plain = *request.plain;
  const Config& config = *request.config;
  Jit& j = jit();
  // What to compile: the functions asked for, with every function they
  // reach by direct tail calls (a tail call is a jump into its callee,
  // which must be in the same code), less those using what the compiler
  // does not take and, in turn, those tail-calling them. A copy (and what
  // it tail-calls) is compiled as a body alone: its image's direct calls
  // are its only way in, and the body that the module's table and the
  // function's entry lead to is its own group's.
  const size_t n = plain.codes.size();
  enum Want : uint8_t { none, copy, whole };
  std::vector<Want> wanted(n, none);
  std::vector<bool> ok(n, true);
  std::vector<std::vector<uint32_t>> tail_callees(n);
  std::vector<uint32_t> work;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t asked = request.only ? (*request.only)[i] : wanted_whole;
    if (!asked) continue;
    wanted[i] = asked == wanted_copy ? copy : whole;
    work.push_back(static_cast<uint32_t>(i));
  }
  while (!work.empty()) {
    const uint32_t i = work.back();
    work.pop_back();
    tail_callees[i].clear();
    for (const Ins& in : plain.codes[i].ins) {
      if (in.op != op_ReturnCall) {
        ok[i] = ok[i] && supported(in);
      } else if (in.b < module.imported_funcs) {
        // through the engine (native_tail_call)
      } else {
        const uint32_t callee = in.b - module.imported_funcs;
        tail_callees[i].push_back(callee);
        if (wanted[callee] < wanted[i]) {
          wanted[callee] = wanted[i];
          work.push_back(callee);
        }
      }
    }
  }
  auto refuse_tail_callers = [&] {
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t i = 0; i < n; ++i) {
        if (!wanted[i] || !ok[i]) continue;
        for (uint32_t callee : tail_callees[i]) {
          if (ok[callee]) continue;
          ok[i] = false;
          changed = true;
          break;
        }
      }
    }
  };
  refuse_tail_callers();
  const std::vector<bool> hands_on = tail_calls_handed_on(plain);
  const std::vector<bool> reached_indirectly = indirect_forms(module, plain);

  // Each function's code is checked as soon as it is made, before the
  // optimizer and the code generator see any of it: code that does not
  // verify can make instruction selection end the process. A function
  // that fails stays in the interpreter, and the rest are made again
  // without it (their direct calls to it then go through the engine).
  std::unique_ptr<llvm::LLVMContext> context;
  std::unique_ptr<llvm::Module> mod;
  std::vector<llvm::Function*> fns, bodies, owns, indirects;
  refused.clear();
  out = NativeImage{};
  for (;;) {
    // A module must go before its context: the context it was made in
    // is what a module's destructor unlinks it from.
    mod.reset();
    context = std::make_unique<llvm::LLVMContext>();
    // Names of values and blocks reach no machine code, and every pass
    // that makes a value would name it (about 0.5 % of a compile).
    context->setDiscardValueNames(true);
    mod = std::make_unique<llvm::Module>("wasm", *context);
    mod->setDataLayout(j.machine->createDataLayout());
    mod->setTargetTriple(j.machine->getTargetTriple().str());
    fns.assign(module.codes.size(), nullptr);
    bodies.assign(module.codes.size(), nullptr);
    owns.assign(module.codes.size(), nullptr);
    indirects.assign(module.codes.size(), nullptr);
    // Which functions take their values in registers: those this image
    // calls directly that make no tail calls (see own_type).
    std::vector<bool> called(n, false), tail_calling(n, false);
    for (size_t i = 0; i < n; ++i) {
      if (!wanted[i] || !ok[i]) continue;
      for (const Ins& in : plain.codes[i].ins) {
        if (in.op == op_Call && in.b >= module.imported_funcs) called[in.b - module.imported_funcs] = true;
        if (in.op == op_ReturnCall || in.op == op_ReturnCallIndirect) tail_calling[i] = true;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (!wanted[i] || !ok[i]) continue;
      if (wanted[i] == whole) {
        auto* f = llvm::Function::Create(entry_type(*context), llvm::Function::ExternalLinkage,
                                         "f" + std::to_string(i), mod.get());
        f->setUWTableKind(llvm::UWTableKind::Async);
        f->addParamAttr(1, llvm::Attribute::NoAlias);
        fns[i] = f;
      }
      // A body is what other images call too (by the name "b<i>", the
      // engine's table of bodies), without a door jumping to it: a call
      // from another image a jump shorter. A copy's is its image's own.
      // Against doors (valgrind, a load and two calls): sqlite 0.997, lua
      // 0.9985, the rest 0.9994-1.0000; saved code 0.7-2.6 % smaller,
      // sqlite's compile 4 % shorter. Timed, best of 18-20 interleaved
      // processes a side on one loaded core in five rounds, geometric
      // means 0.998 / 0.973 / 0.996 / 1.003 / 0.990, every program moving
      // 3-13 % between rounds (lua 0.95-1.00, sqlite 0.97-1.00, brotli
      // 0.90-1.03). Only the own forms' wrappers made doors, the rest's
      // doors kept: 0.975 / 1.003 / 1.002 / 0.989 / 0.992 / 1.010.
      llvm::Function* b = nullptr;
      if (fns[i]) {
        b = llvm::Function::Create(body_type(*context), llvm::Function::ExternalLinkage, "b" + std::to_string(i),
                                   mod.get());
        b->setVisibility(llvm::GlobalValue::HiddenVisibility);
        b->setDSOLocal(true);
      } else {
        b = llvm::Function::Create(body_type(*context), llvm::Function::InternalLinkage, "body" + std::to_string(i),
                                   mod.get());
      }
      b->setUWTableKind(llvm::UWTableKind::Async);
      b->setCallingConv(body_convention);
      b->addParamAttr(1, llvm::Attribute::NoAlias);
      bodies[i] = b;
      const FuncType& type = module.types[module.funcs[module.imported_funcs + i]];
      const bool indirect = fns[i] && reached_indirectly[i];
      if (called[i] && !tail_calling[i]) {
        auto* o = llvm::Function::Create(own_type(*context, type), llvm::Function::InternalLinkage,
                                         "own" + std::to_string(i), mod.get());
        o->setUWTableKind(llvm::UWTableKind::Async);
        o->setCallingConv(body_convention);
        o->addParamAttr(1, llvm::Attribute::NoAlias);
        owns[i] = o;
      }
      if (indirect) {
        auto* r = llvm::Function::Create(indirect_type(*context, type), llvm::Function::ExternalLinkage,
                                         "r" + std::to_string(i), mod.get());
        r->setVisibility(llvm::GlobalValue::HiddenVisibility);
        r->setDSOLocal(true);
        r->setUWTableKind(llvm::UWTableKind::Async);
        r->addParamAttr(1, llvm::Attribute::NoAlias);
        indirects[i] = r;
      }
    }
    FunctionCompiler compiler(*mod, module, config, request.helpers, request.simd, bodies, owns, hands_on,
                              any_of(reached_indirectly));
    bool all_verified = true;
    for (size_t i = 0; i < bodies.size(); ++i) {
      if (!bodies[i]) continue;
      const FuncType& type = module.types[module.funcs[module.imported_funcs + i]];
      if (owns[i]) {
        compiler.compile(static_cast<uint32_t>(i), plain.codes[i], owns[i]);
        frame_body(*bodies[i], *owns[i], type);
        if (indirects[i]) indirect_entry(*indirects[i], *owns[i]);
      } else if (indirects[i]) {
        compiler.compile(static_cast<uint32_t>(i), plain.codes[i], indirects[i]);
        frame_body(*bodies[i], *indirects[i], type);
      } else {
        compiler.compile(static_cast<uint32_t>(i), plain.codes[i], bodies[i]);
      }
      if (fns[i]) body_entry(*fns[i], *bodies[i]);
      std::string why;
      llvm::raw_string_ostream stream(why);
      if (!llvm::verifyFunction(*bodies[i], &stream) && !(fns[i] && llvm::verifyFunction(*fns[i], &stream)) &&
          !(owns[i] && llvm::verifyFunction(*owns[i], &stream)) &&
          !(indirects[i] && llvm::verifyFunction(*indirects[i], &stream)))
        continue;
      stream.flush();
      ok[i] = false;
      all_verified = false;
      if (!refused.empty()) refused += "; ";
      refused += "function " + std::to_string(module.imported_funcs + i) + " did not verify (" + first_line(why) + ")";
    }
    if (all_verified) break;
    refuse_tail_callers();
  }
  if (std::none_of(fns.begin(), fns.end(), [](const llvm::Function* f) { return f != nullptr; })) return;
  if (llvm::verifyModule(*mod, nullptr)) {
    refused = "the compiled code did not verify";
    return;
  }

  std::vector<uint8_t> compiled(module.codes.size(), 0);
  for (size_t i = 0; i < fns.size(); ++i) compiled[i] = fns[i] ? 1 : 0;
  std::lock_guard lock(j.mutex);
  prepare_vector_code(*mod);
  optimize(*mod, j.machine.get());
  FirstMemory first{field_offset(&NativeCtx::mem0), field_offset(&MemoryInst::size), 0,
                    field_offset(&NativeCtx::mem0_size)};
  if (!module.memories.empty()) first.least_size = saturating_page_bytes(module.memories[0].limits.min);
  // Counted loops' checks tested once at the entry for every turn were
  // tried and not kept (the branch's history keeps them): the loop copied
  // behind a test of the whole range its stepping addresses cover against
  // the size at the entry (which never shrinks), the copy without the
  // checks the test covers, fuel and epoch as they were. The guests' own
  // memset, memcpy, memcmp and memchr take xml 18 %, lz4 13 %, brotli
  // 11 %, sqlite 8 % and json 5 % of the time, but their loops only 5, 4,
  // 3, 3 and 1 %: memcpy is called for 0-7 bytes, memset for 90-190,
  // sqlite's memcmp for 4-15, memchr for printf's strings with a count
  // near 2^31 that no range test passes. Tested at every entry,
  // instructions run rose 1.0-2.4 % (all but regex) and time 1.020 on the
  // geometric mean. From 16 turns up in loops that call nothing:
  // instructions regex 0.978, lz4 0.992, json 0.999, lua 1.001, brotli
  // 1.003, xml 1.007, sqlite 1.009; time (best of 10-12 interleaved
  // processes, two rounds) 1.006 and 1.003, lz4 0.966 / 1.005, brotli
  // 1.040 / 1.039, the rest within 4 % either way; saved code 0.6-2.4 %
  // larger.
  for (llvm::Function& f : *mod)
    if (!f.isDeclaration()) settle_bounds_checks(f, first);
  settle_canonical_nans(*mod);
  // What the optimizer took out of loops and instruction selection
  // would fold into an access goes back to where the loops use it.
  recompute_cheap_invariants(*mod);
  // Tried and not kept (the branch's history keeps it): a 32-bit phi used
  // zero-extended carried at 64 bits instead, where every value it takes
  // round its loop was made in the block it comes from (so widened for
  // nothing there), its narrow uses reading the lower half. Instruction
  // selection widens a value from another block by a move at each use: a
  // guest's byte loop over two pointers (memcmp, memchr) kept two a turn.
  // Instructions run (valgrind, a load and two calls, one engine binary
  // with either saved code): brotli 0.9953, lz4 1.0000, json 0.9974,
  // regex 0.9823, lua 0.9974, xml 0.9963, sqlite 0.9876, the calls kernel
  // and the loop kernels 1.0000; code 0.1-0.4 % smaller. Timed, best of
  // 15, 15 and 20 interleaved processes a side on one core: brotli 0.966 /
  // 1.005 / 1.005, lz4 1.074 / 1.011 / 1.013, lua 1.059 / 1.009 / 1.027,
  // sqlite 1.020 / 0.995 / 0.969, json 0.965 / 1.008 / 1.005, regex 1.055
  // / 0.987 / 0.999, xml 0.973 / 0.992 / 0.950, the calls kernel 0.982 /
  // 0.999 / 0.997 (best over all rounds, geometric mean 0.9998): lz4 and
  // lua slower in every round, xml faster. Only loop heads' phis used
  // otherwise by their step alone, each narrow use reading the lower half
  // where it stands: instructions brotli 1.0003, lz4 1.0023, xml 1.0020,
  // sqlite 0.9934, the rest within 0.05 %. The moves are off the loops'
  // critical paths (eliminated at renaming), and what the register
  // allocator chose differently elsewhere weighed as much.
  for (llvm::Function& f : *mod)
    if (!f.isDeclaration()) {
      keep_cold_constants_cold(f);
      fill_small_tables(f);
    }
  if (llvm::verifyModule(*mod, nullptr)) {
    refused = "the optimized code did not verify";
    return;
  }
  llvm::SmallVector<char, 0> object;
  llvm::raw_svector_ostream stream(object);
  llvm::legacy::PassManager codegen;
  if (j.machine->addPassesToEmitFile(codegen, stream, nullptr, llvm::CodeGenFileType::ObjectFile)) {
    refused = "the code generator cannot emit machine code for this machine";
    return;
  }
  codegen.run(*mod);
  out.key = native_key();
  out.compiled = std::move(compiled);
  out.object.assign(object.begin(), object.end());
}

}  // namespace wasm::detail
