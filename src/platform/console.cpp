// The console: keys from a terminal or a pipe, the two output streams in the
// program's order, DOS text converted for the host's terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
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

bool sameDevice(int a, int b) {
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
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
          errTerminal_(::isatty(err_) == 1),
          sameTerminal_(outTerminal_ && errTerminal_ && sameDevice(out_, err_)),
          passThrough_(names::isShiftJis(encoding_)),
          utf8_(upperPath(encoding_) == "UTF-8" || upperPath(encoding_) == "UTF8"),
          converter_("CP932", passThrough_ ? "CP932" : encoding_),
          progressOn_(setup.progress && errTerminal_),
          progressInterval_(std::chrono::milliseconds(setup.progressIntervalMs)) {
        interruptEchoFd = ::isatty(err_) == 1 ? err_ : outTerminal_ ? out_ : -1;
        outBuffer_.fd = out_;
        signalledOut.store(&outBuffer_);
    }

    ~HostConsole() override {
        flushOut();
        eraseProgress();
        // The shell's prompt that comes next starts a line of its own, also
        // after a prompt that the run left without a line end.
        noteInterruption();
        if (errTerminal_ && midErr_) {
            writeAll(err_, "\n", 1);
            if (sameTerminal_) midOut_ = false;
        }
        if (outTerminal_ && midOut_) writeAll(out_, "\n", 1);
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
        if (pending_ >= 0) return true;
        pollfd p{in_, POLLIN, 0};
        int r = ::poll(&p, 1, 0);
        return r > 0 && (p.revents & POLLIN);
    }

    bool inputEnded() override { return ended_ || interruption != 0; }
    bool interrupted() override { return interruption != 0; }

    void writeOut(std::string_view text) override {
        if (text.empty()) return;
        noteLineEnd(out_, text);
        std::string_view bytes = text;
        if (!passesAsItIs(text)) {
            converted_.clear();
            append(text, converted_);
            bytes = converted_;
        }
        if (static_cast<std::size_t>(outBuffer_.length) + bytes.size() > outBufferSize) flushOut();
        if (bytes.size() >= outBufferSize) {
            if (sameTerminal_) eraseProgress();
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
        eraseProgress();
        noteLineEnd(err_, text);
        std::string converted;
        append(text, converted);
        writeAll(err_, converted.data(), converted.size());
    }

    void writeErrHost(std::string_view hostText) override {
        if (hostText.empty()) return;
        flushOut();
        eraseProgress();
        const std::string shown = names::shownHostText(hostText, encoding_);
        noteLineEnd(err_, shown);
        writeAll(err_, shown.data(), shown.size());
    }

    void progress(std::string_view item, std::int64_t done, std::int64_t total) override {
        if (!progressOn_) return;
        const Clock::time_point now = Clock::now();
        if (total != work_.total || done < work_.lastDone) {
            // Another piece of work: its rate counts from here, and a line
            // comes only once it has lasted a while.
            work_ = Work{total, done, done, now};
            nextDrawing_ = now + progressInterval_;
            return;
        }
        work_.lastDone = done;
        if (now < nextDrawing_) return;
        nextDrawing_ = now + progressInterval_;
        // Only on a line of its own, where erasing it leaves the screen as it was.
        if (midErr_) return;
        drawProgress(item, now);
    }

    int runShell() override {
        // Piped answers would become the shell's commands.
        if (!keyboard_) return -1;
        flushOut();
        eraseProgress();
        restoreTerminal();
        return runHostShell();
    }

private:
    // Where the cursor of a terminal stands after `text` went to `fd`: at the
    // start of a line or in the middle of one (a bell moves nothing).
    void noteLineEnd(int fd, std::string_view text) {
        noteInterruption();
        const std::size_t last = text.find_last_not_of('\a');
        if (last == std::string_view::npos) return;
        const bool mid = text[last] != '\n' && text[last] != '\r';
        if (fd == err_ || sameTerminal_) midErr_ = mid;
        if (fd == out_ || sameTerminal_) midOut_ = mid;
    }

    // The signal handler ended the line that Ctrl-C interrupted.
    void noteInterruption() {
        if (interruption == 0 || interruptionSeen_) return;
        interruptionSeen_ = true;
        if (interruptEchoFd >= 0) midErr_ = midOut_ = false;
    }

    void flushOut() {
        if (outBuffer_.length == 0) return;
        if (sameTerminal_) eraseProgress();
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

    using Clock = std::chrono::steady_clock;

    void eraseProgress() {
        if (!progressShown_) return;
        progressShown_ = false;
        writeAll(err_, "\r\x1b[K", 4);
    }

    // "[ 45%] 12.3 MB  3.2 MB/s  C:\DOCS\PHOTO.JPG", cut to the terminal's
    // width so that it never wraps (and "\r" always takes it back).
    void drawProgress(std::string_view item, Clock::time_point now) {
        std::string line = "\r";
        if (work_.total > 0) {
            const std::int64_t percent = std::min<std::int64_t>(100, work_.lastDone * 100 / work_.total);
            line += textOf("[%3d%%] ", static_cast<int>(percent));
        }
        line += sizeText(work_.lastDone);
        const double seconds = std::chrono::duration<double>(now - work_.began).count();
        if (seconds >= 0.2) line += "  " + sizeText(static_cast<std::int64_t>(static_cast<double>(work_.lastDone - work_.firstDone) / seconds)) + "/s";
        line += "  ";
        std::string name(item);
        for (char& c : name)
            if (static_cast<std::uint8_t>(c) < 0x20 || c == 0x7F) c = '?';
        append(name, line);
        winsize size{};
        const int columns = ::ioctl(err_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
        cutToColumns(line, static_cast<std::size_t>(std::max(columns - 1, 1)) + 1);  // and the "\r"
        line += "\x1b[K";
        writeAll(err_, line.data(), line.size());
        progressShown_ = true;
    }

    static std::string textOf(const char* format, int value) {
        char text[16];
        std::snprintf(text, sizeof text, format, value);
        return text;
    }

    static std::string sizeText(std::int64_t bytes) {
        char text[32];
        const double b = static_cast<double>(std::max<std::int64_t>(bytes, 0));
        if (b < 1024.0 * 1024.0)
            std::snprintf(text, sizeof text, "%.1f KB", b / 1024.0);
        else if (b < 1024.0 * 1024.0 * 1024.0)
            std::snprintf(text, sizeof text, "%.1f MB", b / (1024.0 * 1024.0));
        else
            std::snprintf(text, sizeof text, "%.2f GB", b / (1024.0 * 1024.0 * 1024.0));
        return text;
    }

    // Keeps what fits in `columns` columns, counting every character that is
    // not ASCII as two (the widest it can be), never cutting one in two.
    void cutToColumns(std::string& text, std::size_t columns) const {
        std::size_t used = 0;
        for (std::size_t i = 0; i < text.size();) {
            const auto b = static_cast<std::uint8_t>(text[i]);
            std::size_t length = 1, width = 1;
            if (utf8_ && b >= 0xC0) {
                length = utf8Length(b);
                width = 2;
            } else if (utf8_ && b >= 0x80) {
                width = 0;  // inside a character
            } else if (passThrough_ && names::isLeadByte(b)) {
                length = 2;
                width = 2;
            }
            if (used + width > columns) {
                text.resize(i);
                return;
            }
            used += width;
            i += length;
        }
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
        if (pending_ >= 0) {
            c = static_cast<std::uint8_t>(pending_);
            pending_ = -1;
        } else if (readByte(c, -1) <= 0) {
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
                return 0;
            }
            if (next == 'O') {
                std::uint8_t b;
                readByte(b, sequenceWaitMs);
                return 0;
            }
            // ESC typed just before another key (ESC ESC, or ESC and y typed
            // ahead during a copy): ESC now, and that key next.
            pending_ = next;
            return escape;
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
    bool keyboard_, outTerminal_, errTerminal_, sameTerminal_, passThrough_, utf8_;
    bool midOut_ = false, midErr_ = false;  // a terminal's cursor is inside a line
    bool interruptionSeen_ = false;
    names::Converter converter_;
    // The progress line: whether one is on the screen, and the work it tells of.
    bool progressOn_;
    std::chrono::milliseconds progressInterval_;
    bool progressShown_ = false;
    struct Work {
        std::int64_t total = -1, firstDone = 0, lastDone = 0;
        Clock::time_point began;
    } work_;
    Clock::time_point nextDrawing_;
    OutBuffer outBuffer_;
    std::string converted_;
    bool ended_ = false;
    int pending_ = -1;  // a byte read after ESC that is the next key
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
