#!/usr/bin/env bash
# Re-records the differential test's corpus: real programs run on a
# pseudo-terminal of 24x80 with TERM=xterm-256color, in a private HOME with
# made-up files, so that nothing of the recording machine ends up in it.
#   libs/vt/tests/corpus/record.sh [scenario...]
# Needs vim, less, htop, git, bash and python3 (recording only: the test
# replays the committed files and needs none of them).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
scenarios=("$@")
[[ ${#scenarios[@]} -eq 0 ]] && scenarios=(vim vim_scroll less htop git_log git_log_oneline ls_color shell)

work="$(mktemp -d)"
trap 'kill "${sleeper:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

# A clean, fixed environment: no profile, no history, a made-up user and host.
home="$work/home"
mkdir -p "$home/src"
cd "$home/src"
env_vars=(
  HOME="$home" TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8 PATH=/usr/bin:/bin
  USER=ada LOGNAME=ada SHELL=/bin/bash HISTFILE=/dev/null LESSHISTFILE=- EDITOR=vim
  PS1='\[\e]0;ada@tolvane: \w\a\]\[\e[1;32m\]ada@tolvane\[\e[0m\]:\[\e[1;34m\]\w\[\e[0m\]\$ '
  PROMPT_COMMAND= GIT_PAGER='less -R' PAGER=less LESS=
  GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME='Ada Example' GIT_AUTHOR_EMAIL=ada@example.org
  GIT_COMMITTER_NAME='Ada Example' GIT_COMMITTER_EMAIL=ada@example.org
)
eval "$(env -i dircolors -b)"
env_vars+=(LS_COLORS="$LS_COLORS")

cat >"$home/vimrc" <<'EOF'
syntax on
set number ruler laststatus=2 hlsearch incsearch t_Co=256
set listchars=tab:>-,trail:~,eol:$
EOF

cat >sample.c <<'EOF'
/* sample.c: a small program to edit. Unicode: déjà vu, 日本語, ÅΩ. */
#include <stdio.h>

static int count(const char *text)
{
	int n = 0;
	while (*text++)
		n++;
	return n; /* count characters */
}

int main(void)
{
	const char *greeting = "hello, world";
	printf("%s has %d bytes\n", greeting, count(greeting));
	for (int i = 0; i < 3; i++)
		printf("line %d\n", i);   
	return 0;
}
EOF

{
  for i in $(seq 1 120); do
    case $((i % 17)) in
      3) printf 'line %03d: a needle in the hay, \e[1mbold\e[0m and \e[32mgreen\e[0m\n' "$i" ;;
      7) printf 'line %03d: 中文字符 mixed with ASCII, then a tab:\tafter\n' "$i" ;;
      11) printf 'line %03d: %s\n' "$i" "$(printf 'x%.0s' $(seq 1 110))" ;;
      *) printf 'line %03d: the quick brown fox jumps over the lazy dog\n' "$i" ;;
    esac
  done
} >pager.txt

# A repository with branches and merges, fixed dates so the log is stable.
(
  export "${env_vars[@]}"
  git init -q -b main repo
  cd repo
  n=0
  commit() {
    n=$((n + 1))
    echo "$n $1" >>"file-$2.txt"
    git add . && GIT_AUTHOR_DATE="2024-01-0$((n % 9 + 1))T10:00:00Z" \
      GIT_COMMITTER_DATE="2024-01-0$((n % 9 + 1))T10:00:00Z" git commit -q -m "$1"
  }
  commit "start the project" a
  commit "add the parser" a
  git checkout -q -b feature
  commit "feature: first step" b
  commit "feature: second step" b
  git checkout -q main
  commit "fix a typo in the readme" c
  GIT_AUTHOR_DATE=2024-01-08T10:00:00Z GIT_COMMITTER_DATE=2024-01-08T10:00:00Z \
    git merge -q --no-ff -m "Merge branch 'feature'" feature
  git checkout -q -b topic HEAD~1
  commit "topic: experiment" d
  git checkout -q main
  commit "release 1.0" a
  git tag v1.0
  for i in 1 2 3 4 5 6 7 8; do commit "routine change $i" e; done
)

# Something for ls to colour: folders, executables, links, a pipe, archives.
mkdir -p listing/sub/.hidden listing/docs listing/build
cd listing
touch notes.txt report.pdf photo.jpg archive.tar.gz music.ogg 'with space.md'
printf '#!/bin/sh\n' >run.sh && chmod +x run.sh
ln -s notes.txt link-to-notes && ln -s missing broken-link
mkfifo pipe
chmod 1777 build && chmod o+w docs
touch sub/a sub/b sub/.dot
find . -exec touch -h -d 2024-01-02T03:04:05 {} +
cd ..

sleep 600 &
sleeper=$!

for s in "${scenarios[@]}"; do
  case $s in
    git_log*) dir=repo ;;
    ls_color) dir=listing ;;
    *) dir=. ;;
  esac
  (cd "$dir" && env -i "${env_vars[@]}" SLEEPER_PID="$sleeper" \
     /usr/bin/python3 "$here/pty_record.py" "$s" "$here/$s.vtrec")
  echo "recorded $s: $(stat -c %s "$here/$s.vtrec") bytes"
done
