// Previews of what the printer received: receipt-N.txt and receipt-N.png in a folder,
// rendered on a thread of their own so the printer's answers never wait for them; and
// the offline `virtual_printer render` command.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bitmap_font.h"
#include "escpos_interpreter.h"

namespace vp {

struct PreviewOptions {
    std::string dir;
    int paperWidth = 576;  // dots
    int idleMs = 1000;     // silence that ends a receipt without a cut
};

// "58" -> 384 dots, "80" -> 576; 0 for anything else.
int paperDots(const std::string& millimetres);

class PreviewWriter {
public:
    using Log = std::function<void(const std::string&)>;

    // Creates the folder if needed and loads the fonts; nullptr with a message when it
    // cannot. Numbering continues after the highest receipt-N already in the folder.
    static std::unique_ptr<PreviewWriter> start(const PreviewOptions& options, Log log,
                                                std::string& error);
    // Renders what is still queued and the receipt in progress, then returns.
    ~PreviewWriter();

    // Hands over received bytes; returns at once. Beyond 64 MiB waiting, bytes are
    // dropped (and logged) rather than held.
    void push(const std::uint8_t* data, std::size_t size);

    static constexpr std::size_t kMaxQueued = 64u << 20;

private:
    PreviewWriter(const PreviewOptions& options, escpos::Fonts fonts, Log log, int next);
    void run();
    void write(std::vector<escpos::Receipt> receipts);

    PreviewOptions options_;
    escpos::Fonts fonts_;
    Log log_;
    int next_;
    escpos::Interpreter interpreter_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::size_t queued_ = 0;
    std::size_t dropped_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// The most `render` reads of its input file; a longer input is an error.
constexpr std::size_t kMaxRenderInput = 64u << 20;

// `virtual_printer render FILE [--txt OUT.txt] [--png OUT.png] [--paper 58|80]`;
// argv[0] is "render". Returns the exit status.
int renderCommand(int argc, char** argv);

}  // namespace vp
