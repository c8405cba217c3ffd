// Figures for docs/performance.md (run by bench/run.sh):
//   1. rendering a 1 MiB job of text and images (interpreter, text and PNG previews);
//   2. the printer's status answer time while it receives print data, with and without
//      --preview-dir.
//
//   preview_bench VIRTUAL_PRINTER_BINARY [answer-rounds]
// Prints one tab-separated row per figure: item, figure, measured, target, verdict.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bitmap_font.h"
#include "escpos_interpreter.h"
#include "receipt_render.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Keeps the low 8 bits of each value, so character literals and numbers can be mixed in one
// command.
void add(Bytes& b, std::initializer_list<int> bytes) {
    for (int v : bytes) b.push_back(static_cast<std::uint8_t>(v));
}
void add(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// One receipt of about 9 KiB: header, 40 item lines, a 384x120 logo, a barcode, a QR
// code, a cut.
Bytes receipt(int number) {
    // The receipt number reaches the item lines, the barcode and the QR code, so receipts in one
    // job differ while their logo stays the same.
    Bytes b;
    add(b, {0x1B, '@', 0x1B, 'a', 1, 0x1D, '!', 0x11});
    add(b, "BENCH STORE\n");
    add(b, {0x1D, '!', 0, 0x1B, 'a', 0});
    // The raster header gives the width in bytes and the height in dots, low byte first: 48 bytes
    // are 384 dots, and with 120 rows exactly 48 * 120 = 5760 data bytes must follow. If the loops
    // below wrote another amount, later commands would be taken for pixels or pixels for text.
    add(b, {0x1D, 'v', '0', 0, 48, 0, 120, 0});
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 48; ++x) b.push_back(static_cast<std::uint8_t>((x + y) % 3 ? 0xA5 : 0x3C));
    for (int i = 0; i < 40; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "Item %04d-%02d  some article    %3d.%02d\n", number, i, i * 3, i);
        // Bold is switched on and off around items 0, 10, 20 and 30, so the job also has style
        // changes inside running text.
        if (i % 10 == 0) add(b, {0x1B, 'E', 1});
        add(b, line);
        if (i % 10 == 0) add(b, {0x1B, 'E', 0});
    }
    // The final 10 is the barcode's data length: the two bytes "{B" plus the eight digits added
    // next. The two lines must change together.
    add(b, {0x1B, 'a', 1, 0x1D, 'h', 80, 0x1D, 'H', 2, 0x1D, 'k', 73, 10});
    add(b, "{B" + std::to_string(10000000 + number).substr(0, 8));
    std::string url = "https://example.com/receipt/" + std::to_string(number);
    // The length counts the three bytes 49, 80, 48 as well as the URL. Receipt 0 has a
    // 29-character URL, giving 32. The high length byte is fixed at 0, so the sum has to stay
    // below 256.
    add(b, {0x1D, '(', 'k', static_cast<int>(url.size() + 3), 0, 49, 80, 48});
    add(b, url);
    add(b, {0x1D, '(', 'k', 3, 0, 49, 81, 48});
    add(b, {0x1B, 'd', 3, 0x1D, 'V', 66, 0});
    return b;
}

// Appends whole receipts until the size is reached, then cuts the surplus, so the result has
// exactly the requested size and its last receipt may stop in the middle of a command.
Bytes job(std::size_t size) {
    Bytes b;
    for (int n = 0; b.size() < size; ++n) {
        Bytes r = receipt(n);
        b.insert(b.end(), r.begin(), r.end());
    }
    b.resize(size);
    return b;
}

// Takes its own copy to sort, leaving the caller's order alone. With an even count it returns the
// upper middle value: 300 samples give index 150. No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    // The index is rounded down and capped at the last element: 50 samples at 0.99 give 49.5, so
    // index 49, the largest value.
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

struct RenderFigure {
    double ms;
    std::size_t receipts, pngBytes;
};

// The measured time runs from creating the interpreter to the last PNG, so parsing and both kinds
// of preview are included, while loading the fonts is not.
RenderFigure render(const Bytes& data, const vp::escpos::Fonts& fonts) {
    auto start = Clock::now();
    vp::escpos::Interpreter interpreter;
    interpreter.feed(data.data(), data.size());
    interpreter.finish();
    RenderFigure f{0, 0, 0};
    std::vector<std::uint8_t> png;
    std::string error;
    for (const auto& r : interpreter.takeReceipts()) {
        std::string text = vp::escpos::renderText(r);
        if (!vp::escpos::renderPng(r, fonts, png, error)) std::fprintf(stderr, "png: %s\n", error.c_str());
        // The text length is multiplied by zero, so pngBytes counts PNG data alone.
        f.pngBytes += png.size() + text.size() * 0;
        ++f.receipts;
    }
    f.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return f;
}

struct Printer {
    pid_t pid = -1;
    int fd = -1;
    std::string dir;
};

// Starts the printer in a fresh temporary directory with its standard output on a pipe, then opens
// its link. Failure to make the pipe or open the link leaves fd at -1, and the caller must still
// call stopPrinter to remove the directory.
Printer startPrinter(const char* binary, bool previews) {
    Printer p;
    char tmpl[] = "/tmp/vp-bench-XXXXXX";
    p.dir = ::mkdtemp(tmpl);
    std::string link = p.dir + "/printer", log = p.dir + "/log", preview = p.dir + "/preview";
    int out[2];
    if (::pipe(out) != 0) return p;
    p.pid = ::fork();
    if (p.pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        std::vector<const char*> args{binary, "--link", link.c_str(), "--log", log.c_str()};
        if (previews) {
            args.push_back("--preview-dir");
            args.push_back(preview.c_str());
        }
        // execv needs a null pointer at the end of the argument list.
        args.push_back(nullptr);
        ::execv(binary, const_cast<char**>(args.data()));
        ::_exit(127);
    }
    ::close(out[1]);
    char c;
    // The first output line is the signal that the link can be opened. If the child exits early,
    // the pipe reaches its end and the loop stops too, because the parent has closed its own write
    // end.
    std::string line;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    p.fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    return p;
}

