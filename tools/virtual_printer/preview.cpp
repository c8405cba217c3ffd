#include "preview.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "receipt_render.h"
#include "safe_file.h"

namespace vp {

namespace {

// Highest N of the receipt-N.* files in dir (0 when none).
int highestReceipt(const std::string& dir) {
    int highest = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    while (const dirent* e = ::readdir(d)) {
        int n = 0, len = 0;
        if (std::sscanf(e->d_name, "receipt-%d.%*[a-z]%n", &n, &len) == 1 && len > 0)
            highest = std::max(highest, n);
    }
    ::closedir(d);
    return highest;
}

}  // namespace

int paperDots(const std::string& millimetres) {
    if (millimetres == "80") return 576;
    if (millimetres == "58") return 384;
    return 0;
}

std::unique_ptr<PreviewWriter> PreviewWriter::start(const PreviewOptions& options, Log log,
                                                    std::string& error) {
    if (::mkdir(options.dir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create " + options.dir + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::stat(options.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = options.dir + " is not a folder";
        return nullptr;
    }
    auto fonts = escpos::Fonts::load(error);
    if (!fonts) return nullptr;
    std::unique_ptr<PreviewWriter> writer(
        new PreviewWriter(options, std::move(*fonts), std::move(log), highestReceipt(options.dir) + 1));
    // The printer's stop signals belong to its main loop, not to this thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    writer->thread_ = std::thread(&PreviewWriter::run, writer.get());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return writer;
}

PreviewWriter::PreviewWriter(const PreviewOptions& options, escpos::Fonts fonts, Log log, int next)
    : options_(options),
      fonts_(std::move(fonts)),
      log_(std::move(log)),
      next_(next),
      interpreter_(escpos::InterpreterOptions{options.paperWidth}) {}

PreviewWriter::~PreviewWriter() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void PreviewWriter::push(const std::uint8_t* data, std::size_t size) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (queued_ + size > kMaxQueued) {
            dropped_ += size;
            return;
        }
        queue_.emplace_back(data, data + size);
        queued_ += size;
    }
    wake_.notify_one();
}

void PreviewWriter::run() {
    // Below the printer's own thread: on a busy machine its answers come first.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (queue_.empty()) {
            if (stop_) break;
            auto ready = [this] { return !queue_.empty() || stop_; };
            if (!interpreter_.hasPending()) {
                wake_.wait(guard, ready);
            } else if (!wake_.wait_for(guard, std::chrono::milliseconds(options_.idleMs), ready)) {
                guard.unlock();
                interpreter_.finish();
                write(interpreter_.takeReceipts());
                guard.lock();
            }
            continue;
        }
        std::deque<std::vector<std::uint8_t>> chunks;
        chunks.swap(queue_);
        queued_ = 0;
        const std::size_t dropped = dropped_;
        dropped_ = 0;
        guard.unlock();
        if (dropped && log_)
            log_("preview: fell behind, " + std::to_string(dropped) + " bytes not previewed");
        for (const auto& chunk : chunks) {
            interpreter_.feed(chunk.data(), chunk.size());
            write(interpreter_.takeReceipts());
        }
        guard.lock();
    }
    guard.unlock();
    interpreter_.endOfInput();
    write(interpreter_.takeReceipts());
}

void PreviewWriter::write(std::vector<escpos::Receipt> receipts) {
    for (const escpos::Receipt& r : receipts) {
        const std::string base = options_.dir + "/receipt-" + std::to_string(next_++);
        std::string error;
        // The PNG first: a reader that waits for the .txt then finds both.
        std::vector<std::uint8_t> png;
        const std::string text = escpos::renderText(r);
        bool ok = escpos::renderPng(r, fonts_, png, error) &&
                  replaceFile(base + ".png", png.data(), png.size(), error) &&
                  replaceFile(base + ".txt", text.data(), text.size(), error);
        if (!log_) continue;
        if (ok)
            log_("preview: " + base + ".txt, " + base + ".png (" + std::to_string(r.paperWidth) +
                 "x" + std::to_string(std::max(r.height, 1)) + " dots" + (r.cut ? ", cut" : "") + ")");
        else
            log_("preview: " + base + ": " + (error.empty() ? std::strerror(errno) : error));
    }
}

