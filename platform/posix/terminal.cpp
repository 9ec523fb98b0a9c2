#include "platform/posix/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace posix {

namespace {

int tty_fd = -1;
int wake_pipe[2] = {-1, -1};

struct termios found_modes;  // the terminal as Tonwick found it
struct termios raw_modes;

// Raw mode is wanted from start-up until the final restore; SIGCONT enters
// it again only while it is wanted. Applied tells whether the terminal is in
// it now (or may be, halfway through a change), so that a restore knows it
// has work to do.
volatile sig_atomic_t raw_wanted = 0;
volatile sig_atomic_t raw_applied = 0;
volatile sig_atomic_t break_marked = 0;

// Signals that mark a break. Ctrl-C and Ctrl-\ do not raise them in raw
// mode (ISIG is off); they come from kill, or SIGHUP from a closing terminal.
constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Signals that end the process: the terminal is put back first.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// ---- Modes --------------------------------------------------------------------

void make_raw(struct termios* modes) {
    // Input: ENTER arrives as CR (13) rather than LF; Ctrl-S and Ctrl-Q are
    // keys, not flow control; all eight bits arrive; a line BREAK condition
    // is neither a signal nor marked in the data.
    modes->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    // Output: bytes go out as written; the console sends CR LF itself.
    modes->c_oflag &= ~OPOST;
    // No echo and no line editing; Ctrl-C, Ctrl-\ and Ctrl-Z are plain bytes
    // rather than signals, and Ctrl-V quotes nothing.
    modes->c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Eight-bit characters without parity.
    modes->c_cflag &= ~(CSIZE | PARENB);
    modes->c_cflag |= CS8;
    // A read returns as soon as one byte is there.
    modes->c_cc[VMIN] = 1;
    modes->c_cc[VTIME] = 0;
}

// TCSANOW everywhere: TCSAFLUSH would throw away the keys typed before the
// program was ready for them. Async-signal-safe.
bool set_modes(const struct termios* modes) {
    int result;
    do {
        result = tcsetattr(tty_fd, TCSANOW, modes);
    } while (result < 0 && errno == EINTR);
    return result == 0;
}

bool apply_raw() {
    raw_applied = 1;
    return set_modes(&raw_modes);
}

// Raw mode again after a stop, but only in the foreground: a job resumed in
// the background must not change the terminal under the shell. It enters raw
// mode once it is brought to the foreground, which sends SIGCONT again.
void apply_raw_if_wanted() {
    if (raw_wanted && tcgetpgrp(tty_fd) == getpgrp()) {
        apply_raw();
    }
}

// Puts the modes back with SIGTTOU blocked, so that a process that finds
// itself in the background can still do it rather than stop. Idempotent
// and async-signal-safe.
void restore_modes() {
    if (!raw_applied) {
        return;
    }
    sigset_t ttou;
    sigset_t previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &previous);
    set_modes(&found_modes);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    raw_applied = 0;
}

// ---- Signal handlers --------------------------------------------------------

void on_break_signal(int) {
    const int saved_errno = errno;
    break_marked = 1;
    const char wake = 0;
    // A full pipe already holds a wake-up; nothing else can go wrong here.
    if (write(wake_pipe[1], &wake, 1) < 0) {
    }
    errno = saved_errno;
}

// Installed with SA_RESETHAND and SA_NODEFER: once the terminal is back, the
// re-raised signal takes its default action at once.
void on_fatal_signal(int signal_number) {
    restore_modes();
    raise(signal_number);
}

void install(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    // One of these handlers never interrupts another.
    sigemptyset(&action.sa_mask);
    for (int blocked : kBreakSignals) {
        sigaddset(&action.sa_mask, blocked);
    }
    sigaddset(&action.sa_mask, SIGTSTP);
    sigaddset(&action.sa_mask, SIGCONT);
    sigaction(signal_number, &action, nullptr);
}

void on_stop(int);

void install_stop_handler() {
    install(SIGTSTP, on_stop, SA_RESTART);
}

// Suspension: the terminal goes back to the shell as it was found, the
// process stops the default way, and on resumption raw mode returns.
void on_stop(int) {
    const int saved_errno = errno;
    restore_modes();
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &default_action, nullptr);
    // SIGTSTP is blocked while this handler runs: raise it, then let it in.
    raise(SIGTSTP);
    sigset_t stop;
    sigset_t previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, &previous);
    // Stopped here until SIGCONT.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    install_stop_handler();
    apply_raw_if_wanted();
    errno = saved_errno;
}

// Also after SIGSTOP, which cannot be caught, and after a stop in which the
// shell changed the terminal's modes.
void on_continue(int) {
    const int saved_errno = errno;
    apply_raw_if_wanted();
    errno = saved_errno;
}

void install_signal_handling() {
    // No SA_RESTART: a break signal ends the blocking call in progress.
    for (int signal_number : kBreakSignals) {
        install(signal_number, on_break_signal, 0);
    }
    for (int signal_number : kFatalSignals) {
        install(signal_number, on_fatal_signal, SA_RESETHAND | SA_NODEFER);
    }
    install_stop_handler();
    install(SIGCONT, on_continue, SA_RESTART);
}

}  // namespace

// ---- The terminal -------------------------------------------------------------

bool terminal_open() {
    // O_NOCTTY: never acquire a controlling terminal by accident.
    // O_CLOEXEC: a service started later must not hold the terminal open.
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Non-blocking, so that a read after poll() never hangs. The flag
    // belongs to this open of /dev/tty alone: the shell's stdin is untouched.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    tty_fd = fd;
    return true;
}

int terminal_fd() {
    return tty_fd;
}

bool terminal_enter_raw() {
    if (tcgetattr(tty_fd, &found_modes) < 0) {
        return false;
    }
    raw_modes = found_modes;
    make_raw(&raw_modes);
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) < 0) {
        return false;
    }
    // The way back is in place before raw mode is entered.
    install_signal_handling();
    raw_wanted = 1;
    if (!apply_raw()) {
        const int error = errno;
        terminal_restore();
        errno = error;
        return false;
    }
    return true;
}

void terminal_restore() {
    raw_wanted = 0;
    restore_modes();
}

// ---- Break --------------------------------------------------------------------

void terminal_mark_break() {
    break_marked = 1;
}

bool terminal_break_marked() {
    return break_marked != 0;
}

int terminal_wake_fd() {
    return wake_pipe[0];
}

void terminal_drain_wake() {
    char bytes[64];
    while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

// ---- Writing ------------------------------------------------------------------

bool terminal_write(const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t written = write(tty_fd, bytes, size);
        if (written > 0) {
            bytes += written;
            size -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The terminal is not taking output for now. Wait for it, but
            // give up once a break is marked: the program is ending.
            if (break_marked) {
                return false;
            }
            struct pollfd fds[2] = {{tty_fd, POLLOUT, 0}, {wake_pipe[0], POLLIN, 0}};
            const int ready = poll(fds, wake_pipe[0] >= 0 ? 2 : 1, -1);
            if (ready < 0 && errno != EINTR) {
                return false;
            }
            if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
                return false;
            }
            continue;
        }
        return false;  // EIO: the terminal has gone
    }
    return true;
}

}  // namespace posix
