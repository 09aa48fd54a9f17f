// Call kernel: doubly recursive Fibonacci (direct calls and returns) plus a
// loop of indirect calls through a function table.
unsigned depth = 27u;
unsigned indirect_calls = 2000000u;

__attribute__((noinline)) static unsigned fib(unsigned n) {
  return n < 2 ? n : fib(n - 1) + fib(n - 2);
}

__attribute__((noinline)) static unsigned op_add(unsigned a, unsigned b) { return a + b; }
__attribute__((noinline)) static unsigned op_xor(unsigned a, unsigned b) { return a ^ (b << 1); }
__attribute__((noinline)) static unsigned op_mul(unsigned a, unsigned b) { return a * (b | 1u); }
__attribute__((noinline)) static unsigned op_sub(unsigned a, unsigned b) { return a - (b >> 1); }

unsigned (*ops[4])(unsigned, unsigned) = {op_add, op_xor, op_mul, op_sub};

__attribute__((export_name("run"))) unsigned run(void) {
  unsigned acc = fib(depth);
  for (unsigned i = 0; i < indirect_calls; ++i) {
    acc = ops[(acc ^ i) & 3u](acc, i);
  }
  return acc;
}
