/* Split: shared costs of a trip, a flat or a group; who paid for what,
 * every balance in whole cents, and the fewest payments that settle up. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

#define MAX_PEOPLE 8
/* In cents, so a million million whole units. That is below 2 to the power 53, which lets the
   stores keep amounts as doubles without losing a cent. */
#define MAX_AMOUNT 100000000000000LL
#define COST_ROW 56.0f
#define BAL_ROW 40.0f

enum {
  A_ADD_COST,
  A_ADD_PERSON,
  A_TAB,
  A_PERSON_MENU,
  A_COST_MENU,
  A_ENTRY,
  A_MARK_PAID,
  A_EDITOR_PAYER,
  A_EDITOR_SHARE,
  A_EDITOR_SAVE,
  A_CONFIRM,
  A_CLOSE
};
enum { D_NONE, D_PERSON_MENU, D_REMOVE, D_COST_MENU, D_DELETE, D_EDITOR, D_MARK };
enum { P_PERSON_ADD, P_PERSON_RENAME, P_COST_ADD, P_COST_EDIT };

static const char* const month_names[12] = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};

/* The time of creation, c, decides the order of the people and, when there are more than
   MAX_PEOPLE, who is kept. */
typedef struct {
  char id[33];
  Str name;
  int64_t c;
} Person;

/* One cost or payment as read from its record: title t, amount a in cents, the payer's id, the ids
   it is for, and the time c. People are held by id and not by index, so an entry can still name
   someone who has left. */
typedef struct {
  char id[33];
  Str t;
  int64_t a;
  char payer[33];
  char f[16][33];
  int nf; /* 0: everyone */
  bool payment;
  int64_t c;
} Entry;

typedef struct {
  int from, to; /* people indexes; MAX_PEOPLE: someone who left */
  int64_t amount;
} Proposal;

static struct {
  Store people_store, cost_store;
  Person people[MAX_PEOPLE];
  int np;
  Entry* entries;
  int ne, cap;
  /* In cents; above zero the person is owed money, below zero they owe it. The last slot gathers
     everybody who is named by an entry but is no longer in the list. */
  int64_t balance[MAX_PEOPLE + 1];
  /* True when some entry names such a person. The balances then get one more row, even if that
     slot comes to zero. */
  bool left_named;
  Proposal proposals[64];
  int nprop;
  int tab;
  Scroll lists[2];
  int dialog;
  /* The subject of the person and cost dialogs. It survives closing, which lets a menu close
     itself and then open a question about the same subject. */
  char dialog_id[33];
  int dialog_index;
  /* the cost editor */
  Str ed_title;
  int64_t ed_amount;
  /* The id of the cost being edited, or empty for a new one. */
  char ed_cost[33];
  int ed_payer; /* -1 none */
  /* Marks who is left out, so a cleared array means that everyone shares. */
  bool ed_out[MAX_PEOPLE];
  /* Set by the first press on a share. Until then, saving an existing cost leaves its list of
     people as stored. */
  bool ed_changed;
} P;

/* ---- amounts ---- */

/* Cents of an amount word, or false. */
static bool amount_once(const char* s, int n, int64_t* cents) {
  char kept[48];
  int nk = 0;
  bool neg = false, first = true;
  uint32_t cp;
  for (int i = 0; i < n;) {
    int next = utf8_next(s, n, i, &cp);
    if ((cp >= '0' && cp <= '9') || cp == '.' || cp == ',') {
      if (nk >= 40) return false;
      kept[nk++] = (char)cp;
    } else if (cp == '$' || cp == 0x20AC || cp == 0xA3 || cp == 0xA5 || cp == ' ' || cp == 0xA0 || cp == 0x202F ||
               cp == '\'') {
      /* skipped */
    } else if (cp == '+' && first) {
    } else if ((cp == '-' || cp == 0x2212) && first) {
      neg = true;
    } else {
      return false;
    }
    first = false;
    i = next;
  }
  int dots = 0, commas = 0, last_dot = -1, last_comma = -1;
  for (int i = 0; i < nk; ++i) {
    if (kept[i] == '.') ++dots, last_dot = i;
    if (kept[i] == ',') ++commas, last_comma = i;
  }
  /* Finds the decimal mark. With both kinds present it is the later one, so "1,234.50" and
     "1.234,50" are both 123450 cents. A single separator with exactly three digits after it and
     one to three before it groups thousands, so "1,234" is 123400 cents. A leading zero rules that
     out: "0,234" is 23 cents. Several of one kind, as in "1,234,567", are all grouping. */
  int mark = -1;
  if (dots && commas) mark = last_dot > last_comma ? last_dot : last_comma;
  else if (dots + commas == 1) {
    int at = dots ? last_dot : last_comma;
    bool thousands = nk - at - 1 == 3 && at >= 1 && at <= 3 && kept[0] != '0';
    if (!thousands) mark = at;
  }
  int whole_end = mark >= 0 ? mark : nk;
  int64_t whole = 0;
  /* Counts the digits since the last grouping separator, or is -1 before the first. Every group
     after a separator must have three digits, so "1,23,456" is refused, while the digits before
     the first separator may be of any number. */
  int group = -1, digits = 0;
  for (int i = 0; i < whole_end; ++i) {
    if (kept[i] == '.' || kept[i] == ',') {
      if (group >= 0 && group != 3) return false;
      group = 0;
      continue;
    }
    /* Tested before multiplying, so whole stays far inside 64 bits however many digits follow. The
       test after the loops catches the last step past the limit. */
    if (whole > 1000000000000LL) return false;
    whole = whole * 10 + (kept[i] - '0');
    ++digits;
    if (group >= 0) ++group;
  }
  if (group >= 0 && group != 3) return false;
  /* Two digits are cents and the third only rounds. "1234.565" gives 123400 + 50 + 6 + 1 = 123457,
     and "0.999" carries over to 100. Digits after the third are checked and counted but don't
     change the amount. */
  int frac[3] = {0, 0, 0}, nfrac = 0;
  for (int i = mark + 1; mark >= 0 && i < nk; ++i) {
    if (kept[i] < '0' || kept[i] > '9') return false;
    if (nfrac < 3) frac[nfrac] = kept[i] - '0';
    ++nfrac;
    ++digits;
  }
  if (!digits || whole > 1000000000000LL) return false;
  int64_t c = whole * 100 + frac[0] * 10 + frac[1] + (frac[2] >= 5 ? 1 : 0);
  *cents = neg ? -c : c;
  return true;
}

bool amount_word(const char* s, int n, int64_t* cents);
bool amount_word(const char* s, int n, int64_t* cents) {
  while (n > 0 && strchr("!():;=?", s[0])) ++s, --n;
  while (n > 0 && strchr("!():;=?", s[n - 1])) --n;
  /* The word is tried as it stands first. If that fails, the dots and commas at its end are taken
     as punctuation: "42.50," first reads the comma as the decimal mark and fails on the group
     "50", then "42.50" gives 4250. */
  bool ok = amount_once(s, n, cents);
  if (!ok) {
    int m = n;
    while (m > 0 && (s[m - 1] == '.' || s[m - 1] == ',')) --m;
    ok = m != n && amount_once(s, m, cents);
  }
  /* Zero and negative amounts are refused here, so a minus sign is understood but never accepted. */
  return ok && *cents >= 1 && *cents <= MAX_AMOUNT;
}

static void amount_text(int64_t cents, bool groups, Str* out) {
  if (cents < 0) str_addc(out, '-');
  /* Negating as unsigned also works for the lowest 64-bit value, which has no positive
     counterpart. */
  uint64_t a = cents < 0 ? (uint64_t)0 - (uint64_t)cents : (uint64_t)cents;
  uint64_t whole = a / 100;
  char digits[24];
  int n = 0;
  /* The digits come out last first and are written back in reverse. With groups, 1234567 cents
     become "12,345.67"; 5 cents become "0.05", as the loop writes at least one digit. */
  do {
    digits[n++] = (char)('0' + whole % 10);
    whole /= 10;
  } while (whole);
  for (int i = n - 1; i >= 0; --i) {
    str_addc(out, digits[i]);
    if (groups && i > 0 && i % 3 == 0) str_addc(out, ',');
  }
  str_addc(out, '.');
  str_addc(out, (char)('0' + a % 100 / 10));
  str_addc(out, (char)('0' + a % 10));
}

/* ---- the model ---- */

static int person_index(const char* id) {
  for (int i = 0; i < P.np; ++i)
    if (strcmp(P.people[i].id, id) == 0) return i;
  return -1;
}

/* Earliest first, so newcomers go to the end and the others keep their index, and with it their
   colour. */