namespace {

// The render command's output files while they are written: each under a temporary
// name beside it, renamed over it only once every output is complete, so a failed or
// stopped render leaves no partial file under an output's name. A stop signal (or the
// file size limit's SIGXFSZ) removes them first; the list changes only while those
// signals are blocked. A signal the caller ignores stays ignored.
class Outputs {
public:
    Outputs() {
        sigemptyset(&stops_);
        for (int s : kStops) {
            sigaddset(&stops_, s);
            struct sigaction old {};
            if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            struct sigaction sa {};
            sa.sa_handler = onStop;
            sigemptyset(&sa.sa_mask);
            ::sigaction(s, &sa, nullptr);
        }
    }
    ~Outputs() { discard(); }

    // Writes `bytes` to a temporary file for `path`; false with a message naming `path`.
    // A symlink to a file stays a symlink: the temporary goes beside its target and
    // replaces the target. A device, FIFO or socket (/dev/stdout, /dev/full, a pipe) is
    // written into directly, at once, and never replaced.
    bool add(const std::string& path, const std::uint8_t* bytes, std::size_t size, std::string& error) {
        // The process's own descriptors: written where they point, from where they are
        // (a shell's ">> log" keeps appending); renaming through them would replace
        // whatever file the caller redirected them to.
        if (const int own = ownDescriptor(path); own >= 0) {
            if (!vp::writeAll(own, bytes, size)) return fail(path, errno, error);
            return true;
        }
        std::string target = path;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // A dangling link has no target to keep: it is replaced like a file.
            if (char* resolved = ::realpath(path.c_str(), nullptr)) {
                target = resolved;
                std::free(resolved);
            }
        }
        if (::stat(target.c_str(), &st) == 0) {
            // A folder in the way would only show at the rename, after other outputs.
            if (S_ISDIR(st.st_mode)) return fail(path, EISDIR, error);
            if (!S_ISREG(st.st_mode)) return writeInto(path, bytes, size, error);
        }
        std::string tmp;
        Blocked blocked(stops_);
        const int fd = createBeside(target, tmp);
        if (fd < 0) return fail(path, errno, error);
        gTemps.push_back(tmp);
        finals_.push_back(target);
        return writeAndClose(fd, path, bytes, size, error);
    }

    // Renames every temporary file over its output; false with a message on the first
    // that fails (those renamed before it stay, the rest are removed).
    bool commit(std::string& error) {
        Blocked blocked(stops_);
        for (std::size_t i = 0; i < finals_.size(); ++i) {
            if (::rename(gTemps[i].c_str(), finals_[i].c_str()) != 0) {
                fail(finals_[i], errno, error);
                gTemps.erase(gTemps.begin(), gTemps.begin() + static_cast<std::ptrdiff_t>(i));
                finals_.clear();
                return false;
            }
        }
        gTemps.clear();
        finals_.clear();
        return true;
    }

    void discard() {
        Blocked blocked(stops_);
        for (const std::string& tmp : gTemps) ::unlink(tmp.c_str());
        gTemps.clear();
        finals_.clear();
    }

private:
    struct Blocked {
        explicit Blocked(const sigset_t& set) { ::sigprocmask(SIG_BLOCK, &set, &old); }
        ~Blocked() { ::sigprocmask(SIG_SETMASK, &old, nullptr); }
        sigset_t old;
    };

    // N for /dev/stdout, /dev/stderr, /dev/stdin, /dev/fd/N and /proc/self/fd/N; else -1.
    static int ownDescriptor(const std::string& path) {
        if (path == "/dev/stdin") return 0;
        if (path == "/dev/stdout") return 1;
        if (path == "/dev/stderr") return 2;
        for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
            const std::size_t len = std::strlen(prefix);
            if (path.compare(0, len, prefix) != 0) continue;
            const std::string n = path.substr(len);
            if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) return -1;
            return std::stoi(n);
        }
        return -1;
    }


    // Writes everything to fd and closes it; false with a message naming path.
    bool writeAndClose(int fd, const std::string& path, const std::uint8_t* bytes, std::size_t size,
                       std::string& error) {
        if (!vp::writeAll(fd, bytes, size)) {
            const int e = errno;
            ::close(fd);
            return fail(path, e, error);
        }
        if (::close(fd) != 0) return fail(path, errno, error);
        return true;
    }

    // Straight into a device or FIFO (opening a FIFO waits for its reader).
    bool writeInto(const std::string& path, const std::uint8_t* bytes, std::size_t size,
                   std::string& error) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return fail(path, errno, error);
        return writeAndClose(fd, path, bytes, size, error);
    }

    bool fail(const std::string& path, int e, std::string& error) {
        error = "cannot write " + path + ": " + std::strerror(e);
        return false;
    }

    static void onStop(int signal) {
        for (const std::string& tmp : gTemps) ::unlink(tmp.c_str());
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }

    static constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
    static std::vector<std::string> gTemps;
    std::vector<std::string> finals_;
    sigset_t stops_;
};

