// Extended constant expressions: a small stack machine over the decoded
// instructions, run once per instance for each such expression.
#include "const_expr.hpp"

namespace wasm::detail {

void evaluate_extended_const(const ConstExpr& expr, const std::vector<GlobalInst*>& globals, Slot* out) {
  // Validation bounds the depth by the instruction count.
  std::vector<uint64_t> stack;
  stack.reserve(expr.ops.size());
  for (auto [op, imm] : expr.ops) {
    switch (op) {
      case 0x41:
      case 0x42:
        stack.push_back(imm);
        break;
      case 0x23:
        stack.push_back(imm < globals.size() ? globals[imm]->lo : 0);
        break;
      default: {
        if (stack.size() < 2) break;
        uint64_t b = stack.back();
        stack.pop_back();
        uint64_t& a = stack.back();
        switch (op) {
          case 0x6A: case 0x7C: a += b; break;
          case 0x6B: case 0x7D: a -= b; break;
          case 0x6C: case 0x7E: a *= b; break;
          default: break;
        }
        if (op < 0x7C) a = static_cast<uint32_t>(a);  // i32 arithmetic wraps at 32 bits
        break;
      }
    }
  }
  out[0].u64 = stack.empty() ? 0 : stack.back();
  out[1].u64 = 0;
}

}  // namespace wasm::detail