static int person_order(const void* a, const void* b) {
  const Person *x = (const Person*)a, *y = (const Person*)b;
  if (x->c != y->c) return x->c < y->c ? -1 : 1;
  return strcmp(x->id, y->id);
}

/* Newest first, the reverse of the people. The id settles equal times. */
static int entry_order(const void* a, const void* b) {
  const Entry *x = (const Entry*)a, *y = (const Entry*)b;
  if (x->c != y->c) return x->c > y->c ? -1 : 1;
  return strcmp(x->id, y->id);
}

static int cmp_str(const void* a, const void* b) { return strcmp((const char*)a, (const char*)b); }

/* Stops at the ends of the 64-bit range instead of overflowing, which would be undefined for
   signed numbers. */
static int64_t sat_add(int64_t a, int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}

/* Ids that match nobody share the last balance slot, so the money of an entry still adds up after
   a person has gone. */
static int slot(const char* id) {
  int i = person_index(id);
  return i >= 0 ? i : MAX_PEOPLE;
}

/* The participants of an entry, sorted by id. */
static int participants(const Entry* e, char out[16][33]) {
  int n = 0;
  if (e->payment) {
    strcpy(out[n++], e->f[0]);
  } else if (!e->nf) {
    for (int i = 0; i < P.np; ++i) strcpy(out[n++], P.people[i].id);
  } else {
    for (int i = 0; i < e->nf; ++i) strcpy(out[n++], e->f[i]);
  }
  sort_rows(out, n, 33, cmp_str);
  return n;
}

/* Turns the balances into payments. A group whose balances sum to zero can settle among itself
   with one payment fewer than it has members, so the fewest payments come from the most such
   groups. With 5, -5, 3 and -3, two groups need two payments, where a single group might take
   three. */
static void settle(void) {
  P.nprop = 0;
  int idx[MAX_PEOPLE + 1], k = 0;
  /* Only balances that aren't zero take part, the shared slot for those who left among them. idx
     leads from the compact number used below back to the slot in P.balance. */
  for (int i = 0; i <= MAX_PEOPLE; ++i)
    if (P.balance[i] != 0 && (i < P.np || i == MAX_PEOPLE)) idx[k++] = i;
  if (!k) return;
  int group_of[MAX_PEOPLE + 1];
  int ngroups = 1;
  for (int i = 0; i < k; ++i) group_of[i] = 0;
  /* Each subset of the balances is a bit mask. There are at most nine, so the tables have at most
     512 places. */
  if (k <= 10) {
    int full = (1 << k) - 1;
    int64_t* sum = (int64_t*)calloc((size_t)full + 1, sizeof(int64_t));
    int* best = (int*)calloc((size_t)full + 1, sizeof(int));
    /* Removing a bit gives a smaller number, so the subsets that a mask needs are already done.
       best[m] is the largest number of zero sums met while building the set up one member at a
       time, which is the number of groups it can be split into. */
    for (int m = 1; m <= full; ++m) {
      int low = __builtin_ctz((unsigned)m);
      sum[m] = sat_add(sum[m & (m - 1)], P.balance[idx[low]]);
      int b = 0;
      for (int i = 0; i < k; ++i)
        if (m & (1 << i)) {
          int v = best[m & ~(1 << i)];
          if (v > b) b = v;
        }
      best[m] = b + (sum[m] == 0 ? 1 : 0);
    }
    /* rebuild: remove members one by one along the table; the prefixes of
     * the reversed order that sum to zero close the groups */
    int order[MAX_PEOPLE + 1], pos = k, m = full;
    /* Some member always fits the test, since best[m] was made from the best of these smaller sets
       plus z. So each round clears one bit and the loop ends. The order is filled from the back
       because members are taken off last to first. */
    while (m) {
      int z = sum[m] == 0 ? 1 : 0;
      for (int i = 0; i < k; ++i)
        if ((m & (1 << i)) && best[m & ~(1 << i)] == best[m] - z) {
          order[--pos] = i;
          m &= ~(1 << i);
          break;
        }
    }
    int g = 0;
    int64_t run = 0;
    /* Read forwards, each return of the running sum to zero ends one group and the next member
       starts another. */
    for (int j = 0; j < k; ++j) {
      group_of[order[j]] = g;
      run = sat_add(run, P.balance[idx[order[j]]]);
      if (run == 0) ++g;
    }
    /* The last group is still open if the balances as a whole don't sum to zero, as when a cost
       had nobody to share it. It gets a number too, so its members are not passed over. */
    if (run != 0) ++g;
    ngroups = g;
    free(sum);
    free(best);
  }
  for (int g = 0; g < ngroups; ++g) {
    int64_t bal[MAX_PEOPLE + 1];
    for (int i = 0; i < k; ++i) bal[i] = group_of[i] == g ? P.balance[idx[i]] : 0;
    /* The largest creditor is paired with the largest debtor for the smaller of the two amounts,
       which brings at least one of them to zero. With 70, -50 and -20 the payments are 50 and then
       20. A group without a creditor or without a debtor left is finished. */
    for (int guard = 0; guard < 64; ++guard) {
      int cred = -1, debt = -1;
      for (int i = 0; i < k; ++i) {
        if (bal[i] > 0 && (cred < 0 || bal[i] > bal[cred])) cred = i;
        if (bal[i] < 0 && (debt < 0 || bal[i] < bal[debt])) debt = i;
      }
      if (cred < 0 || debt < 0 || P.nprop >= 64) break;
      int64_t move = bal[cred] < -bal[debt] ? bal[cred] : -bal[debt];
      P.proposals[P.nprop++] = (Proposal){idx[debt], idx[cred], move};
      bal[cred] -= move;
      bal[debt] += move;
    }
  }
  /* Sorts by payer and then by receiver, in the order of the people, with those who left last. The
     groups above come out in an order that would mean nothing to the reader. */
  for (int i = 1; i < P.nprop; ++i)
    for (int j = i; j > 0; --j) {
      Proposal *a = &P.proposals[j - 1], *b = &P.proposals[j];
      if (a->from > b->from || (a->from == b->from && a->to > b->to)) {
        Proposal t = *a;
        *a = *b;
        *b = t;
      }
    }
}

static void layout(void);
static void open_dialog(int d);

/* Builds everything in P that comes from the stores: people first, then entries, then balances,
   then proposals, as each step reads the one before. Pointers and indexes into the old arrays must
   not be used after it. */
