/* Agents: every agent the program can see on one board of three columns,
 * waiting on the person, working, done; a press goes to its tile. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Shows agents as cards in three columns and lets a press focus the tile an agent runs in. Two
   polls feed it: the agent list, and the tile list while some agent here came without a tile
   number. reply sends an answer to take_agents or take_tiles, which replace their array in G whole
   and then call resolve to link agents to tiles. draw registers a press region for each visible
   card with a linked tile, and action turns the card's index back into that tile. */
#define ROW 68.0f
/* Height of the strip with the column titles, which scrolls away with the cards. */
#define BAND 36.0f

enum { A_CARD };

typedef struct {
  Str name, kind, where, state, doing;
  int64_t tile; /* -1: none given */
  /* The tile a press goes to: the agent's own, else one matched by resolve, else -1. */
  int64_t resolved;
  int column;
} Agent;

typedef struct {
  int64_t id;
  Str kind, title, cwd;
} Tile;

static const char* const column_titles[3] = {"Waiting on you", "Working", "Done"};

static struct {
  Poll agents_poll, tiles_poll;
  bool loaded;
  Agent* agents;
  int na;
  Tile* tiles;
  int nt;
  Scroll list;
} G;

/* A missing field gives empty text, so callers need not tell it from a blank one. */
static void field(const JObj* o, const char* name, int limit, Str* out) {
  int l = 0;
  const char* s = jstr(o, name, &l);
  clean_line(s ? s : "", s ? l : 0, limit, out);
}

static bool is(const Str* s, const char* word) { return str_eq(s, word, (int)strlen(word)); }

/* Any state not named here, "failed" included, lands in the Done column. */
static int column_of(const Str* state) {
  if (is(state, "asking you") || is(state, "waiting on you")) return 0;
  if (is(state, "working") || is(state, "queued")) return 1;
  return 2;
}

/* Looks at the tile the host gave, not at the match, so an agent already matched by name still
   counts and keeps the tile poll running. */
static bool needs_tiles(const Agent* a) { return a->tile < 0 && is(&a->where, "here") && !is(&a->kind, "brammock"); }

/* Clears the pointer and the count too, so a second call finds nothing left to free. */
static void free_agents(void) {
  for (int i = 0; i < G.na; ++i) {
    str_free(&G.agents[i].name);
    str_free(&G.agents[i].kind);
    str_free(&G.agents[i].where);
    str_free(&G.agents[i].state);
    str_free(&G.agents[i].doing);
  }
  free(G.agents);
  G.agents = NULL;
  G.na = 0;
}

static void free_tiles(void) {
  for (int i = 0; i < G.nt; ++i) {
    str_free(&G.tiles[i].kind);
    str_free(&G.tiles[i].title);
    str_free(&G.tiles[i].cwd);
  }
  free(G.tiles);
  G.tiles = NULL;
  G.nt = 0;
}

/* Starts over from the host's tile numbers on each call, since either list may have been replaced.
   The first shell or agent tile whose title or last folder equals the agent's name wins. */
static void resolve(void) {
  for (int i = 0; i < G.na; ++i) {
    Agent* a = &G.agents[i];
    a->resolved = a->tile;
    if (a->tile >= 0 || !needs_tiles(a)) continue;
    for (int k = 0; k < G.nt && a->resolved < 0; ++k) {
      const Tile* t = &G.tiles[k];
      if (!is(&t->kind, "shell") && !is(&t->kind, "agent")) continue;
      /* Finds the last folder of the path, past any closing slashes of either kind: "/home/app/"
         has end 9 and start 6, which is "app". A path of slashes alone leaves it empty and matches
         nothing. */
      int end = t->cwd.n;
      while (end > 0 && (t->cwd.p[end - 1] == '/' || t->cwd.p[end - 1] == '\\')) --end;
      int start = end;
      while (start > 0 && t->cwd.p[start - 1] != '/' && t->cwd.p[start - 1] != '\\') --start;
      bool by_title = str_eq(&t->title, a->name.p, a->name.n);
      bool by_folder = end > start && end - start == a->name.n && memcmp(t->cwd.p + start, a->name.p, (size_t)a->name.n) == 0;
      if (by_title || by_folder) a->resolved = t->id;
    }
  }
  K.dirty = true;
}

/* The three columns share one scroll, so the fullest sets the height: 2, 5 and 1 cards give 68 * 5
   + 36 + 8 = 384. */
static void layout(void) {
  int most = 0, counts[3] = {0, 0, 0};
  for (int i = 0; i < G.na; ++i) ++counts[G.agents[i].column];
  for (int c = 0; c < 3; ++c) most = counts[c] > most ? counts[c] : most;
  G.list.area = (Rect){0, 56, K.w, fmaxf(0, K.h - 56)};
  G.list.content = ROW * (float)most + BAND + 8;
  scroll_clamp(&G.list);
}

