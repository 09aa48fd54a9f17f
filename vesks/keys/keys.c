/* Keys: a cheat sheet of the program's keys (the Mac form and the Windows
 * and Linux form), the shell's keys and everyday commands; a command row
 * is typed into the person's shell for them to run. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vesk.h"

/* Draws a scrolling list of rows under a fixed 56-high header with three tab pills, and answers
   presses and keys on it. Y holds the chosen tab and the list's scroll, and rows_of turns that tab
   into its table, so layout, draw and action agree on what a row index means. draw registers
   regions with the same codes that action tests, and action then changes the tab or hands a
   command to the host. layout has to run after a change of tab or size, since the list's area and
   content height follow from them. */
#define ROW 40.0f
#define BAND 36.0f

/* A_TAB carries a tab number as its argument, A_TYPE a row index in the chosen tab's table. */
enum { A_TAB, A_TYPE };
/* The kind picks the columns in draw; only R_COMMAND rows get a region there and pass the check in
   action. */
enum { R_PROGRAM, R_SHELL_KEY, R_COMMAND };

typedef struct {
  int kind;
  /* For a command this is the exact text given to the host. A trailing space, as in "which ", lets
     the person go on typing, and no row holds a newline, so nothing here presses Enter for them. */
  const char* key;
  bool twice;
  const char* description;
} KeyRow;

static const KeyRow program_rows[] = {
    {R_PROGRAM, "Cmd+K", false, "Find anything (the command palette)"},
    {R_PROGRAM, "Cmd+T", false, "New shell"},
    {R_PROGRAM, "Cmd+W", false, "Close the tile"},
    {R_PROGRAM, "Cmd+Shift+T", false, "Reopen the tile you closed"},
    {R_PROGRAM, "Cmd+P", false, "Switch to a tile by name"},
    {R_PROGRAM, "Cmd+Arrow", false, "Go to the next tile over"},
    {R_PROGRAM, "Cmd+Arrow", true, "Go to the far edge"},
    {R_PROGRAM, "Cmd+1\xE2\x80\xA6" "9", false, "Go to tile 1 to 9"},
    {R_PROGRAM, "Cmd+Shift+[ or ]", false, "Previous or next tile"},
    {R_PROGRAM, "Cmd+Option+Arrow", false, "Move the tile"},
    {R_PROGRAM, "Cmd+Option+Shift+Arrow", false, "Make the tile bigger or smaller"},
    {R_PROGRAM, "Cmd+Enter", false, "Zoom the tile, and back"},
    {R_PROGRAM, "Cmd+Shift+Enter", false, "Give the tile a whole column, and back"},
    {R_PROGRAM, "Cmd+Shift+Up", false, "Fill the window with the tile"},
    {R_PROGRAM, "Cmd+Shift+Down", false, "Step the tile back down"},
    {R_PROGRAM, "Cmd+M", false, "Minimize the tile"},
    {R_PROGRAM, "Cmd+Option+M", false, "Bring the last one back"},
    {R_PROGRAM, "Cmd+Shift+L", false, "Change the layout"},
    {R_PROGRAM, "Cmd+Shift+D", false, "Put the layout back as it was"},
    {R_PROGRAM, "Cmd+J", false, "Type in the command bar"},
    {R_PROGRAM, "Cmd+Shift+J", false, "Show or hide the command bar"},
    {R_PROGRAM, "Cmd+E", false, "Open your DRAVIK Daemon"},
    {R_PROGRAM, "Cmd+Shift+E", false, "Talk to the Daemon"},
    {R_PROGRAM, "Cmd+Shift+A", false, "Show or hide your agents"},
    {R_PROGRAM, "Cmd+Shift+Y", false, "Show or hide the activity stream"},
    {R_PROGRAM, "Cmd+Shift+U", false, "Show or hide the meters"},
    {R_PROGRAM, "Cmd+G", false, "Chat with a brammock agent"},
    {R_PROGRAM, "Cmd+Shift+M", false, "Attach a machine"},
    {R_PROGRAM, "Cmd+= or -", false, "Bigger or smaller text"},
    {R_PROGRAM, "Cmd+0", false, "Text size back to normal"},
    {R_PROGRAM, "Cmd+,", false, "Settings"},
};

