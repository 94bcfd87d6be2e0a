// The console: keys from a terminal or a pipe, the two output streams in the
// program's order, DOS text converted for the host's terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/host.h"
#include "platform/names.h"
#include "platform/shell.h"

namespace tova {

namespace {

constexpr int escape = 27;
constexpr int sequenceWaitMs = 50;  // the bytes of one escape sequence arrive together
constexpr std::size_t outBufferSize = 16384;
// How long the command's own abort path may take after SIGINT or SIGTERM
// before the run ends at once (a device that blocks).
constexpr unsigned abortGraceSeconds = 5;

// The terminal that the console has made raw, for the signal handlers: the
// user's own settings and the raw ones.
volatile sig_atomic_t rawFd = -1;
termios savedTermios;
termios rawTermios;
// Where the user sees the run end on Ctrl-C: the error stream when it is a
// terminal, else standard output when that is one, else nowhere.
volatile sig_atomic_t interruptEchoFd = -1;

// The signal that asked the run to end (0: none yet).
volatile sig_atomic_t interruption = 0;
// Written by the handler so that a key read waiting for input wakes at once.
int wakeRead = -1, wakeWrite = -1;
volatile sig_atomic_t endingNow = 0;

// Standard output not written yet. The handler that ends the run at once
// writes it out, unless the program was just changing it.
struct OutBuffer {
    int fd = 1;
    std::array<char, outBufferSize> bytes{};
    volatile sig_atomic_t length = 0;
    volatile sig_atomic_t busy = 0;
};
std::atomic<OutBuffer*> signalledOut{nullptr};
static_assert(std::atomic<OutBuffer*>::is_always_lock_free);

void restoreTerminal() {
    int fd = rawFd;
    if (fd >= 0) {
        ::tcsetattr(fd, TCSANOW, &savedTermios);
        rawFd = -1;
    }
}

// A second signal, or an abort path that did not come in time: what is
// buffered goes out, and the run ends. A write that blocks is cut short by
// the alarm, which comes back here.
extern "C" void endNow(int) {
    restoreTerminal();
    if (!endingNow) {
        endingNow = 1;
        ::alarm(1);
        OutBuffer* out = signalledOut.load();
        std::atomic_signal_fence(std::memory_order_acquire);
        if (out && !out->busy && out->length > 0)
            (void)!::write(out->fd, out->bytes.data(), static_cast<std::size_t>(out->length));
    }
    ::_exit(255);
}

extern "C" void onTerminatingSignal(int sig) {
    if (interruption != 0) endNow(sig);
    const int savedErrno = errno;
    const bool echoWasOff = rawFd >= 0;
    restoreTerminal();
    if (sig == SIGINT) {
        // Ctrl-C shows as DOS shows it: the terminal did not echo it while
        // keys were read unseen. Either way what the run prints while it ends
        // starts a line of its own.
        const int fd = interruptEchoFd;
        if (fd >= 0) {
            const char* text = echoWasOff ? "^C\n" : "\n";
            (void)!::write(fd, text, echoWasOff ? 3 : 1);
        }
    }
    // The program's own flow ends the command: every key read now gives
    // ESC, the abort key answers yes, and long loops look at this.
    interruption = sig;
    ::alarm(abortGraceSeconds);
    if (wakeWrite >= 0) (void)!::write(wakeWrite, "!", 1);
    errno = savedErrno;
}

// Ctrl-Z: the shell gets the user's terminal back while the run is stopped, and
// the run gets its raw one back when it goes on.
extern "C" void onStopSignal(int) {
    const int fd = rawFd;
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &savedTermios);
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    ::raise(SIGTSTP);
    // Here again after SIGCONT.
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTSTP, &action, nullptr);
    if (fd >= 0 && rawFd == fd) ::tcsetattr(fd, TCSANOW, &rawTermios);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t utf8Length(std::uint8_t c) {
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

class HostConsole final : public Console {
public:
    explicit HostConsole(const ConsoleSetup& setup)
        : in_(setup.input),
          out_(setup.output),
          err_(setup.error),
          encoding_(setup.encoding.empty() ? names::localeCodeset() : setup.encoding),
          keyboard_(::isatty(in_) == 1),
          outTerminal_(::isatty(out_) == 1),
          passThrough_(names::isShiftJis(encoding_)),
          utf8_(names::upperDos(encoding_) == "UTF-8" || names::upperDos(encoding_) == "UTF8"),
          converter_("CP932", passThrough_ ? "CP932" : encoding_) {
        interruptEchoFd = ::isatty(err_) == 1 ? err_ : outTerminal_ ? out_ : -1;
        outBuffer_.fd = out_;
        signalledOut.store(&outBuffer_);
    }

    ~HostConsole() override {
        flushOut();
        OutBuffer* mine = &outBuffer_;
        signalledOut.compare_exchange_strong(mine, nullptr);
        restoreTerminal();
        interruptEchoFd = -1;
    }

    int readKey() override {
        flushOut();
        if (interruption != 0) ended_ = true;
        if (ended_) return escape;
        if (!keyboard_) {
            int c = nextPipedByte();
            if (c < 0) {
                ended_ = true;
                return escape;
            }
            return c;
        }
        makeRaw();
        int key = readTerminalKey();
        restoreTerminal();
        return key;
    }

    bool keyWaiting() override {
        if (!keyboard_ || ended_ || interruption != 0) return false;
        // From the first look on, the terminal stays raw until the next key
        // read or the end of the run: a key typed during a copy waits unseen,
        // as in the keyboard buffer of DOS, instead of being echoed among the
        // progress lines.
        makeRaw();
        pollfd p{in_, POLLIN, 0};
        int r = ::poll(&p, 1, 0);
        return r > 0 && (p.revents & POLLIN);
    }

    bool inputEnded() override { return ended_ || interruption != 0; }
    bool interrupted() override { return interruption != 0; }

    void writeOut(std::string_view text) override {
        if (text.empty()) return;
        std::string_view bytes = text;
        if (!passesAsItIs(text)) {
            converted_.clear();
            append(text, converted_);
            bytes = converted_;
        }
        if (static_cast<std::size_t>(outBuffer_.length) + bytes.size() > outBufferSize) flushOut();
        if (bytes.size() >= outBufferSize) {
            writeAll(out_, bytes.data(), bytes.size());
            return;
        }
        outBuffer_.busy = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::memcpy(outBuffer_.bytes.data() + outBuffer_.length, bytes.data(), bytes.size());
        outBuffer_.length = outBuffer_.length + static_cast<sig_atomic_t>(bytes.size());
        std::atomic_signal_fence(std::memory_order_seq_cst);
        outBuffer_.busy = 0;
        if (outTerminal_) flushOut();
    }

    void writeErr(std::string_view text) override {
        if (text.empty()) return;
        flushOut();
        std::string converted;
        append(text, converted);
        writeAll(err_, converted.data(), converted.size());
    }

    int runShell() override {
        // Piped answers would become the shell's commands.
        if (!keyboard_) return -1;
        flushOut();
        restoreTerminal();
        return runHostShell();
    }

private:
    void flushOut() {
        if (outBuffer_.length == 0) return;
        outBuffer_.busy = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        writeAll(out_, outBuffer_.bytes.data(), static_cast<std::size_t>(outBuffer_.length));
        outBuffer_.length = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        outBuffer_.busy = 0;
    }

    bool passesAsItIs(std::string_view text) const {
        if (passThrough_) return true;
        for (char c : text)
            if (static_cast<std::uint8_t>(c) >= 0x80) return false;
        return true;
    }

    void append(std::string_view text, std::string& out) {
        if (passesAsItIs(text)) {
            out.append(text);
            return;
        }
        converter_.convertLossy(text, out, utf8_ ? "\xEF\xBF\xBD" : "?",
                                names::Converter::Source::cp932);
    }

    void makeRaw() {
        if (rawFd == in_) return;
        restoreTerminal();
        enterRaw();
    }

    bool enterRaw() {
        termios current;
        if (::tcgetattr(in_, &current) != 0) return false;
        termios raw = current;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // ISIG stays: Ctrl-C still stops
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        savedTermios = current;
        rawTermios = raw;
        rawFd = in_;
        if (::tcsetattr(in_, TCSANOW, &raw) != 0) {
            rawFd = -1;
            return false;
        }
        return true;
    }

    // Waits until the input has bytes (true), or until the time is up or the
    // run was interrupted (false). -1 waits as long as it takes.
    bool inputReady(int timeoutMs) {
        for (;;) {
            if (interruption != 0) return false;
            std::array<pollfd, 2> p{{{in_, POLLIN, 0}, {wakeRead, POLLIN, 0}}};
            const int r = ::poll(p.data(), wakeRead >= 0 ? 2 : 1, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (interruption != 0) return false;
            // An error or a hang-up shows in the read that follows.
            return r > 0 && p[0].revents != 0;
        }
    }

    // 1 with a byte, 0 when none came in time (or the input ended, or the run
    // was interrupted), -1 on an error.
    int readByte(std::uint8_t& c, int timeoutMs) {
        for (;;) {
            if (!inputReady(timeoutMs)) return 0;
            ssize_t n = ::read(in_, &c, 1);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return n > 0 ? 1 : n == 0 ? 0 : -1;
        }
    }

    int readTerminalKey() {
        std::uint8_t c;
        if (readByte(c, -1) <= 0) {
            ended_ = true;  // the terminal hung up
            return escape;
        }
        if (c == escape) {
            std::uint8_t next;
            if (readByte(next, sequenceWaitMs) <= 0) return escape;
            // An arrow or function key: ESC [ parameters final, or ESC O x.
            if (next == '[') {
                std::uint8_t b;
                while (readByte(b, sequenceWaitMs) > 0 && !(b >= 0x40 && b <= 0x7E)) {
                }
            } else if (next == 'O') {
                std::uint8_t b;
                readByte(b, sequenceWaitMs);
            }
            return 0;
        }
        if (utf8_ && c >= 0xC0) {
            // One character typed is one key, whatever its length.
            std::uint8_t b;
            for (std::size_t i = 1; i < utf8Length(c); ++i)
                if (readByte(b, sequenceWaitMs) <= 0) break;
            return 0;
        }
        return c;
    }

    int nextPipedByte() {
        if (inPos_ == inLen_) {
            for (;;) {
                if (!inputReady(-1)) return -1;
                ssize_t n = ::read(in_, inBuffer_.data(), inBuffer_.size());
                if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                if (n <= 0) return -1;
                inPos_ = 0;
                inLen_ = static_cast<std::size_t>(n);
                break;
            }
        }
        return inBuffer_[inPos_++];
    }

    int in_, out_, err_;
    std::string encoding_;
    bool keyboard_, outTerminal_, passThrough_, utf8_;
    names::Converter converter_;
    OutBuffer outBuffer_;
    std::string converted_;
    bool ended_ = false;
    std::array<std::uint8_t, 4096> inBuffer_{};
    std::size_t inPos_ = 0, inLen_ = 0;
};

}  // namespace

std::unique_ptr<Console> makeHostConsole(const ConsoleSetup& setup) {
    return std::make_unique<HostConsole>(setup);
}

void installSignalHandlers() {
    if (wakeRead < 0) {
        int fds[2];
        if (::pipe(fds) == 0) {
            for (int fd : fds) {
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
                ::fcntl(fd, F_SETFL, O_NONBLOCK);
            }
            wakeRead = fds[0];
            wakeWrite = fds[1];
        }
    }
    // No SA_RESTART: a wait for a key comes back when a signal arrives.
    struct sigaction action {};
    action.sa_handler = onTerminatingSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = endNow;
    action.sa_flags = SA_NODEFER;  // the alarm cuts short a write that blocks in endNow itself
    ::sigaction(SIGALRM, &action, nullptr);
    action.sa_handler = onStopSignal;
    action.sa_flags = 0;
    ::sigaction(SIGTSTP, &action, nullptr);
}

bool runInterrupted() { return interruption != 0; }

}  // namespace tova
