// Corpus program: SQLite running a query workload on an in-memory database:
// bulk inserts through a prepared statement, an index build, grouped
// aggregates, a join, pattern matching, sorting, a recursive query, updates
// and deletes. The checksum covers every row the queries return.
//
// The database lives in memory and temporary storage too, so the operating
// system layer below is a stand-in that opens no file: its randomness and
// clock are fixed, so every run sees the same database.
#include <string.h>

#include "sqlite3.h"

#include "corpus.h"

static int stand_in_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  (void)vfs, (void)name, (void)flags, (void)out_flags;
  // A null method table tells SQLite there is nothing to close after the failed open.
  file->pMethods = 0;
  return SQLITE_CANTOPEN;
}
static int stand_in_delete(sqlite3_vfs* vfs, const char* name, int sync) {
  (void)vfs, (void)name, (void)sync;
  return SQLITE_IOERR_DELETE;
}
// The query itself succeeds and its answer is zero, meaning the file does not exist or can't be
// accessed.
static int stand_in_access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  (void)vfs, (void)name, (void)flags;
  *result = 0;
  return SQLITE_OK;
}
static int stand_in_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  (void)vfs;
  // The name passes through unchanged, since there is no directory to resolve it against. The size
  // bounds the copy and the result is always terminated.
  sqlite3_snprintf(size, out, "%s", name);
  return SQLITE_OK;
}
static int stand_in_randomness(sqlite3_vfs* vfs, int size, char* out) {
  (void)vfs;
  memset(out, 0x5a, (size_t)size);
  // The return value is the number of bytes filled, not a status code.
  return size;
}
static int stand_in_sleep(sqlite3_vfs* vfs, int microseconds) {
  (void)vfs;
  // Reports the whole wait as done without waiting, so no time is spent here.
  return microseconds;
}
static int stand_in_current_time(sqlite3_vfs* vfs, double* now) {
  (void)vfs;
  *now = 2461000.5;  // a fixed Julian day
  return SQLITE_OK;
}
static int stand_in_last_error(sqlite3_vfs* vfs, int size, char* out) {
  (void)vfs, (void)size, (void)out;
  return 0;
}

// Version 1 of the structure ends before the later additions such as the 64-bit clock, so SQLite
// uses the floating-point one given here. Files carry no state of their own, hence the bare
// `sqlite3_file` size; the extension-loading members are left null.
static sqlite3_vfs stand_in = {
    .iVersion = 1,
    .szOsFile = sizeof(sqlite3_file),
    .mxPathname = 256,
    .zName = "stand-in",
    .xOpen = stand_in_open,
    .xDelete = stand_in_delete,
    .xAccess = stand_in_access,
    .xFullPathname = stand_in_full_pathname,
    .xRandomness = stand_in_randomness,
    .xSleep = stand_in_sleep,
    .xCurrentTime = stand_in_current_time,
    .xGetLastError = stand_in_last_error,
};

// SQLite calls this while initializing itself, which the first open triggers. The 1 makes this
// layer the default, so an open that names no layer finds it.
int sqlite3_os_init(void) { return sqlite3_vfs_register(&stand_in, 1); }
int sqlite3_os_end(void) { return SQLITE_OK; }

// The workload expects no failure: one traps, so it cannot pass for a result.
static void check(int rc) {
  // Stepping reports success as a row or as done rather than as OK, so all three pass.
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) __builtin_trap();
}

// Takes the running hash and returns it extended, so the order of the queries and of their rows
// matters to the result. A query whose row order is left open could change the checksum.
static uint32_t hash_rows(sqlite3* db, const char* sql, uint32_t h) {
  sqlite3_stmt* statement = 0;
  check(sqlite3_prepare_v2(db, sql, -1, &statement, 0));
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      // Asking for text converts numbers in place, so this must come before the byte count below,
      // which then measures the converted text.
      const unsigned char* text = sqlite3_column_text(statement, c);
      // A null value is hashed as a single zero byte, while an empty string passes zero bytes.
      h = text ? corpus_hash(h, text, (size_t)sqlite3_column_bytes(statement, c)) : corpus_hash(h, "\0", 1);
    }
  }
  // The loop ends on anything but a row, so an error in the middle of a query is caught here
  // instead of passing for a short result.
  check(rc);
  check(sqlite3_finalize(statement));
  return h;
}

// Runs every statement in the string in turn. Without a callback any rows are dropped, and without
// an error pointer there is no message to free.
static void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, 0, 0, 0)); }