static const KeyRow shell_rows[] = {
    {R_SHELL_KEY, "Ctrl+R", false, "Search what you typed before"},
    {R_SHELL_KEY, "Tab", false, "Finish a name for you"},
    {R_SHELL_KEY, "Ctrl+A, Ctrl+E", false, "Start or end of the line"},
    {R_SHELL_KEY, "Ctrl+W", false, "Delete the word before the cursor"},
    {R_SHELL_KEY, "Ctrl+U, Ctrl+K", false, "Delete to the start or end of the line"},
    {R_SHELL_KEY, "Ctrl+L", false, "Clear the screen"},
    {R_SHELL_KEY, "Ctrl+C", false, "Stop what is running"},
    {R_SHELL_KEY, "Ctrl+Z", false, "Pause it (fg brings it back)"},
    {R_COMMAND, "cd -", false, "Back to the folder you were in"},
    {R_COMMAND, "!!", false, "The last command again"},
    {R_COMMAND, "history | tail -20", false, "Your last twenty commands"},
    {R_COMMAND, "fg", false, "Bring back a paused program"},
    {R_COMMAND, "jobs", false, "What is running in the background"},
    {R_COMMAND, "ls -la", false, "Everything here, hidden files too"},
    {R_COMMAND, "du -sh * | sort -h", false, "What takes the most room here"},
    {R_COMMAND, "which ", false, "Where a program lives"},
};

static const KeyRow git_rows[] = {
    {R_COMMAND, "git status", false, "What changed"},
    {R_COMMAND, "git diff", false, "Changes not staged yet"},
    {R_COMMAND, "git diff --staged", false, "What goes in the next commit"},
    {R_COMMAND, "git add -p", false, "Stage changes piece by piece"},
    {R_COMMAND, "git commit --amend --no-edit", false, "Add what is staged to the last commit"},
    {R_COMMAND, "git restore --staged .", false, "Unstage everything (the changes stay)"},
    {R_COMMAND, "git switch -", false, "Back to the branch you were on"},
    {R_COMMAND, "git switch -c ", false, "A new branch (type its name)"},
    {R_COMMAND, "git stash", false, "Put your changes aside"},
    {R_COMMAND, "git stash pop", false, "Bring them back"},
    {R_COMMAND, "git log --oneline --graph -20", false, "Recent history, as a graph"},
    {R_COMMAND, "git fetch --prune", false, "Catch up with the remote"},
    {R_COMMAND, "git pull --rebase", false, "Pull, putting your commits on top"},
    {R_COMMAND, "git reflog -20", false, "Where you have been (to undo a mistake)"},
};

/* In the order rows_of uses. A fourth tab would also need the wrap in choose, the digit range in
   key and the loop in draw to change. */
static const char* const tab_names[3] = {"tolvane", "Shell", "Git"};

static struct {
  int tab;
  Scroll list;
} Y;

/* Any tab but 0 and 1 gets the git table; choose keeps Y.tab within 0 to 2. Counts come from the
   array sizes, so a row can be added without touching a number. */
static const KeyRow* rows_of(int tab, int* n) {
  if (tab == 0) {
    *n = (int)(sizeof program_rows / sizeof *program_rows);
    return program_rows;
  }
  if (tab == 1) {
    *n = (int)(sizeof shell_rows / sizeof *shell_rows);
    return shell_rows;
  }
  *n = (int)(sizeof git_rows / sizeof *git_rows);
  return git_rows;
}

static bool arrow_word(const char* k) {
  return strcmp(k, "Arrow") == 0 || strcmp(k, "Up") == 0 || strcmp(k, "Down") == 0 || strcmp(k, "Left") == 0 ||
         strcmp(k, "Right") == 0;
}