static void rebuild(void) {
  for (int i = 0; i < P.np; ++i) str_free(&P.people[i].name);
  P.np = 0;
  /* The people are gathered and sorted before the limit is applied, so the earliest ones are kept
     and not the first in the store. Their names move along with the struct, and those past the
     limit are freed. */
  Person all[256];
  int na = 0;
  for (int i = 0; i < P.people_store.n && na < 256; ++i) {
    const Record* r = P.people_store.recs[i];
    if (!r->has_entry) continue;
    int nl = 0;
    const char* n = jstr(&r->fields, "n", &nl);
    Person p;
    memset(&p, 0, sizeof p);
    clean_line(n ? n : "", n ? nl : 0, 20, &p.name);
    if (!p.name.n) {
      str_free(&p.name);
      continue;
    }
    double c;
    p.c = jnum(&r->fields, "c", &c) ? (int64_t)c : 0;
    strncpy(p.id, record_id(&P.people_store, r), 32);
    all[na++] = p;
  }
  sort_rows(all, na, sizeof(Person), person_order);
  for (int i = 0; i < na; ++i) {
    if (i < MAX_PEOPLE) P.people[P.np++] = all[i];
    else str_free(&all[i].name);
  }
  for (int i = 0; i < P.ne; ++i) str_free(&P.entries[i].t);
  P.ne = 0;
  for (int i = 0; i < P.cost_store.n; ++i) {
    const Record* r = P.cost_store.recs[i];
    if (!r->has_entry) continue;
    double a;
    if (!jnum(&r->fields, "a", &a)) continue;
    a = trunc(a);
    /* The range is tested on the double, before the conversion to an integer. An amount of 0.9 is
       cut to 0 and its record is passed over. */
    if (a < 1 || a > (double)MAX_AMOUNT) continue;
    Entry e;
    memset(&e, 0, sizeof e);
    strncpy(e.id, record_id(&P.cost_store, r), 32);
    e.a = (int64_t)a;
    int tl = 0, pl = 0, fl = 0;
    const char* t = jstr(&r->fields, "t", &tl);
    clean_line(t ? t : "", t ? tl : 0, 80, &e.t);
    const char* p = jstr(&r->fields, "p", &pl);
    Str payer = {0};
    str_set(&payer, p ? p : "", p ? pl : 0);
    str_trim(&payer);
    strncpy(e.payer, str_c(&payer), 32);
    str_free(&payer);
    const char* f = jstr(&r->fields, "f", &fl);
    /* The ids are separated by spaces or commas. One that is longer than 32 bytes is passed over,
       and a repeated one is dropped, since it would otherwise be charged two shares. If none
       remain, nf stays 0 and the entry is split between everyone. */
    for (int k = 0; f && k < fl && e.nf < 16;) {
      while (k < fl && (f[k] == ' ' || f[k] == ',')) ++k;
      int s = k;
      while (k < fl && f[k] != ' ' && f[k] != ',') ++k;
      if (k > s && k - s <= 32) {
        char id[33];
        memcpy(id, f + s, (size_t)(k - s));
        id[k - s] = 0;
        bool dup = false;
        for (int q = 0; q < e.nf; ++q) dup |= strcmp(e.f[q], id) == 0;
        if (!dup) strcpy(e.f[e.nf++], id);
      }
    }
    const JField* x = jobj_get(&r->fields, "x");
    /* The mark may be the number 1 or true, but it takes exactly one receiver to make a payment.
       An entry with the mark and two receivers is treated as a cost. */
    e.payment = x && ((x->kind == J_NUM && x->num == 1) || (x->kind == J_BOOL && x->num)) && e.nf == 1;
    double c;
    e.c = jnum(&r->fields, "c", &c) ? (int64_t)c : 0;
    if (P.ne == P.cap) {
      P.cap = P.cap ? P.cap * 2 : 32;
      P.entries = (Entry*)realloc(P.entries, sizeof(Entry) * (size_t)P.cap);
    }
    /* The title's buffer now belongs to the array and is freed by the next rebuild or by init. */
    P.entries[P.ne++] = e;
  }
  sort_rows(P.entries, P.ne, sizeof(Entry), entry_order);
  memset(P.balance, 0, sizeof P.balance);
  P.left_named = false;
  for (int i = 0; i < P.ne; ++i) {
    Entry* e = &P.entries[i];
    char who[16][33];
    int n = participants(e, who);
    int ps = slot(e->payer);
    if (ps == MAX_PEOPLE) P.left_named = true;
    /* The payer is credited with the whole amount and then charged a share like the rest if they
       take part. A payment needs no case of its own: its payer goes up and its one receiver goes
       down by the full amount. */
    P.balance[ps] = sat_add(P.balance[ps], e->a);
    /* An entry for everyone has no participants while there are no people, and this also avoids
       dividing by zero. */
    if (!n) continue;
    for (int k = 0; k < n; ++k) {
      int s = slot(who[k]);
      if (s == MAX_PEOPLE) P.left_named = true;
      /* The cents left over go one each to the first in id order, so the shares add up to the
         amount. 1000 cents among three are 334, 333 and 333. */
      int64_t share = e->a / n + (k < e->a % n ? 1 : 0);
      P.balance[s] = sat_add(P.balance[s], -share);
    }
  }
  settle();
  /* dialogs whose subject has gone */
  if ((P.dialog == D_PERSON_MENU || P.dialog == D_REMOVE) && person_index(P.dialog_id) < 0) open_dialog(D_NONE);
  if (P.dialog == D_COST_MENU || P.dialog == D_DELETE) {
    bool found = false;
    for (int i = 0; i < P.ne; ++i) found |= strcmp(P.entries[i].id, P.dialog_id) == 0;
    if (!found) open_dialog(D_NONE);
  }
  if (P.dialog == D_EDITOR) {
    /* The editor needs at least one person, and when it edits an existing cost, that cost has to
       be there still. */
    bool gone = !P.np;
    if (P.ed_cost[0]) {
      bool found = false;
      for (int i = 0; i < P.ne; ++i) found |= strcmp(P.entries[i].id, P.ed_cost) == 0;
      gone |= !found;
    }
    if (gone) open_dialog(D_NONE);
    /* The payer is held as an index, so one past the end of a shortened list is taken back to
       none. */
    if (P.ed_payer >= P.np) P.ed_payer = -1;
  }
  layout();
  K.dirty = true;
}

/* ---- layout ---- */

static float overall_rows(void) { return (float)P.np + (P.left_named ? 1 : 0); }

/* Has to run after each change of the rows, the tab or the window size, since the scroll range
   depends on all three. It is the only place that clamps the offsets. */
static void layout(void) {
  float V = fmaxf(0, K.h - 104);
  for (int t = 0; t < 2; ++t) P.lists[t].area = (Rect){0, 104, K.w, V};
  P.lists[0].content = COST_ROW * (float)P.ne;
  /* An empty list of payments still takes one row, for the line that says all is settled. Below a
     width of 600 the two sections stand under each other and their heights add up; otherwise they
     stand side by side and the taller one counts. draw_balances places them by the same rule. */
  float overall = 36 + BAL_ROW * overall_rows(), settle_h = 36 + BAL_ROW * fmaxf(1, (float)P.nprop);
  P.lists[1].content = (K.w < 600 ? overall + settle_h : fmaxf(overall, settle_h)) + 8;
  for (int t = 0; t < 2; ++t) scroll_clamp(&P.lists[t]);
  K.scroll = P.dialog == D_NONE ? &P.lists[P.tab] : NULL;
}

/* Callers set the dialog's subject before calling this. While a dialog is open there is no list to
   scroll. */
static void open_dialog(int d) {
  P.dialog = d;
  K.dialog_open = d != D_NONE;
  K.scroll = d == D_NONE ? &P.lists[P.tab] : NULL;
}

/* ---- names ---- */

static const char* name_of(const char* id, bool start) {
  int i = person_index(id);
  if (i >= 0) return P.people[i].name.p;
  return start ? "Someone who left" : "someone who left";
}

/* Such costs have no list of their own, so their shares change whenever a person joins or leaves. */
static bool any_split_everyone(void) {
  for (int i = 0; i < P.ne; ++i)
    if (!P.entries[i].payment && !P.entries[i].nf) return true;
  return false;
}

static void name_line(const Entry* e, Str* out) {
  str_adds(out, name_of(e->payer, true));
  if (e->payment) {
    str_adds(out, " paid ");
    str_adds(out, name_of(e->f[0], false));
    return;
  }
  if (!e->nf) {
    str_adds(out, " paid \xC2\xB7 split between everyone");
    return;
  }
  str_adds(out, " paid \xC2\xB7 for ");
  /* Room for the 16 ids an entry can hold and one more for those who left, who are named together
     once however many they are. Two known people and two who left read as "A, B and someone who
     left". */
  const char* names[17];
  int n = 0;
  bool left = false;
  for (int i = 0; i < e->nf; ++i) {
    int p = person_index(e->f[i]);
    if (p >= 0) names[n++] = P.people[p].name.p;
    else left = true;
  }
  if (left) names[n++] = "someone who left";
  for (int i = 0; i < n; ++i) {
    if (i) str_adds(out, i == n - 1 ? " and " : ", ");
    str_adds(out, names[i]);
  }
}

static void day_label(int64_t c, Str* out) {
  /* A time outside this range gives no label. That covers the 0 that stands for a record without a
     time. */
  if (c < 100000000000LL || c > 4200000000000LL) return;
  /* Days are compared as local day numbers, so "yesterday" means the calendar day before and not
     the last 24 hours. */
  int64_t day = local_day((double)c), today = local_day(host_epoch_ms());
  if (day == today) {
    str_adds(out, "today");
    return;
  }
  if (day == today - 1) {
    str_adds(out, "yesterday");
    return;
  }
  int64_t y, ty;
  unsigned m, d, tm, td;
  civil_from_days(day, &y, &m, &d);
  civil_from_days(today, &ty, &tm, &td);
  str_add_int(out, d);
  str_addc(out, ' ');
  /* Three bytes are a whole abbreviation because the month names are plain ASCII and none is
     shorter than "May". The year follows only when it isn't the present one. */
  str_add(out, month_names[m - 1], 3);
  if (y != ty) {
    str_addc(out, ' ');
    str_add_int(out, y);
  }
}

/* ---- writing ---- */

static bool put(Store* st, const char* id, JObj* f) {
  return show_status(store_put(st, id, f), "That's too much to keep in one entry.",
                     "This mini-app can't keep any more here.");
}

static bool person_taken(const char* id) { return store_find(&P.people_store, id) != NULL; }
static bool cost_taken(const char* id) { return store_find(&P.cost_store, id) != NULL; }

/* Only the letters A to Z are matched without regard to case; other characters must be the same
   bytes. The lengths are compared first, so the loop stays inside both strings. */