static void take_agents(const char* text, int len) {
  JObj* items = NULL;
  int n = reply_objects(text, len, "agents", &items);
  Agent* agents = (Agent*)calloc((size_t)(n ? n : 1), sizeof(Agent));
  int count = 0;
  for (int i = 0; i < n; ++i) {
    Agent a;
    memset(&a, 0, sizeof a);
    field(&items[i], "name", 60, &a.name);
    /* An agent without a name is dropped, as the name is both the card's heading and the key for
       matching tiles. */
    if (a.name.n) {
      field(&items[i], "kind", 30, &a.kind);
      field(&items[i], "where", 40, &a.where);
      field(&items[i], "state", 30, &a.state);
      field(&items[i], "doing", 120, &a.doing);
      double t;
      /* A missing or negative number becomes -1, the mark resolve and needs_tiles test for. */
      a.tile = jnum(&items[i], "tile", &t) && t >= 0 ? (int64_t)t : -1;
      a.column = column_of(&a.state);
      agents[count++] = a;
    } else {
      str_free(&a.name);
    }
    jobj_free(&items[i]);
  }
  free(items);
  free_agents();
  G.agents = agents;
  G.na = count;
  G.loaded = true;
  /* Uses the tiles from the last tile reply, so name matches survive a new agent list without
     waiting for the other poll. */
  resolve();
  layout();
}

/* The array has room for all items, but nt counts those with an id, so free_tiles and resolve stay
   within filled entries. */
static void take_tiles(const char* text, int len) {
  JObj* items = NULL;
  int n = reply_objects(text, len, "tiles", &items);
  free_tiles();
  G.tiles = (Tile*)calloc((size_t)(n ? n : 1), sizeof(Tile));
  for (int i = 0; i < n; ++i) {
    double id;
    if (jnum(&items[i], "id", &id)) {
      Tile* t = &G.tiles[G.nt++];
      t->id = (int64_t)id;
      int l;
      const char* s = jstr(&items[i], "kind", &l);
      str_set(&t->kind, s ? s : "", s ? l : 0);
      s = jstr(&items[i], "title", &l);
      str_set(&t->title, s ? s : "", s ? l : 0);
      s = jstr(&items[i], "cwd", &l);
      str_set(&t->cwd, s ? s : "", s ? l : 0);
    }
    jobj_free(&items[i]);
  }
  free(items);
  resolve();
}

/* The request id decides which poll an answer belongs to. A tile answer sets K.dirty through
   resolve. */
static void reply(int32_t id, bool ok, const char* text, int len) {
  if (poll_reply(&G.agents_poll, id, ok)) {
    if (ok) take_agents(text, len);
    K.dirty = true;
  } else if (poll_reply(&G.tiles_poll, id, ok)) {
    if (ok) take_tiles(text, len);
  }
}

static void frame(void) {
  int before = G.agents_poll.status;
  poll_tick(&G.agents_poll);
  bool want = false;
  for (int i = 0; i < G.na; ++i) want |= needs_tiles(&G.agents[i]);
  if (want) poll_tick(&G.tiles_poll);
  if (G.agents_poll.status != before) K.dirty = true;
}

static void action(int a, int arg) {
  /* The index dates from the last draw and the list may have been replaced since, so it is checked
     against the present count. */
  if (a == A_CARD && arg >= 0 && arg < G.na && G.agents[arg].resolved >= 0)
    run_host_action(HOST_FOCUS, NULL, NULL, NULL, G.agents[arg].resolved);
}

static void unavailable(void) { show_toast("Couldn't switch to that agent from here."); }

/* Finer than the columns: "asking you" and "waiting on you" share a column but not a colour, and
   "failed" stands out within Done. */
static Color dot(const Str* state) {
  if (is(state, "asking you")) return rgb(0xfbbf24);
  if (is(state, "waiting on you")) return rgb(C_TEXT);
  if (is(state, "working") || is(state, "queued")) return rgb(C_ACCENT);
  if (is(state, "failed")) return rgb(C_DANGER);
  return rgb(C_MUTED);
}

static void empty(const char* first, const char* second) {
  float mid = (K.h - 56) / 2;
  font(16);
  fill_color(rgb(C_TEXT));
  text_centered(first, (int)strlen(first), K.w / 2, mid + 54);
  if (second) {
    font(13);
    fill_color(rgb(C_MUTED));
    text_centered(second, (int)strlen(second), K.w / 2, mid + 76);
  }
}

