/* The pattern engine: parser, compiler and backtracking interpreter. */
#include "engine.h"

#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Counts instructions. Counted repeats are unrolled, so a short pattern can grow very large. */
#define MAX_PROGRAM 20000
/* Parsing, compiling and freeing recurse through nested groups, and this keeps that recursion
   shallow. */
#define MAX_DEPTH 64

enum { N_CHAR, N_ANY, N_CLASS, N_ASSERT, N_GROUP, N_LOOK, N_BACKREF, N_ALT, N_CAT, N_REPEAT, N_EMPTY };
enum { AS_START, AS_END, AS_WORD, AS_NOT_WORD };

/* Both ends are included; a single character has lo equal to hi. */
typedef struct {
  uint32_t lo, hi;
} Range;

/* The ranges may overlap and come in any order. The negation applies to the set as a whole, after
   the ranges have been tested. */
typedef struct {
  Range* r;
  int n, cap;
  bool negate;
} Class;

/* One struct serves all kinds, and the kind decides which fields count. A node owns its kids and
   its ref_name, while a class is an index into the program's table. */
typedef struct Node {
  int kind;
  uint32_t c;
  int cls;         /* class index */
  int assert_kind;
  int group;       /* capture index, 0 for none */
  bool negate;     /* lookahead */
  int ref;         /* back reference group; -1: by name (resolved later) */
  char* ref_name;
  int ref_pos;
  struct Node** kids;
  int nkids, capkids;
  int min, max;    /* max -1: no limit */
  bool greedy;
} Node;

enum { I_CHAR, I_ANY, I_CLASS, I_ASSERT, I_SAVE, I_BACKREF, I_LOOK, I_LOOKEND, I_SPLIT, I_JMP, I_MARK, I_CHECK, I_MATCH };

/* The operands depend on op. I_SPLIT goes to a and keeps b for later, I_JMP goes to a, I_SAVE
   writes slot a, and I_LOOK holds its negation in a and the place after its body in b. */
typedef struct {
  int op;
  int a, b;
  uint32_t c;
} Inst;

struct RxProgram {
  Inst* code;
  int n, cap;
  Class* classes;
  int nclasses, capclasses;
  /* Marks counts the open-ended loops whose body can match nothing; each gets an extra slot when
     matching. */
  int groups, marks;
  /* Indexed by group number, NULL for a group without a name. */
  char* names[RX_MAX_GROUPS + 1];
  bool icase, multiline, dotall;
};

/* Positions count code points, not bytes. The names belong to the parser until rx_compile hands
   them to the program. */
typedef struct {
  const uint32_t* s;
  int n, i;
  int depth;
  int groups;
  char* names[RX_MAX_GROUPS + 1];
  RxError* err;
  RxProgram* prog;
} Parser;

/* ---- characters ---- */

static uint32_t lower_cp(uint32_t c) {
  /* Simple one-to-one case pairs that lie 32 apart: ASCII, Latin-1, Greek and Cyrillic. The gaps
     are the multiplication sign at 0xD7 and the unassigned 0x3A2. Other letters come back
     unchanged. */
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  return c;
}

static uint32_t upper_cp(uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  /* Skips the final sigma at 0x3C2, since 32 below it there is no letter. */
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  return c;
}

/* ASCII only, so for \b an accented letter is not part of a word. */
static bool word_cp(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }


static bool line_break(uint32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

/* Keeps the first error and ignores later ones, so an outer level can't replace the exact cause.
   The position is reported counting from 1. It returns false so that resolve can return the call
   itself. */
static bool fail(Parser* p, const char* message, int at) {
  if (p->err->ok) {
    p->err->ok = false;
    p->err->message = message;
    p->err->position = at + 1;
  }
  return false;
}

/* ---- nodes ---- */

static Node* node(int kind) {
  Node* n = (Node*)calloc(1, sizeof(Node));
  n->kind = kind;
  n->min = n->max = 1;
  n->greedy = true;
  n->ref = 0;
  return n;
}

/* The parent takes over the kid and frees it in free_node. */
static void add_kid(Node* parent, Node* kid) {
  if (parent->nkids == parent->capkids) {
    parent->capkids = parent->capkids ? parent->capkids * 2 : 4;
    parent->kids = (Node**)realloc(parent->kids, sizeof(Node*) * (size_t)parent->capkids);
  }
  parent->kids[parent->nkids++] = kid;
}

static void free_node(Node* n) {
  if (!n) return;
  for (int i = 0; i < n->nkids; ++i) free_node(n->kids[i]);
  free(n->kids);
  free(n->ref_name);
  free(n);
}

/* Returns an index because the table may move when it grows; a Class pointer is good only until
   the next call. */
static int new_class(RxProgram* prog) {
  if (prog->nclasses == prog->capclasses) {
    prog->capclasses = prog->capclasses ? prog->capclasses * 2 : 8;
    prog->classes = (Class*)realloc(prog->classes, sizeof(Class) * (size_t)prog->capclasses);
  }
  memset(&prog->classes[prog->nclasses], 0, sizeof(Class));
  return prog->nclasses++;
}

static void class_add(Class* c, uint32_t lo, uint32_t hi) {
  if (c->n == c->cap) {
    c->cap = c->cap ? c->cap * 2 : 8;
    c->r = (Range*)realloc(c->r, sizeof(Range) * (size_t)c->cap);
  }
  c->r[c->n++] = (Range){lo, hi};
}

/* \d \w \s and their negations, as ranges (negations via a flag on a
 * nested class are not possible, so the complement is written out). */
static void class_escape(Class* c, uint32_t letter) {
  Class tmp = {0};
  uint32_t base = lower_cp(letter);
  if (base == 'd') class_add(&tmp, '0', '9');
  else if (base == 'w') {
    class_add(&tmp, '0', '9');
    class_add(&tmp, 'A', 'Z');
    class_add(&tmp, '_', '_');
    class_add(&tmp, 'a', 'z');
  } else {
    /* Must stay in rising order, because the complement below walks the gaps from low to high. */
    static const uint32_t spaces[] = {9, 10, 11, 12, 13, 32, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
                                      0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F,
                                      0x205F, 0x3000, 0xFEFF};
    for (size_t i = 0; i < sizeof spaces / sizeof *spaces; ++i) class_add(&tmp, spaces[i], spaces[i]);
  }
  if (letter == base) {
    for (int i = 0; i < tmp.n; ++i) class_add(c, tmp.r[i].lo, tmp.r[i].hi);
  } else {
    /* Next is the first code point not yet dealt with. For \D the one range 0-9 gives everything
       up to "/" and then ":" to 0x10FFFF. Neighbours such as 9 and 10 leave no gap, and no empty
       range is added. */
    uint32_t next = 0;
    for (int i = 0; i < tmp.n; ++i) {
      if (tmp.r[i].lo > next) class_add(c, next, tmp.r[i].lo - 1);
      next = tmp.r[i].hi + 1;
    }
    class_add(c, next, 0x10FFFF);
  }
  free(tmp.r);
}

static int hex_value(uint32_t c) {
  if (c >= '0' && c <= '9') return (int)(c - '0');
  if (c >= 'a' && c <= 'f') return (int)(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return (int)(c - 'A' + 10);
  return -1;
}

/* A character escape after "\" (at p->i, the letter); the code point. */
static uint32_t char_escape(Parser* p, bool in_class) {
  /* The caller must have checked that a character follows the backslash. */
  uint32_t e = p->s[p->i++];
  switch (e) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return 11;
    case 'f': return 12;
    case '0': return 0;
    /* Inside [ ] this is a backspace. Outside, parse_atom has already taken \b as a word boundary. */
    case 'b': return in_class ? 8 : 'b';
    case 'x':
      if (p->i + 2 <= p->n && hex_value(p->s[p->i]) >= 0 && hex_value(p->s[p->i + 1]) >= 0) {
        uint32_t v = (uint32_t)(hex_value(p->s[p->i]) * 16 + hex_value(p->s[p->i + 1]));
        p->i += 2;
        return v;
      }
      return 'x';
    case 'u':
      if (p->i + 4 <= p->n && hex_value(p->s[p->i]) >= 0 && hex_value(p->s[p->i + 1]) >= 0 &&
          hex_value(p->s[p->i + 2]) >= 0 && hex_value(p->s[p->i + 3]) >= 0) {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = v * 16 + (uint32_t)hex_value(p->s[p->i + k]);
        p->i += 4;
        return v;
      }
      return 'u';
    /* Any other escaped character stands for itself, which is how \. and \( become literal. */
    default: return e;
  }
}

static bool is_class_escape(uint32_t c) { return c == 'd' || c == 'D' || c == 'w' || c == 'W' || c == 's' || c == 'S'; }

static Node* parse_class(Parser* p) {
  int open = p->i;
  ++p->i; /* [ */
  int ci = new_class(p->prog);
  Class* c = &p->prog->classes[ci];
  if (p->i < p->n && p->s[p->i] == '^') c->negate = true, ++p->i;
  /* A ] in first place, also after ^, is an ordinary member: "[]a]" holds "]" and "a". */
  bool first = true;
  for (;;) {
    c = &p->prog->classes[ci];
    if (p->i >= p->n) {
      fail(p, "This [ is never closed with ].", open);
      return NULL;
    }
    uint32_t ch = p->s[p->i];
    if (ch == ']' && !first) {
      ++p->i;
      break;
    }
    first = false;
    int item_at = p->i;
    uint32_t lo;
    bool lo_class = false;
    if (ch == '\\') {
      ++p->i;
      if (p->i >= p->n) {
        fail(p, "The pattern ends with a lone \\.", p->i - 1);
        return NULL;
      }
      if (is_class_escape(p->s[p->i])) {
        class_escape(c, p->s[p->i++]);
        lo_class = true;
        lo = 0;
      } else {
        lo = char_escape(p, true);
      }
    } else {
      lo = ch;
      ++p->i;
    }
    /* A dash makes a range only when something other than ] follows, so "[a-]" holds "a" and "-". */
    if (p->i + 1 < p->n && p->s[p->i] == '-' && p->s[p->i + 1] != ']') {
      ++p->i;
      uint32_t hi;
      if (p->s[p->i] == '\\') {
        ++p->i;
        if (p->i >= p->n) {
          fail(p, "The pattern ends with a lone \\.", p->i - 1);
          return NULL;
        }
        if (is_class_escape(p->s[p->i])) {
          fail(p, "A range in [ ] must end in a single character.", p->i - 1);
          return NULL;
        }
        hi = char_escape(p, true);
      } else {
        hi = p->s[p->i++];
      }
      /* A set such as \d can't start a range either, so "[\d-z]" is refused. */
      if (lo_class) {
        fail(p, "A range in [ ] must end in a single character.", item_at);
        return NULL;
      }
      /* Equal ends are fine: "[a-a]" is just "a". */
      if (hi < lo) {
        fail(p, "A range in [ ] is the wrong way round.", item_at);
        return NULL;
      }
      class_add(&p->prog->classes[ci], lo, hi);
    } else if (!lo_class) {
      class_add(c, lo, lo);
    }
  }
  /* The node carries the index only. The ranges belong to the program, so an early return above
     leaks nothing: rx_free releases them. */
  Node* n = node(N_CLASS);
  n->cls = ci;
  return n;
}

/* The grammar is recursive: alternatives hold sequences, sequences hold atoms, and a group atom
   holds alternatives again. */
static Node* parse_alt(Parser* p);

static bool name_char(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '_' || c >= 0xC0;
}

/* A name after "<" up to ">"; NULL on an error. */
static char* parse_name(Parser* p, int open) {
  /* Stands just after the "<". On success p->i ends up after the ">" and the caller owns the
     returned UTF-8 copy. */
  int start = p->i;
  while (p->i < p->n && p->s[p->i] != '>') {
    if (!name_char(p->s[p->i])) {
      fail(p, "A group's name is letters, digits and _.", p->i);
      return NULL;
    }
    ++p->i;
  }
  if (p->i >= p->n) {
    fail(p, "A group's name is never closed with >.", open);
    return NULL;
  }
  if (p->i == start) {
    fail(p, "A group's name is empty.", open);
    return NULL;
  }
  Str name = {0};
  for (int k = start; k < p->i; ++k) str_add_cp(&name, p->s[k]);
  ++p->i; /* > */
  char* out = mem_dup(name.p, name.n);
  str_free(&name);
  return out;
}

/* Reads one atom, without its quantifier. There must be a character at p->i. NULL means that fail
   has set the error and that nothing is left for the caller to free. */
static Node* parse_atom(Parser* p) {
  uint32_t c = p->s[p->i];
  int at = p->i;
  if (c == '(') {
    /* Counted down again when the group closes. The error paths leave it alone, because the first
       error ends the parse. */
    if (++p->depth > MAX_DEPTH) {
      fail(p, "Groups are nested too deeply.", at);
      return NULL;
    }
    ++p->i;
    Node* g;
    if (p->i < p->n && p->s[p->i] == '?') {
      ++p->i;
      uint32_t k = p->i < p->n ? p->s[p->i] : 0;
      if (k == ':') {
        ++p->i;
        g = node(N_GROUP);
      } else if (k == '=' || k == '!') {
        ++p->i;
        g = node(N_LOOK);
        g->negate = k == '!';
      } else if (k == '<') {
        ++p->i;
        /* Tested before the name is read, so that looking behind gets its own message and not a
           complaint about a bad name. */
        if (p->i < p->n && (p->s[p->i] == '=' || p->s[p->i] == '!')) {
          fail(p, "Looking behind (?<= ) isn't supported here.", at);
          return NULL;
        }
        char* name = parse_name(p, at);
        if (!name) return NULL;
        for (int i = 1; i <= p->groups; ++i)
          if (p->names[i] && strcmp(p->names[i], name) == 0) {
            free(name);
            fail(p, "Two groups have the same name.", at);
            return NULL;
          }
        if (p->groups >= RX_MAX_GROUPS) {
          free(name);
          fail(p, "Too many groups.", at);
          return NULL;
        }
        g = node(N_GROUP);
        /* The number is given before the body is parsed, so groups count by their opening
           parenthesis: in "(a(b))(c)" they are 1, 2 and 3. */
        g->group = ++p->groups;
        p->names[g->group] = name;
      } else {
        fail(p, "Unknown group: after (? comes :, =, ! or <name>.", at);
        return NULL;
      }
    } else {
      if (p->groups >= RX_MAX_GROUPS) {
        fail(p, "Too many groups.", at);
        return NULL;
      }
      g = node(N_GROUP);
      g->group = ++p->groups;
    }
    Node* body = parse_alt(p);
    if (!body) {
      free_node(g);
      return NULL;
    }
    add_kid(g, body);
    /* The body stops at "|", ")" or the end, and parse_alt uses up the "|", so anything but ")"
       here means the pattern ran out. */
    if (p->i >= p->n || p->s[p->i] != ')') {
      free_node(g);
      fail(p, "This group is never closed.", at);
      return NULL;
    }
    ++p->i;
    --p->depth;
    return g;
  }
  if (c == '[') return parse_class(p);
  if (c == '.') {
    ++p->i;
    return node(N_ANY);
  }
  if (c == '^' || c == '$') {
    ++p->i;
    Node* n = node(N_ASSERT);
    n->assert_kind = c == '^' ? AS_START : AS_END;
    return n;
  }
  if (c == '\\') {
    ++p->i;
    if (p->i >= p->n) {
      fail(p, "The pattern ends with a lone \\.", at);
      return NULL;
    }
    uint32_t e = p->s[p->i];
    /* These must be handled before char_escape, which would turn \b into the letter. */
    if (e == 'b' || e == 'B') {
      ++p->i;
      Node* n = node(N_ASSERT);
      n->assert_kind = e == 'b' ? AS_WORD : AS_NOT_WORD;
      return n;
    }
    if (is_class_escape(e)) {
      ++p->i;
      int ci = new_class(p->prog);
      class_escape(&p->prog->classes[ci], e);
      Node* n = node(N_CLASS);
      n->cls = ci;
      return n;
    }
    /* One digit only: \12 is group 1 followed by a literal "2". Whether the group exists is
       checked later in resolve. */
    if (e >= '1' && e <= '9') {
      ++p->i;
      Node* n = node(N_BACKREF);
      n->ref = (int)(e - '0');
      n->ref_pos = at;
      return n;
    }
    /* Without a "<" after it, \k falls through to char_escape and is a literal "k". */
    if (e == 'k' && p->i + 1 < p->n && p->s[p->i + 1] == '<') {
      p->i += 2;
      char* name = parse_name(p, at);
      if (!name) return NULL;
      Node* n = node(N_BACKREF);
      /* Stays -1 until resolve, so a name may be used before its group appears. */
      n->ref = -1;
      n->ref_name = name;
      n->ref_pos = at;
      return n;
    }
    Node* n = node(N_CHAR);
    n->c = char_escape(p, false);
    return n;
  }
  /* Everything left over is literal, including a stray "]" or "}". */
  ++p->i;
  Node* n = node(N_CHAR);
  n->c = c;
  return n;
}

/* A "{n}", "{n,}" or "{n,m}" at p->i; false (and nothing read) when it is
 * no quantifier. */
static bool read_braces(Parser* p, int* min, int* max, bool* too_many) {
  int i = p->i + 1;
  long a = 0, b = -1;
  int digits = 0;
  *too_many = false;
  while (i < p->n && p->s[i] >= '0' && p->s[i] <= '9') {
    /* Stops adding digits once past 100000, so the value can't exceed 1000009 and overflow, yet
       the remaining digits are still read. */
    if (a <= 100000) a = a * 10 + (long)(p->s[i] - '0');
    ++i, ++digits;
  }
  if (!digits) return false;
  if (i < p->n && p->s[i] == '}') {
    b = a;
  } else if (i < p->n && p->s[i] == ',') {
    ++i;
    int d2 = 0;
    long v = 0;
    while (i < p->n && p->s[i] >= '0' && p->s[i] <= '9') {
      if (v <= 100000) v = v * 10 + (long)(p->s[i] - '0');
      ++i, ++d2;
    }
    /* Something like "{2,x}" is not a quantifier. As p->i hasn't moved, the caller can treat the
       brace as text. */
    if (i >= p->n || p->s[i] != '}') return false;
    /* "{2,}" has no upper limit and gives -1; "{2,5}" gives 5. */
    b = d2 ? v : -1;
  } else {
    return false;
  }
  /* The position moves only once the whole quantifier has been recognised. */
  p->i = i + 1;
  *min = (int)(a > 100000 ? 100000 : a);
  *max = b < 0 ? -1 : (int)(b > 100000 ? 100000 : b);
  *too_many = a > 1000 || b > 1000;
  return true;
}

static Node* parse_seq(Parser* p) {
  Node* seq = node(N_CAT);
  while (p->i < p->n && p->s[p->i] != '|' && p->s[p->i] != ')') {
    uint32_t c = p->s[p->i];
    if (c == '*' || c == '+' || c == '?') {
      fail(p, "There is nothing to repeat here.", p->i);
      free_node(seq);
      return NULL;
    }
    /* With no atom before it, a brace that reads as a quantifier is an error. The position is put
       back so that the message points at the brace. */
    if (c == '{') {
      int mn, mx;
      bool many;
      int save = p->i;
      if (read_braces(p, &mn, &mx, &many)) {
        p->i = save;
        fail(p, "There is nothing to repeat here.", p->i);
        free_node(seq);
        return NULL;
      }
    }
    Node* atom;
    /* Any other brace is plain text, so "{x}" matches itself. */
    if (c == '{') {
      ++p->i;
      atom = node(N_CHAR);
      atom->c = '{';
    } else {
      atom = parse_atom(p);
    }
    if (!atom) {
      free_node(seq);
      return NULL;
    }
    /* a quantifier */
    if (p->i < p->n) {
      uint32_t q = p->s[p->i];
      int mn = -1, mx = -1, qat = p->i;
      bool many = false, is_q = false;
      if (q == '*') mn = 0, mx = -1, is_q = true, ++p->i;
      else if (q == '+') mn = 1, mx = -1, is_q = true, ++p->i;
      else if (q == '?') mn = 0, mx = 1, is_q = true, ++p->i;
      else if (q == '{') is_q = read_braces(p, &mn, &mx, &many);
      /* A brace that is no quantifier leaves is_q false, and the next round of the loop takes it
         as text. */
      if (is_q) {
        /* Repeating ^, $ or \b is refused. A lookahead is a different kind of node and may be
           repeated. */
        if (atom->kind == N_ASSERT) {
          free_node(atom);
          free_node(seq);
          fail(p, "There is nothing to repeat here.", qat);
          return NULL;
        }
        /* Besides limiting the work, this bound is what lets compile use a fixed array of pending
           splits. */
        if (many) {
          free_node(atom);
          free_node(seq);
          fail(p, "A repeat count over 1000 is too many to try.", qat);
          return NULL;
        }
        if (mx >= 0 && mx < mn) {
          free_node(atom);
          free_node(seq);
          fail(p, "The numbers in {n,m} are the wrong way round.", qat);
          return NULL;
        }
        bool greedy = true;
        /* A "?" directly after the quantifier makes it lazy, so it has to be taken before the
           check for a second quantifier. */
        if (p->i < p->n && p->s[p->i] == '?') greedy = false, ++p->i;
        if (p->i < p->n && (p->s[p->i] == '*' || p->s[p->i] == '+' || p->s[p->i] == '?')) {
          free_node(atom);
          free_node(seq);
          fail(p, "Two repeats in a row.", p->i);
          return NULL;
        }
        /* The repeat wraps the atom and takes its place in the sequence. */
        Node* r = node(N_REPEAT);
        r->min = mn;
        r->max = mx;
        r->greedy = greedy;
        add_kid(r, atom);
        atom = r;
      }
    }
    add_kid(seq, atom);
  }
  /* May have no kids: "a|" and "()" both contain an empty sequence, which matches nothing and
     succeeds. */
  return seq;
}

/* Returns an N_ALT node even for a single branch; compile sees through that case. It stops at ")"
   or the end and leaves it to the caller to judge which was expected. */
static Node* parse_alt(Parser* p) {
  Node* alt = node(N_ALT);
  for (;;) {
    Node* seq = parse_seq(p);
    if (!seq) {
      free_node(alt);
      return NULL;
    }
    add_kid(alt, seq);
    if (p->i < p->n && p->s[p->i] == '|') {
      ++p->i;
      continue;
    }
    break;
  }
  return alt;
}

/* Back references checked once every group is known. */
static bool resolve(Parser* p, Node* n) {
  if (n->kind == N_BACKREF) {
    if (n->ref < 0) {
      /* Turns the name into a number. Names are unique, so at most one group fits. */
      for (int i = 1; i <= p->groups; ++i)
        if (p->names[i] && strcmp(p->names[i], n->ref_name) == 0) n->ref = i;
      if (n->ref < 0) return fail(p, "\\k<name> names a group that isn't there.", n->ref_pos);
    } else if (n->ref > p->groups) {
      return fail(p, "A back reference names a group that isn't there.", n->ref_pos);
    }
  }
  for (int i = 0; i < n->nkids; ++i)
    if (!resolve(p, n->kids[i])) return false;
  return true;
}

/* ---- compiling ---- */

static int emit(RxProgram* prog, int op, int a, int b, uint32_t c) {
  if (prog->n == prog->cap) {
    prog->cap = prog->cap ? prog->cap * 2 : 64;
    prog->code = (Inst*)realloc(prog->code, sizeof(Inst) * (size_t)prog->cap);
  }
  /* Callers keep the returned index, not a pointer, because the code array may move before they
     patch the instruction. */
  prog->code[prog->n] = (Inst){op, a, b, c};
  return prog->n++;
}

/* Tells whether a node might match without consuming a character. The answer must lean towards
   true, since a wrong false would let an open-ended loop spin in place. */
static bool can_be_empty(const Node* n) {
  switch (n->kind) {
    case N_CHAR:
    case N_ANY:
    case N_CLASS: return false;
    case N_CAT:
      for (int i = 0; i < n->nkids; ++i)
        if (!can_be_empty(n->kids[i])) return false;
      return true;
    case N_ALT:
      for (int i = 0; i < n->nkids; ++i)
        if (can_be_empty(n->kids[i])) return true;
      return false;
    case N_GROUP: return can_be_empty(n->kids[0]);
    case N_REPEAT: return n->min == 0 || can_be_empty(n->kids[0]);
    /* Assertions, lookaheads and empty nodes consume nothing, and a back reference may stand for
       an empty group. */
    default: return true;
  }
}

static bool compile(RxProgram* prog, const Node* n) {
  /* Checked on entry so that nested counts stop early: "(a{1000}){1000}" would otherwise unroll to
     a million copies. */
  if (prog->n > MAX_PROGRAM) return false;
  switch (n->kind) {
    case N_CHAR: emit(prog, I_CHAR, 0, 0, n->c); break;
    case N_ANY: emit(prog, I_ANY, 0, 0, 0); break;
    case N_CLASS: emit(prog, I_CLASS, n->cls, 0, 0); break;
    case N_ASSERT: emit(prog, I_ASSERT, n->assert_kind, 0, 0); break;
    case N_BACKREF: emit(prog, I_BACKREF, n->ref, 0, 0); break;
    case N_CAT:
      for (int i = 0; i < n->nkids; ++i)
        if (!compile(prog, n->kids[i])) return false;
      break;
    /* For "a|b" the code is: split to a or b, a, jump to the end, b. Each branch but the last has
       its own split and jump, and the split prefers the earlier branch. */
    case N_ALT: {
      if (n->nkids == 1) return compile(prog, n->kids[0]);
      int* jumps = (int*)malloc(sizeof(int) * (size_t)n->nkids);
      int nj = 0;
      bool fits = true;
      for (int i = 0; i < n->nkids && fits; ++i) {
        if (i + 1 < n->nkids) {
          int split = emit(prog, I_SPLIT, 0, 0, 0);
          prog->code[split].a = prog->n;
          fits = compile(prog, n->kids[i]);
          jumps[nj++] = emit(prog, I_JMP, 0, 0, 0);
          prog->code[split].b = prog->n;
        } else {
          fits = compile(prog, n->kids[i]);
        }
      }
      /* The end is known only now, so the jumps are filled in here. This also runs after a
         failure, but the program is then thrown away. */
      for (int i = 0; i < nj; ++i) prog->code[jumps[i]].a = prog->n;
      free(jumps);
      if (!fits) return false;
      break;
    }
    case N_GROUP:
      /* Group g keeps its start in slot 2g and its end in 2g + 1. Slots 0 and 1 hold the whole
         match. */
      if (n->group) emit(prog, I_SAVE, 2 * n->group, 0, 0);
      if (!compile(prog, n->kids[0])) return false;
      if (n->group) emit(prog, I_SAVE, 2 * n->group + 1, 0, 0);
      break;
    case N_LOOK: {
      int look = emit(prog, I_LOOK, n->negate, 0, 0);
      if (!compile(prog, n->kids[0])) return false;
      emit(prog, I_LOOKEND, 0, 0, 0);
      /* Points past I_LOOKEND, where matching goes on once the lookahead has been settled. */
      prog->code[look].b = prog->n;
      break;
    }
    case N_REPEAT: {
      const Node* body = n->kids[0];
      /* The required rounds are plain copies of the body. "a{2,4}" becomes a, a, then two optional
         copies. The copies share their group slots, so the last round's capture is the one kept. */
      for (int i = 0; i < n->min; ++i) {
        if (!compile(prog, body)) return false;
        if (prog->n > MAX_PROGRAM) return false;
      }
      bool empty = can_be_empty(body);
      if (n->max < 0) {
        /* Without the mark and check, a loop like "(a*)*" could go round forever without moving. */
        int mark = empty ? prog->marks++ : -1;
        int split = emit(prog, I_SPLIT, 0, 0, 0);
        int start = prog->n;
        if (empty) emit(prog, I_MARK, mark, 0, 0);
        if (!compile(prog, body)) return false;
        if (empty) emit(prog, I_CHECK, mark, 0, 0);
        /* Jumps back to the split, so the choice between another round and leaving is made afresh
           each time. */
        emit(prog, I_JMP, split, 0, 0);
        int after = prog->n;
        /* The split tries a first: greedy prefers the body, lazy prefers to leave. */
        prog->code[split].a = n->greedy ? start : after;
        prog->code[split].b = n->greedy ? after : start;
      } else {
        /* Enough room, because parse_seq refuses a count over 1000 and np can't pass max - min. */
        int pending[1001], np = 0;
        for (int i = n->min; i < n->max; ++i) {
          int split = emit(prog, I_SPLIT, 0, 0, 0);
          int start = prog->n;
          if (!compile(prog, body)) return false;
          if (prog->n > MAX_PROGRAM) return false;
          /* The -1 marks the way out, which is filled in below. Skipping one optional copy skips
             those after it too. */
          prog->code[split].a = n->greedy ? start : -1;
          prog->code[split].b = n->greedy ? -1 : start;
          pending[np++] = split;
        }
        for (int i = 0; i < np; ++i) {
          Inst* s = &prog->code[pending[i]];
          if (s->a < 0) s->a = prog->n;
          if (s->b < 0) s->b = prog->n;
        }
      }
      break;
    }
    default: break;
  }
  return prog->n <= MAX_PROGRAM;
}

/* Parses, resolves references, then compiles. On success the caller owns the program and releases
   it with rx_free; on failure it gets NULL and the error has a message and a position. */
RxProgram* rx_compile(const char* pattern, int len, bool icase, bool multiline, bool dotall, RxError* error) {
  error->ok = true;
  error->message = NULL;
  error->position = 0;
  /* A code point takes at least one byte, so len entries are enough; the extra one avoids asking
     for zero bytes. */
  uint32_t* cps = (uint32_t*)malloc(sizeof(uint32_t) * (size_t)(len + 1));
  int n = 0;
  for (int i = 0; i < len;) i = utf8_next(pattern, len, i, &cps[n++]);
  RxProgram* prog = (RxProgram*)calloc(1, sizeof(RxProgram));
  prog->icase = icase, prog->multiline = multiline, prog->dotall = dotall;
  Parser p = {cps, n, 0, 0, 0, {0}, error, prog};
  Node* root = parse_alt(&p);
  /* The top level stops early only at a ")" that no group claimed. */
  if (root && p.i < p.n) {
    fail(&p, "This ) has no ( to close.", p.i);
    free_node(root);
    root = NULL;
  }
  if (root && !resolve(&p, root)) {
    free_node(root);
    root = NULL;
  }
  if (root) {
    prog->groups = p.groups;
    memcpy(prog->names, p.names, sizeof p.names);
    /* The program owns the names now. Clearing the parser's copies keeps the loop below from
       freeing them a second time. */
    memset(p.names, 0, sizeof p.names);
    emit(prog, I_SAVE, 0, 0, 0);
    bool fits = compile(prog, root);
    emit(prog, I_SAVE, 1, 0, 0);
    emit(prog, I_MATCH, 0, 0, 0);
    if (!fits || prog->n > MAX_PROGRAM) {
      error->ok = false;
      error->message = "This pattern is too big to try.";
      error->position = n > 0 ? 1 : 1;
      free_node(root);
      root = NULL;
    }
  }
  /* Releases the names left behind when parsing or resolving failed. */
  for (int i = 0; i <= RX_MAX_GROUPS; ++i) free(p.names[i]);
  free(cps);
  if (!root) {
    rx_free(prog);
    return NULL;
  }
  free_node(root);
  return prog;
}

/* Also takes a half-built program, since calloc left the unused pointers NULL. */
void rx_free(RxProgram* p) {
  if (!p) return;
  for (int i = 0; i < p->nclasses; ++i) free(p->classes[i].r);
  free(p->classes);
  free(p->code);
  for (int i = 0; i <= RX_MAX_GROUPS; ++i) free(p->names[i]);
  free(p);
}

int rx_groups(const RxProgram* p) { return p->groups; }
/* NULL for a group without a name as well as for a number out of range. The string lives as long
   as the program. */
const char* rx_group_name(const RxProgram* p, int group) { return group >= 1 && group <= p->groups ? p->names[group] : NULL; }

/* ---- matching ---- */

typedef struct {
  /* A choice to come back to: where to go on, at which position, and how far the undo log had
     grown when it was saved. */
  int pc, pos, undo;
} Frame;

typedef struct {
  int slot, old;
} Undo;

/* The stack, slots and undo log are shared by nested run calls, and the step count runs on across
   start positions and matches. */
typedef struct {
  const RxProgram* prog;
  const uint32_t* s;
  int n;
  int* slots; /* 2 per group, then the marks */
  Frame* stack;
  int sp, stack_cap;
  Undo* undo;
  int up, undo_cap;
  int64_t steps, budget;
  bool out_of_steps;
} Vm;

/* Slot writes during a run have to go through here. The old value is logged so that backtracking
   can restore it. */
static void set_slot(Vm* vm, int slot, int value) {
  if (vm->up == vm->undo_cap) {
    vm->undo_cap = vm->undo_cap ? vm->undo_cap * 2 : 256;
    vm->undo = (Undo*)realloc(vm->undo, sizeof(Undo) * (size_t)vm->undo_cap);
  }
  vm->undo[vm->up++] = (Undo){slot, vm->slots[slot]};
  vm->slots[slot] = value;
}

static void undo_to(Vm* vm, int mark) {
  /* Newest first, so a slot written twice ends up with its oldest value. */
  while (vm->up > mark) {
    Undo u = vm->undo[--vm->up];
    vm->slots[u.slot] = u.old;
  }
}

static bool push(Vm* vm, int pc, int pos) {
  if (vm->sp == vm->stack_cap) {
    /* Starting at 256 and doubling, the stack tops out at 1048576 frames. The run then stops as if
       its steps had run out. */
    if (vm->stack_cap >= (1 << 20)) return false;
    vm->stack_cap = vm->stack_cap ? vm->stack_cap * 2 : 256;
    vm->stack = (Frame*)realloc(vm->stack, sizeof(Frame) * (size_t)vm->stack_cap);
  }
  vm->stack[vm->sp++] = (Frame){pc, pos, vm->up};
  return true;
}

static bool class_has(const RxProgram* prog, const Class* c, uint32_t ch) {
  bool in = false;
  for (int i = 0; i < c->n && !in; ++i) {
    const Range r = c->r[i];
    in = (ch >= r.lo && ch <= r.hi);
    /* Tries both the lower and the upper form, so [A-Z] takes "q" when case is ignored. The
       negation comes after this, so [^a] then refuses "A" as well. */
    if (!in && prog->icase) {
      uint32_t l = lower_cp(ch), u = upper_cp(ch);
      in = (l >= r.lo && l <= r.hi) || (u >= r.lo && u <= r.hi);
    }
  }
  return c->negate ? !in : in;
}

static bool same_char(const RxProgram* prog, uint32_t a, uint32_t b) {
  return a == b || (prog->icase && lower_cp(a) == lower_cp(b));
}

/* Runs from pc at pos until I_MATCH (or I_LOOKEND at the base level of a
 * lookahead); the end position, or -1. */
static int run(Vm* vm, int pc, int pos) {
  /* Frames below this belong to an outer run, whose lookahead this call may be. They must not be
     popped, and each return puts sp back here. */
  int base = vm->sp;
  const RxProgram* prog = vm->prog;
  for (;;) {
    /* Backtracking can take exponential time, so each instruction costs a step. Running out is
       flagged separately from a plain failure. */
    if (++vm->steps > vm->budget) {
      vm->out_of_steps = true;
      vm->sp = base;
      return -1;
    }
    const Inst* in = &prog->code[pc];
    bool ok = true;
    switch (in->op) {
      case I_CHAR:
        ok = pos < vm->n && same_char(prog, vm->s[pos], in->c);
        if (ok) ++pos, ++pc;
        break;
      case I_ANY:
        ok = pos < vm->n && (prog->dotall || !line_break(vm->s[pos]));
        if (ok) ++pos, ++pc;
        break;
      case I_CLASS:
        ok = pos < vm->n && class_has(prog, &prog->classes[in->a], vm->s[pos]);
        if (ok) ++pos, ++pc;
        break;
      case I_ASSERT: {
        switch (in->a) {
          case AS_START:
            ok = pos == 0 || (prog->multiline && (vm->s[pos - 1] == '\n' || vm->s[pos - 1] == '\r'));
            break;
          case AS_END:
            ok = pos == vm->n || (prog->multiline && (vm->s[pos] == '\n' || vm->s[pos] == '\r'));
            break;
          default: {
            bool before = pos > 0 && word_cp(vm->s[pos - 1]), after = pos < vm->n && word_cp(vm->s[pos]);
            /* A boundary has a word character on exactly one side. \B wants the opposite, which
               the comparison covers with one line. */
            ok = (before != after) == (in->a == AS_WORD);
          }
        }
        if (ok) ++pc;
        break;
      }
      case I_SAVE:
        set_slot(vm, in->a, pos);
        ++pc;
        break;
      case I_BACKREF: {
        int gs = vm->slots[2 * in->a], ge = vm->slots[2 * in->a + 1];
        /* A group that has not taken part, or has been reopened but not closed, matches the empty
           string, so the reference succeeds without moving. */
        if (gs >= 0 && ge >= gs) {
          int len = ge - gs;
          ok = pos + len <= vm->n;
          for (int k = 0; ok && k < len; ++k) ok = same_char(prog, vm->s[gs + k], vm->s[pos + k]);
          if (ok) pos += len;
        }
        if (ok) ++pc;
        break;
      }
      case I_LOOK: {
        int saved_up = vm->up;
        /* The body runs as a nested call that ends at I_LOOKEND. Its saved choices are dropped
           then, so a lookahead that has succeeded is not entered again for another way to match. */
        int end = run(vm, pc + 1, pos);
        if (vm->out_of_steps) {
          vm->sp = base;
          return -1;
        }
        bool matched = end >= 0;
        /* A negative lookahead leaves no captures behind; a positive one keeps them for later back
           references. */
        if (in->a) {
          undo_to(vm, saved_up);
          ok = !matched;
        } else {
          ok = matched;
        }
        /* The position is left as it was, since a lookahead consumes nothing. */
        if (ok) pc = in->b;
        break;
      }
      case I_LOOKEND: vm->sp = base; return pos;
      case I_SPLIT:
        /* Saves the second choice with the present position, then follows the first. */
        if (!push(vm, in->b, pos)) {
          vm->out_of_steps = true;
          vm->sp = base;
          return -1;
        }
        pc = in->a;
        break;
      case I_JMP: pc = in->a; break;
      case I_MARK:
        /* Marks live after the capture slots and are undone on backtracking just like them. */
        set_slot(vm, 2 * (RX_MAX_GROUPS + 1) + in->a, pos);
        ++pc;
        break;
      case I_CHECK:
        /* A round that consumed nothing fails here and goes back to an older choice. For "(a*)*"
           on "b" the inner loop matches nothing at 0, the check refuses, and the outer split's way
           out is taken. */
        ok = vm->slots[2 * (RX_MAX_GROUPS + 1) + in->a] != pos;
        if (ok) ++pc;
        break;
      case I_MATCH: vm->sp = base; return pos;
      default: ok = false;
    }
    if (!ok) {
      /* With no choice of its own left, this run has failed. Otherwise the newest frame is resumed
         with the slots as they were when it was saved. */
      if (vm->sp == base) return -1;
      Frame f = vm->stack[--vm->sp];
      undo_to(vm, f.undo);
      pc = f.pc;
      pos = f.pos;
    }
  }
}

/* Finds matches from left to right that don't overlap, with positions in code points. The steps
   used are added to spent, so the caller can total several calls. The result is released with
   rx_result_free. */
void rx_match_all(const RxProgram* p, const uint32_t* text, int n, int64_t budget, int64_t* spent, RxResult* out) {
  /* Overwrites whatever was there, so an earlier result must have been freed first. */
  memset(out, 0, sizeof *out);
  int nslots = 2 * (RX_MAX_GROUPS + 1) + p->marks;
  Vm vm = {p, text, n, (int*)malloc(sizeof(int) * (size_t)nslots), NULL, 0, 0, NULL, 0, 0, 0, budget, false};
  int cap = 0;
  int start = 0;
  /* A start equal to n is allowed, so an empty match at the end of the text is found too. */
  while (start <= n && out->n < RX_MAX_MATCHES) {
    int end = -1, at = start;
    for (; at <= n; ++at) {
      /* Each attempt begins with nothing captured. The undo log can then be emptied, as it has
         nothing left to restore. */
      for (int i = 0; i < nslots; ++i) vm.slots[i] = -1;
      vm.up = 0;
      end = run(&vm, 0, at);
      if (end >= 0 || vm.out_of_steps) break;
    }
    /* Matches found before the steps ran out are kept; stopped tells the caller that there may be
       more. */
    if (vm.out_of_steps) {
      out->stopped = true;
      break;
    }
    if (end < 0) break;
    if (out->n == cap) {
      cap = cap ? cap * 2 : 8;
      out->matches = (RxMatch*)realloc(out->matches, sizeof(RxMatch) * (size_t)cap);
    }
    RxMatch* m = &out->matches[out->n++];
    m->start = vm.slots[0];
    m->end = vm.slots[1];
    for (int g = 0; g <= RX_MAX_GROUPS; ++g) {
      /* A group counts only when both of its ends are set and in order; otherwise both are
         reported as -1. */
      bool took = g <= p->groups && vm.slots[2 * g] >= 0 && vm.slots[2 * g + 1] >= vm.slots[2 * g];
      m->gs[g] = took ? vm.slots[2 * g] : -1;
      m->ge[g] = took ? vm.slots[2 * g + 1] : -1;
    }
    /* After an empty match the search moves on by one, or it would find the same place again. "a*"
       on "ba" gives 0-0, 1-2 and 2-2, and then start is 3 and the loop ends. */
    start = m->end > m->start ? m->end : m->end + 1;
  }
  *spent += vm.steps;
  free(vm.slots);
  free(vm.stack);
  free(vm.undo);
}

void rx_result_free(RxResult* r) {
  free(r->matches);
  /* Zeroing makes a second call harmless. */
  memset(r, 0, sizeof *r);
}
