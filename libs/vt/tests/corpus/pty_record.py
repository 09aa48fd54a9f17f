#!/usr/bin/python3
# Runs one program on a pseudo-terminal, types scripted keys into it and
# records everything it writes, as the read calls returned it, in the
# .vtrec format the differential test replays (see README.md).
#   pty_record.py <scenario> <out.vtrec>
# record.sh prepares the environment (private HOME, sample files) first.
import os
import select
import signal
import struct
import sys
import termios
import time
import fcntl

ROWS, COLS = 24, 80


class Recorder:
    def __init__(self, argv, out_path, rows=ROWS, cols=COLS):
        self.out = open(out_path, 'wb')
        self.out.write(b'vtrec 1 %d %d\n' % (rows, cols))
        pid, fd = os.forkpty()
        if pid == 0:
            try:
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.set_size(rows, cols, record=False)
        self.alive = True

    def set_size(self, rows, cols, record=True):
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack('HHHH', rows, cols, 0, 0))
        if record:
            self.out.write(b'r %d %d\n' % (rows, cols))

    def pump(self, seconds):
        """Records output for `seconds`."""
        end = time.monotonic() + seconds
        while self.alive:
            left = end - time.monotonic()
            if left <= 0:
                return
            self._read_once(left)

    def settle(self, quiet=0.4, limit=5.0):
        """Records output until the program has been quiet for `quiet` s."""
        end = time.monotonic() + limit
        while self.alive and time.monotonic() < end:
            if not self._read_once(quiet):
                return

    def _read_once(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 4096)
        except OSError:
            data = b''
        if not data:
            self.alive = False
            return False
        self.out.write(b'd %d\n' % len(data))
        self.out.write(data)
        return True

    def send(self, keys, settle=True):
        for key in keys if isinstance(keys, list) else [keys]:
            os.write(self.fd, key)
            if settle:
                self.settle()

    def type(self, text, settle=True):
        """Types text one key at a time, as a person would."""
        for ch in text:
            os.write(self.fd, ch.encode())
            self.settle(quiet=0.05, limit=1.0)
        if settle:
            self.settle()

    def checkpoint(self):
        """Marks a settled screen: the test compares both models here."""
        self.out.write(b'c\n')

    def resize(self, rows, cols):
        self.set_size(rows, cols)
        self.settle()

    def finish(self):
        self.settle(limit=3.0)
        try:
            os.kill(self.pid, signal.SIGHUP)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        self.checkpoint()  # the screen the program left behind
        self.out.close()


ESC = b'\x1b'


def vim(out):
    r = Recorder(['vim', '-N', '-u', os.path.expanduser('~/vimrc'), '-i', 'NONE', 'sample.c'], out)
    r.settle(limit=8.0)
    r.checkpoint()
    r.send([b'j' * 6, b'w' * 3])
    r.checkpoint()
    r.send([b'o'])
    r.type('    puts("edited \u00e9\u00e8 \u4f60\u597d");')
    r.send([ESC])
    r.checkpoint()
    r.send([b'/count\r'])          # search highlight
    r.checkpoint()
    r.send([b'gg', b'V', b'jjj'])  # visual line selection
    r.checkpoint()
    r.send([ESC, b':vsplit\r'])
    r.checkpoint()
    r.send([b':set list\r', b'G'])
    r.checkpoint()
    r.send([b':qa!\r'])
    r.finish()


def vim_scroll(out):
    # Scrolling by a few lines makes vim use scroll regions and line
    # insertion and deletion rather than a full redraw.
    r = Recorder(['vim', '-N', '-u', os.path.expanduser('~/vimrc'), '-i', 'NONE', 'pager.txt'], out)
    r.settle(limit=8.0)
    r.checkpoint()
    for keys in (b'\x05\x05\x05', b'\x19\x19', b'\x04', b'\x06', b'\x15', b'50Gzz', b'dd', b'3dd', b'P',
                 b'u', b':set nonumber\r', b':%s/fox/FOX/g\r'):
        r.send([keys])
        r.checkpoint()
    r.send([b':qa!\r'])
    r.finish()


def less(out):
    r = Recorder(['less', '-R', 'pager.txt'], out)
    r.settle()
    r.checkpoint()
    r.send([b' '])
    r.checkpoint()
    r.send([b'/needle\r'])
    r.checkpoint()
    r.send([b'n', b'k' * 3])
    r.checkpoint()
    r.send([b'G'])
    r.checkpoint()
    r.send([b'q'])
    r.finish()


def htop(out):
    sleeper = os.environ['SLEEPER_PID']
    r = Recorder(['htop', '-d', '10', '-p', sleeper], out)
    r.pump(2.5)
    r.settle()
    r.checkpoint()
    r.send([b't'])   # tree view
    r.pump(1.2)
    r.settle()
    r.checkpoint()
    r.send([b'q'])
    r.finish()


def git_log(out):
    r = Recorder(['git', 'log', '--graph', '--color', '--all', '--decorate'], out)
    r.settle()
    r.checkpoint()
    r.send([b' ', b' '])
    r.checkpoint()
    r.send([b'q'])
    r.finish()


def git_log_oneline(out):
    r = Recorder(['git', '--no-pager', 'log', '--graph', '--color', '--all', '--oneline', '--decorate'], out)
    r.finish()


def ls_color(out):
    r = Recorder(['sh', '-c', 'ls --color=auto -F; ls --color=auto -l --time-style=+%Y-%m-%d; '
                  'ls --color=auto -a -C --width=80 sub'], out)
    r.finish()


def shell(out):
    r = Recorder(['bash', '--norc', '--noprofile', '-i'], out)
    r.settle()
    r.checkpoint()
    r.type('echo hello world\r')
    r.type("printf '\\e[31mred\\e[0m \\e[1;92mbright\\e[0m \\e[38;5;208mindexed\\e[0m "
           "\\e[38;2;10;200;30mdirect\\e[0m \\e[48;5;17;4munder\\e[0m\\n'\r")
    r.checkpoint()
    r.type('seq 1 30\r')
    r.checkpoint()
    r.type("tput smacs; printf 'lqqqwqqqk\\nx   x   x\\nmqqqvqqqj\\n'; tput rmacs\r")
    r.type("printf '%s \\e[9mstrike\\e[0m \\e[3mitalic\\e[0m \\e[5mblink\\e[0m\\n' "
           "\"$(tput bold)bold$(tput sgr0) $(tput smul)under$(tput rmul) $(tput rev)reverse$(tput sgr0)\"\r")
    r.checkpoint()
    # Short lines only: both models keep them as they are when the width changes.
    r.type('clear\r')
    r.type('echo short\r')
    r.resize(24, 100)
    r.checkpoint()
    r.type('tput cols; tput lines\r')
    r.checkpoint()
    r.resize(30, 100)
    r.type('clear\r')
    r.type('printf "%s\\n" \u00e0\u00e9\u00ee\u00f5\u00fc \u65e5\u672c\u8a9e e\u0301\u0323\r')
    r.checkpoint()
    # A long line that wraps: one model reflows it, the other cuts it, so the
    # next checkpoint comes after the screen is cleared.
    r.type('printf "%0150d\\n" 7\r')
    r.checkpoint()
    r.resize(24, 60)
    r.type('clear\r')
    r.type('tput cols; tput lines\r')
    r.checkpoint()
    r.type('exit\r')
    r.finish()


SCENARIOS = {f.__name__: f for f in (vim, vim_scroll, less, htop, git_log, git_log_oneline, ls_color, shell)}

if __name__ == '__main__':
    SCENARIOS[sys.argv[1]](sys.argv[2])