/* The Windows and Linux form of a key written with Cmd. */
void windows_key(const char* mac, Str* out) {
  str_clear(out);
  /* The key is what follows the last plus: "Cmd+Shift+T" splits into "Cmd+Shift" and "T". Text
     without a plus is all key. */
  const char* last = strrchr(mac, '+');
  const char* key = last ? last + 1 : mac;
  char k[64];
  strncpy(k, key, sizeof k - 1);
  /* strncpy writes no terminator when the key fills all the bytes it may copy. */
  k[sizeof k - 1] = 0;
  if (!*k) strcpy(k, "+");
  /* the modifiers: the pieces before the key (a key "+" leaves "Cmd+") */
  int mods_len = last ? (int)(last - mac) : 0;
  if (!*key && last) {
    /* "Cmd++": the key is "+", the modifiers end before it */
    mods_len = (int)(last - mac) - 1;
    if (mods_len < 0) mods_len = 0;
  }
  char mods[128];
  memcpy(mods, mac, (size_t)mods_len);
  mods[mods_len] = 0;
  bool option = strstr(mods, "Option") != NULL, shift = strstr(mods, "Shift") != NULL;
  bool arrow = arrow_word(k);
  const char* m;
  /* Option is tested first because it can come together with Shift. Cmd+Option+Arrow gives
     Alt+Shift+Arrow, Cmd+Shift+T gives Alt+Shift+T, Cmd+Arrow gives Alt+Arrow, Cmd+0 gives Ctrl+0,
     and a plain letter such as Cmd+K gives Ctrl+Shift+K. */
  if (option) m = arrow && !shift ? "Alt+Shift" : "Ctrl+Alt+Shift";
  else if (shift) m = arrow ? "Ctrl+Shift" : "Alt+Shift";
  else if (arrow || (k[0] == '1' && strchr(k, '9'))) m = "Alt";
  else if (k[0] == ',' || k[0] == '=' || k[0] == '-' || k[0] == '0' || strcmp(k, "+") == 0) m = "Ctrl";
  else m = "Ctrl+Shift";
  str_adds(out, m);
  str_addc(out, '+');
  str_adds(out, k);
}

static void layout(void) {
  int n;
  rows_of(Y.tab, &n);
  Y.list.area = (Rect){0, 56, K.w, fmaxf(0, K.h - 56)};
  /* The 36-high band, the rows and 8 spare below: 14 git rows make 14 * 40 + 44 = 604. */
  Y.list.content = ROW * (float)n + 44;
  scroll_clamp(&Y.list);
}

static void choose(int tab) {
  /* C's remainder keeps the sign, so 3 is added before the second one: going left from tab 0 gives
     -1, then 2, and going right from tab 2 gives 0. */
  Y.tab = (tab % 3 + 3) % 3;
  Y.list.offset = 0;
  layout();
  K.dirty = true;
}

static void action(int a, int arg) {
  if (a == A_TAB) {
    choose(arg);
  } else if (a == A_TYPE) {
    int n;
    const KeyRow* rows = rows_of(Y.tab, &n);
    /* The index is checked against the table chosen now, and rows that are not commands are
       ignored, so a key name is never typed into the shell. */
    if (arg >= 0 && arg < n && rows[arg].kind == R_COMMAND) run_host_action(HOST_TYPE, rows[arg].key, NULL, NULL, 0);
  }
}

static bool key(int code) {
  /* 49 to 51 are the digits 1 to 3; 37 and 39 are the left and right arrows, which go round at the
     ends. 13 and 78 return true but change nothing, and other codes return false. */
  if (code >= 49 && code <= 51) choose(code - 49);
  else if (code == 37) choose(Y.tab - 1);
  else if (code == 39) choose(Y.tab + 1);
  else return code == 13 || code == 78; /* nothing to add here */
  return true;
}