static void draw(void) {
  regions_clear();
  layout();
  /* The 48 is two margins of 16 and two gaps of 8: a width of 648 gives columns of 200 at 16, 224
     and 432. */
  float w = K.w, h = K.h, off = G.list.offset, cw = fmaxf(1, (w - 48) / 3);
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < G.na; ++i) ++counts[G.agents[i].column];
  Str fitted = {0}, line = {0};
  if (G.na) {
    for (int c = 0; c < 3; ++c) {
      float x = 16 + (float)c * (cw + 8), y = 56 - off;
      if (y + BAND > 56) {
        font(13);
        fit_text(column_titles[c], (int)strlen(column_titles[c]), cw - 40, &fitted);
        fill_color(rgb(c == 0 && counts[0] ? 0xfbbf24 : C_MUTED));
        draw_text(fitted.p, fitted.n, x + 4, y + 24.68f);
        if (counts[c]) {
          Str n = {0};
          str_add_int(&n, counts[c]);
          fill_color(rgb(C_MUTED));
          draw_text(n.p, n.n, x + 4 + text_width(fitted.p, fitted.n) + 8, y + 24.68f);
          str_free(&n);
        }
      }
      int k = 0;
      for (int i = 0; i < G.na; ++i) {
        Agent* a = &G.agents[i];
        if (a->column != c) continue;
        /* k goes up before the visibility test below, so a card out of view still takes its slot. */
        float cy = 56 - off + BAND + ROW * (float)k++;
        if (cy + 60 <= 56 || cy >= h) continue;
        Rect card = {x, cy, cw, 60};
        bool pressable = a->resolved >= 0, hov = pressable && hovering(A_CARD, i);
        fill_round_rect(card, 10, rgb(hov ? C_CHIP : C_PANEL));
        stroke_round_rect(card, 10, rgba(0xffffff, hov ? 0.16f : 0.08f), 1);
        fill_color(dot(&a->state));
        host_fill_circle(x + 16, cy + 21, 4.5f);
        font(15);
        fit_text(a->name.p, a->name.n, cw - 40, &fitted);
        fill_color(rgb(C_TEXT));
        draw_text(fitted.p, fitted.n, x + 28, cy + 26.4f);
        str_clear(&line);
        bool place = a->where.n && !is(&a->where, "here");
        if (place) str_add(&line, a->where.p, a->where.n);
        const char* detail = NULL;
        int detail_len = 0;
        /* A question outranks what the agent is doing. The bare state is a last resort in the Done
           column, where it tells "failed" from the rest. */
        if (is(&a->state, "asking you")) detail = "has a question for you", detail_len = 22;
        else if (a->doing.n) detail = a->doing.p, detail_len = a->doing.n;
        else if (c == 2) detail = a->state.p, detail_len = a->state.n;
        if (detail && detail_len) {
          if (place) str_adds(&line, "  \xC2\xB7  ");
          str_add(&line, detail, detail_len);
        }
        font(13);
        fit_text(str_c(&line), line.n, cw - 24, &fitted);
        fill_color(rgb(is(&a->state, "asking you") ? 0xfbbf24 : C_MUTED));
        draw_text(fitted.p, fitted.n, x + 12, cy + 46.68f);
        /* Clipped to the list, so the part of a card under the header takes no press. */
        if (pressable) region_add_clipped(card, G.list.area, A_CARD, i);
      }
    }
    draw_scrollbar(&G.list, true);
  } else if (G.agents_poll.status == 2) {
    empty("Your agents show up here in tolvane.", "Each one's state at a glance: waiting on you, working or done.");
  } else if (!G.loaded) {
    empty("Looking for agents\xE2\x80\xA6", NULL);
  } else {
    empty("No agents running.", "Start one in a shell and it shows up here.");
  }
  fill_color(rgb(C_BG));
  host_fill_rect(0, 0, w, 56);
  region_add((Rect){0, 0, w, 56}, -1, 0);
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(0, 55, w, 1);
  font(18);
  fill_color(rgb(C_TEXT));
  draw_texts("Agents", 16, 35);
  str_clear(&line);
  /* Zero counts are left out and the dot needs both: "2 waiting on you  ·  3 working", or either
     half alone. */
  if (counts[0]) str_add_int(&line, counts[0]), str_adds(&line, " waiting on you");
  if (counts[0] && counts[1]) str_adds(&line, "  \xC2\xB7  ");
  if (counts[1]) str_add_int(&line, counts[1]), str_adds(&line, " working");
  if (line.n) {
    /* Measured while the title's font of 18 is still set. */
    float x = 16 + text_width("Agents", 6) + 12;
    font(13);
    fit_text(line.p, line.n, (w - 160) - x, &fitted);
    fill_color(rgb(C_MUTED));
    draw_text(fitted.p, fitted.n, x, 35);
  }
  str_free(&fitted);
  str_free(&line);
}

static void resize(void) { layout(); }

static void init(int32_t seed) {
  (void)seed;
  /* Both lists go before the memset, which would otherwise lose their pointers. */
  free_agents();
  free_tiles();
  memset(&G, 0, sizeof G);
  G.agents_poll = (Poll){.verb = "tolvane:agents.list", .interval = 3000, .next = -INFINITY};
  G.tiles_poll = (Poll){.verb = "tolvane:tiles.list", .interval = 6000, .next = -INFINITY};
  K.scroll = &G.list;
  K.row_step = ROW;
}

const VeskHooks vesk_hooks = {
    .init = init,
    .frame = frame,
    .draw = draw,
    .action = action,
    .resize = resize,
    .reply = reply,
    .unavailable = unavailable,
};