void stopPrinter(Printer& p) {
    if (p.fd >= 0) ::close(p.fd);
    // The test matters: kill with a pid of -1 would signal every process this user may signal.
    // Waiting for the child before the removal keeps it from writing into the directory meanwhile.
    if (p.pid > 0) {
        ::kill(p.pid, SIGTERM);
        ::waitpid(p.pid, nullptr, 0);
    }
    std::string rm = "rm -rf '" + p.dir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", p.dir.c_str());
}

// Writes a 16 KiB piece of the job, then a status request, and times its answer.
std::vector<double> answerTimes(const char* binary, bool previews, const Bytes& data, int rounds) {
    Printer p = startPrinter(binary, previews);
    std::vector<double> us;
    if (p.fd < 0) {
        stopPrinter(p);
        return us;
    }
    const std::size_t piece = 16 << 10;
    // This is DLE EOT 1, answered by one byte. The generated job contains no 0x10, so the print
    // data holds no status request whose answer could be mistaken for this one.
    const std::uint8_t request[] = {0x10, 0x04, 0x01};
    std::size_t at = 0;
    for (int i = 0; i < rounds; ++i) {
        // A 1 MiB job holds 64 pieces of 16384 bytes, so round 65 starts again at the beginning.
        if (at + piece > data.size()) at = 0;
        const std::uint8_t* d = data.data() + at;
        std::size_t left = piece;
        while (left > 0) {
            ssize_t n = ::write(p.fd, d, left);
            if (n <= 0) break;
            d += n;
            left -= static_cast<std::size_t>(n);
        }
        at += piece;
        ::tcdrain(p.fd);
        // The clock starts once the piece has been written, so the figure covers the request and
        // its answer, including any print data the printer still has to work through first.
        auto start = Clock::now();
        if (::write(p.fd, request, sizeof request) != sizeof request) break;
        pollfd pf{p.fd, POLLIN, 0};
        std::uint8_t answer;
        // No answer within two seconds ends the whole run. The vector is then shorter than the
        // requested rounds, which main turns into exit status 1.
        if (::poll(&pf, 1, 2000) != 1 || ::read(p.fd, &answer, 1) != 1) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    stopPrinter(p);
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: preview_bench VIRTUAL_PRINTER_BINARY [answer-rounds]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 300;
    std::string error;
    auto fonts = vp::escpos::Fonts::load(error);
    if (!fonts) {
        std::fprintf(stderr, "preview_bench: %s\n", error.c_str());
        return 1;
    }
    const Bytes mib = job(1 << 20);
    std::vector<double> ms;
    RenderFigure f{};
    for (int i = 0; i < 5; ++i) {
        f = render(mib, *fonts);
        ms.push_back(f.ms);
    }
    // The same MiB as one receipt without cuts: the height cap bounds the work.
    Bytes uncut;
    // Drops just the GS byte of each cut; the following V, 66 and 0 stay in the stream as ordinary
    // bytes.
    for (std::size_t i = 0; i < mib.size(); ++i)
        if (!(mib[i] == 0x1D && i + 1 < mib.size() && mib[i + 1] == 'V')) uncut.push_back(mib[i]);
    std::vector<double> msUncut;
    RenderFigure g{};
    for (int i = 0; i < 3; ++i) {
        g = render(uncut, *fonts);
        msUncut.push_back(g.ms);
    }
    auto off = answerTimes(argv[1], false, mib, rounds);
    auto on = answerTimes(argv[1], true, mib, rounds);

    // Rows for bench/run.sh's table: item, figure, measured, target, verdict.
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    const double renderMs = median(ms), uncutMs = median(msUncut);
    std::printf("8a\trender a 1 MiB job of text and images: %zu receipts, interpreter + text + PNG "
                "(median of 5)\t%.0f ms (PNGs %zu KiB)\t<= 500 ms\t%s\n",
                f.receipts, renderMs, f.pngBytes >> 10, verdict(renderMs <= 500));
    std::printf("8b\trender the same MiB without its cuts: one receipt, cut off at 50000 dots "
                "(median of 3)\t%.0f ms\t<= 500 ms\t%s\n",
                uncutMs, verdict(uncutMs <= 500));
    std::printf("8c\tstatus answer after 16 KiB of print data, previews off (%zu rounds)\t"
                "median %.0f us, p99 %.0f us\treference\t-\n",
                off.size(), median(off), percentile(off, 0.99));
    // Both medians are in microseconds, so the 1000 is the 1 ms allowance named in the row.
    const bool close = median(on) <= median(off) + 1000;
    std::printf("8d\tthe same with --preview-dir: rendering runs beside the answers (%zu rounds)\t"
                "median %.0f us, p99 %.0f us\tmedian <= 8c + 1 ms\t%s\n",
                on.size(), median(on), percentile(on, 0.99), verdict(close));
    // The exit status says whether both runs completed every round. A MISSED verdict shows in the
    // table but does not change it.
    return off.size() == static_cast<std::size_t>(rounds) && on.size() == static_cast<std::size_t>(rounds) ? 0 : 1;
}
