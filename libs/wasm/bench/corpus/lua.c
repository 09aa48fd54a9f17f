// Corpus program: the Lua interpreter running a script that mixes what Lua
// programs spend their time on: calls and recursion, table building and
// sorting with a comparator, string formatting and pattern matching,
// metatables and closures.
//
// The script raises no error and starts no coroutine, and the interpreter
// is built so an error traps instead of jumping (the wasm32 C library has
// no setjmp, and a coroutine's yield jumps too).
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#include "corpus.h"

static const char script[] =
    "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
    "local function sieve(n)\n"
    "  local composite, count = {}, 0\n"
    "  for i = 2, n do\n"
    "    if not composite[i] then\n"
    "      count = count + 1\n"
    "      for j = i * i, n, i do composite[j] = true end\n"
    "    end\n"
    "  end\n"
    "  return count\n"
    "end\n"
    "local function strings(n)\n"
    "  local parts = {}\n"
    "  for i = 1, n do parts[#parts + 1] = string.format('%d:%x', i, i * 7919 % 65536) end\n"
    "  local text, sum = table.concat(parts, ','), 0\n"
    "  for a, b in text:gmatch('(%d+):(%x+)') do sum = (sum + tonumber(a) * tonumber(b, 16)) % 4294967296 end\n"
    "  local upper = text:gsub('[a-f]', string.upper)\n"
    "  return (sum + #upper + #text:rep(3, ';')) % 4294967296\n"
    "end\n"
    "local function sorting(n)\n"
    "  local t, x = {}, 42\n"
    "  for i = 1, n do x = x * 16807 % 2147483647; t[i] = x end\n"
    "  table.sort(t, function(a, b) return a > b end)\n"
    "  local h = 0\n"
    "  for i = 1, n, 97 do h = (h * 31 + t[i]) % 4294967296 end\n"
    "  return h\n"
    "end\n"
    "local Vec = {}\n"
    "Vec.__index = Vec\n"
    "function Vec.new(x, y) return setmetatable({x = x, y = y}, Vec) end\n"
    "function Vec.__add(a, b) return Vec.new(a.x + b.x, a.y + b.y) end\n"
    "function Vec:dot(o) return self.x * o.x + self.y * o.y end\n"
    "local function objects(n)\n"
    "  local acc = Vec.new(0, 0)\n"
    "  for i = 1, n do\n"
    "    acc = acc + Vec.new(i % 17, i % 13)\n"
    "    acc = Vec.new(acc.x % 1000, acc.y % 1000)\n"
    "  end\n"
    "  return acc:dot(Vec.new(3, 7))\n"
    "end\n"
    "local function closures(n)\n"
    "  local function counter(step) local c = 0; return function() c = c + step; return c end end\n"
    "  local counters, sum = {}, 0\n"
    "  for i = 1, 64 do counters[i] = counter(i) end\n"
    "  for i = 1, n do sum = (sum + counters[i % 64 + 1]()) % 4294967296 end\n"
    "  return sum\n"
    "end\n"
    "local h = 0\n"
    "for _, v in ipairs({fib(22), sieve(100000), strings(8000), sorting(20000), objects(80000), closures(100000)}) do\n"
    "  h = (h * 1000003 + v) % 4294967296\n"
    "end\n"
    "return h\n";

CORPUS_RUN {
  lua_State* L = luaL_newstate();
  if (!L) return 0;
  static const luaL_Reg libraries[] = {{"_G", luaopen_base},         {LUA_TABLIBNAME, luaopen_table},
                                       {LUA_STRLIBNAME, luaopen_string}, {LUA_MATHLIBNAME, luaopen_math},
                                       {LUA_BITLIBNAME, luaopen_bit32}};
  for (size_t i = 0; i < sizeof libraries / sizeof libraries[0]; ++i) {
    luaL_requiref(L, libraries[i].name, libraries[i].func, 1);
    lua_pop(L, 1);
  }
  uint32_t result = 0;
  if (luaL_loadbuffer(L, script, sizeof script - 1, "corpus") == LUA_OK) {
    lua_call(L, 0, 1);
    result = (uint32_t)(int64_t)lua_tonumber(L, -1);
  }
  lua_close(L);
  return result;
}