// The inserts pick from this list modulo 12, so its length and both of those moduli must agree.
// The LIKE query also relies on "maple" and "oak" being here.
static const char* const words[] = {"alder", "birch", "cedar", "elm", "fir", "hazel", "larch", "maple", "oak", "pine", "rowan", "yew"};

CORPUS_RUN {
  sqlite3* db = 0;
  check(sqlite3_open(":memory:", &db));
  exec(db,
       "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, kind INTEGER, price INTEGER, stock INTEGER);"
       "CREATE TABLE kind(id INTEGER PRIMARY KEY, label TEXT);");
  exec(db, "BEGIN");
  sqlite3_stmt* insert = 0;
  check(sqlite3_prepare_v2(db, "INSERT INTO item(name, kind, price, stock) VALUES(?1, ?2, ?3, ?4)", -1, &insert, 0));
  uint32_t seed = 12345;
  char name[64];
  for (int i = 0; i < 20000; ++i) {
    // One draw supplies every column through different shifts, so a row advances the generator
    // exactly once.
    const uint32_t r = corpus_random(&seed);
    // SQLite's formatter returns the buffer, not a length, hence the `strlen`. A name looks like
    // "maple-oak-512", far shorter than the buffer.
    const int size = sqlite3_snprintf(sizeof name, name, "%s-%s-%u", words[r % 12], words[(r >> 4) % 12], r % 977) ? (int)strlen(name) : 0;
    // The buffer is overwritten on the next pass, so SQLite is told to make its own copy.
    check(sqlite3_bind_text(insert, 1, name, size, SQLITE_TRANSIENT));
    // The shift clears the top bits, so the cast can't go negative. The range 0 to 39 matches the
    // ids the recursive insert gives the kind table, so the join finds a label for every item.
    check(sqlite3_bind_int(insert, 2, (int)(r >> 8) % 40));
    check(sqlite3_bind_int(insert, 3, (int)(r >> 12) % 10000));
    check(sqlite3_bind_int(insert, 4, (int)(r >> 20) % 500));
    check(sqlite3_step(insert));
    // A statement that has been stepped must be reset before new values can be bound to it.
    check(sqlite3_reset(insert));
  }
  check(sqlite3_finalize(insert));
  exec(db,
       "WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n < 39)"
       " INSERT INTO kind SELECT n, 'kind ' || n FROM k;"
       "COMMIT;"
       "CREATE INDEX item_kind ON item(kind, price);"
       "CREATE INDEX item_name ON item(name);");

  uint32_t h = 2166136261u;
  h = hash_rows(db, "SELECT kind, count(*), sum(price), min(stock), max(stock), avg(price) FROM item GROUP BY kind ORDER BY kind", h);
  h = hash_rows(db, "SELECT k.label, sum(i.stock * i.price) AS value FROM item i JOIN kind k ON k.id = i.kind"
                    " WHERE i.price BETWEEN 1000 AND 6000 GROUP BY k.label ORDER BY value DESC LIMIT 10", h);
  h = hash_rows(db, "SELECT name, price FROM item WHERE name LIKE 'ma%-oak-%' ORDER BY price, id", h);
  h = hash_rows(db, "SELECT substr(name, 1, instr(name, '-') - 1) AS head, count(DISTINCT kind), group_concat(DISTINCT stock % 10)"
                    " FROM item GROUP BY head ORDER BY head", h);
  h = hash_rows(db, "SELECT id, name FROM item ORDER BY stock DESC, name LIMIT 200", h);
  for (int kind = 0; kind < 40; ++kind) {
    char sql[160];
    // The price limit grows with the kind: kind 3 counts items under 1100, kind 39 those under
    // 8300. An equality on kind with a range on price fits the index on those two columns.
    sqlite3_snprintf(sizeof sql, sql, "SELECT count(*), sum(stock) FROM item WHERE kind = %d AND price < %d", kind, 500 + kind * 200);
    h = hash_rows(db, sql, h);
  }
  exec(db, "UPDATE item SET stock = stock + 1 WHERE kind % 3 = 0;"
           "DELETE FROM item WHERE price > 9000;");
  h = hash_rows(db, "SELECT count(*), sum(stock), total(price) FROM item", h);
  h = hash_rows(db, "WITH RECURSIVE walk(id, depth) AS (SELECT 1, 0 UNION ALL"
                    " SELECT (id * 7 + 3) % 20000 + 1, depth + 1 FROM walk WHERE depth < 2000)"
                    " SELECT count(*), sum(i.price) FROM walk JOIN item i ON i.id = walk.id", h);
  check(sqlite3_close(db));
  return h;
}