std::vector<std::string> Outputs::gTemps;

// Feeds a recorded file to the interpreter; false with one line saying why not.
bool interpretFile(const std::string& path, escpos::Interpreter& interpreter, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = path + " is a folder, not a recorded file";
        return false;
    }
    // An endless input (/dev/zero, a FIFO never closed with data flowing) ends at the limit.
    std::vector<std::uint8_t> buf(1 << 16);
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        if (total > kMaxRenderInput) {
            ::close(fd);
            error = "cannot render " + path + ": longer than " +
                    std::to_string(kMaxRenderInput >> 20) + " MiB, the most render reads";
            return false;
        }
        interpreter.feed(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    interpreter.endOfInput();
    return true;
}

}  // namespace

int renderCommand(int argc, char** argv) {
    auto usage = [](const std::string& message) {
        std::fprintf(stderr,
                     "virtual_printer render: %s\n"
                     "usage: virtual_printer render FILE [--txt OUT.txt] [--png OUT.png] [--paper 58|80]\n",
                     message.c_str());
        return 2;
    };
    auto failure = [](const std::string& message) {
        std::fprintf(stderr, "virtual_printer render: %s\n", message.c_str());
        return 1;
    };
    std::string input, txt, png;
    int paper = 576;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--txt" || arg == "--png" || arg == "--paper") {
            if (i + 1 >= argc) return usage(arg + " needs a value");
            std::string value = argv[++i];
            if (arg == "--txt") txt = value;
            else if (arg == "--png") png = value;
            else if (!(paper = paperDots(value))) return usage("--paper is 58 or 80");
        } else if (arg.rfind("--", 0) == 0 || !input.empty()) {
            return usage("unexpected argument '" + arg + "'");
        } else {
            input = arg;
        }
    }
    if (input.empty()) return usage("FILE is missing");

    escpos::Interpreter interpreter(escpos::InterpreterOptions{paper});
    std::string error;
    if (!interpretFile(input, interpreter, error)) return failure(error);
    const std::vector<escpos::Receipt> receipts = interpreter.takeReceipts();

    std::string text;
    for (const auto& r : receipts) text += escpos::renderText(r);
    if (txt.empty() && png.empty()) {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
            return failure(std::string("cannot write the standard output: ") + std::strerror(errno));
        return 0;
    }
    Outputs outputs;
    std::string written;
    if (!txt.empty()) {
        if (!outputs.add(txt, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), error))
            return failure(error);
        written = txt;
    }
    if (!png.empty()) {
        auto fonts = escpos::Fonts::load(error);
        if (!fonts) return failure(error);
        // One picture per receipt: OUT.png, then OUT-2.png, OUT-3.png, ...
        std::string stem = png, ext;
        if (auto dot = png.rfind('.'); dot != std::string::npos && png.find('/', dot) == std::string::npos) {
            stem = png.substr(0, dot);
            ext = png.substr(dot);
        }
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < receipts.size(); ++i) {
            const std::string path = i == 0 ? png : stem + "-" + std::to_string(i + 1) + ext;
            if (!escpos::renderPng(receipts[i], *fonts, bytes, error))
                return failure("cannot write " + path + ": " + error);
            if (!outputs.add(path, bytes.data(), bytes.size(), error)) return failure(error);
            written += (written.empty() ? "" : " ") + path;
        }
    }
    if (!outputs.commit(error)) return failure(error);
    std::printf("virtual_printer render: %zu receipt%s%s%s\n", receipts.size(),
                receipts.size() == 1 ? "" : "s", written.empty() ? "" : ": ", written.c_str());
    return 0;
}

}  // namespace vp
