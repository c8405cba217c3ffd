#include "preview.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "receipt_render.h"

namespace vp {

namespace {

bool writeText(const std::string& path, const std::string& text, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) error = "cannot write " + path + ": " + std::strerror(errno);
    return ok;
}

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
    interpreter_.finish();
    write(interpreter_.takeReceipts());
}

void PreviewWriter::write(std::vector<escpos::Receipt> receipts) {
    for (const escpos::Receipt& r : receipts) {
        const std::string base = options_.dir + "/receipt-" + std::to_string(next_++);
        std::string error;
        // The PNG first: a reader that waits for the .txt then finds both.
        bool ok = escpos::writePngFile(r, fonts_, base + ".png.tmp", error) &&
                  ::rename((base + ".png.tmp").c_str(), (base + ".png").c_str()) == 0 &&
                  writeText(base + ".txt.tmp", escpos::renderText(r), error) &&
                  ::rename((base + ".txt.tmp").c_str(), (base + ".txt").c_str()) == 0;
        if (!log_) continue;
        if (ok)
            log_("preview: " + base + ".txt, " + base + ".png (" + std::to_string(r.paperWidth) +
                 "x" + std::to_string(std::max(r.height, 1)) + " dots" + (r.cut ? ", cut" : "") + ")");
        else
            log_("preview: " + base + ": " + (error.empty() ? std::strerror(errno) : error));
    }
}

int renderCommand(int argc, char** argv) {
    auto usage = [](const std::string& message) {
        std::fprintf(stderr,
                     "virtual_printer render: %s\n"
                     "usage: virtual_printer render FILE [--txt OUT.txt] [--png OUT.png] [--paper 58|80]\n",
                     message.c_str());
        return 2;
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

    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "virtual_printer render: cannot read %s\n", input.c_str());
        return 1;
    }
    escpos::Interpreter interpreter(escpos::InterpreterOptions{paper});
    std::vector<char> buf(1 << 16);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
        interpreter.feed(reinterpret_cast<const std::uint8_t*>(buf.data()),
                         static_cast<std::size_t>(in.gcount()));
    interpreter.finish();
    std::vector<escpos::Receipt> receipts = interpreter.takeReceipts();

    std::string text, error;
    for (const auto& r : receipts) text += escpos::renderText(r);
    if (txt.empty() && png.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else if (!txt.empty() && !writeText(txt, text, error)) {
        std::fprintf(stderr, "virtual_printer render: %s\n", error.c_str());
        return 1;
    }
    std::string written = txt;
    if (!png.empty()) {
        auto fonts = escpos::Fonts::load(error);
        if (!fonts) {
            std::fprintf(stderr, "virtual_printer render: %s\n", error.c_str());
            return 1;
        }
        // One picture per receipt: OUT.png, then OUT-2.png, OUT-3.png, ...
        std::string stem = png, ext;
        if (auto dot = png.rfind('.'); dot != std::string::npos && png.find('/', dot) == std::string::npos) {
            stem = png.substr(0, dot);
            ext = png.substr(dot);
        }
        for (std::size_t i = 0; i < receipts.size(); ++i) {
            std::string path = i == 0 ? png : stem + "-" + std::to_string(i + 1) + ext;
            if (!escpos::writePngFile(receipts[i], *fonts, path, error)) {
                std::fprintf(stderr, "virtual_printer render: %s\n", error.c_str());
                return 1;
            }
            written += (written.empty() ? "" : " ") + path;
        }
    }
    if (!txt.empty() || !png.empty())
        std::printf("virtual_printer render: %zu receipt%s%s%s\n", receipts.size(),
                    receipts.size() == 1 ? "" : "s", written.empty() ? "" : ": ", written.c_str());
    return 0;
}

}  // namespace vp