static bool same_name(const Str* a, const char* b) {
  if ((int)strlen(b) != a->n) return false;
  for (int i = 0; i < a->n; ++i) {
    char x = a->p[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = (char)(x + 32);
    if (y >= 'A' && y <= 'Z') y = (char)(y + 32);
    if (x != y) return false;
  }
  return true;
}

/* Without an entry this starts a new cost with no payer and everyone sharing. With one, its payer
   and people are turned into indexes, and a payer who has left becomes -1. The title is kept in P
   because the caller's text can be gone before the editor is saved. */
static void open_editor(const char* title, int64_t amount, const Entry* e) {
  str_set(&P.ed_title, title, (int)strlen(title));
  P.ed_amount = amount;
  P.ed_cost[0] = 0;
  P.ed_payer = -1;
  P.ed_changed = false;
  memset(P.ed_out, 0, sizeof P.ed_out);
  if (e) {
    strcpy(P.ed_cost, e->id);
    P.ed_payer = person_index(e->payer);
    if (e->nf)
      for (int i = 0; i < P.np; ++i) {
        bool in = false;
        for (int k = 0; k < e->nf; ++k) in |= strcmp(e->f[k], P.people[i].id) == 0;
        P.ed_out[i] = !in;
      }
  }
  open_dialog(D_EDITOR);
}

static bool editor_ready(void) {
  bool someone = false;
  for (int i = 0; i < P.np; ++i) someone |= !P.ed_out[i];
  /* A new cost needs a payer. An existing one may be saved without a choice, and then keeps the
     payer it has, who may have left. */
  return someone && (P.ed_payer >= 0 || P.ed_cost[0]);
}

/* Both the button and Enter end up here, so the test is made again even though the button can't be
   pressed until the editor is ready. */
static void editor_save(void) {
  if (!editor_ready()) return;
  Str f = {0};
  bool everyone = true;
  for (int i = 0; i < P.np; ++i) everyone &= !P.ed_out[i];
  const Entry* old = NULL;
  for (int i = 0; i < P.ne; ++i)
    if (P.ed_cost[0] && strcmp(P.entries[i].id, P.ed_cost) == 0) old = &P.entries[i];
  /* The editor shows only present people. Those of the old list who have left are looked for here,
     so that saving doesn't quietly drop their share. */
  bool others = false;
  if (old)
    for (int k = 0; k < old->nf; ++k) others |= person_index(old->f[k]) < 0;
  /* An empty list is what stands for everyone, and it also takes in people added later. The ids
     are written out only if someone is left out or a person who left still has a share. */
  if (!everyone || others) {
    for (int i = 0; i < P.np; ++i)
      if (!P.ed_out[i]) {
        if (f.n) str_addc(&f, ' ');
        str_adds(&f, P.people[i].id);
      }
    if (old)
      for (int k = 0; k < old->nf; ++k)
        if (person_index(old->f[k]) < 0) {
          if (f.n) str_addc(&f, ' ');
          str_adds(&f, old->f[k]);
        }
  }
  JObj o = {0};
  char id[33];
  if (old) {
    strcpy(id, old->id);
    /* The edit starts from the stored fields, so the title, the amount, the time and any field not
       known here are kept. Only the payer chosen and a list that was really changed are replaced. */
    const Record* r = store_find(&P.cost_store, id);
    if (r) record_fields(r, &o);
    if (P.ed_payer >= 0) jobj_set_str(&o, "p", P.people[P.ed_payer].id, (int)strlen(P.people[P.ed_payer].id));
    if (P.ed_changed) jobj_set_str(&o, "f", str_c(&f), f.n);
  } else {
    /* editor_ready has made sure that a new cost has a payer, so the index used below is not -1. */
    new_record_id(id, cost_taken);
    jobj_set_str(&o, "t", P.ed_title.p, P.ed_title.n);
    jobj_set_num(&o, "a", (double)P.ed_amount);
    jobj_set_str(&o, "p", P.people[P.ed_payer].id, (int)strlen(P.people[P.ed_payer].id));
    jobj_set_str(&o, "f", str_c(&f), f.n);
    jobj_set_num(&o, "x", 0);
    jobj_set_num(&o, "c", (double)(int64_t)host_epoch_ms());
  }
  open_dialog(D_NONE);
  /* A new cost is the newest and so sorts first. The view goes to the top of the costs to show it,
     while an edit leaves the view where it is. */
  if (put(&P.cost_store, id, &o) && !old) {
    P.tab = 0;
    P.lists[0].offset = 0;
  }
  jobj_free(&o);
  str_free(&f);
}

/* For a new person or cost the key has no part in what is stored; for a rename or an edit it is
   the id of the record. Names are checked and stored here, but a new cost is only handed to the
   editor, which stores it. */
static void answer(int purpose, const char* key, const char* text, int len) {
  Str cut = {0};
  cut_chars(text, len, 1000, &cut);
  if (purpose == P_PERSON_ADD || purpose == P_PERSON_RENAME) {
    Str name = {0};
    clean_line(str_c(&cut), cut.n, 20, &name);
    if (name.n) {
      /* A rename is not compared with the person's own name, so changing just its capitals is
         allowed. */
      bool clash = false;
      for (int i = 0; i < P.np; ++i)
        if (strcmp(P.people[i].id, key) != 0 || purpose == P_PERSON_ADD) clash |= same_name(&name, P.people[i].name.p);
      if (clash) {
        Str t = {0};
        str_adds(&t, "There is already a ");
        str_add(&t, name.p, name.n);
        str_adds(&t, " here.");
        show_toast(t.p);
        str_free(&t);
      } else if (purpose == P_PERSON_RENAME) {
        const Record* r = store_find(&P.people_store, key);
        if (r) {
          JObj o = {0};
          record_fields(r, &o);
          jobj_set_str(&o, "n", name.p, name.n);
          put(&P.people_store, key, &o);
          jobj_free(&o);
        }
      } else if (P.np < MAX_PEOPLE) {
        /* add_person tests the limit before it asks, and the condition above tests it again when
           the answer arrives. */
        char id[9];
        new_record_id(id, person_taken);
        JObj o = {0};
        jobj_set_str(&o, "n", name.p, name.n);
        jobj_set_num(&o, "c", (double)(int64_t)host_epoch_ms());
        /* A cost without a list counts whoever is here, so the new person changes balances that
           already exist. The message says so. */
        if (put(&P.people_store, id, &o) && any_split_everyone()) {
          Str t = {0};
          str_add(&t, name.p, name.n);
          str_adds(&t, " now shares the costs split between everyone.");
          show_toast(t.p);
          str_free(&t);
        }
        jobj_free(&o);
      }
    }
    str_free(&name);
  } else {
    /* words; the last one that reads as an amount */
    int starts[256], lens[256], nw = 0;
    /* Splits at spaces and tabs without copying: starts and lens point into cut, which must live
       until the title is put together. */
    for (int i = 0; i < cut.n && nw < 256;) {
      while (i < cut.n && (cut.p[i] == ' ' || cut.p[i] == '\t')) ++i;
      int s = i;
      while (i < cut.n && cut.p[i] != ' ' && cut.p[i] != '\t') ++i;
      if (i > s) starts[nw] = s, lens[nw++] = i - s;
    }
    int pick = -1;
    int64_t cents = 0;
    /* Searched from the end, so other numbers can be part of the title. "Taxi 2 18.40 airport"
       gives 1840 cents and the title "Taxi 2 airport". */
    for (int k = nw - 1; k >= 0 && pick < 0; --k)
      if (amount_word(cut.p + starts[k], lens[k], &cents)) pick = k;
    if (pick < 0) {
      show_toast("That has no amount. End with one, like Dinner 42.50.");
    } else {
      Str words = {0}, title = {0};
      for (int k = 0; k < nw; ++k) {
        if (k == pick) continue;
        if (words.n) str_addc(&words, ' ');
        str_add(&words, cut.p + starts[k], lens[k]);
      }
      clean_line(str_c(&words), words.n, 80, &title);
      if (purpose == P_COST_EDIT) {
        /* The record is looked up again because it may have gone while the prompt was open. Payer,
           people and time stay as stored. */
        const Record* r = store_find(&P.cost_store, key);
        if (r) {
          JObj o = {0};
          record_fields(r, &o);
          jobj_set_str(&o, "t", title.p, title.n);
          jobj_set_num(&o, "a", (double)cents);
          put(&P.cost_store, key, &o);
          jobj_free(&o);
        }
      } else if (!P.np) {
        show_toast("Add the people first.");
      } else {
        open_editor(title.p, cents, NULL);
      }
      str_free(&words);
      str_free(&title);
    }
  }
  str_free(&cut);
}

/* ---- actions ---- */

static void add_person(void) {
  if (K.read_only) return;
  if (P.np >= MAX_PEOPLE) show_toast("Split takes up to 8 people.");
  else ask_text("Name of the person to add", "", P_PERSON_ADD, NULL);
}

/* A cost needs someone to have paid it, so with nobody in the list this asks for a person instead.
   The button in the header changes its label to match but keeps the same action. */
static void add_cost(void) {
  if (K.read_only) return;
  if (!P.np) add_person();
  else ask_text("What and how much, like Dinner 42.50", "", P_COST_ADD, NULL);
}

/* The result points into P.entries and lasts until the next rebuild. It is null when the entry has
   gone. */
static const Entry* dialog_entry(void) {
  for (int i = 0; i < P.ne; ++i)
    if (strcmp(P.entries[i].id, P.dialog_id) == 0) return &P.entries[i];
  return NULL;
}

/* arg is the index that draw or a dialog gave to the region: a person, an entry, a proposal, a tab
   or a line of a menu. The indexes of the page are tested against the present counts and turned
   into ids where a dialog needs to remember them. */
static void action(int a, int arg) {
  switch (a) {
    case A_ADD_COST: add_cost(); break;
    case A_ADD_PERSON: add_person(); break;
    case A_TAB:
      P.tab = arg;
      layout();
      break;
    case A_PERSON_MENU:
      if (!K.read_only && arg < P.np) {
        strcpy(P.dialog_id, P.people[arg].id);
        open_dialog(D_PERSON_MENU);
      }
      break;
    case A_COST_MENU:
      if (!K.read_only && arg < P.ne) {
        strcpy(P.dialog_id, P.entries[arg].id);
        open_dialog(D_COST_MENU);
      }
      break;
    case A_MARK_PAID:
      if (!K.read_only && arg < P.nprop) {
        P.dialog_index = arg;
        open_dialog(D_MARK);
      }
      break;
    case A_ENTRY:
      if (P.dialog == D_PERSON_MENU) {
        /* Looked up before the menu closes, and used only if the person is still there. */
        int p = person_index(P.dialog_id);
        open_dialog(D_NONE);
        if (p < 0) break;
        if (arg == 0) {
          Str label = {0};
          str_adds(&label, "A new name for ");
          str_add(&label, P.people[p].name.p, P.people[p].name.n);
          ask_text(label.p, P.people[p].name.p, P_PERSON_RENAME, P.people[p].id);
          str_free(&label);
        } else {
          /* Someone who paid or is named in a list can't be removed, as their money would move to
             the slot of those who left. Costs split between everyone don't name their people, so
             they don't stand in the way unless this person paid them. */
          bool used = false;
          for (int i = 0; i < P.ne; ++i) {
            const Entry* e = &P.entries[i];
            used |= strcmp(e->payer, P.people[p].id) == 0;
            for (int k = 0; k < e->nf; ++k) used |= strcmp(e->f[k], P.people[p].id) == 0;
          }
          if (used) {
            Str t = {0};
            str_add(&t, P.people[p].name.p, P.people[p].name.n);
            str_adds(&t, " still has costs or payments here. Delete those first.");
            show_toast(t.p);
            str_free(&t);
          } else {
            open_dialog(D_REMOVE);
          }
        }
      } else if (P.dialog == D_COST_MENU) {
        const Entry* e = dialog_entry();
        open_dialog(D_NONE);
        if (!e) break;
        /* The menu of a payment has no line for who paid, so its second line is Delete and is
           moved to the number Delete has for a cost. */
        int choice = e->payment && arg == 1 ? 2 : arg;
        if (choice == 0) {
          /* The prompt begins with text that answer can read back. The amount has no grouping and
             always two decimals, so 123450 cents appear as "1234.50" and are read as the same
             amount. */
          Str initial = {0};
          str_add(&initial, e->t.p, e->t.n);
          if (initial.n) str_addc(&initial, ' ');
          amount_text(e->a, false, &initial);
          ask_text("What and how much, like Dinner 42.50", initial.p, P_COST_EDIT, e->id);
          str_free(&initial);
        } else if (choice == 1) {
          if (!P.np) show_toast("Add the people first.");
          else open_editor(e->t.p, e->a, e);
        } else {
          open_dialog(D_DELETE);
        }
      }
      break;
    case A_EDITOR_PAYER: P.ed_payer = arg; break;
    case A_EDITOR_SHARE:
      P.ed_out[arg] = !P.ed_out[arg];
      P.ed_changed = true;
      break;
    case A_EDITOR_SAVE: editor_save(); break;
    case A_CONFIRM:
      /* The page may have turned read-only since the question was opened, so it is tested again
         before anything is written. */
      if (K.read_only) {
        show_status(STORE_READ_ONLY, "", "");
      } else if (P.dialog == D_REMOVE) {
        store_delete(&P.people_store, P.dialog_id);
      } else if (P.dialog == D_DELETE) {
        store_delete(&P.cost_store, P.dialog_id);
      } else if (P.dialog == D_MARK && P.dialog_index < P.nprop) {
        Proposal pr = P.proposals[P.dialog_index];
        char id[9];
        new_record_id(id, cost_taken);
        JObj o = {0};
        jobj_set_str(&o, "t", "Payment", 7);
        jobj_set_num(&o, "a", (double)pr.amount);
        /* The one who owes is the payer and the one who is owed is the only receiver. With "x" set
           to 1 this is the form that rebuild takes as a payment, and it moves both balances
           towards zero by the amount. */
        jobj_set_str(&o, "p", P.people[pr.from].id, (int)strlen(P.people[pr.from].id));
        jobj_set_str(&o, "f", P.people[pr.to].id, (int)strlen(P.people[pr.to].id));
        jobj_set_num(&o, "x", 1);
        jobj_set_num(&o, "c", (double)(int64_t)host_epoch_ms());
        put(&P.cost_store, id, &o);
        jobj_free(&o);
      }
      open_dialog(D_NONE);
      break;
    case A_CLOSE: open_dialog(D_NONE); break;
    default: break;
  }
  K.dirty = true;
}

static void dismiss(void) { open_dialog(D_NONE); }

/* Enter in the editor counts as handled even if the editor isn't ready and nothing is saved. The
   left and right arrows, 37 and 39, choose the tab, but only with no dialog open. */
static bool key(int code) {
  if (P.dialog == D_EDITOR && code == 13) {
    editor_save();
    K.dirty = true;
    return true;
  }
  if (P.dialog != D_NONE) return false;
  if (code == 37 || code == 39) {
    P.tab = code == 39;
    layout();
    K.dirty = true;
    return true;
  }
  return false;
}

/* ---- drawing ---- */

static Color person_colour(int i) { return i >= 0 && i < P.np ? rgb(tag_colors[i % 6]) : rgb(C_MUTED); }

/* An index of -1 draws a question mark, which is how those who left appear. The initial is the
   whole first character, however many bytes it takes, and only a to z are made capital. */
static void initial_disc(float cx, float cy, float r, int person) {
  Color c = person_colour(person);
  fill_color((Color){c.r, c.g, c.b, 0.16f});
  host_fill_circle(cx, cy, r);
  char ini[8] = "?";
  int n = 1;
  if (person >= 0 && person < P.np && P.people[person].name.n) {
    uint32_t cp;
    n = utf8_next(P.people[person].name.p, P.people[person].name.n, 0, &cp);
    memcpy(ini, P.people[person].name.p, (size_t)n);
    if (n == 1 && ini[0] >= 'a' && ini[0] <= 'z') ini[0] = (char)(ini[0] - 32);
  }
  font(13);
  fill_color(c);
  text_centered(ini, n, cx, cy + 4.68f);
}

static void glyph_check(float cx, float cy, float s, Color c) {
  stroke_color(c);
  host_set_line_width(fmaxf(1.5f, s / 9));
  host_begin_path();
  host_move_to(cx - 0.3f * s, cy + 0.02f * s);
  host_line_to(cx - 0.1f * s, cy + 0.24f * s);
  host_line_to(cx + 0.32f * s, cy - 0.24f * s);
  host_stroke();
}

static void empty_state(void) {
  float y = (K.h - 104) / 2 + 102;
  const char *first, *second;
  if (!P.np) first = K.read_only ? "Nothing here yet." : "Add the people first.", second = "Add everyone who is sharing the costs.";
  else if (P.np == 1) first = "No costs yet.", second = "Add the others with +, then the first cost.";
  else first = "No costs yet.", second = "Add what someone paid, like Dinner 42.50.";
  font(16);
  fill_color(rgb(C_TEXT));
  text_centered(first, (int)strlen(first), K.w / 2, y);
  if (!K.read_only) {
    font(13);
    fill_color(rgb(C_MUTED));
    text_centered(second, (int)strlen(second), K.w / 2, y + 22);
  }
}

static void draw_costs(void) {
  Scroll* s = &P.lists[0];
  Str t = {0}, fitted = {0}, day = {0}, line = {0};
  float w = K.w;
  for (int i = 0; i < P.ne; ++i) {
    float y = 104 + COST_ROW * (float)i - s->offset;
    /* Rows wholly outside the list area are skipped. One partly under the people strip is drawn in
       full, and draw paints the strip over it afterwards. */
    if (y + COST_ROW <= 104 || y >= K.h) continue;
    Entry* e = &P.entries[i];
    if (!K.read_only && hovering(A_COST_MENU, i)) {
      fill_color(rgba(0xffffff, 0.04f));
      host_fill_rect(0, y, w, COST_ROW);
    }
    fill_color(rgba(0xffffff, 0.08f));
    host_fill_rect(16, y + 55, w - 32, 1);
    if (e->payment) {
      fill_color(rgba(C_ACCENT, 0.16f));
      host_fill_circle(30, y + 28, 14);
      glyph_check(30, y + 28, 16, rgb(C_ACCENT));
    } else {
      initial_disc(30, y + 28, 14, person_index(e->payer));
    }
    str_clear(&t);
    amount_text(e->a, true, &t);
    font(15);
    /* The amount is measured first and the title gets the room that is left, so a long title is
       shortened and the amount is not. Widths depend on the font set last, so the font call has to
       come before. */
    float aw = text_width(t.p, t.n);
    fill_color(rgb(e->payment ? C_MUTED : C_TEXT));
    draw_text(t.p, t.n, w - 16 - aw, y + 24);
    const char* title = e->t.n ? e->t.p : (e->payment ? "Payment" : "Cost");
    fit_text(title, (int)strlen(title), w - 16 - aw - 16 - 56, &fitted);
    fill_color(rgb(C_TEXT));
    draw_text(fitted.p, fitted.n, 56, y + 24);
    str_clear(&day);
    day_label(e->c, &day);
    font(13);
    float dw = day.n ? text_width(day.p, day.n) : 0;
    fill_color(rgb(C_MUTED));
    if (day.n) draw_text(day.p, day.n, w - 16 - dw, y + 43);
    str_clear(&line);
    name_line(e, &line);
    /* The line under the title stops 16 short of the day when there is one, and otherwise runs to
       the margin. */
    fit_text(line.p, line.n, (day.n ? w - 16 - dw - 16 : w - 16) - 56, &fitted);
    draw_text(fitted.p, fitted.n, 56, y + 43);
    /* Clipping the region to the list area keeps a row that has scrolled under the strip from
       taking presses there. */
    if (!K.read_only) region_add_clipped((Rect){0, y, w, COST_ROW}, s->area, A_COST_MENU, i);
  }
  str_free(&t);
  str_free(&fitted);
  str_free(&day);
  str_free(&line);
  draw_scrollbar(s, true);
}

static void draw_balances(void) {
  Scroll* s = &P.lists[1];
  float w = K.w, W = w < 600 ? w : w / 2;
  float top = 104 - s->offset;
  Str t = {0}, fitted = {0};
  /* Overall */
  font(13);
  fill_color(rgb(C_MUTED));
  draw_texts("Overall", 16, top + 25.68f);
  int rows = (int)overall_rows();
  for (int r = 0; r < rows; ++r) {
    float y = top + 36 + BAL_ROW * (float)r;
    /* The row after the last person shows the shared slot of those who left. */
    int person = r < P.np ? r : MAX_PEOPLE;
    fill_color(rgba(0xffffff, 0.08f));
    host_fill_rect(16, y + 39, W - 32, 1);
    initial_disc(28, y + 20, 12, person < P.np ? person : -1);
    int64_t b = P.balance[person];
    str_clear(&t);
    Color c;
    if (b > 0) str_adds(&t, "is owed "), amount_text(b, true, &t), c = rgb(C_ACCENT);
    else if (b < 0) str_adds(&t, "owes "), amount_text(-b, true, &t), c = rgb(C_DANGER);
    else str_adds(&t, "settled"), c = rgb(C_MUTED);
    font(15);
    float sw = text_width(t.p, t.n);
    fill_color(c);
    draw_text(t.p, t.n, W - 16 - sw, y + 25.4f);
    const char* name = person < P.np ? P.people[person].name.p : "Someone who left";
    fit_text(name, (int)strlen(name), W - 16 - sw - 16 - 50, &fitted);
    fill_color(rgb(C_TEXT));
    draw_text(fitted.p, fitted.n, 50, y + 25.4f);
  }
  /* The second section goes under the first on a narrow page and into the right half on a wide
     one, the same choice that layout makes for the height. */
  float X = w < 600 ? 0 : w / 2, stop = w < 600 ? top + 36 + BAL_ROW * (float)rows : top;
  font(13);
  fill_color(rgb(C_MUTED));
  draw_texts("To settle up", X + 16, stop + 25.68f);
  if (!P.nprop) {
    glyph_check(X + 24, stop + 36 + 20, 16, rgb(C_ACCENT));
    font(15);
    fill_color(rgb(C_MUTED));
    draw_texts("All settled up.", X + 40, stop + 36 + 25.4f);
  }
  for (int i = 0; i < P.nprop; ++i) {
    Proposal* pr = &P.proposals[i];
    float y = stop + 36 + BAL_ROW * (float)i;
    /* A payment can be recorded only between two people who are still in the list, because its
       record needs both ids. Other proposals are shown without an arrow and take no presses. */
    bool markable = !K.read_only && pr->from < P.np && pr->to < P.np;
    fill_color(rgba(0xffffff, 0.08f));
    host_fill_rect(X + 16, y + 39, W - 32, 1);
    if (markable && hovering(A_MARK_PAID, i)) {
      fill_color(rgba(0xffffff, 0.04f));
      host_fill_rect(X, y, W, BAL_ROW);
    }
    str_clear(&t);
    amount_text(pr->amount, true, &t);
    font(15);
    float aw = text_width(t.p, t.n), right = markable ? X + W - 36 : X + W - 16;
    fill_color(rgb(C_TEXT));
    draw_text(t.p, t.n, right - aw, y + 25.4f);
    if (markable) {
      float cx = X + W - 21, cy = y + 20, sz = 14;
      stroke_color(rgb(C_MUTED));
      host_set_line_width(1.5f);
      host_begin_path();
      host_move_to(cx - 0.12f * sz, cy - 0.26f * sz);
      host_line_to(cx + 0.14f * sz, cy);
      host_line_to(cx - 0.12f * sz, cy + 0.26f * sz);
      host_stroke();
      region_add_clipped((Rect){X, y, W, BAL_ROW}, s->area, A_MARK_PAID, i);
    }
    const char* debtor = pr->from < P.np ? P.people[pr->from].name.p : "Someone who left";
    const char* creditor = pr->to < P.np ? P.people[pr->to].name.p : "someone who left";
    Str text = {0};
    str_adds(&text, debtor);
    str_adds(&text, " pays ");
    str_adds(&text, creditor);
    float room = right - aw - 16 - (X + 16);
    if (text_width(text.p, text.n) <= room) {
      draw_text(text.p, text.n, X + 16, y + 25.4f);
    } else {
      /* If the sentence is too long, the names are shortened and " pays " is kept. The first name
         may take half of the room, and the second gets whatever the first left over, so a short
         first name leaves more for the second. */
      float pays = text_width(" pays ", 6);
      Str a = {0}, b = {0};
      fit_text(debtor, (int)strlen(debtor), (room - pays) / 2, &a);
      float used = text_width(a.p, a.n) + pays;
      fit_text(creditor, (int)strlen(creditor), room - used, &b);
      str_clear(&text);
      str_add(&text, a.p, a.n);
      str_adds(&text, " pays ");
      str_add(&text, b.p, b.n);
      draw_text(text.p, text.n, X + 16, y + 25.4f);
      str_free(&a);
      str_free(&b);
    }
    str_free(&text);
  }
  str_free(&t);
  str_free(&fitted);
  draw_scrollbar(s, true);
}

static void draw(void) {
  regions_clear();
  layout();
  float w = K.w;
  if (!P.ne) empty_state();
  else if (P.tab == 0) draw_costs();
  else draw_balances();
  /* Laid over the regions of the list and under those of the strip and the header, which are added
     after it. The order of drawing is the same: list first, then the bars that cover its scrolled
     rows. */
  region_add((Rect){0, 0, w, 104}, -1, 0);
  /* people strip */
  fill_color(rgb(C_BG));
  host_fill_rect(0, 56, w, 48);
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(0, 103, w, 1);
  float widths[MAX_PEOPLE], widest = 0, total = 0;
  font(13);
  for (int i = 0; i < P.np; ++i) {
    widths[i] = ceilf(text_width(P.people[i].name.p, P.people[i].name.n) + 24);
    widest = fmaxf(widest, widths[i]);
    total += widths[i];
  }
  /* The width left for the names: the page without its margins, the gaps of 6 between pills, and
     the add button of 36 with its own gap of 6 if there are pills before it. */
  float A = w - 32 - 6 * (float)(P.np > 0 ? P.np - 1 : 0) - (K.read_only ? 0 : (P.np ? 42 : 36));
  /* Looks for the greatest width at which all pills fit when the wider ones are cut to it, halving
     the range 16 times. For widths 50, 60 and 200 and a room of 200 it comes to about 90, so the
     short names stay whole. It doesn't go below 40, even if the pills then run past the room. */
  if (total > A && widest > 40) {
    float lo = 40, hi = widest;
    for (int k = 0; k < 16; ++k) {
      float mid = (lo + hi) / 2, sum = 0;
      for (int i = 0; i < P.np; ++i) sum += fminf(widths[i], mid);
      if (sum <= A) lo = mid;
      else hi = mid;
    }
    for (int i = 0; i < P.np; ++i) widths[i] = fminf(widths[i], lo);
  }
  float x = 16;
  Str fitted = {0};
  for (int i = 0; i < P.np; ++i) {
    Rect pill = {x, 66, widths[i], 28};
    Color c = person_colour(i);
    bool hov = !K.read_only && hovering(A_PERSON_MENU, i);
    fill_round_rect(pill, 14, (Color){c.r, c.g, c.b, hov ? 0.30f : 0.16f});
    font(13);
    fit_text(P.people[i].name.p, P.people[i].name.n, widths[i] - 24, &fitted);
    fill_color(c);
    text_centered(fitted.p, fitted.n, x + widths[i] / 2, 84.68f);
    if (!K.read_only) region_add((Rect){x, 64, widths[i], 32}, A_PERSON_MENU, i);
    x += widths[i] + 6;
  }
  if (!K.read_only && P.np < MAX_PEOPLE + 1) {
    Rect plus = {x, 66, 36, 28};
    bool hov = hovering(A_ADD_PERSON, 0);
    if (hov) fill_round_rect(plus, 14, rgba(0xffffff, 0.04f));
    stroke_round_rect(plus, 14, hov ? rgb(C_MUTED) : rgba(0xffffff, 0.16f), 1);
    Color gc = rgb(hov ? C_TEXT : C_MUTED);
    draw_line(x + 18 - 4.8f, 80, x + 18 + 4.8f, 80, 1.78f, gc);
    draw_line(x + 18, 80 - 4.8f, x + 18, 80 + 4.8f, 1.78f, gc);
    region_add((Rect){x, 64, 36, 32}, A_ADD_PERSON, 0);
  } else if (K.read_only && !P.np) {
    font(13);
    fill_color(rgb(C_MUTED));
    draw_texts("Nobody yet", 16, 84.68f);
  }
  /* header */
  fill_color(rgb(C_BG));
  host_fill_rect(0, 0, w, 56);
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(0, 55, w, 1);
  font(18);
  fill_color(rgb(C_TEXT));
  draw_texts("Split", 16, 35);
  /* Measured while the title's font is still set; the tabs below use a smaller one. */
  float tx = text_width("Split", 5) + 32;
  static const char* const tabs[2] = {"Costs", "Balances"};
  font(13);
  for (int i = 0; i < 2; ++i) {
    float tw = ceilf(text_width(tabs[i], (int)strlen(tabs[i])) + 24);
    Rect r = {tx, 14, tw, 28};
    bool current = P.tab == i, hov = hovering(A_TAB, i);
    if (current) fill_round_rect(r, 14, rgb(C_CHIP));
    else if (hov) fill_round_rect(r, 14, rgba(0xffffff, 0.04f));
    text_in_rect(r, tabs[i], (int)strlen(tabs[i]), 13, rgb(current || hov ? C_TEXT : C_MUTED));
    region_add((Rect){tx, 12, tw, 32}, A_TAB, i);
    tx += tw + 4;
  }
  /* Where the button or the read-only mark begins, which is as far as the summary text may reach.
     The last 148 of the width are left free. */
  float right;
  if (K.read_only) {
    font(13);
    right = w - 148 - (text_width("read-only", 9) + 20);
    draw_read_only_pill(w - 148);
  } else {
    const char* label = P.np ? "+ Add cost" : "+ Add person";
    float bw = button_width(label);
    Rect b = {w - 148 - bw, 12, bw, 32};
    draw_button(b, label, BTN_PRIMARY, hovering(A_ADD_COST, 0));
    region_add(b, A_ADD_COST, 0);
    right = b.x;
  }
  /* Payments are left out of the count and the sum, since they move money between people and spend
     none. */
  int costs = 0;
  int64_t sum = 0;
  for (int i = 0; i < P.ne; ++i)
    if (!P.entries[i].payment) ++costs, sum = sat_add(sum, P.entries[i].a);
  if (costs) {
    Str t = {0};
    str_add_int(&t, costs);
    str_adds(&t, costs == 1 ? " cost \xC2\xB7 " : " costs \xC2\xB7 ");
    amount_text(sum, true, &t);
    str_adds(&t, " in all");
    font(13);
    fit_text(t.p, t.n, right - 14 - (tx - 4 + 14), &fitted);
    fill_color(rgb(C_MUTED));
    draw_text(fitted.p, fitted.n, tx - 4 + 14, 32.68f);
    str_free(&t);
  }
  str_free(&fitted);
}

/* Clears the regions of the page first, so nothing behind the menu can be pressed. The panel then
   gets a region without an action, and each line and the Cancel button go on top of it. The line's
   number is the arg that action receives. */
static void menu(const char* title, const char* const* entries, int n) {
  regions_clear();
  Rect p = dialog_frame(100 + 36 * (float)n);
  region_add(p, -1, 0);
  Str fitted = {0};
  font(16);
  fit_text(title, (int)strlen(title), p.w - 40, &fitted);
  fill_color(rgb(C_TEXT));
  draw_text(fitted.p, fitted.n, p.x + 20, p.y + 35);
  for (int i = 0; i < n; ++i) {
    Rect r = {p.x + 8, p.y + 48 + 36 * (float)i, p.w - 16, 36};
    if (hovering(A_ENTRY, i)) fill_round_rect(r, 6, rgba(0xffffff, 0.04f));
    font(15);
    fit_text(entries[i], (int)strlen(entries[i]), p.w - 68, &fitted);
    fill_color(rgb(C_TEXT));
    draw_text(fitted.p, fitted.n, p.x + 20, r.y + 23.4f);
    region_add(r, A_ENTRY, i);
  }
  float kw = fmaxf(88, button_width("Cancel"));
  Rect cancel = {p.x + p.w - 20 - kw, p.y + p.h - 14 - 34, kw, 34};
  draw_button(cancel, "Cancel", BTN_SECONDARY, hovering(A_CLOSE, 0));
  region_add(cancel, A_CLOSE, 0);
  str_free(&fitted);
}

static void draw_editor(void) {
  float w = K.w, h = K.h;
  /* Four people to a row, rounded up, so five people take two rows. G is then 2 * 32 + 8 = 72. The
     panel holds two such grids, one for the payer and one for the shares, which makes its height 2
     * 72 + 192 = 336 if the window allows it. */
  int n = P.np, rows = n > 0 ? (n + 3) / 4 : 1;
  float G = 32 * (float)rows + 8 * (float)(rows - 1);
  fill_color(rgba(0x05070a, 0.72f));
  host_fill_rect(0, 0, w, h);
  float PW = fmaxf(0, fminf(w - 32, 480)), PH = fmaxf(0, fminf(h - 16, 2 * G + 192));
  float px = (w - PW) / 2, py = (h - PH) / 2;
  Rect panel = {px, py, PW, PH};
  fill_round_rect(panel, 12, rgb(C_PANEL));
  stroke_round_rect(panel, 12, rgba(0xffffff, 0.16f), 1);
  regions_clear();
  region_add(panel, -1, 0);
  Str t = {0}, fitted = {0}, amount = {0};
  amount_text(P.ed_amount, true, &amount);
  str_adds(&amount, "");
  font(16);
  /* The width of the separator and the amount is set aside before the title is shortened, so the
     amount stays readable. */
  float tail = text_width(" \xC2\xB7 ", 4) + text_width(amount.p, amount.n);
  const char* title = P.ed_title.n ? P.ed_title.p : "Cost";
  fit_text(title, (int)strlen(title), PW - 40 - tail, &fitted);
  str_add(&t, fitted.p, fitted.n);
  str_adds(&t, " \xC2\xB7 ");
  str_add(&t, amount.p, amount.n);
  fill_color(rgb(C_TEXT));
  draw_text(t.p, t.n, px + 20, py + 37);
  font(13);
  fill_color(rgb(C_MUTED));
  draw_texts("Who paid?", px + 20, py + 67.68f);
  /* The 64 is made up of the two side margins of 20 and the three gaps of 8 between four chips. */
  float c = fmaxf(0, (PW - 64) / 4);
  for (int i = 0; i < n; ++i) {
    Rect chip = {px + 20 + (c + 8) * (float)(i % 4), py + 80 + 40 * (float)(i / 4), c, 32};
    Color col = person_colour(i);
    bool chosen = P.ed_payer == i, hov = hovering(A_EDITOR_PAYER, i);
    if (chosen) {
      fill_round_rect(chip, 6, (Color){col.r, col.g, col.b, 0.2f});
      stroke_round_rect(chip, 6, col, 1.5f);
    } else if (hov) {
      fill_round_rect(chip, 6, rgba(0xffffff, 0.04f));
      stroke_round_rect(chip, 6, rgb(C_MUTED), 1);
    } else {
      stroke_round_rect(chip, 6, rgba(0xffffff, 0.16f), 1);
    }
    fill_color(col);
    host_fill_circle(chip.x + 14, chip.y + 16, 4);
    font(14);
    fit_text(P.people[i].name.p, P.people[i].name.n, c - 33, &fitted);
    fill_color(rgb(C_TEXT));
    draw_text(fitted.p, fitted.n, chip.x + 25, chip.y + 21.04f);
    region_add(chip, A_EDITOR_PAYER, i);
  }
  /* The top of the second grid's section, below the last row of the first. */
  float S = py + 80 + G + 16;
  font(13);
  fill_color(rgb(C_MUTED));
  draw_texts("Split between", px + 20, S + 13.68f);
  int sharing = 0;
  for (int i = 0; i < n; ++i) sharing += !P.ed_out[i];
  str_clear(&t);
  if (sharing == n) str_adds(&t, "everyone");
  else str_add_int(&t, sharing), str_adds(&t, " of "), str_add_int(&t, n);
  draw_text(t.p, t.n, px + PW - 20 - text_width(t.p, t.n), S + 13.68f);
  for (int i = 0; i < n; ++i) {
    Rect chip = {px + 20 + (c + 8) * (float)(i % 4), S + 26 + 40 * (float)(i / 4), c, 32};
    bool hov = hovering(A_EDITOR_SHARE, i), in = !P.ed_out[i];
    if (hov) fill_round_rect(chip, 6, rgba(0xffffff, 0.04f));
    float cx = chip.x + 13, cy = chip.y + 16;
    draw_check_circle(cx, cy, in, hov);
    font(14);
    fit_text(P.people[i].name.p, P.people[i].name.n, c - 35, &fitted);
    fill_color(rgb(in ? C_TEXT : C_MUTED));
    draw_text(fitted.p, fitted.n, chip.x + 29, chip.y + 21.04f);
    region_add(chip, A_EDITOR_SHARE, i);
  }
  const char* label = P.ed_cost[0] ? "Save" : "Add cost";
  float bw = fmaxf(88, button_width(label)), kw = fmaxf(88, button_width("Cancel"));
  Rect save = {px + PW - 20 - bw, py + PH - 50, bw, 34}, cancel = {save.x - 8 - kw, save.y, kw, 34};
  /* Until there is a payer and someone to share, the button is drawn muted and gets no region, so
     it can't be pressed. */
  if (editor_ready()) {
    draw_button(save, label, BTN_PRIMARY, hovering(A_EDITOR_SAVE, 0));
    region_add(save, A_EDITOR_SAVE, 0);
  } else {
    fill_round_rect(save, 6, rgba(0xffffff, 0.1f));
    text_in_rect(save, label, (int)strlen(label), 14, rgb(C_MUTED));
  }
  draw_button(cancel, "Cancel", BTN_SECONDARY, hovering(A_CLOSE, 0));
  region_add(cancel, A_CLOSE, 0);
  str_free(&t);
  str_free(&fitted);
  str_free(&amount);
}

/* Draws the open dialog from the present data. Dialogs that look up a person or an entry by id
   draw nothing when it isn't found. */
static void overlay(void) {
  Str t = {0}, body = {0};
  switch (P.dialog) {
    case D_PERSON_MENU: {
      int p = person_index(P.dialog_id);
      static const char* const entries[2] = {"Rename", "Remove"};
      if (p >= 0) menu(P.people[p].name.p, entries, 2);
      break;
    }
    case D_REMOVE: {
      int p = person_index(P.dialog_id);
      if (p < 0) break;
      str_adds(&t, "Remove ");
      str_add(&t, P.people[p].name.p, P.people[p].name.n);
      str_addc(&t, '?');
      confirm_dialog(t.p,
                     any_split_everyone() ? "Costs split between everyone are then shared by the people who are left."
                                          : "They can be added again later.",
                     3, "Remove", true, A_CONFIRM, A_CLOSE);
      break;
    }
    case D_COST_MENU: {
      const Entry* e = dialog_entry();
      if (!e) break;
      Str amount = {0}, fitted = {0};
      amount_text(e->a, true, &amount);
      font(16);
      float tail = text_width(" \xC2\xB7 ", 4) + text_width(amount.p, amount.n);
      const char* title = e->t.n ? e->t.p : (e->payment ? "Payment" : "Cost");
      /* The title is shortened here, against the width expected for the panel, because menu would
         otherwise cut the joined text at its end, where the amount stands. */
      fit_text(title, (int)strlen(title), fmaxf(0, fminf(K.w - 32, 380) - 40 - tail), &fitted);
      str_add(&t, fitted.p, fitted.n);
      str_adds(&t, " \xC2\xB7 ");
      str_add(&t, amount.p, amount.n);
      static const char* const cost_entries[3] = {"Edit", "Who paid", "Delete"};
      static const char* const payment_entries[2] = {"Edit", "Delete"};
      if (e->payment) menu(t.p, payment_entries, 2);
      else menu(t.p, cost_entries, 3);
      str_free(&amount);
      str_free(&fitted);
      break;
    }
    case D_DELETE: {
      const Entry* e = dialog_entry();
      if (!e) break;
      confirm_dialog(e->payment ? "Delete this payment?" : "Delete this cost?",
                     "It goes for everyone here, and the balances change.", 3, "Delete", true, A_CONFIRM, A_CLOSE);
      break;
    }
    case D_MARK: {
      /* The proposals are worked out anew by each rebuild, so the remembered index may be past the
         end of a shorter list. */
      if (P.dialog_index >= P.nprop) break;
      Proposal* pr = &P.proposals[P.dialog_index];
      str_adds(&body, name_of(P.people[pr->from].id, true));
      str_adds(&body, " pays ");
      str_adds(&body, name_of(P.people[pr->to].id, false));
      str_addc(&body, ' ');
      amount_text(pr->amount, true, &body);
      str_adds(&body, ". It is kept as a payment, and the balances move.");
      confirm_dialog("Mark this as paid?", body.p, 3, "Mark as paid", false, A_CONFIRM, A_CLOSE);
      break;
    }
    case D_EDITOR: draw_editor(); break;
    default: break;
  }
  str_free(&t);
  str_free(&body);
}

/* ---- hooks ---- */

static void resize(void) { layout(); }

/* Starts over from the stores. All that P owns is released before the memset, which would lose the
   pointers; on the first run P is all zero and there are no rows to go through. The stores must be
   open before rebuild reads them. */
static void init(int32_t seed) {
  (void)seed;
  for (int i = 0; i < P.np; ++i) str_free(&P.people[i].name);
  for (int i = 0; i < P.ne; ++i) str_free(&P.entries[i].t);
  free(P.entries);
  str_free(&P.ed_title);
  store_close(&P.people_store);
  store_close(&P.cost_store);
  memset(&P, 0, sizeof P);
  new_writer_id(0, false);
  store_open(&P.people_store, "person:", "split.person", K.writer);
  store_open(&P.cost_store, "cost:", "split.cost", K.writer);
  K.store = &P.people_store;
  K.store2 = &P.cost_store;
  K.row_step = BAL_ROW;
  rebuild();
}

const VeskHooks vesk_hooks = {
    .init = init,
    .rebuild = rebuild,
    .draw = draw,
    .overlay = overlay,
    .action = action,
    .dismiss = dismiss,
    .add = add_cost,
    .key = key,
    .resize = resize,
    .prompt = answer,
    .cannot_collect = "This page can't collect text, so costs can't be added here.",
};