static void draw(void) {
  regions_clear();
  /* Comes before the offset is read, so the rows are placed with the offset as scroll_clamp leaves
     it. */
  layout();
  float w = K.w, off = Y.list.offset;
  int n;
  const KeyRow* rows = rows_of(Y.tab, &n);
  font(13);
  fill_color(rgb(C_MUTED));
  /* The headings scroll with the rows. 24.68 is half a 40-high row plus 0.36 of the 13 font size,
     the same baseline rule as text_in_rect; the descriptions at size 15 get 25.4 that way. */
  float band = 56 - off + 24.68f;
  if (Y.tab == 0) {
    draw_texts("On a Mac", 340, band);
    draw_texts("Windows and Linux", 530, band);
  } else {
    draw_texts(Y.tab == 1 ? "Keys work in bash, zsh and fish. Press a command to type it."
                          : "Press one to type it into your shell; you press Enter.",
               16, band);
  }
  /* Reused for every row and freed once after the loop. They must stay two buffers, since fit_text
     clears its output before it reads the source. */
  Str fitted = {0}, text = {0};
  for (int i = 0; i < n; ++i) {
    float y = 56 - off + BAND + ROW * (float)i;
    /* Skips rows wholly under the header or below the window. With offset 0 and a height of 600,
       row 0 starts at 92 and row 12 at 572 is the last one drawn. */
    if (y + ROW <= 56 || y >= K.h) continue;
    const KeyRow* r = &rows[i];
    if (r->kind == R_COMMAND && hovering(A_TYPE, i)) {
      fill_color(rgba(0xffffff, 0.04f));
      host_fill_rect(0, y, w, ROW);
    }
    fill_color(rgba(0xffffff, 0.08f));
    host_fill_rect(16, y + 39, w - 32, 1);
    font(15);
    /* 16 + 316 ends at 332, 8 short of the key column at 340; likewise 340 + 182 ends 8 short of
       the column at 530. */
    fit_text(r->description, (int)strlen(r->description), 316, &fitted);
    fill_color(rgb(C_TEXT));
    draw_text(fitted.p, fitted.n, 16, y + 25.4f);
    font(13);
    fill_color(rgb(C_ACCENT_HOVER));
    if (r->kind == R_PROGRAM) {
      str_set(&text, r->key, (int)strlen(r->key));
      if (r->twice) str_adds(&text, " twice");
      fit_text(text.p, text.n, 182, &fitted);
      draw_text(fitted.p, fitted.n, 340, y + 24.68f);
      /* Converts the bare key and adds the word afterwards: with " twice" already in it, "Arrow
         twice" would fail arrow_word and come out as Ctrl+Shift instead of Alt. */
      windows_key(r->key, &text);
      if (r->twice) str_adds(&text, " twice");
      /* Leaves 16 at the right edge. In a window 546 wide or less the limit is not positive, and
         fit_text gives an empty string. */
      fit_text(text.p, text.n, w - 546, &fitted);
      draw_text(fitted.p, fitted.n, 530, y + 24.68f);
    } else if (r->kind == R_SHELL_KEY) {
      fit_text(r->key, (int)strlen(r->key), w - 356, &fitted);
      draw_text(fitted.p, fitted.n, 340, y + 24.68f);
    } else {
      /* Ends at w - 88, 8 before the button. */
      fit_text(r->key, (int)strlen(r->key), w - 428, &fitted);
      draw_text(fitted.p, fitted.n, 340, y + 24.68f);
      Rect b = {w - 80, y + 4, 64, 32};
      /* The whole row takes the press, but the button lights up only with the pointer on the
         button itself. */
      draw_button(b, "Type", BTN_SECONDARY, hovering(A_TYPE, i) && rect_has(b, K.px, K.py));
      /* Clipped to the list area so that a row scrolled partly under the header takes no presses
         meant for the tabs. */
      region_add_clipped((Rect){0, y, w, ROW}, Y.list.area, A_TYPE, i);
    }
  }
  str_free(&fitted);
  str_free(&text);
  draw_scrollbar(&Y.list, true);
  /* The header is painted after the rows to cover those that have scrolled up beneath it. */
  fill_color(rgb(C_BG));
  host_fill_rect(0, 0, w, 56);
  /* Action -1 matches neither branch of action, so a press on the bare header does nothing. */
  region_add((Rect){0, 0, w, 56}, -1, 0);
  fill_color(rgba(0xffffff, 0.08f));
  host_fill_rect(0, 55, w, 1);
  font(18);
  fill_color(rgb(C_TEXT));
  draw_texts("Keys", 16, 35);
  /* Measured while the font is still 18; after font(13) the title would measure too narrow and the
     pills would start too far left. */
  float x = 16 + text_width("Keys", 4) + 16;
  font(13);
  for (int t = 0; t < 3; ++t) {
    /* Leaves about 12 on each side of the name. text_in_rect sets size 13 again, so the next name
       is measured at the same size. */
    float tw = ceilf(text_width(tab_names[t], (int)strlen(tab_names[t])) + 24);
    Rect pill = {x, 14, tw, 26};
    bool chosen = Y.tab == t, hov = hovering(A_TAB, t);
    if (chosen) fill_round_rect(pill, 13, rgb(C_CHIP));
    else if (hov) fill_round_rect(pill, 13, rgba(0xffffff, 0.04f));
    text_in_rect(pill, tab_names[t], (int)strlen(tab_names[t]), 13, rgb(chosen || hov ? C_TEXT : C_MUTED));
    region_add(pill, A_TAB, t);
    x += tw + 4;
  }
}

static void resize(void) { layout(); }

static void init(int32_t seed) {
  (void)seed;
  memset(&Y, 0, sizeof Y);
  /* Y is static, so this pointer stays good for the life of the module. */
  K.scroll = &Y.list;
  K.row_step = ROW;
  layout();
}

const VeskHooks vesk_hooks = {
    .init = init,
    .draw = draw,
    .action = action,
    .key = key,
    .resize = resize,
};
